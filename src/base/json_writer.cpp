/*
 * Turns values into JSON text appended to a string. The writer's calls go through beforeValue,
 * which decides on the comma and line break from two pieces of shared state: a stack with one flag
 * per open container, and a flag that a key was just written. Calls must therefore come in
 * document order, with each key followed by its value. Value walks a whole tree by making those
 * same calls, while RawValue lays out ready-made JSON on its own and leaves the stack alone.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json.h"
#include "base/json_internal.h"

namespace kest {

namespace {

using json_internal::DecodeUtf8;
using json_internal::SkipPlain;

constexpr char kHex[] = "0123456789abcdef";

// The escape for an ASCII byte that cannot stand as it is.
void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: {
      char b[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(b, 6);
    }
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  // Bytes from run up to i are accepted but not yet written, so whatever is replaced must first
  // flush them and then move run past itself.
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (true) {
    i = SkipPlain<true>(p, i, n);
    if (i >= n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      out.append(s.data() + run, i - run);
      appendEscape(out, c);
      run = ++i;
      continue;
    }
    // Non-ASCII: valid sequences stay in the run, so text in other scripts is
    // copied in large pieces too.
    while (i < n && p[i] >= 0x80) {
      uint32_t cp = 0;
      size_t len = DecodeUtf8(p + i, n - i, &cp);
      if (len == 0) {
        out.append(s.data() + run, i - run);
        out.append("\\ufffd");
        run = ++i;
      } else if (cp == 0x2028 || cp == 0x2029) {
        out.append(s.data() + run, i - run);
        out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
        i += len;
        run = i;
      } else {
        i += len;
      }
    }
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

void AppendJsonDouble(std::string& out, double v) {
  // JSON has no notation for NaN or the infinities.
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  // The shortest digits that read back as v, then laid out by hand: to_chars'
  // fixed format would print the exact binary value of large numbers
  // (2^60 as 1152921504606846976) where the shortest form is 1152921504606847000.
  char sci[40];
  // The longest result is 24 characters (sign, 17 digits, point, and an exponent such as e+308),
  // so the buffer cannot run out. No terminating zero is written, hence the explicit length.
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view text(sci, static_cast<size_t>(r.ptr - sci));
  double a = std::fabs(v);
  // Same limits as JavaScript's number formatting. Zero is below 1e-6 too, so it is excluded by
  // name and takes the positional path, where "0e+00" becomes "0".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // "1e-07" -> "1e-7"; positive exponents keep their form ("1e+21").
    size_t n = text.size();
    // to_chars writes at least two exponent digits, so only -07 to -09 match here; "1e-10" is
    // copied whole.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out.push_back(text[n - 1]);
    } else {
      out.append(text);
    }
    return;
  }
  size_t epos = text.find('e');
  std::string_view mant = text.substr(0, epos);
  int exp = 0;
  std::string_view es = text.substr(epos + 1);
  // from_chars rejects a leading plus sign and would leave exp at 0.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  if (!mant.empty() && mant[0] == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  char digits[24];
  size_t nd = 0;
  for (char c : mant) {
    if (c != '.' && nd < sizeof digits) digits[nd++] = c;
  }
  // The exponent places the point among the digits: 1.2345e+03 has intLen 4 and gives 1234.5,
  // while 1.5e+20 has intLen 21 and gives 15 followed by 19 zeros.
  if (exp >= 0) {
    size_t intLen = static_cast<size_t>(exp) + 1;
    if (nd <= intLen) {
      out.append(digits, nd);
      out.append(intLen - nd, '0');
    } else {
      out.append(digits, intLen);
      out.push_back('.');
      out.append(digits + intLen, nd - intLen);
    }
  } else {
    out.append("0.");
    // 1.25e-03 puts two zeros after the point, giving 0.00125.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
  }
}

bool IsJsonNumber(std::string_view t) {
  size_t i = 0, n = t.size();
  auto digit = [&](size_t k) { return k < n && t[k] >= '0' && t[k] <= '9'; };
  if (i < n && t[i] == '-') ++i;
  if (!digit(i)) return false;
  // A leading zero must stand alone: for "01" the scan stops after the 0, and the final length
  // comparison fails.
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

// ---- JsonWriter ------------------------------------------------------------

void JsonWriter::newline(size_t depth) {
  out_->push_back('\n');
  // Past the cap, deeper lines share one indentation, so extreme nesting does not make every line
  // longer.
  out_->append(std::min(depth, kJsonMaxIndentLevels) * 2, ' ');
}

void JsonWriter::beforeValue() {
  // The key already wrote the comma and line break for this member, so its value adds neither.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  // The top flag says whether the innermost container already has an entry; the first one sets it
  // and gets no comma.
  if (stack_.back()) out_->push_back(',');
  stack_.back() = true;
  if (indent_) newline(stack_.size());
}

void JsonWriter::BeginObject() {
  beforeValue();
  out_->push_back('{');
  stack_.push_back(false);
}

void JsonWriter::EndObject() {
  // An empty container closes on the same line, as {}. The pop comes before newline so that the
  // bracket lines up with the parent's depth.
  bool had = !stack_.empty() && stack_.back();
  if (!stack_.empty()) stack_.pop_back();
  if (indent_ && had) newline(stack_.size());
  out_->push_back('}');
}

void JsonWriter::BeginArray() {
  beforeValue();
  out_->push_back('[');
  stack_.push_back(false);
}

void JsonWriter::EndArray() {
  bool had = !stack_.empty() && stack_.back();
  if (!stack_.empty()) stack_.pop_back();
  if (indent_ && had) newline(stack_.size());
  out_->push_back(']');
}

void JsonWriter::Key(std::string_view name) {
  beforeValue();
  AppendJsonString(*out_, name);
  if (indent_) {
    out_->append(": ");
  } else {
    out_->push_back(':');
  }
  // Set last, because beforeValue above would otherwise consume it and skip the comma before this
  // key.
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  beforeValue();
  AppendJsonString(*out_, s);
}

void JsonWriter::Int(int64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
}

void JsonWriter::Uint(uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
}

void JsonWriter::Double(double v) {
  beforeValue();
  AppendJsonDouble(*out_, v);
}

void JsonWriter::Bool(bool v) {
  beforeValue();
  out_->append(v ? "true" : "false");
}

void JsonWriter::Null() {
  beforeValue();
  out_->append("null");
}

// The text is copied without a check of its form, so digits beyond a double's precision are kept;
// IsJsonNumber tells whether a text fits the grammar.
void JsonWriter::RawNumber(std::string_view text) {
  beforeValue();
  if (text.empty()) {
    out_->push_back('0');
  } else {
    out_->append(text);
  }
}

void JsonWriter::RawValue(std::string_view json) {
  beforeValue();
  // Re-lays out the value token by token. Strings are copied with their escapes
  // untouched, except that the characters this writer always escapes are escaped.
  const auto* p = reinterpret_cast<const unsigned char*>(json.data());
  const size_t n = json.size();
  // Nesting inside the raw text is counted here, starting from the writer's own depth, and stack_
  // stays as it was.
  size_t depth = stack_.size();
  auto isSpace = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (isSpace(c)) {
      ++i;
      continue;
    }
    if (c == '"') {
      size_t run = i;
      ++i;
      while (i < n) {
        i = SkipPlain<true>(p, i, n);
        if (i >= n) break;
        unsigned char d = p[i];
        if (d == '"') {
          ++i;
          break;
        }
        if (d == '\\') {
          // The escaped character is skipped along with its backslash, so \" does not end the
          // string. A backslash as the last byte advances by one, keeping i within n.
          i += (i + 1 < n) ? 2 : 1;
          continue;
        }
        if (d == '<' || d == '>' || d == '&') {
          out_->append(json.data() + run, i - run);
          appendEscape(*out_, d);
          run = ++i;
          continue;
        }
        // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029.
        if (d == 0xE2 && i + 2 < n && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
          out_->append(json.data() + run, i - run);
          out_->append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
          i += 3;
          run = i;
          continue;
        }
        // Other bytes stay in the run unchanged; without this step the loop would stop at the same
        // byte forever.
        ++i;
      }
      out_->append(json.data() + run, i - run);
      continue;
    }
    if (c == '{' || c == '[') {
      out_->push_back(static_cast<char>(c));
      size_t j = i + 1;
      while (j < n && isSpace(p[j])) ++j;
      unsigned char close = c == '{' ? '}' : ']';
      // Looking ahead past whitespace lets "[ ]" come out as [] with no line break, matching
      // EndArray.
      if (j < n && p[j] == close) {
        out_->push_back(static_cast<char>(close));
        i = j + 1;
        continue;
      }
      ++depth;
      if (indent_) newline(depth);
      ++i;
      continue;
    }
    if (c == '}' || c == ']') {
      // Surplus closing brackets cannot take depth below the level where the value began.
      if (depth > stack_.size()) --depth;
      if (indent_) newline(depth);
      out_->push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c == ',') {
      out_->push_back(',');
      if (indent_) newline(depth);
      ++i;
      continue;
    }
    if (c == ':') {
      out_->append(indent_ ? ": " : ":");
      ++i;
      continue;
    }
    // Numbers and literals.
    size_t start = i;
    // The branches above took every delimiter, so this consumes at least one byte and the outer
    // loop advances.
    while (i < n && !isSpace(p[i]) && p[i] != ',' && p[i] != ':' && p[i] != '"' && p[i] != '{' &&
           p[i] != '[' && p[i] != '}' && p[i] != ']') {
      ++i;
    }
    out_->append(json.data() + start, i - start);
  }
}

void JsonWriter::Value(const JsonValue& root, bool sort_keys) {
  // Iterative walk, so that deeply nested values cannot exhaust the stack.
  struct Frame {
    const JsonValue* v;
    size_t next = 0;
    std::vector<uint32_t> order;  // member indexes when sorting
  };
  std::vector<Frame> stack;
  // Writes a scalar completely, but for a container only the opening bracket, and pushes a frame
  // for the loop below to finish.
  auto open = [&](const JsonValue& v) -> bool {
    switch (v.Type()) {
      case JsonType::Null: Null(); return false;
      case JsonType::Bool: Bool(v.AsBool()); return false;
      case JsonType::Number: RawNumber(v.Text()); return false;
      case JsonType::String: String(v.AsString()); return false;
      case JsonType::Array:
        BeginArray();
        stack.push_back(Frame{&v, 0, {}});
        return true;
      case JsonType::Object: {
        BeginObject();
        Frame f{&v, 0, {}};
        if (sort_keys) {
          const JsonObject& m = v.Members();
          f.order.resize(m.size());
          for (uint32_t k = 0; k < m.size(); ++k) f.order[k] = k;
          // A stable sort leaves equal names in document order, so the last of a group is the
          // latest: for b:1, a:2, b:3 the order is 1, 0, 2, and dropping index 0 leaves a:2, b:3.
          std::stable_sort(f.order.begin(), f.order.end(),
                           [&](uint32_t a, uint32_t b) { return m[a].name < m[b].name; });
          // Of equal names keep the last, as a map would.
          std::vector<uint32_t> unique;
          unique.reserve(f.order.size());
          for (size_t k = 0; k < f.order.size(); ++k) {
            if (k + 1 < f.order.size() && m[f.order[k]].name == m[f.order[k + 1]].name) continue;
            unique.push_back(f.order[k]);
          }
          f.order.swap(unique);
        }
        stack.push_back(std::move(f));
        return true;
      }
    }
    return false;
  };
  // A scalar root pushes no frame, so the loop does not run.
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.v->IsArray()) {
      const JsonArray& items = f.v->Items();
      if (f.next == items.size()) {
        stack.pop_back();
        EndArray();
        continue;
      }
      // next advances before open runs, since pushing a child's frame may reallocate the stack and
      // leave f dangling.
      open(items[f.next++]);
    } else {
      const JsonObject& members = f.v->Members();
      size_t count = sort_keys ? f.order.size() : members.size();
      if (f.next == count) {
        stack.pop_back();
        EndObject();
        continue;
      }
      const JsonMember& m = members[sort_keys ? f.order[f.next] : f.next];
      // Advanced ahead of open for the same reason as in the array branch.
      ++f.next;
      Key(m.name);
      open(m.value);
    }
  }
}

std::string WriteJson(const JsonValue& v, JsonWriteOptions options) {
  std::string out;
  AppendJson(out, v, options);
  return out;
}

void AppendJson(std::string& out, const JsonValue& v, JsonWriteOptions options) {
  // A fresh writer has an empty stack, so text already in out gets no comma or line break after
  // it.
  JsonWriter w(out, options.indent);
  w.Value(v, options.sort_keys);
}

}  // namespace kest
