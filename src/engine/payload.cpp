#include "engine/payload.h"

#include <charconv>
#include <limits>

// The reader must agree byte for byte with ParseJson on what it accepts, so it
// uses the codec's own UTF-8 decoder and plain-byte scan.
#include "base/json_internal.h"

namespace kest::engine {

namespace {

constexpr uint32_t kEmptyObject = std::numeric_limits<uint32_t>::max();
// Deeper payloads are left to the full parser.
constexpr std::size_t kMaxDepth = 32;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Equal without regard to case, for ASCII names (what simple case folding gives
// when both sides are ASCII).
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    unsigned char l = x | 0x20;
    if (l != (y | 0x20) || l < 'a' || l > 'z') return false;
  }
  return true;
}

// The code unit of the \u escape at s[i] ("\uXXXX"), or -1.
int32_t unicodeEscape(const unsigned char* s, std::size_t i, std::size_t n) {
  if (i + 6 > n || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int32_t r = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(s[k]);
    if (h < 0) return -1;
    r = (r << 4) | h;
  }
  return r;
}

}  // namespace

// Reads the string whose opening quote is at pos; pos ends past the closing one.
bool PayloadDoc::scanString(std::size_t& pos, bool isKey, Node* node) {
  const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t n = text_.size();
  const std::size_t begin = pos + 1;
  std::size_t i = begin;
  bool escaped = false;
  while (true) {
    i = json_internal::SkipPlain<false>(s, i, n);
    if (i >= n) return false;
    unsigned char c = s[i];
    if (c == '"') break;
    if (isKey) return false;  // escapes and non-ASCII names: left to the full parser
    if (c == '\\') {
      escaped = true;
      if (i + 1 >= n) return false;
      switch (s[i + 1]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          i += 2;
          break;
        case 'u': {
          int32_t r = unicodeEscape(s, i, n);
          if (r < 0) return false;
          i += 6;
          if (r >= 0xD800 && r <= 0xDFFF) {
            // Only a high surrogate directly followed by a low one; a lone one
            // reads as U+FFFD in the full parser.
            int32_t r2 = unicodeEscape(s, i, n);
            if (r >= 0xDC00 || r2 < 0xDC00 || r2 > 0xDFFF) return false;
            i += 6;
          }
          break;
        }
        default:
          return false;
      }
      continue;
    }
    if (c < 0x20) return false;
    uint32_t cp = 0;
    std::size_t len = json_internal::DecodeUtf8(s + i, n - i, &cp);
    if (len == 0) return false;  // replaced by U+FFFD in the full parser
    i += len;
  }
  pos = i + 1;
  if (isKey) {
    node->key = static_cast<uint32_t>(begin);
    node->keyLen = static_cast<uint32_t>(i - begin);
    return true;
  }
  node->kind = Kind::String;
  node->begin = static_cast<uint32_t>(begin);
  node->len = static_cast<uint32_t>(i - begin);
  if (!escaped) return true;
  if (decodedUsed_ == decoded_.size()) decoded_.emplace_back();
  std::string& out = decoded_[decodedUsed_];
  node->decoded = static_cast<int32_t>(decodedUsed_++);
  out.clear();
  for (std::size_t k = begin; k < i;) {
    if (s[k] != '\\') {
      out.push_back(static_cast<char>(s[k++]));
      continue;
    }
    unsigned char e = s[k + 1];
    switch (e) {
      case 'b': out.push_back('\b'); k += 2; break;
      case 'f': out.push_back('\f'); k += 2; break;
      case 'n': out.push_back('\n'); k += 2; break;
      case 'r': out.push_back('\r'); k += 2; break;
      case 't': out.push_back('\t'); k += 2; break;
      case 'u': {
        uint32_t r = static_cast<uint32_t>(unicodeEscape(s, k, n));
        k += 6;
        if (r >= 0xD800 && r <= 0xDBFF) {
          uint32_t r2 = static_cast<uint32_t>(unicodeEscape(s, k, n));
          r = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
          k += 6;
        }
        json_internal::AppendUtf8(out, r);
        break;
      }
      default: out.push_back(static_cast<char>(e)); k += 2; break;  // " \ /
    }
  }
  return true;
}

bool PayloadDoc::Parse(std::string_view text) {
  text_ = text;
  nodes_.clear();
  open_.clear();
  decodedUsed_ = 0;
  if (text.size() >= std::numeric_limits<uint32_t>::max()) return false;
  const std::size_t n = text.size();
  std::size_t p = 0;
  auto skip = [&] {
    while (p < n && isSpace(text[p])) ++p;
  };
  // Reads a member name, the colon and the white space after it into node.
  auto key = [&](Node& node) {
    if (p >= n || text[p] != '"') return false;
    if (!scanString(p, true, &node)) return false;
    skip();
    if (p >= n || text[p] != ':') return false;
    ++p;
    skip();
    return true;
  };
  skip();
  Node next;  // the value about to be read, with its member name
  while (true) {
    // A value starts at p.
    if (p >= n) return false;
    if (!open_.empty()) ++nodes_[open_.back()].count;
    const auto self = static_cast<uint32_t>(nodes_.size());
    Node node = next;
    next = Node();
    node.end = self + 1;
    char c = text[p];
    bool opened = false;
    if (c == '{' || c == '[') {
      node.kind = c == '{' ? Kind::Object : Kind::Array;
      nodes_.push_back(node);
      ++p;
      skip();
      if (p < n && text[p] == (c == '{' ? '}' : ']')) {
        ++p;  // empty; end is already past it
      } else {
        if (open_.size() >= kMaxDepth) return false;
        open_.push_back(self);
        if (c == '{' && !key(next)) return false;
        opened = true;
      }
    } else if (c == '"') {
      if (!scanString(p, false, &node)) return false;
      nodes_.push_back(node);
    } else if (c == 't' || c == 'f' || c == 'n') {
      std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (text.substr(p, word.size()) != word) return false;
      node.kind = c == 'n' ? Kind::Null : Kind::Bool;
      p += word.size();
      nodes_.push_back(node);
    } else if (c == '-' || isDigit(c)) {
      std::size_t start = p;
      if (text[p] == '-') ++p;
      if (p >= n || !isDigit(text[p])) return false;
      if (text[p] == '0') {
        ++p;
      } else {
        while (p < n && isDigit(text[p])) ++p;
      }
      if (p < n && text[p] == '.') {
        ++p;
        if (p >= n || !isDigit(text[p])) return false;
        while (p < n && isDigit(text[p])) ++p;
      }
      if (p < n && (text[p] == 'e' || text[p] == 'E')) {
        ++p;
        if (p < n && (text[p] == '+' || text[p] == '-')) ++p;
        if (p >= n || !isDigit(text[p])) return false;
        while (p < n && isDigit(text[p])) ++p;
      }
      node.kind = Kind::Number;
      node.begin = static_cast<uint32_t>(start);
      node.len = static_cast<uint32_t>(p - start);
      nodes_.push_back(node);
    } else {
      return false;
    }
    if (opened) continue;
    // After a value: a separator, or the end of containers.
    while (true) {
      skip();
      if (open_.empty()) return p == n;
      if (p >= n) return false;
      const uint32_t parent = open_.back();
      const bool object = nodes_[parent].kind == Kind::Object;
      if (text[p] == ',') {
        ++p;
        skip();
        if (object && !key(next)) return false;
        break;
      }
      if (text[p] != (object ? '}' : ']')) return false;
      ++p;
      nodes_[parent].end = static_cast<uint32_t>(nodes_.size());
      open_.pop_back();
    }
  }
}

std::string_view PayloadDoc::stringOf(const Node& n) const {
  if (n.decoded >= 0) return decoded_[static_cast<std::size_t>(n.decoded)];
  return text_.substr(n.begin, n.len);
}

// ---- Values -------------------------------------------------------------------

bool PayloadValue::IsNull() const {
  return doc_ && node_ != kEmptyObject && doc_->nodes_[node_].kind == PayloadDoc::Kind::Null;
}

bool PayloadValue::IsObject() const {
  return doc_ && (node_ == kEmptyObject || doc_->nodes_[node_].kind == PayloadDoc::Kind::Object);
}

bool PayloadValue::IsString() const {
  return doc_ && node_ != kEmptyObject && doc_->nodes_[node_].kind == PayloadDoc::Kind::String;
}

std::string_view PayloadValue::AsString() const {
  if (!IsString()) return {};
  return doc_->stringOf(doc_->nodes_[node_]);
}

std::optional<int64_t> PayloadValue::AsInt64() const {
  if (!doc_ || node_ == kEmptyObject) return std::nullopt;
  const auto& n = doc_->nodes_[node_];
  if (n.kind != PayloadDoc::Kind::Number) return std::nullopt;
  const char* b = doc_->text_.data() + n.begin;
  int64_t v = 0;
  auto r = std::from_chars(b, b + n.len, v);
  if (r.ec != std::errc() || r.ptr != b + n.len) return std::nullopt;
  return v;
}

PayloadValue PayloadValue::Find(std::string_view name) const {
  if (!doc_ || node_ == kEmptyObject) return {};
  const auto& nodes = doc_->nodes_;
  const auto& self = nodes[node_];
  if (self.kind != PayloadDoc::Kind::Object) return {};
  uint32_t exact = kEmptyObject, folded = kEmptyObject;
  uint32_t i = node_ + 1;
  for (uint32_t k = 0; k < self.count; ++k) {
    std::string_view key = doc_->text_.substr(nodes[i].key, nodes[i].keyLen);
    if (key == name) {
      exact = i;
    } else if (equalFoldASCII(key, name)) {
      folded = i;
    }
    i = nodes[i].end;
  }
  if (exact != kEmptyObject) return PayloadValue(doc_, exact);
  if (folded != kEmptyObject) return PayloadValue(doc_, folded);
  return {};
}

PayloadValue PayloadValue::Get(std::string_view name) const {
  PayloadValue v = Find(name);
  return v && !v.IsNull() ? v : PayloadValue();
}

std::string_view PayloadValue::GetString(std::string_view name) const { return Find(name).AsString(); }

int64_t PayloadValue::GetInt(std::string_view name, int64_t fallback) const {
  return Find(name).AsInt64().value_or(fallback);
}

PayloadValue PayloadValue::GetObject(std::string_view name) const {
  PayloadValue v = Find(name);
  if (v && v.IsObject()) return v;
  return PayloadValue(doc_, kEmptyObject);
}

PayloadValue::Items PayloadValue::AsItems() const {
  Items out;
  if (!doc_ || node_ == kEmptyObject) return out;
  const auto& n = doc_->nodes_[node_];
  if (n.kind != PayloadDoc::Kind::Array) return out;
  out.doc_ = doc_;
  out.first_ = node_ + 1;
  out.count_ = n.count;
  return out;
}

PayloadValue::Items PayloadValue::GetArray(std::string_view name) const { return Find(name).AsItems(); }

PayloadValue PayloadValue::Items::operator[](std::size_t i) const {
  uint32_t node = first_;
  for (std::size_t k = 0; k < i; ++k) node = doc_->nodes_[node].end;
  return PayloadValue(doc_, node);
}

}  // namespace kest::engine
