// A quick reader for the JSON payloads of a streamed answer.
//
// Every event of an answer carries a small JSON object, and a long answer has
// hundreds of thousands of them; building a JSON tree for each one costs several
// allocations per member. PayloadDoc reads a payload in place, into a flat list
// of nodes that is reused from one payload to the next, and offers the look-ups
// of JsonValue that the parsers use (Get, GetString, GetInt, GetObject, GetArray)
// with the same answers: the last member of exactly that name, else the last one
// whose name matches without regard to case; null counts as absent; a member of
// another kind gives the empty value.
//
// It answers only for payloads whose reading is plain: valid JSON with member
// names in ASCII without escapes, strings in valid UTF-8 without lone surrogate
// escapes, and little nesting. For anything else Parse says no and the caller
// falls back to ParseJson, so the outcome never depends on which reader ran.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kest::engine {

class PayloadDoc;

// One value of a parsed payload, or none (absent). Cheap to copy; valid until
// the document parses again. It looks like a pointer to itself so the parsers
// can use it where they use a JsonValue pointer.
class PayloadValue {
 public:
  PayloadValue() = default;

  explicit operator bool() const { return doc_ != nullptr; }
  const PayloadValue* operator->() const { return this; }
  const PayloadValue& operator*() const { return *this; }

  bool IsNull() const;
  bool IsObject() const;
  bool IsString() const;
  // The string's content ("" for anything else).
  std::string_view AsString() const;
  // The number as an integer; empty unless its text is an integer in range.
  std::optional<int64_t> AsInt64() const;

  // Member look-up, as JsonValue's: Find includes null members, Get does not.
  PayloadValue Find(std::string_view name) const;
  PayloadValue Get(std::string_view name) const;
  std::string_view GetString(std::string_view name) const;
  int64_t GetInt(std::string_view name, int64_t fallback = 0) const;
  // The member if it is an object, else an empty value on which every look-up
  // finds nothing.
  PayloadValue GetObject(std::string_view name) const;

  // The elements of an array (none for anything else).
  class Items {
   public:
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    PayloadValue operator[](std::size_t i) const;

   private:
    friend class PayloadValue;
    const PayloadDoc* doc_ = nullptr;
    uint32_t first_ = 0;
    std::size_t count_ = 0;
  };
  Items GetArray(std::string_view name) const;
  Items AsItems() const;

 private:
  friend class PayloadDoc;
  PayloadValue(const PayloadDoc* doc, uint32_t node) : doc_(doc), node_(node) {}

  const PayloadDoc* doc_ = nullptr;
  uint32_t node_ = 0;
};

class PayloadDoc {
 public:
  // Reads text; false when it is not valid JSON or not plain enough to answer for
  // (see above). The previous payload's values become invalid.
  bool Parse(std::string_view text);
  // The top-level value of the last successful Parse.
  PayloadValue Root() const { return PayloadValue(this, 0); }

 private:
  friend class PayloadValue;
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };
  struct Node {
    Kind kind = Kind::Null;
    uint32_t key = 0, keyLen = 0;  // member name, when the parent is an object
    uint32_t begin = 0, len = 0;   // number text or string content (raw)
    uint32_t end = 0;              // index just past this node's subtree
    int32_t decoded = -1;          // string with escapes: index into decoded_
    uint32_t count = 0;            // containers: elements or members
  };

  bool scanString(std::size_t& pos, bool isKey, Node* node);
  std::string_view stringOf(const Node& n) const;

  std::string_view text_;
  std::vector<Node> nodes_;
  std::vector<uint32_t> open_;           // containers being read, innermost last
  std::vector<std::string> decoded_;     // strings with escapes, decoded
  std::size_t decodedUsed_ = 0;
};

}  // namespace kest::engine
