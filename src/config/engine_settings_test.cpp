/*
 * Checks how provider settings are resolved and which error or client comes of them. Tables of
 * cases drive the two broad tests, one giving flags, variables and file values to
 * resolveEngineSettings, the other giving finished settings to buildProvider. The remaining tests
 * follow the project's pin, the independence of successive resolutions, checkModel, and
 * resolveEngine without a terminal. The environment is shared by the whole process, so the fixture
 * has to clear the provider variables between tests, and the first table does so between its cases
 * too.
 */
#include "config/engine_settings.h"

#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "config/overrides.h"
#include "config/test_provider_env.h"

namespace kest::config {
namespace {

// Each test starts with none of the provider variables set and no flags.
class ResolveTest : public testing::ProviderEnvTest {};

// What one case expects. With configured false the other fields are not compared, so such a case
// sets nothing else.
struct Want {
  bool configured = true;
  std::string provider;
  std::string baseURL;
  std::string model;
  std::string key;
  std::string source;
};

// Each case sets some of the three sources and leaves the rest empty, so the expected values show
// which source won. Where a case gives no URL or model, the expected one is the default from the
// provider's row.
TEST_F(ResolveTest, FlagsThenEnvironmentThenFileThenDefaults) {
  struct Case {
    std::string name;
    ProviderOverrides flags;
    std::map<std::string, std::string> env;
    config::EngineConfig file;
    Want want;
  };
  // The file column is filled by position: provider, base URL, model, key. An empty string there
  // counts as not set.
  const Case cases[] = {
      {"nothing anywhere", {}, {}, {}, {.configured = false}},
      {"KEST_API_KEY names no provider", {}, {{"KEST_API_KEY", "k"}}, {}, {.configured = false}},
      {"detected by key variable, in the fixed order",
       {},
       {{"OPENROUTER_API_KEY", "or-key"}, {"DEEPSEEK_API_KEY", "ds-key"}},
       {},
       {true, "openrouter", "https://openrouter.ai/api/v1", "deepseek/deepseek-chat-v3.1", "or-key",
        "env:OPENROUTER_API_KEY"}},
      {"anthropic comes first",
       {},
       {{"OPENAI_API_KEY", "o"}, {"ANTHROPIC_API_KEY", "a"}},
       {},
       {true, "anthropic", "https://api.anthropic.com", "claude-sonnet-4-6", "a", "env:ANTHROPIC_API_KEY"}},
      {"file only",
       {},
       {},
       {"openai", "", "gpt-4.1", "sk-stored"},
       {true, "openai", "https://api.openai.com/v1", "gpt-4.1", "sk-stored", "config"}},
      {"flag names the provider in any case",
       {.provider = "OpenAI"},
       {},
       {},
       {true, "openai", "https://api.openai.com/v1", "gpt-4o", "", "none"}},
      {"KEST_PROVIDER beats the file",
       {},
       {{"KEST_PROVIDER", "deepseek"}},
       {"openai", "", "", ""},
       {true, "deepseek", "https://api.deepseek.com/v1", "deepseek-chat", "", "none"}},
      {"flag beats KEST_PROVIDER",
       {.provider = "ollama"},
       {{"KEST_PROVIDER", "deepseek"}},
       {},
       {true, "ollama", "http://127.0.0.1:11434/v1", "", "", "none"}},
      {"base URL and model: flag over env over file over default",
       {.baseURL = "http://flag/v1", .model = "m-flag"},
       {{"KEST_BASE_URL", "http://env/v1"}, {"KEST_MODEL", "m-env"}},
       {"openai", "http://file/v1", "m-file", ""},
       {true, "openai", "http://flag/v1", "m-flag", "", "none"}},
      {"env over file",
       {},
       {{"KEST_BASE_URL", "http://env/v1"}, {"KEST_MODEL", "m-env"}},
       {"openai", "http://file/v1", "m-file", ""},
       {true, "openai", "http://env/v1", "m-env", "", "none"}},
      {"only KEST_API_KEY for openai",
       {},
       {{"KEST_API_KEY", "kest-key"}},
       {"openai", "", "", "sk-stored"},
       {true, "openai", "https://api.openai.com/v1", "gpt-4o", "kest-key", "env:KEST_API_KEY"}},
      {"the provider's own variable before KEST_API_KEY",
       {},
       {{"KEST_API_KEY", "kest-key"}, {"OPENAI_API_KEY", "openai-key"}},
       {"openai", "", "", ""},
       {true, "openai", "https://api.openai.com/v1", "gpt-4o", "openai-key", "env:OPENAI_API_KEY"}},
      {"--api-key before everything",
       {.apiKey = "flag-key"},
       {{"OPENAI_API_KEY", "openai-key"}},
       {"openai", "", "", "sk-stored"},
       {true, "openai", "https://api.openai.com/v1", "gpt-4o", "flag-key", "flag"}},
      {"another provider's variable is not this one's key",
       {},
       {{"ANTHROPIC_API_KEY", "a"}},
       {"openai", "", "", ""},
       {true, "openai", "https://api.openai.com/v1", "gpt-4o", "", "none"}},
      {"unknown name kept in lower case", {.provider = "FooAI"}, {}, {}, {true, "fooai", "", "", "", "none"}},
  };
  for (const Case& c : cases) {
    // Every case runs between its own SetUp and TearDown, inside the pair gtest calls around the
    // whole test, so both must bear being called repeatedly. Without them a variable such as
    // KEST_PROVIDER would leak into the cases after it.
    SetUp();
    setEnv(c.env);
    config::Config cfg;
    cfg.Engine = c.file;
    auto [s, configured] = resolveEngineSettings(cfg, c.flags);
    EXPECT_EQ(configured, c.want.configured) << c.name;
    // Settings that are not configured are left at their defaults and hold nothing to compare.
    if (configured) {
      EXPECT_EQ(s.Info.name, c.want.provider) << c.name;
      EXPECT_EQ(s.BaseURL, c.want.baseURL) << c.name;
      EXPECT_EQ(s.Model, c.want.model) << c.name;
      EXPECT_EQ(s.APIKey, c.want.key) << c.name;
      EXPECT_EQ(s.KeySource, c.want.source) << c.name;
    }
    TearDown();
  }
}

// Starts from a file that names gpt-4o and adds one stronger source at a time, giving the pin with
// blanks around it to show that they are trimmed.
TEST_F(ResolveTest, ProjectPinSitsBetweenEnvironmentAndFile) {
  config::Config cfg;
  cfg.Engine = {"openai", "", "gpt-4o", "k"};

  EXPECT_EQ(resolveEngineSettings(cfg, {}, "  gpt-4.1 ").first.Model, "gpt-4.1");
  EXPECT_EQ(resolveEngineSettings(cfg, {}, "").first.Model, "gpt-4o");  // no project
  EXPECT_EQ(resolveEngineSettings(cfg, {}).first.Model, "gpt-4o");

  ::setenv("KEST_MODEL", "gpt-5", 1);
  // The variable beats the pin, and it is removed again straight after, because otherwise the last
  // pin check below would see gpt-5.
  EXPECT_EQ(resolveEngineSettings(cfg, {}, "  gpt-4.1 ").first.Model, "gpt-5");
  ::unsetenv("KEST_MODEL");
  EXPECT_EQ(resolveEngineSettings(cfg, {.model = "o3"}, "  gpt-4.1 ").first.Model, "o3");
  // Flags other than --model leave the pin in force.
  EXPECT_EQ(resolveEngineSettings(cfg, {.provider = "openai"}, "  gpt-4.1 ").first.Model, "gpt-4.1");

  // A pin of blanks alone trims to nothing and leaves the file's model in force.
  EXPECT_EQ(resolveEngineSettings(cfg, {}, "   ").first.Model, "gpt-4o");

  // Nothing configured stays so, pin or not.
  EXPECT_FALSE(resolveEngineSettings(config::Config{}, {}, "gpt-4.1").second);
}

// The flags given to one resolution never reach the next one.
TEST_F(ResolveTest, FlagsAreOnlyThoseGiven) {
  config::Config cfg;
  cfg.Engine = {"openai", "", "gpt-4o", "stored"};
  // Provider, URL and key differ from the file's, so a value left over from this resolution would
  // show in the second one.
  const ProviderOverrides flags{.provider = "deepseek", .baseURL = "http://127.0.0.1:9/v1", .apiKey = "flag-key"};
  auto [withFlags, configured] = resolveEngineSettings(cfg, flags);
  ASSERT_TRUE(configured);
  EXPECT_EQ(withFlags.Info.name, "deepseek");
  EXPECT_EQ(withFlags.BaseURL, "http://127.0.0.1:9/v1");
  EXPECT_EQ(withFlags.KeySource, "flag");
  // Asked directly, resolveAPIKey must agree with what the resolution stored.
  EXPECT_EQ(resolveAPIKey(cfg, flags, withFlags.Info), (std::pair<std::string, std::string>{"flag-key", "flag"}));

  // The same cfg without flags falls back to the file's provider and key, and to the default URL
  // of openai.
  auto [without, _] = resolveEngineSettings(cfg, {});
  EXPECT_EQ(without.Info.name, "openai");
  EXPECT_EQ(without.BaseURL, "https://api.openai.com/v1");
  EXPECT_EQ(without.APIKey, "stored");
  EXPECT_EQ(without.KeySource, "config");
}

// Goes from nothing configured, to a provider without its key, to one that needs no key, so that
// each step gets one check further.
TEST_F(ResolveTest, CheckModelForAPin) {
  config::Config cfg;
  EXPECT_EQ(checkModel(cfg, {}, "gpt-4.1").error().message(), "no provider configured - run `kest config set` first");
  cfg.Engine = {"openai", "", "gpt-4o", ""};
  // The model itself is accepted here; the missing key is what fails, and checkModel puts "invalid
  // model: " before the text from buildProvider.
  EXPECT_EQ(checkModel(cfg, {}, "gpt-4.1").error().message(),
            "invalid model: no API key for OpenAI — set OPENAI_API_KEY, pass --api-key, or run `kest config set`");
  EXPECT_TRUE(checkModel(cfg, {.apiKey = "k"}, "gpt-4.1"));
  cfg.Engine = {"ollama", "", "", ""};
  // Ollama needs no key and its row supplies the URL, so the model passed in is all that was
  // missing.
  EXPECT_TRUE(checkModel(cfg, {}, "qwen3:4b"));
  // The empty model replaces whatever was resolved, and buildProvider then refuses it.
  EXPECT_FALSE(checkModel(cfg, {}, ""));
}

TEST_F(ResolveTest, BuildProviderChecksInOrder) {
  // Gives the table's row, or for a name outside the table a row with only that name, just as
  // resolution does.
  auto row = [](std::string name) {
    const providerInfo* p = findProvider(name);
    return p ? *p : providerInfo{.name = name};
  };
  struct Case {
    engineSettings settings;
    std::string want;  // the provider's Name(), or the error
  };
  // Settings are given by position: row, base URL, model, key, key source. The list of names in
  // the first error is alphabetical, not in menu order.
  const Case cases[] = {
      {{row("foo"), "http://x", "m", "k", "flag"},
       "unknown provider \"foo\" (use one of: anthropic, custom, deepseek, ollama, openai, openrouter)"},
      {{row("custom"), "", "m", "", "none"},
       "provider \"custom\" needs a base URL — set --base-url, KEST_BASE_URL, or [engine] base_url in "
       "~/.kest/config.toml"},
      {{row("custom"), "http://127.0.0.1:9/v1", "", "", "none"},
       "provider \"custom\" needs a model id — set --model, KEST_MODEL, or [engine] model in ~/.kest/config.toml"},
      {{row("custom"), "http://127.0.0.1:9/v1", "my-model", "", "none"}, "custom:my-model"},
      {{row("ollama"), "http://127.0.0.1:11434/v1", "", "", "none"},
       "provider \"ollama\" needs a model id — set --model, KEST_MODEL, or [engine] model in ~/.kest/config.toml"},
      {{row("ollama"), "http://127.0.0.1:11434/v1", "qwen3:4b", "", "none"}, "ollama:qwen3:4b"},
      {{row("openai"), "https://api.openai.com/v1", "gpt-4o", "", "none"},
       "no API key for OpenAI — set OPENAI_API_KEY, pass --api-key, or run `kest config set`"},
      {{row("openai"), "https://api.openai.com/v1", "gpt-4o", "sk", "flag"}, "openai:gpt-4o"},
      {{row("anthropic"), "https://api.anthropic.com", "claude-opus-4-1", "sk", "config"},
       "anthropic:claude-opus-4-1"},
  };
  for (const Case& c : cases) {
    auto p = buildProvider(c.settings);
    // A built client reports its provider and model, such as "custom:my-model", so one string
    // checks both outcomes.
    EXPECT_EQ(p ? (*p)->Name() : p.error().message(), c.want);
  }
}

TEST_F(ResolveTest, NoProviderWithoutATerminalFailsWithoutAsking) {
  // With a terminal resolveEngine would start first-run setup and wait for someone to answer.
  if (stdinIsTerminal()) GTEST_SKIP() << "standard input is a terminal";
  config::Config cfg;
  auto p = resolveEngine(cfg, {}, "", "dev");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(),
            "no AI provider configured — set an API key env var (e.g. OPENAI_API_KEY, OPENROUTER_API_KEY, "
            "ANTHROPIC_API_KEY) or run `kest config set`");

  ::setenv("DEEPSEEK_API_KEY", "ds", 1);
  // The key variable alone is now enough: cfg is still empty, deepseek is detected from the
  // variable, and its row supplies the model deepseek-chat.
  p = resolveEngine(cfg, {}, "", "dev");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->Name(), "deepseek:deepseek-chat");
}

}  // namespace
}  // namespace kest::config
