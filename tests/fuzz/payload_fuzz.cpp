// The in-place payload reader against the full JSON parser on any bytes. Whatever
// it accepts the full parser accepts too, and every look-up gives what the parsed
// tree gives: the value's kind, string and integer, its items, and each member by
// its own name and by the name in other letter cases.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "engine/payload.h"
#include "fuzz/fuzz_util.h"

namespace {

using kest::JsonValue;
using kest::engine::PayloadValue;

// The same name in other letter cases: all lower, all upper and each letter
// swapped, so a look-up exercises the exact match and the match without case.
std::vector<std::string> variants(std::string_view name) {
  std::string lower(name), upper(name), swapped(name);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    lower[i] = static_cast<char>(std::tolower(c));
    upper[i] = static_cast<char>(std::toupper(c));
    swapped[i] = static_cast<char>(std::islower(c) ? std::toupper(c) : std::tolower(c));
  }
  return {std::string(name), lower, upper, swapped};
}

// The kind, string and integer of a value, and the size of what it holds.
void checkScalar(const PayloadValue& p, const JsonValue& j) {
  KEST_FUZZ_CHECK(static_cast<bool>(p));
  KEST_FUZZ_CHECK(p.IsNull() == j.IsNull());
  KEST_FUZZ_CHECK(p.IsObject() == j.IsObject());
  KEST_FUZZ_CHECK(p.IsString() == j.IsString());
  KEST_FUZZ_CHECK(p.AsString() == j.AsString());
  KEST_FUZZ_CHECK(p.AsInt64() == j.AsInt64());
  KEST_FUZZ_CHECK(p.AsItems().size() == j.Items().size());
}

// The look-ups of one name on an object (or on anything else, where they find
// nothing). deep: also the whole member found.
void checkMember(const PayloadValue& p, const JsonValue& j, std::string_view name, bool deep);

void checkValue(const PayloadValue& p, const JsonValue& j) {
  checkScalar(p, j);
  const auto items = p.AsItems();
  for (std::size_t i = 0; i < items.size(); ++i) checkValue(items[i], j.Items()[i]);
  std::set<std::string_view> names = {"", "type", "x"};
  for (const kest::JsonMember& m : j.Members()) names.insert(m.name);
  for (std::string_view name : names) {
    bool first = true;
    for (const std::string& variant : variants(name)) {
      checkMember(p, j, variant, first);
      first = false;
    }
  }
}

void checkMember(const PayloadValue& p, const JsonValue& j, std::string_view name, bool deep) {
  const PayloadValue found = p.Find(name);
  const JsonValue* jFound = j.Find(name);
  KEST_FUZZ_CHECK(static_cast<bool>(found) == (jFound != nullptr));
  const PayloadValue got = p.Get(name);
  const JsonValue* jGot = j.Get(name);
  KEST_FUZZ_CHECK(static_cast<bool>(got) == (jGot != nullptr));
  KEST_FUZZ_CHECK(p.GetString(name) == j.GetString(name));
  KEST_FUZZ_CHECK(p.GetInt(name, -7) == j.GetInt(name, -7));
  checkScalar(p.GetObject(name), j.GetObject(name));
  KEST_FUZZ_CHECK(p.GetArray(name).size() == j.GetArray(name).size());
  if (found) {
    if (deep) {
      checkValue(found, *jFound);
    } else {
      checkScalar(found, *jFound);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = kest::fuzz::AsText(data, size);
  kest::engine::PayloadDoc doc;
  if (!doc.Parse(in)) return 0;
  auto full = kest::ParseJson(in);
  KEST_FUZZ_CHECK(full.has_value());
  checkValue(doc.Root(), *full);
  return 0;
}
