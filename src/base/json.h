// The program's JSON codec: a streaming writer with one fixed byte format, a DOM
// value that keeps number text and member order, and a lenient reader.
//
// Byte format of everything written (strings, keys and raw values alike):
//   - `"` and `\` escaped; `<` `>` `&` as \u003c \u003e \u0026; U+2028 and U+2029
//     as \u2028 \u2029;
//   - control bytes as \u00xx (lower-case hex) except \b \f \n \r \t;
//   - each byte that is not part of a valid UTF-8 sequence as \ufffd (never fails);
//   - doubles in their shortest round-trip form, plain decimal for 1e-6 <= |x| < 1e21,
//     else exponent form with at least one exponent digit (1e-7, 1e+21); NaN and
//     infinities, which JSON cannot represent, are written as null;
//   - indented output: two spaces per level, `"key": value`, empty containers as
//     `{}` and `[]`; levels past kJsonMaxIndentLevels are indented as that level,
//     so that the output of a deeply nested value grows with its size, not with
//     its size times its depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kest {

class JsonValue;
struct JsonMember;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::vector<JsonMember>;

// ---- Writing ---------------------------------------------------------------

// Appends s as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s);
// Appends the JSON text of a double (null for NaN and infinities).
void AppendJsonDouble(std::string& out, double v);
// True when text is a JSON number (-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?).
bool IsJsonNumber(std::string_view text);

// Streams JSON onto the end of a string. The caller keeps the calls balanced and
// gives a Key before each object member; the writer adds commas, colons and, in
// indented mode, line breaks and indentation.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, bool indent = false) : out_(&out), indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view name);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  // A number given as its text, written verbatim (the caller vouches that it is
  // a JSON number; empty text is written as 0).
  void RawNumber(std::string_view text);
  // A complete JSON value that is already encoded. Its white space is redone for
  // the writer's layout and `<` `>` `&` U+2028 U+2029 inside its strings are
  // escaped, so the result looks as if the value had been written here.
  void RawValue(std::string_view json);
  // A DOM value; sort_keys writes object members ascending by name bytes, keeping
  // only the last of duplicate names (the view of a map).
  void Value(const JsonValue& v, bool sort_keys = false);

  // Nesting depth of open containers.
  size_t Depth() const { return stack_.size(); }

 private:
  void beforeValue();
  void newline(size_t depth);

  std::string* out_;
  bool indent_;
  bool after_key_ = false;
  // One entry per open container: whether it has an element yet.
  std::vector<bool> stack_;
};

// Levels that indented output indents, two spaces each (see the byte format above).
inline constexpr size_t kJsonMaxIndentLevels = 32;

struct JsonWriteOptions {
  bool indent = false;     // two spaces per level, up to kJsonMaxIndentLevels
  bool sort_keys = false;  // members ascending by name bytes, last duplicate wins
};

// The JSON text of a value.
std::string WriteJson(const JsonValue& v, JsonWriteOptions options = {});
void AppendJson(std::string& out, const JsonValue& v, JsonWriteOptions options = {});

// ---- Values ----------------------------------------------------------------

enum class JsonType : uint8_t { Null, Bool, Number, String, Array, Object };

// One JSON value. Objects keep their members in input order, duplicates included;
// numbers keep their exact text. Deeply nested values are copied, compared,
// written and destroyed without recursion.
class JsonValue {
 public:
  // These constructors, Object, Array and the moves are defined after JsonMember:
  // each one instantiates the variant, which needs JsonMember complete.
  JsonValue() noexcept;
  JsonValue(std::nullptr_t);
  JsonValue(bool b);
  JsonValue(std::string s);
  JsonValue(std::string_view s);
  JsonValue(const char* s);
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  JsonValue(T n) {
    if constexpr (std::is_signed_v<T>) {
      setInteger(static_cast<int64_t>(n));
    } else {
      setUnsigned(static_cast<uint64_t>(n));
    }
  }
  // A double; NaN and infinities give null.
  JsonValue(double d);
  // Other pointers would silently become bool.
  template <typename T>
    requires(!std::is_same_v<std::remove_cv_t<T>, char>)
  JsonValue(T*) = delete;

  static JsonValue Object();
  static JsonValue Array();
  // A number with the given text, kept verbatim (see IsJsonNumber).
  static JsonValue RawNumber(std::string text);

  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  JsonType Type() const { return static_cast<JsonType>(v_.index()); }
  // "null", "bool", "number", "string", "array" or "object".
  std::string_view TypeName() const;
  bool IsNull() const { return Type() == JsonType::Null; }
  bool IsBool() const { return Type() == JsonType::Bool; }
  bool IsNumber() const { return Type() == JsonType::Number; }
  bool IsString() const { return Type() == JsonType::String; }
  bool IsArray() const { return Type() == JsonType::Array; }
  bool IsObject() const { return Type() == JsonType::Object; }

  // Scalars. Each gives the fallback (or empty) when the value is of another kind.
  bool AsBool(bool fallback = false) const;
  // The string's content ("" for anything else).
  const std::string& AsString() const;
  // A number's exact text ("" for anything else).
  std::string_view Text() const;
  // The number as an integer; empty unless its text is an integer in range.
  std::optional<int64_t> AsInt64() const;
  std::optional<uint64_t> AsUint64() const;
  // The number as a double; empty when it is out of range (underflow gives 0).
  std::optional<double> AsDouble() const;

  // Containers: the elements or members, empty for any other kind.
  const JsonArray& Items() const;
  const JsonObject& Members() const;
  // Mutable access; null when the value is of another kind.
  JsonArray* MutableItems();
  JsonObject* MutableMembers();
  // Elements or members (0 for scalars).
  size_t Size() const;

  // Member look-up on an object (null for anything else).
  // FindExact: the last member with exactly this name.
  const JsonValue* FindExact(std::string_view name) const;
  JsonValue* FindExact(std::string_view name);
  // Find: the last member with exactly this name, else the last one whose name
  // matches without regard to case (Unicode simple case folding).
  const JsonValue* Find(std::string_view name) const;
  JsonValue* Find(std::string_view name);

  // Lenient getters for decoding records: Find, with a null member counting as
  // absent and a member of another kind giving the fallback.
  const JsonValue* Get(std::string_view name) const;
  const std::string& GetString(std::string_view name) const;
  int64_t GetInt(std::string_view name, int64_t fallback = 0) const;
  uint64_t GetUint(std::string_view name, uint64_t fallback = 0) const;
  double GetDouble(std::string_view name, double fallback = 0) const;
  bool GetBool(std::string_view name, bool fallback = false) const;
  // The member's elements, or an empty array.
  const JsonArray& GetArray(std::string_view name) const;
  // The member if it is an object, else an empty object (so look-ups can chain).
  const JsonValue& GetObject(std::string_view name) const;

  // Building. Set makes the value an object if it is not one, then replaces the
  // last member with exactly this name or appends one. Push makes it an array if
  // it is not one and appends. Both return *this for chaining.
  JsonValue& Set(std::string_view name, JsonValue v) &;
  JsonValue& Push(JsonValue v) &;
  // On temporaries: JsonValue::Object().Set("a", 1).Set("b", 2) moves, not copies.
  JsonValue&& Set(std::string_view name, JsonValue v) && { return std::move(Set(name, std::move(v))); }
  JsonValue&& Push(JsonValue v) && { return std::move(Push(std::move(v))); }
  // Removes every member with exactly this name; returns how many there were.
  size_t Erase(std::string_view name);

  // Structural equality: same kinds, same number text, same strings, same members
  // in the same order.
  bool operator==(const JsonValue& other) const;

 private:
  struct NumberText {
    std::string text;
  };
  using Storage = std::variant<std::monostate, bool, NumberText, std::string, JsonArray, JsonObject>;

  explicit JsonValue(JsonArray a);
  explicit JsonValue(JsonObject o);
  void setInteger(int64_t n);
  void setUnsigned(uint64_t n);
  void releaseNested();

  Storage v_;
};

struct JsonMember {
  std::string name;
  JsonValue value;
  bool operator==(const JsonMember& other) const = default;
};

inline JsonValue::JsonValue() noexcept = default;
inline JsonValue::JsonValue(std::nullptr_t) {}
inline JsonValue::JsonValue(bool b) : v_(b) {}
inline JsonValue::JsonValue(std::string s) : v_(std::move(s)) {}
inline JsonValue::JsonValue(std::string_view s) : v_(std::string(s)) {}
inline JsonValue::JsonValue(const char* s) : v_(std::string(s)) {}
inline JsonValue::JsonValue(JsonArray a) : v_(std::move(a)) {}
inline JsonValue::JsonValue(JsonObject o) : v_(std::move(o)) {}
inline JsonValue::JsonValue(JsonValue&& other) noexcept = default;
inline JsonValue& JsonValue::operator=(JsonValue&& other) noexcept = default;
inline JsonValue JsonValue::Object() { return JsonValue(JsonObject{}); }
inline JsonValue JsonValue::Array() { return JsonValue(JsonArray{}); }

// ---- Strict member readers ------------------------------------------------

// For records whose members must be of their kind. The member name is looked up
// as Get does (the exact name first, then any letter case; null counts as
// absent). An absent member leaves *out as it is; one of another kind leaves it
// too and fails with JsonKindError.
Status ReadJsonMember(const JsonValue& obj, std::string_view name, std::string* out);
Status ReadJsonMember(const JsonValue& obj, std::string_view name, bool* out);
// A number whose text is an integer in range; "expected integer" otherwise.
Status ReadJsonMember(const JsonValue& obj, std::string_view name, int64_t* out);
// An array: *out points at its elements, which the caller reads by its own rules.
Status ReadJsonMember(const JsonValue& obj, std::string_view name, const JsonArray** out);

// The error of a value of the wrong kind: "<name>: expected <want>, got <its
// TypeName>", want being "string", "bool", "integer", "array" or "object".
Error JsonKindError(std::string_view name, const JsonValue& v, std::string_view want);

// ---- Reading ---------------------------------------------------------------

// Parses input that holds exactly one JSON value, with optional white space around
// it. Invalid UTF-8 and lone surrogate escapes inside strings become U+FFFD; nesting
// deeper than kJsonMaxDepth fails. Errors read like "invalid character 'x' after
// array element" or "unexpected end of JSON input".
Result<JsonValue> ParseJson(std::string_view input);

// Parses the first JSON value of the input and ignores what follows it. consumed
// (when not null) receives the offset just past the value. Input with no value
// fails with "EOF"; a value cut short with "unexpected EOF".
Result<JsonValue> ParseFirstJsonValue(std::string_view input, size_t* consumed = nullptr);

inline constexpr size_t kJsonMaxDepth = 10000;

}  // namespace kest
