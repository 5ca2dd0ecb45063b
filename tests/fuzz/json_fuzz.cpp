// The JSON reader on any bytes. What it accepts must survive the writer: written
// out (compact or indented) it reads back as the same value, re-laid out by
// RawValue it reads back as the same value, and the first-value reader agrees with
// the whole-input reader.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "fuzz/fuzz_util.h"

namespace {

using kest::JsonValue;

constexpr std::size_t kMaxIndentedDepth = 100;

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Visits every value of the tree without recursion: strings and names are valid
// UTF-8, numbers keep text that is a JSON number and convert without trouble.
// Returns the nesting depth.
std::size_t checkTree(const JsonValue& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const JsonValue*, std::size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    const auto [v, depth] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, depth);
    switch (v->Type()) {
      case kest::JsonType::String:
        KEST_FUZZ_CHECK(kest::ValidUTF8(v->AsString()));
        break;
      case kest::JsonType::Number:
        KEST_FUZZ_CHECK(kest::IsJsonNumber(v->Text()));
        (void)v->AsInt64();
        (void)v->AsUint64();
        (void)v->AsDouble();
        break;
      case kest::JsonType::Array:
        for (const JsonValue& item : v->Items()) todo.emplace_back(&item, depth + 1);
        break;
      case kest::JsonType::Object:
        for (const kest::JsonMember& m : v->Members()) {
          KEST_FUZZ_CHECK(kest::ValidUTF8(m.name));
          todo.emplace_back(&m.value, depth + 1);
        }
        break;
      default:
        break;
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = kest::fuzz::AsText(data, size);
  std::size_t consumed = 0;
  auto first = kest::ParseFirstJsonValue(in, &consumed);
  bool onlySpaceAfter = false;
  if (first) {
    KEST_FUZZ_CHECK(consumed > 0 && consumed <= in.size());
    onlySpaceAfter = std::all_of(in.begin() + consumed, in.end(), isJsonSpace);
  }
  // The whole-input reader accepts exactly one value with only white space after.
  auto parsed = kest::ParseJson(in);
  KEST_FUZZ_CHECK(parsed.has_value() == (first && onlySpaceAfter));
  if (!parsed) {
    KEST_FUZZ_CHECK(!parsed.error().message().empty());
    return 0;
  }
  KEST_FUZZ_CHECK(*first == *parsed);
  const std::size_t depth = checkTree(*parsed);

  JsonValue copy = *parsed;
  KEST_FUZZ_CHECK(copy == *parsed);

  // Indented text grows with the square of the depth (hundreds of megabytes near
  // the depth limit), so deep values are checked in compact form only.
  for (bool indent : {false, true}) {
    if (indent && depth > kMaxIndentedDepth) break;
    const std::string text = kest::WriteJson(*parsed, {.indent = indent});
    KEST_FUZZ_CHECK(kest::ValidUTF8(text));
    auto again = kest::ParseJson(text);
    KEST_FUZZ_CHECK(again && *again == *parsed);

    std::string relaid;
    kest::JsonWriter writer(relaid, indent);
    writer.RawValue(in);
    auto fromRaw = kest::ParseJson(relaid);
    KEST_FUZZ_CHECK(fromRaw && *fromRaw == *parsed);

    // Sorted output drops duplicate names, so it is compared with itself: written
    // again after a read it gives the same bytes.
    const std::string sorted = kest::WriteJson(*parsed, {.indent = indent, .sort_keys = true});
    auto sortedBack = kest::ParseJson(sorted);
    KEST_FUZZ_CHECK(sortedBack);
    KEST_FUZZ_CHECK(kest::WriteJson(*sortedBack, {.indent = indent, .sort_keys = true}) == sorted);
  }
  return 0;
}
