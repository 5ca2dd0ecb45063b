/*
 * Implements a JSON value as a variant in which numbers stay decimal text and are parsed only when
 * a caller asks for a C++ number, while objects are vectors that keep member order and duplicates.
 * Reading a value as the wrong kind gives a fallback or a shared empty object instead of an error,
 * so look-ups can be chained without checks. The ReadJsonMember functions are the strict layer on
 * top and report a wrong kind as an error. Copying and comparing walk the tree with an explicit
 * stack, and destruction normally does too, so deep nesting does not consume the call stack.
 */
#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <new>

#include "base/json.h"
#include "base/json_internal.h"

namespace kest {

namespace {

// Returned by reference when a value is missing or of another kind, which is why they need static
// lifetime.
const std::string kEmptyString;
const JsonArray kEmptyArray;
const JsonObject kEmptyObject;

bool isContainer(const JsonValue& v) { return v.IsArray() || v.IsObject(); }

// The rune at s[i] and its length; an invalid byte reads as U+FFFD of length 1.
uint32_t runeAt(std::string_view s, size_t i, size_t* len) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *len = 1;
    return c;
  }
  uint32_t cp = 0;
  size_t n = json_internal::DecodeUtf8(reinterpret_cast<const unsigned char*>(s.data()) + i,
                                       s.size() - i, &cp);
  // A length of 1 rather than 0 keeps equalFold moving forward over undecodable bytes.
  if (n == 0) {
    *len = 1;
    return 0xFFFD;
  }
  *len = n;
  return cp;
}

// Lowering before raising brings together runes that share only one of the two mappings: the
// Kelvin sign U+212A lowers to k and then raises to K, which is also what plain k gives in the
// ASCII branch.
uint32_t foldRune(uint32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  auto c = static_cast<utf8proc_int32_t>(r);
  return static_cast<uint32_t>(utf8proc_toupper(utf8proc_tolower(c)));
}

// Equal under simple case folding: each rune compared as upper(lower(r)).
bool equalFold(std::string_view a, std::string_view b) {
  // Two indexes are needed because matching runes can differ in length: k takes one byte, the
  // Kelvin sign three.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[j]);
    // True only if neither byte has its high bit set, so both are ASCII and no decoding is needed.
    if ((ca | cb) < 0x80) {
      if (ca != cb) {
        if ((ca | 0x20) != (cb | 0x20)) return false;
        // Bit 0x20 separates upper from lower case only for letters. '[' (0x5B) and '{' (0x7B)
        // also differ by just that bit, so the range check has to turn them away.
        unsigned char l = ca | 0x20;
        if (l < 'a' || l > 'z') return false;
      }
      ++i;
      ++j;
      continue;
    }
    size_t la = 0, lb = 0;
    uint32_t ra = runeAt(a, i, &la);
    uint32_t rb = runeAt(b, j, &lb);
    if (ra != rb && foldRune(ra) != foldRune(rb)) return false;
    i += la;
    j += lb;
  }
  // If one string ran out first it is merely a prefix of the other, which is no match.
  return i == a.size() && j == b.size();
}

}  // namespace

// ---- Construction, copy, destruction ---------------------------------------

JsonValue::JsonValue(double d) {
  // JSON has no notation for NaN or infinity, so such a value keeps its default-constructed state.
  if (!std::isfinite(d)) return;
  std::string text;
  AppendJsonDouble(text, d);
  v_ = NumberText{std::move(text)};
}

// The text is stored as given, without a check, so digits beyond the precision of a double
// survive. The As... readers do the parsing and give nullopt for text they cannot use.
JsonValue JsonValue::RawNumber(std::string text) {
  JsonValue v;
  v.v_ = NumberText{std::move(text)};
  return v;
}

void JsonValue::setInteger(int64_t n) {
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code needs no test.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  v_ = NumberText{std::string(buf, r.ptr)};
}

void JsonValue::setUnsigned(uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  v_ = NumberText{std::string(buf, r.ptr)};
}

JsonValue::JsonValue(const JsonValue& other) {
  if (!isContainer(other)) {
    v_ = other.v_;
    return;
  }
  // Copy level by level with an explicit stack. Each container is reserved to its
  // final size before its children are added, so the destination pointers held on
  // the stack stay valid.
  struct Frame {
    const JsonValue* src;
    JsonValue* dst;
  };
  // Gives dst an empty container of the right capacity and returns true if children remain to be
  // copied; a scalar is copied whole and returns false.
  auto shell = [](const JsonValue& src, JsonValue* dst) -> bool {
    if (src.IsArray()) {
      JsonArray a;
      a.reserve(src.Items().size());
      dst->v_ = std::move(a);
      return true;
    }
    if (src.IsObject()) {
      JsonObject o;
      o.reserve(src.Members().size());
      dst->v_ = std::move(o);
      return true;
    }
    dst->v_ = src.v_;
    return false;
  };
  std::vector<Frame> stack;
  shell(other, this);
  stack.push_back({&other, this});
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    if (f.src->IsArray()) {
      JsonArray& dst = std::get<JsonArray>(f.dst->v_);
      for (const JsonValue& child : f.src->Items()) {
        // The child is added first and filled in place, so the address pushed on the stack is
        // already its final one.
        dst.emplace_back();
        if (shell(child, &dst.back())) stack.push_back({&child, &dst.back()});
      }
    } else {
      JsonObject& dst = std::get<JsonObject>(f.dst->v_);
      for (const JsonMember& m : f.src->Members()) {
        dst.push_back(JsonMember{m.name, JsonValue()});
        if (shell(m.value, &dst.back().value)) stack.push_back({&m.value, &dst.back().value});
      }
    }
  }
}

JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) {
    // The copy is complete before *this changes. A throw while copying leaves the old value
    // intact, and other may be a child of *this.
    JsonValue copy(other);
    *this = std::move(copy);
  }
  return *this;
}

JsonValue::~JsonValue() {
  if (IsArray() || IsObject()) releaseNested();
}

// Takes nested containers apart without recursion: children that hold containers
// are moved to a work list and emptied there, so no destructor below runs deeper
// than one level.
void JsonValue::releaseNested() {
  // Size() is 0 for scalars and empty containers, so only children with elements of their own
  // count. A flat container therefore returns early and needs no work list.
  auto hasNested = [](const JsonValue& v) {
    if (const auto* a = std::get_if<JsonArray>(&v.v_)) {
      for (const JsonValue& c : *a) {
        if (c.Size() > 0) return true;
      }
    } else if (const auto* o = std::get_if<JsonObject>(&v.v_)) {
      for (const JsonMember& m : *o) {
        if (m.value.Size() > 0) return true;
      }
    }
    return false;
  };
  if (!hasNested(*this)) return;
  // The work list is the one allocation a destructor makes. Without memory for
  // it, what is left goes by the children's own destructors, one level deeper
  // each (the reader caps the nesting), instead of ending the program.
  try {
    std::vector<JsonValue> pending;
    auto take = [&pending](JsonValue& v) {
      if (auto* a = std::get_if<JsonArray>(&v.v_)) {
        for (JsonValue& c : *a) {
          if (c.Size() > 0) pending.push_back(std::move(c));
        }
      } else if (auto* o = std::get_if<JsonObject>(&v.v_)) {
        for (JsonMember& m : *o) {
          if (m.value.Size() > 0) pending.push_back(std::move(m.value));
        }
      }
    };
    take(*this);
    while (!pending.empty()) {
      // take() empties v of its nested children before v dies at the end of the pass, so v's own
      // destructor finds nothing nested and stops there. This relies on a moved-from child having
      // no elements.
      JsonValue v = std::move(pending.back());
      pending.pop_back();
      take(v);
    }
  } catch (const std::bad_alloc&) {
  }
}

// Numbers compare by their text, so 1 and 1.0 are unequal. Members compare by position, so the
// same members in another order are unequal too.
bool JsonValue::operator==(const JsonValue& other) const {
  std::vector<std::pair<const JsonValue*, const JsonValue*>> stack;
  stack.emplace_back(this, &other);
  while (!stack.empty()) {
    auto [a, b] = stack.back();
    stack.pop_back();
    // Once the kinds agree, the accessors below return real contents on both sides, never a
    // fallback.
    if (a->v_.index() != b->v_.index()) return false;
    switch (a->Type()) {
      case JsonType::Null: break;
      case JsonType::Bool:
        if (a->AsBool() != b->AsBool()) return false;
        break;
      case JsonType::Number:
        if (a->Text() != b->Text()) return false;
        break;
      case JsonType::String:
        if (a->AsString() != b->AsString()) return false;
        break;
      case JsonType::Array: {
        const JsonArray& x = a->Items();
        const JsonArray& y = b->Items();
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i) stack.emplace_back(&x[i], &y[i]);
        break;
      }
      case JsonType::Object: {
        const JsonObject& x = a->Members();
        const JsonObject& y = b->Members();
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i) {
          if (x[i].name != y[i].name) return false;
          stack.emplace_back(&x[i].value, &y[i].value);
        }
        break;
      }
    }
  }
  return true;
}

// ---- Accessors -------------------------------------------------------------

std::string_view JsonValue::TypeName() const {
  switch (Type()) {
    case JsonType::Null: return "null";
    case JsonType::Bool: return "bool";
    case JsonType::Number: return "number";
    case JsonType::String: return "string";
    case JsonType::Array: return "array";
    case JsonType::Object: return "object";
  }
  return "null";
}

// Nothing is converted: the number 1 or the string "true" gives the fallback.
bool JsonValue::AsBool(bool fallback) const {
  const bool* b = std::get_if<bool>(&v_);
  return b ? *b : fallback;
}

const std::string& JsonValue::AsString() const {
  const std::string* s = std::get_if<std::string>(&v_);
  return s ? *s : kEmptyString;
}

// The view points into this value and lasts only while its number is unchanged. Other kinds give
// an empty view, which the integer readers take as "not a number".
std::string_view JsonValue::Text() const {
  const NumberText* n = std::get_if<NumberText>(&v_);
  return n ? std::string_view(n->text) : std::string_view();
}

std::optional<int64_t> JsonValue::AsInt64() const {
  std::string_view t = Text();
  if (t.empty()) return std::nullopt;
  int64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be consumed: "1e3" and "1.0" stop at the 'e' or the point and give
  // nullopt, although their values are whole. Overflow gives nullopt as well.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> JsonValue::AsUint64() const {
  std::string_view t = Text();
  // This also turns away "-0", which AsInt64 reads as 0.
  if (t.empty() || t[0] == '-') return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<double> JsonValue::AsDouble() const {
  std::string_view t = Text();
  // from_chars also accepts words such as inf and nan, so the JSON grammar is checked first.
  if (!IsJsonNumber(t)) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec == std::errc()) return v;
  if (r.ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: too large is an error, too small reads as zero. The decimal
  // magnitude decides which: digits before the point (leading zeros aside) plus
  // the exponent.
  bool negative = t[0] == '-';
  size_t i = negative ? 1 : 0;
  // Ends up as the power of ten just above the digits: 123 gives 3, and 0.001 gives -2, from the
  // two zeros after the point.
  long magnitude = 0;
  bool seenDigit = false;
  bool afterPoint = false;
  for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
    char c = t[i];
    if (c == '.') {
      afterPoint = true;
      continue;
    }
    if (!seenDigit) {
      if (c == '0') {
        if (afterPoint) --magnitude;
        continue;
      }
      seenDigit = true;
      if (afterPoint) break;  // magnitude already counts the zeros after the point
    }
    if (!afterPoint) ++magnitude;
  }
  long exp = 0;
  size_t e = t.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view es = t.substr(e + 1);
    if (!es.empty() && es[0] == '+') es.remove_prefix(1);
    // A huge exponent saturates; its sign is what matters.
    auto er = std::from_chars(es.data(), es.data() + es.size(), exp);
    // from_chars leaves exp at 0 when it overflows, which would hide the exponent altogether, so a
    // large value of the right sign is put in.
    if (er.ec == std::errc::result_out_of_range) exp = (!es.empty() && es[0] == '-') ? -100000 : 100000;
  }
  // Only range failures get here, and those lie far from zero on either side, so the sign of the
  // sum settles it: 123e400 gives 403 and is an error, 0.001e-400 gives -402 and reads as zero.
  if (magnitude + exp > 0) return std::nullopt;
  // The sign is kept, so -1e-400 reads as -0.0.
  return negative ? -0.0 : 0.0;
}

const JsonArray& JsonValue::Items() const {
  const JsonArray* a = std::get_if<JsonArray>(&v_);
  return a ? *a : kEmptyArray;
}

const JsonObject& JsonValue::Members() const {
  const JsonObject* o = std::get_if<JsonObject>(&v_);
  return o ? *o : kEmptyObject;
}

// Null for other kinds, unlike Items() and Members(), so nobody can write into the shared empty
// containers.
JsonArray* JsonValue::MutableItems() { return std::get_if<JsonArray>(&v_); }
JsonObject* JsonValue::MutableMembers() { return std::get_if<JsonObject>(&v_); }

// Strings count as 0 whatever their length; releaseNested depends on this to pass over scalars.
size_t JsonValue::Size() const {
  if (const auto* a = std::get_if<JsonArray>(&v_)) return a->size();
  if (const auto* o = std::get_if<JsonObject>(&v_)) return o->size();
  return 0;
}

// ---- Look-up ---------------------------------------------------------------

const JsonValue* JsonValue::FindExact(std::string_view name) const {
  const JsonObject& m = Members();
  // Searching from the back makes the last duplicate win: {"a":1,"a":2} gives 2.
  for (size_t i = m.size(); i-- > 0;) {
    if (m[i].name == name) return &m[i].value;
  }
  return nullptr;
}

JsonValue* JsonValue::FindExact(std::string_view name) {
  return const_cast<JsonValue*>(std::as_const(*this).FindExact(name));
}

const JsonValue* JsonValue::Find(std::string_view name) const {
  const JsonObject& m = Members();
  // An exact match anywhere beats a case-insensitive one; failing that, the last folded match is
  // used. With {"ID":1,"id":2,"Id":3}, "ID" finds 1 and "iD" finds 3.
  const JsonValue* folded = nullptr;
  for (size_t i = m.size(); i-- > 0;) {
    if (m[i].name == name) return &m[i].value;
    if (folded == nullptr && equalFold(m[i].name, name)) folded = &m[i].value;
  }
  return folded;
}

JsonValue* JsonValue::Find(std::string_view name) {
  return const_cast<JsonValue*>(std::as_const(*this).Find(name));
}

// Treats an explicit null like a missing member, and the ReadJsonMember functions inherit that.
const JsonValue* JsonValue::Get(std::string_view name) const {
  const JsonValue* v = Find(name);
  return (v && !v->IsNull()) ? v : nullptr;
}

const std::string& JsonValue::GetString(std::string_view name) const {
  const JsonValue* v = Find(name);
  return v ? v->AsString() : kEmptyString;
}

// A missing member, a wrong kind, a fraction and an out-of-range number all give the fallback; use
// ReadJsonMember where they must be told apart.
int64_t JsonValue::GetInt(std::string_view name, int64_t fallback) const {
  const JsonValue* v = Find(name);
  if (!v) return fallback;
  return v->AsInt64().value_or(fallback);
}

uint64_t JsonValue::GetUint(std::string_view name, uint64_t fallback) const {
  const JsonValue* v = Find(name);
  if (!v) return fallback;
  return v->AsUint64().value_or(fallback);
}

double JsonValue::GetDouble(std::string_view name, double fallback) const {
  const JsonValue* v = Find(name);
  if (!v) return fallback;
  return v->AsDouble().value_or(fallback);
}

bool JsonValue::GetBool(std::string_view name, bool fallback) const {
  const JsonValue* v = Find(name);
  return v ? v->AsBool(fallback) : fallback;
}

const JsonArray& JsonValue::GetArray(std::string_view name) const {
  const JsonValue* v = Find(name);
  return v ? v->Items() : kEmptyArray;
}

const JsonValue& JsonValue::GetObject(std::string_view name) const {
  // Allocated once and never freed, so the reference stays valid even during static destruction.
  static const JsonValue* const kEmpty = new JsonValue(JsonValue::Object());
  const JsonValue* v = Find(name);
  return (v && v->IsObject()) ? *v : *kEmpty;
}

// ---- Strict member readers ------------------------------------------------

Error JsonKindError(std::string_view name, const JsonValue& v, std::string_view want) {
  // Gives, for example, "port: expected integer, got string".
  std::string text(name);
  text.append(": expected ").append(want).append(", got ").append(v.TypeName());
  return Error(std::move(text));
}

// An absent or null member succeeds and leaves *out untouched, so callers set their default
// beforehand. The other overloads do the same.
Status ReadJsonMember(const JsonValue& obj, std::string_view name, std::string* out) {
  const JsonValue* v = obj.Get(name);
  if (v == nullptr) return {};
  if (!v->IsString()) return Fail(JsonKindError(name, *v, "string"));
  *out = v->AsString();
  return {};
}

Status ReadJsonMember(const JsonValue& obj, std::string_view name, bool* out) {
  const JsonValue* v = obj.Get(name);
  if (v == nullptr) return {};
  if (!v->IsBool()) return Fail(JsonKindError(name, *v, "bool"));
  *out = v->AsBool();
  return {};
}

Status ReadJsonMember(const JsonValue& obj, std::string_view name, int64_t* out) {
  const JsonValue* v = obj.Get(name);
  if (v == nullptr) return {};
  // Tests the parsed result rather than the kind, so 1.5 fails too, with "expected integer, got
  // number".
  std::optional<int64_t> n = v->AsInt64();
  if (!n) return Fail(JsonKindError(name, *v, "integer"));
  *out = *n;
  return {};
}

// *out points into obj, so it must not be used after that array is changed or destroyed.
Status ReadJsonMember(const JsonValue& obj, std::string_view name, const JsonArray** out) {
  const JsonValue* v = obj.Get(name);
  if (v == nullptr) return {};
  if (!v->IsArray()) return Fail(JsonKindError(name, *v, "array"));
  *out = &v->Items();
  return {};
}

// ---- Building --------------------------------------------------------------

JsonValue& JsonValue::Set(std::string_view name, JsonValue v) & {
  // A value of any other kind is discarded and becomes an object.
  if (!IsObject()) v_ = JsonObject{};
  // The match is exact, so setting "ID" beside "id" adds a second member. A replaced member keeps
  // its position, and of several duplicates only the last is changed.
  if (JsonValue* existing = FindExact(name)) {
    *existing = std::move(v);
  } else {
    std::get<JsonObject>(v_).push_back(JsonMember{std::string(name), std::move(v)});
  }
  return *this;
}

JsonValue& JsonValue::Push(JsonValue v) & {
  // As in Set, a value of another kind is dropped, here for an empty array.
  if (!IsArray()) v_ = JsonArray{};
  std::get<JsonArray>(v_).push_back(std::move(v));
  return *this;
}

size_t JsonValue::Erase(std::string_view name) {
  JsonObject* m = MutableMembers();
  if (!m) return 0;
  size_t before = m->size();
  // Removes every duplicate of the exact name, since taking out only the last would bring an
  // earlier one back into view.
  std::erase_if(*m, [&](const JsonMember& x) { return x.name == name; });
  return before - m->size();
}

}  // namespace kest
