/*
 * Checks the catalogue functions that need no network: building the model-list URL, looking up
 * curated rows, merging, sorting, filtering and printing. Every input is a literal or a curated
 * row, and the fetch itself is not called. The second test chains the steps, so the merged rows it
 * checks are also the ones it filters.
 */
#include "config/models.h"

#include <gtest/gtest.h>

#include "display/style.h"

namespace kest::config {
namespace {

std::vector<std::string> ids(const std::vector<modelInfo>& rows) {
  std::vector<std::string> out;
  for (const modelInfo& r : rows) out.push_back(r.ID);
  return out;
}

TEST(ModelsEndpoint, TrimsSlashesAndKeepsTheQuery) {
  struct Case {
    std::string base;
    std::string want;
  };
  // The query is set aside while the path is trimmed: "/api/v1//" with "?x=1" loses both slashes,
  // gains "/models" and then gets "?x=1" back.
  const Case cases[] = {
      {"https://api.example.test/v1", "https://api.example.test/v1/models"},
      {"https://api.example.test/v1/", "https://api.example.test/v1/models"},
      {"https://api.example.test/v1//", "https://api.example.test/v1/models"},
      {"https://api.example.test", "https://api.example.test/models"},
      {"http://127.0.0.1:11434/v1?tenant=a", "http://127.0.0.1:11434/v1/models?tenant=a"},
      {"http://h/api/v1//?x=1", "http://h/api/v1/models?x=1"},
  };
  for (const Case& c : cases) {
    auto got = modelsEndpoint(c.base);
    // Stops the test on an error, since the next line dereferences the result.
    ASSERT_TRUE(got) << c.base << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.base;
  }
  // A line break in the base URL gives an error; it is not trimmed away.
  EXPECT_FALSE(modelsEndpoint("http://h/v1\n"));
}

TEST(Catalogue, CuratedMergeSortAndFilter) {
  auto anthropic = curatedProviderModels("anthropic");
  EXPECT_EQ(ids(anthropic), (std::vector<std::string>{"claude-sonnet-4-6", "claude-opus-4-1", "claude-haiku-4-5"}));
  EXPECT_EQ(anthropic[0].Provider, "anthropic");
  EXPECT_EQ(anthropic[0].Source, "curated");
  // A known name without rows and an unknown one behave alike, and the placeholder row carries
  // whichever name was asked for.
  for (const char* none : {"custom", "nosuch"}) {
    auto rows = curatedProviderModels(none);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (modelInfo{"model-id", "Custom model", none, "curated", false}));
  }

  std::vector<modelInfo> live = {{"o3", "", "openai", "live", false},
                                 {"GPT-5", "", "openai", "live", false},
                                 {"gpt-4.1-MINI", "Mini, live", "openai", "live", false},
                                 {"O3", "later duplicate", "openai", "live", false}};
  // Four live rows add only one to the five curated ones: two match curated ids whatever their
  // case, and "o3" and "O3" collapse into a single row. Curated spelling wins, so "GPT-5" stays
  // "gpt-5".
  auto merged = mergeModels(curatedProviderModels("openai"), live);
  EXPECT_EQ(ids(merged), (std::vector<std::string>{"gpt-5", "gpt-5-mini", "gpt-4.1", "gpt-4.1-mini", "gpt-4o", "o3"}));
  EXPECT_EQ(merged[0].Source, "live");
  EXPECT_EQ(merged[0].Name, "GPT-5");
  EXPECT_EQ(merged[3].Source, "live");
  EXPECT_EQ(merged[3].Name, "GPT-4.1 mini");  // a curated name is kept
  EXPECT_EQ(merged[5].Name, "later duplicate");  // an empty live name is filled by a later row

  // The name takes part in the match, whatever its case.
  EXPECT_EQ(ids(filterModels(merged, " Mini ")), (std::vector<std::string>{"gpt-5-mini", "gpt-4.1-mini"}));
  EXPECT_EQ(ids(filterModels(anthropic, "sonnet")), (std::vector<std::string>{"claude-sonnet-4-6"}));
  // A blank query trims to the empty string, which every row contains, so nothing is filtered out.
  EXPECT_EQ(filterModels(anthropic, "  ").size(), 3u);

  // Recommended first, then by lower-cased id; equal keys keep their order.
  std::vector<modelInfo> rows = {{"b", "1", "", "", false}, {"A", "", "", "", false}, {"z", "", "", "", true},
                                 {"B", "2", "", "", false}};
  // "z" leads only because it is recommended; "b" stays ahead of "B" because their lower-cased ids
  // are equal and "b" came first.
  sortModels(rows);
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"z", "A", "b", "B"}));
}

TEST(Catalogue, ListingMarksCurrentAndRecommended) {
  // The expected listing is plain text, so styling must be off before it is compared.
  display::SetColorEnabled(false);
  engineSettings s;
  s.Info = {.name = "openrouter", .label = "OpenRouter"};
  s.Model = "openai/gpt-5";
  std::vector<modelInfo> rows = {{"openai/gpt-5", "GPT-5", "openrouter", "live", true},
                                 {"x/very-long-model-name-that-goes-past-the-column", "", "openrouter", "live", false},
                                 {"anthropic/claude-sonnet-4.5", "Claude Sonnet", "openrouter", "curated", true}};
  // Rows print in the order given. The current model's "*" wins over the "+" for recommended, an
  // empty name shows as "-", and an overlong id pushes its line right uncut.
  EXPECT_EQ(formatModelList(rows, "", Error("boom"), s),
            "models for OpenRouter (openrouter)\n"
            "live model fetch failed; showing curated list: boom\n"
            "* openai/gpt-5                            GPT-5                     live\n"
            "  x/very-long-model-name-that-goes-past-the-column  -                         live\n"
            "+ anthropic/claude-sonnet-4.5             Claude Sonnet             curated\n"
            "Use `kest model <id>` to set this project, or `kest config model <id>` for the global default.\n");
  // With no label the name stands in for it, and an empty result drops the closing hint.
  s.Info.label.clear();
  EXPECT_EQ(formatModelList({}, "q", std::nullopt, s), "models for openrouter (openrouter)\nfilter: q\nno models matched\n");
}

}  // namespace
}  // namespace kest::config
