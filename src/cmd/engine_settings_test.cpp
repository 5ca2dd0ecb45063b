/*
 * Tests how provider settings are resolved from flags, environment, project pin, config file and
 * built-in defaults, and how a provider is built from them. Flags and variables reach the
 * resolution through process-wide state, so the fixture empties both around each test, and the
 * table loop does the same around each row. The build test skips resolution and hands finished
 * settings to buildProvider; the last test goes through both stages with resolveEngineForDir.
 */
#include "cmd/engine_settings.h"

#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/test_util.h"
#include "cmd/overrides.h"
#include "project/project_config.h"

namespace kest::cmd {
namespace {

// Every variable the resolution reads, cleared for each test and put back after it.
constexpr const char* kVariables[] = {"KEST_PROVIDER",  "KEST_BASE_URL",      "KEST_MODEL",
                                      "KEST_API_KEY",   "ANTHROPIC_API_KEY",  "OPENAI_API_KEY",
                                      "OPENROUTER_API_KEY", "DEEPSEEK_API_KEY"};

// Keeps the tests independent of the keys set on the machine and of each other. A test may call
// both hooks again itself: a second SetUp that finds nothing set leaves saved_ as it was.
class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVariables) {
      // The value is copied before the unset, since the pointer from getenv may not outlive the
      // variable. A variable that is not set gets no entry, so TearDown leaves it unset rather
      // than empty.
      if (const char* old = std::getenv(v)) saved_[v] = old;
      ::unsetenv(v);
    }
    setProviderOverrides({});
  }
  void TearDown() override {
    // Clearing comes first so that a variable which a test set, but which was absent before, does
    // not leak into the next test.
    for (const char* v : kVariables) ::unsetenv(v);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    setProviderOverrides({});
  }
  void setEnv(const std::map<std::string, std::string>& vars) {
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }

  std::map<std::string, std::string> saved_;
};

struct Want {
  // Rows that expect no provider set this to false, and their other fields are then not compared.
  bool configured = true;
  std::string provider;
  std::string baseURL;
  std::string model;
  std::string key;
  // "flag", "env:" and the variable's name, "config" for the file, or "none" with an empty key.
  std::string source;
};

TEST_F(ResolveTest, FlagsThenEnvironmentThenFileThenDefaults) {
  struct Case {
    std::string name;
    ProviderOverrides flags;
    std::map<std::string, std::string> env;
    config::EngineConfig file;
    Want want;
  };
  // Where several sources offer a value, the row shows which one wins. With OPENROUTER_API_KEY and
  // DEEPSEEK_API_KEY both set and no provider named, openrouter is chosen, and its base URL,
  // default model and key follow from that.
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
    // gtest runs SetUp once for the whole test, so each row needs its own call to start from an
    // empty state. It must come before setEnv and setProviderOverrides, whose values it would
    // wipe.
    SetUp();
    setEnv(c.env);
    setProviderOverrides(c.flags);
    config::Config cfg;
    cfg.Engine = c.file;
    auto [s, configured] = resolveEngineSettings(cfg);
    EXPECT_EQ(configured, c.want.configured) << c.name;
    if (configured) {
      EXPECT_EQ(s.Info.name, c.want.provider) << c.name;
      EXPECT_EQ(s.BaseURL, c.want.baseURL) << c.name;
      EXPECT_EQ(s.Model, c.want.model) << c.name;
      EXPECT_EQ(s.APIKey, c.want.key) << c.name;
      EXPECT_EQ(s.KeySource, c.want.source) << c.name;
    }
    // Puts the real environment back, which the next row's SetUp saves and clears again. The final
    // TearDown by gtest just repeats the restore.
    TearDown();
  }
}

TEST_F(ResolveTest, ProjectPinSitsBetweenEnvironmentAndFile) {
  testing::TempDir project;
  // The spaces around the pinned model check the trimming: "  gpt-4.1 " must resolve to "gpt-4.1".
  ASSERT_TRUE(project::writeKestProjectConfig(project.path(), project::kestProjectConfig{.Model = "  gpt-4.1 "}));
  config::Config cfg;
  cfg.Engine = {"openai", "", "gpt-4o", "k"};

  EXPECT_EQ(resolveEngineSettingsForDir(cfg, project.path()).first.Model, "gpt-4.1");
  EXPECT_EQ(resolveEngineSettingsForDir(cfg, "").first.Model, "gpt-4o");  // no project
  EXPECT_EQ(resolveEngineSettings(cfg).first.Model, "gpt-4o");

  ::setenv("KEST_MODEL", "gpt-5", 1);
  EXPECT_EQ(resolveEngineSettingsForDir(cfg, project.path()).first.Model, "gpt-5");
  ::unsetenv("KEST_MODEL");
  // KEST_MODEL is unset again by now, so o3 can only come from the flag, which shows that a flag
  // beats the pin.
  setProviderOverrides({.model = "o3"});
  EXPECT_EQ(resolveEngineSettingsForDir(cfg, project.path()).first.Model, "o3");
  setProviderOverrides({});

  // A pin of nothing but spaces counts as no pin, so the file's gpt-4o applies again.
  ASSERT_TRUE(project::writeKestProjectConfig(project.path(), project::kestProjectConfig{.Model = "   "}));
  EXPECT_EQ(resolveEngineSettingsForDir(cfg, project.path()).first.Model, "gpt-4o");

  // Nothing configured stays so, pin or not.
  EXPECT_FALSE(resolveEngineSettingsForDir(config::Config{}, project.path()).second);
}

TEST_F(ResolveTest, BuildProviderChecksInOrder) {
  // Gives the known provider's entry, or one with only the name filled in, so that "foo" can reach
  // buildProvider and be refused there.
  auto row = [](std::string name) {
    const providerInfo* p = findProvider(name);
    return p ? *p : providerInfo{.name = name};
  };
  struct Case {
    engineSettings settings;
    std::string want;  // the provider's Name(), or the error
  };
  // Each failing row lacks one required thing, so its message belongs to that check. custom and
  // ollama build with an empty key, while openai with one is refused.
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
    EXPECT_EQ(p ? (*p)->Name() : p.error().message(), c.want);
  }
}

TEST_F(ResolveTest, NoProviderWithoutATerminalFailsWithoutAsking) {
  // The expected error is the one for input that is not a terminal, so a run started from a
  // terminal is skipped.
  if (stdinIsTerminal()) GTEST_SKIP() << "standard input is a terminal";
  config::Config cfg;
  auto p = resolveEngineForDir(cfg, "");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(),
            "no AI provider configured — set an API key env var (e.g. OPENAI_API_KEY, OPENROUTER_API_KEY, "
            "ANTHROPIC_API_KEY) or run `kest config set`");

  ::setenv("DEEPSEEK_API_KEY", "ds", 1);
  p = resolveEngineForDir(cfg, "");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->Name(), "deepseek:deepseek-chat");
}

}  // namespace
}  // namespace kest::cmd
