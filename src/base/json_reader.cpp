/*
 * Turns JSON text into a JsonValue tree in one forward pass. Both entry points build a Parser and
 * call Run, which picks a branch by the first byte of a value and lets helpers read strings,
 * numbers and literals by moving the shared cursor p_. A helper that fails leaves its message in
 * err_ and returns false, and Run turns that into a failed Result. The strict mode accepts nothing
 * but white space after the value, while the first-value mode stops right behind it and reports
 * how far it got.
 */
#include <optional>

#include "base/json.h"
#include "base/json_internal.h"

namespace kest {

namespace {

using json_internal::AppendUtf8;
using json_internal::DecodeUtf8;
using json_internal::SkipPlain;

constexpr char kHex[] = "0123456789abcdef";
// U+FFFD in UTF-8. It replaces one invalid input byte or one lone surrogate escape.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A byte as error texts show it: 'x', '\n', '\x01', and bytes from 0x80 up as the
// character of that number ('ï' for 0xEF).
std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '"': return "'\"'";
    case '\\': return "'\\\\'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
  }
  std::string s = "'";
  if (c >= 0x20 && c < 0x7F) {
    s.push_back(static_cast<char>(c));
  } else if (c < 0x80) {
    // Two lower-case hex digits: 0x01 gives '\x01' and 0x7F gives '\x7f'.
    s += "\\x";
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 0xF]);
  } else if (c < 0xA1 || c == 0xAD) {  // not printable
    s += "\\u00";
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 0xF]);
  } else {
    AppendUtf8(s, c);
  }
  s.push_back('\'');
  return s;
}

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Just the four white space bytes of the JSON grammar; std::isspace would also let '\v' and '\f'
// through.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One pass over the input that builds the value. Containers are tracked on an
// explicit stack, so nesting costs heap, not call frames.
class Parser {
 public:
  // stream: the first-value mode, which reports running out of input like a
  // stream decoder ("EOF", "unexpected EOF").
  Parser(std::string_view in, bool stream)
      : begin_(in.data()), p_(in.data()), end_(in.data() + in.size()), stream_(stream) {}

  Result<JsonValue> Run(size_t* consumed);

 private:
  void skipSpace() {
    while (p_ < end_ && isSpace(*p_)) ++p_;
  }
  // The first message wins. Returning false lets callers write "return fail(...)".
  bool fail(std::string message) {
    if (!err_) err_.emplace(std::move(message));
    return false;
  }
  bool syntax(char c, std::string_view context) {
    std::string m = "invalid character ";
    m += quoteChar(static_cast<unsigned char>(c));
    m.push_back(' ');
    m.append(context);
    return fail(std::move(m));
  }
  bool unexpectedEnd() { return fail(stream_ ? "unexpected EOF" : "unexpected end of JSON input"); }

  // Expects p_ on the opening quote and moves it behind the closing one. On failure p_ stays where
  // it was and out may hold part of the text.
  bool parseString(std::string& out);
  bool parseNumber(JsonValue* slot);
  bool parseLiteral(std::string_view word, JsonValue value, JsonValue* slot);
  // After '{' or ',' in an object: a key, ':' and the white space before the value.
  bool parseKeyAndColon(JsonObject& members, std::string_view looking);

  // These point into the caller's text, which must outlive the Parser. begin_ serves to compute
  // the consumed count.
  const char* begin_;
  const char* p_;
  const char* end_;
  bool stream_;
  std::optional<Error> err_;
};

// Bytes from run up to i are good text not yet copied, so plain stretches go out in one append.
// For ab\ncd the backslash flushes "ab", the escape adds a newline and sets run to 4, and the
// closing quote flushes "cd". Whatever is not copied verbatim must flush the run first and then
// move it on.
bool Parser::parseString(std::string& out) {
  const auto* s = reinterpret_cast<const unsigned char*>(p_ + 1);
  const size_t n = static_cast<size_t>(end_ - (p_ + 1));
  const char* base = p_ + 1;
  size_t i = 0, run = 0;
  while (true) {
    i = SkipPlain<false>(s, i, n);
    if (i >= n) return unexpectedEnd();
    unsigned char c = s[i];
    if (c == '"') {
      out.append(base + run, i - run);
      p_ = base + i + 1;
      return true;
    }
    if (c == '\\') {
      out.append(base + run, i - run);
      if (i + 1 >= n) return unexpectedEnd();
      unsigned char e = s[i + 1];
      switch (e) {
        case '"': case '\\': case '/': out.push_back(static_cast<char>(e)); i += 2; break;
        case 'b': out.push_back('\b'); i += 2; break;
        case 'f': out.push_back('\f'); i += 2; break;
        case 'n': out.push_back('\n'); i += 2; break;
        case 'r': out.push_back('\r'); i += 2; break;
        case 't': out.push_back('\t'); i += 2; break;
        case 'u': {
          uint32_t r = 0;
          for (size_t k = i + 2; k < i + 6; ++k) {
            // The end is tested digit by digit, so a wrong digit before the end is reported as a
            // wrong digit and not as missing input.
            if (k >= n) return unexpectedEnd();
            int h = hexValue(s[k]);
            if (h < 0) return syntax(static_cast<char>(s[k]), "in \\u hexadecimal character escape");
            r = (r << 4) | static_cast<uint32_t>(h);
          }
          i += 6;
          if (r >= 0xD800 && r <= 0xDFFF) {
            // A high surrogate joins with a directly following low one; anything
            // else is a lone surrogate and reads as U+FFFD. The escape after it is
            // read on its own.
            uint32_t r2 = 0;
            // A second escape that is cut short or malformed just clears pair here. The main loop
            // then meets it again and reports its error there.
            bool pair = r < 0xDC00 && i + 6 <= n && s[i] == '\\' && s[i + 1] == 'u';
            for (size_t k = i + 2; pair && k < i + 6; ++k) {
              int h = hexValue(s[k]);
              if (h < 0) pair = false;
              r2 = (r2 << 4) | static_cast<uint32_t>(h);
            }
            if (pair && r2 >= 0xDC00 && r2 <= 0xDFFF) {
              AppendUtf8(out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
              i += 6;
            } else {
              out.append(kReplacement);
            }
          } else {
            AppendUtf8(out, r);
          }
          break;
        }
        default: return syntax(static_cast<char>(e), "in string escape code");
      }
      run = i;
      continue;
    }
    if (c < 0x20) return syntax(static_cast<char>(c), "in string literal");
    // Non-ASCII: valid sequences stay in the run; each invalid byte is replaced.
    while (i < n && s[i] >= 0x80) {
      uint32_t cp = 0;
      size_t len = DecodeUtf8(s + i, n - i, &cp);
      if (len == 0) {
        out.append(base + run, i - run);
        out.append(kReplacement);
        // Steps over one byte, not a whole broken sequence, so E2 82 before the closing quote
        // yields two replacements.
        run = ++i;
      } else {
        i += len;
      }
    }
  }
}

// Checks the grammar and keeps the text, with no conversion, so 1.50 and numbers beyond 64 bits
// lose nothing. Run calls it with p_ on '-' or a digit.
bool Parser::parseNumber(JsonValue* slot) {
  const char* start = p_;
  if (*p_ == '-') {
    ++p_;
    if (p_ == end_) return unexpectedEnd();
    if (!isDigit(*p_)) return syntax(*p_, "in numeric literal");
  }
  // A leading zero ends the integer part. In "01" the number is 0, and the 1 is then refused by
  // whatever follows the value in Run.
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ < end_ && isDigit(*p_)) ++p_;
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_) return unexpectedEnd();
    if (!isDigit(*p_)) return syntax(*p_, "after decimal point in numeric literal");
    while (p_ < end_ && isDigit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return unexpectedEnd();
    if (!isDigit(*p_)) return syntax(*p_, "in exponent of numeric literal");
    while (p_ < end_ && isDigit(*p_)) ++p_;
  }
  *slot = JsonValue::RawNumber(std::string(start, p_));
  return true;
}

bool Parser::parseLiteral(std::string_view word, JsonValue value, JsonValue* slot) {
  // Starts at 1 because Run has already matched the first letter.
  for (size_t k = 1; k < word.size(); ++k) {
    if (p_ + k >= end_) return unexpectedEnd();
    if (p_[k] != word[k]) {
      std::string context = "in literal ";
      context.append(word);
      context += " (expecting '";
      context.push_back(word[k]);
      context += "')";
      return syntax(p_[k], context);
    }
  }
  p_ += word.size();
  *slot = std::move(value);
  return true;
}

bool Parser::parseKeyAndColon(JsonObject& members, std::string_view looking) {
  skipSpace();
  if (p_ == end_) return unexpectedEnd();
  if (*p_ != '"') return syntax(*p_, looking);
  std::string key;
  if (!parseString(key)) return false;
  skipSpace();
  if (p_ == end_) return unexpectedEnd();
  if (*p_ != ':') return syntax(*p_, "after object key");
  ++p_;
  skipSpace();
  // The member goes in with a null value, which Run then fills in place through slot. Duplicate
  // keys are kept as separate members.
  members.push_back(JsonMember{std::move(key), JsonValue()});
  return true;
}

Result<JsonValue> Parser::Run(size_t* consumed) {
  skipSpace();
  // In stream mode "EOF" means there was no value at all; input that ends inside a value gives
  // "unexpected EOF".
  if (p_ == end_) return Fail(stream_ ? "EOF" : "unexpected end of JSON input");
  JsonValue root;
  // Open containers, innermost last. A container is only appended to while it is
  // innermost, so the pointers to the enclosing ones stay valid.
  std::vector<JsonValue*> stack;
  JsonValue* slot = &root;  // where the next value goes
  while (true) {
    // A value starts at p_.
    if (p_ == end_) {
      unexpectedEnd();
      return Fail(*err_);
    }
    bool ok = true;
    bool opened = false;
    char c = *p_;
    switch (c) {
      case '{':
      case '[': {
        // The stack holds the containers already open, so kJsonMaxDepth levels pass and the next
        // one is refused, even if it is empty.
        if (stack.size() >= kJsonMaxDepth) {
          syntax(c, "exceeded max depth");
          return Fail(*err_);
        }
        ++p_;
        skipSpace();
        char close = c == '{' ? '}' : ']';
        *slot = c == '{' ? JsonValue::Object() : JsonValue::Array();
        // An empty container is already a complete value. It is not pushed and goes on to the
        // closing loop below like a scalar.
        if (p_ < end_ && *p_ == close) {
          ++p_;
          break;
        }
        stack.push_back(slot);
        if (c == '{') {
          JsonObject& members = *slot->MutableMembers();
          ok = parseKeyAndColon(members, "looking for beginning of object key string");
          if (ok) slot = &members.back().value;
        } else {
          JsonArray& items = *slot->MutableItems();
          // The element exists before its text is read. If that text turns out bad, the whole tree
          // is dropped with the failure.
          items.emplace_back();
          slot = &items.back();
        }
        opened = true;
        break;
      }
      case '"': {
        std::string s;
        ok = parseString(s);
        if (ok) *slot = JsonValue(std::move(s));
        break;
      }
      case 't': ok = parseLiteral("true", JsonValue(true), slot); break;
      case 'f': ok = parseLiteral("false", JsonValue(false), slot); break;
      case 'n': ok = parseLiteral("null", JsonValue(), slot); break;
      default:
        if (c == '-' || isDigit(c)) {
          ok = parseNumber(slot);
        } else {
          ok = syntax(c, "looking for beginning of value");
        }
    }
    if (!ok) return Fail(*err_);
    // The first child starts at p_, so the closing loop must not run yet.
    if (opened) continue;

    // A value is complete: close containers until one wants another element.
    bool more = false;
    // For [[1]] the value 1 is followed by two closing brackets: both containers are popped here,
    // the stack is empty, more stays false and the outer loop ends.
    while (!stack.empty()) {
      JsonValue* top = stack.back();
      skipSpace();
      if (p_ == end_) {
        unexpectedEnd();
        return Fail(*err_);
      }
      c = *p_;
      // A null result means that top is an object, as the stack holds arrays and objects and
      // nothing else.
      if (JsonArray* items = top->MutableItems()) {
        if (c == ',') {
          ++p_;
          skipSpace();
          items->emplace_back();
          slot = &items->back();
          more = true;
          break;
        }
        if (c != ']') {
          syntax(c, "after array element");
          return Fail(*err_);
        }
      } else {
        JsonObject& members = *top->MutableMembers();
        if (c == ',') {
          ++p_;
          // A key must follow the comma, so {"a":1,} fails on the '}'.
          if (!parseKeyAndColon(members, "looking for beginning of object key string")) {
            return Fail(*err_);
          }
          slot = &members.back().value;
          more = true;
          break;
        }
        if (c != '}') {
          syntax(c, "after object key:value pair");
          return Fail(*err_);
        }
      }
      ++p_;
      stack.pop_back();
    }
    if (!more) break;
  }
  // Taken before trailing white space is skipped: the count includes leading white space but stops
  // at the last byte of the value.
  if (consumed) *consumed = static_cast<size_t>(p_ - begin_);
  if (!stream_) {
    skipSpace();
    if (p_ != end_) {
      syntax(*p_, "after top-level value");
      return Fail(*err_);
    }
  }
  return root;
}

}  // namespace

Result<JsonValue> ParseJson(std::string_view input) {
  Parser parser(input, false);
  return parser.Run(nullptr);
}

// On failure *consumed is left as it was, except that it is not touched at all when the pointer is
// null.
Result<JsonValue> ParseFirstJsonValue(std::string_view input, size_t* consumed) {
  Parser parser(input, true);
  return parser.Run(consumed);
}

}  // namespace kest
