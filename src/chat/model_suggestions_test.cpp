/*
 * Compares whole replies of formatInlineModelSuggestions with fixed texts, for settings resolved
 * from a default configuration with one provider set. The fixture clears the provider variables
 * before each test body, so the settings depend on what the test itself passes or sets.
 */
#include "chat/model_suggestions.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/test_util.h"
#include "shell/environment.h"

namespace kest::chat {
namespace {

using kest::testing::ScopedEnv;

// Has to equal the last line the formatter appends, character for character and without a line
// feed, since the tests glue it to the expected rows.
constexpr std::string_view kFooter = "Use /model <id> to switch this project, or `kest models` for the live catalog.";

// No provider, model or key from the environment running the tests.
class ModelSuggestionsTest : public ::testing::Test {
 protected:
  ModelSuggestionsTest() {
    for (const char* name : {"KEST_PROVIDER", "KEST_MODEL", "KEST_BASE_URL"}) {
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
    // data() passes a bare pointer without a length, so the names in kProviderKeyVariables must be
    // null-terminated.
    for (std::string_view name : shell::kProviderKeyVariables) {
      env_.push_back(std::make_unique<ScopedEnv>(name.data(), std::nullopt));
    }
  }

  // The settings in force with provider configured and model pinned ("" for none).
  static resolvedEngine withProvider(std::string provider, std::string_view pinned = "") {
    config::Config cfg = config::DefaultConfig();
    cfg.Engine.Provider = std::move(provider);
    return config::resolveEngineSettings(cfg, {}, pinned);
  }

 private:
  // Held as a member so that the overrides last for the whole test body and end with the fixture.
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// One case for each early return: a failed result, a default configuration, which counts as not
// configured, and a known provider with a query that matches nothing.
TEST_F(ModelSuggestionsTest, SentencesInsteadOfAList) {
  const resolvedEngine failed = Fail("decoding config (/h/.kest/config.toml): bad");
  EXPECT_EQ(formatInlineModelSuggestions(failed, ""),
            "failed to load config: decoding config (/h/.kest/config.toml): bad");
  EXPECT_EQ(formatInlineModelSuggestions(config::resolveEngineSettings(config::DefaultConfig(), {}, ""), ""),
            "no provider configured - run `kest config set` first");
  EXPECT_EQ(formatInlineModelSuggestions(withProvider("openai"), "no-such-model"),
            "no suggested models matched");
}

// "CUSTOM" can match only through the name "Custom model", as the id is "model-id", so the filter
// has to search names and ignore case.
TEST_F(ModelSuggestionsTest, ProviderWithoutCuratedModelsOffersThePlaceholder) {
  const resolvedEngine cfg = withProvider("custom");
  const std::string want = "  model-id - Custom model\n" + std::string(kFooter);
  EXPECT_EQ(formatInlineModelSuggestions(cfg, ""), want);
  EXPECT_EQ(formatInlineModelSuggestions(cfg, "CUSTOM"), want);
  EXPECT_EQ(formatInlineModelSuggestions(cfg, "gpt"), "no suggested models matched");
}

// Seven rows stay under the limit of eight, so the first list is complete.
TEST_F(ModelSuggestionsTest, MarksTheModelInForce) {
  // The project's pin is the model in force unless KEST_MODEL says otherwise.
  EXPECT_EQ(formatInlineModelSuggestions(withProvider("openrouter", "openai/gpt-5"), ""),
            "+ anthropic/claude-sonnet-4.5 - Claude Sonnet\n"
            "+ anthropic/claude-opus-4.1 - Claude Opus\n"
            "* openai/gpt-5 - GPT-5\n"
            "+ google/gemini-2.5-pro - Gemini 2.5 Pro\n"
            "  deepseek/deepseek-r1 - DeepSeek R1\n"
            "  deepseek/deepseek-chat-v3.1 - DeepSeek Chat V3.1\n"
            "  moonshotai/kimi-k2.7-code - Kimi K2.7 Code\n" +
                std::string(kFooter));

  // The variable must be set before withProvider runs, because the settings are resolved in that
  // call. The star then moves from the pinned openai/gpt-5 to deepseek/deepseek-r1, and the query
  // leaves two of the seven rows.
  ScopedEnv model("KEST_MODEL", "deepseek/deepseek-r1");
  EXPECT_EQ(formatInlineModelSuggestions(withProvider("openrouter", "openai/gpt-5"), "deepseek"),
            "* deepseek/deepseek-r1 - DeepSeek R1\n"
            "  deepseek/deepseek-chat-v3.1 - DeepSeek Chat V3.1\n" +
                std::string(kFooter));
}

}  // namespace
}  // namespace kest::chat
