// kest config and first-run setup through the built binary, against each state of
// the Secret Service: none on the session bus, no bus at all, an unlocked keyring
// and a locked one.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "e2e/settings_fixture.h"

namespace kest::e2e {
namespace {

namespace fs = std::filesystem;

const char kDefaultFile[] =
    "[engine]\n  provider = \"\"\n  base_url = \"\"\n  model = \"\"\n\n"
    "[display]\n  show_token_meter = true\n\n[safety]\n  permission_mode = \"full-auto\"\n";

std::string fileWith(const std::string& provider, const std::string& baseURL, const std::string& model,
                     const std::string& meter = "true", const std::string& mode = "full-auto") {
  return "[engine]\n  provider = \"" + provider + "\"\n  base_url = \"" + baseURL + "\"\n  model = \"" + model +
         "\"\n\n[display]\n  show_token_meter = " + meter + "\n\n[safety]\n  permission_mode = \"" + mode + "\"\n";
}

// Every regular file under dir that holds needle.
std::vector<std::string> filesHolding(const std::string& dir, const std::string& needle) {
  std::vector<std::string> hits;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && SettingsTest::readFile(e.path()).find(needle) != std::string::npos) {
      hits.push_back(e.path());
    }
  }
  return hits;
}

using ConfigCliTest = SettingsTest;

TEST_F(ConfigCliTest, NothingConfiguredIsTwoDimLines) {
  ProcessResult r = kest({"config"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "No provider configured.\n"
            "Run `kest config set`, or set an API key env var (e.g. OPENAI_API_KEY, OPENROUTER_API_KEY, "
            "ANTHROPIC_API_KEY).\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(home_ + "/.kest"));
}

TEST_F(ConfigCliTest, ShowsTheBoxWithTheKeyAndItsSource) {
  ProcessResult r = kest({"config", "--provider", "openai", "--model", "gpt-5"}, Store::NoBus, {},
                         {"OPENAI_API_KEY=sk-123456789"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "╭──────────────────────────────────────────────╮\n"
            "│ Engine                                       │\n"
            "│                                              │\n"
            "│   Provider: OpenAI                           │\n"
            "│   Model:    gpt-5                            │\n"
            "│   Endpoint: https://api.openai.com/v1        │\n"
            "│   API key:  sk-1…6789  (from OPENAI_API_KEY) │\n"
            "│   Safety:   full-auto                        │\n"
            "│                                              │\n"
            "╰──────────────────────────────────────────────╯\n");

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string file;
    std::string keyLine;
    std::string redLine;  // "" for none
  };
  const Case cases[] = {
      {{"--provider", "openai"}, {"OPENAI_API_KEY=12345678"}, "", "API key:  •••  (from OPENAI_API_KEY)", ""},
      {{"--provider", "openai"}, {"OPENAI_API_KEY=123456789"}, "", "API key:  1234…6789  (from OPENAI_API_KEY)", ""},
      {{"--provider", "openai"}, {"KEST_API_KEY=kest-key-0001"}, "", "API key:  kest…0001  (from KEST_API_KEY)", ""},
      {{"--provider", "openai", "--api-key", "flag-key-0002"}, {}, "", "API key:  flag…0002  (from --api-key)", ""},
      {{}, {}, "[engine]\nprovider = \"deepseek\"\napi_key = \"legacy-key-0003\"\n",
       "API key:  lega…0003  (stored: Secret Service or config.toml)", ""},
      {{"--provider", "ollama", "--model", "qwen3:4b"}, {}, "", "API key:  not needed", ""},
      {{"--provider", "openai"}, {}, "", "API key:  not set",
       "✗ no API key for OpenAI — set OPENAI_API_KEY, pass --api-key, or run `kest config set`\n"},
      {{}, {}, "[engine]\nprovider = \"Mystery\"\n", "API key:  not needed",
       "✗ unknown provider \"mystery\" (use one of: anthropic, custom, deepseek, ollama, openai, openrouter)\n"},
  };
  for (const Case& c : cases) {
    fs::remove_all(home_ + "/.kest");
    if (!c.file.empty()) writeFile(configFile(), c.file);
    std::vector<std::string> args = {"config"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult got = kest(args, Store::NoBus, {}, c.env);
    EXPECT_EQ(got.status, 0) << c.keyLine << got.err;
    EXPECT_EQ(got.err, "");
    EXPECT_NE(got.out.find(c.keyLine), std::string::npos) << got.out;
    EXPECT_EQ(got.out.ends_with("╯\n" + c.redLine), true) << got.out;
  }
  // The unknown provider is shown by its name.
  EXPECT_NE(kest({"config"}).out.find("Provider: mystery"), std::string::npos);
}

TEST_F(ConfigCliTest, PermissionModelAndClearWithoutAStore) {
  ProcessResult r = kest({"config", "permission", "ASK"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Default permission mode set to ask.\n"
            "Note: `kest do` cannot prompt; use the TUI or override with `--permission full-auto|read-only`.\n");
  EXPECT_EQ(readFile(configFile()), fileWith("", "", "", "true", "ask"));
  EXPECT_EQ(kest({"config", "permission"}).out, "permission mode: ask\n");
  EXPECT_EQ(kest({"config", "permission", "read-only"}).out, "Default permission mode set to read-only.\n");

  r = kest({"config", "permission", "yolo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "invalid permission mode \"yolo\" (use full-auto, auto-safe, ask, or read-only)\n");

  r = kest({"config", "model", "  "});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "model id cannot be empty\n");
  r = kest({"config", "model"});
  EXPECT_EQ(r.err, "no provider configured — run `kest config set` first\n");
  r = kest({"config", "model", "gpt-5", "--provider", "openai"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "invalid model: no API key for OpenAI — set OPENAI_API_KEY, pass --api-key, or run `kest config set`\n");

  // Only [engine] model changes, whatever took part in the check.
  r = kest({"config", "model", " gpt-5 ", "--provider", "openai", "--base-url", "http://x/v1"}, Store::NoBus, {},
           {"OPENAI_API_KEY=sk-env"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Model set to gpt-5.\n");
  EXPECT_EQ(readFile(configFile()), fileWith("", "", "gpt-5", "true", "read-only"));
  EXPECT_EQ(kest({"config", "model"}, Store::NoBus, {}, {"OPENAI_API_KEY=x"}).out, "model: gpt-5\n");

  writeFile(configFile(), "[engine]\nprovider = \"openai\"\nmodel = \"gpt-4o\"\n[display]\nshow_token_meter = false\n"
                          "[safety]\npermission_mode = \"ask\"\n");
  r = kest({"config", "clear"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Provider configuration cleared.\n");
  EXPECT_EQ(readFile(configFile()), fileWith("", "", "", "false", "ask"));

  writeFile(configFile(), "[engine]\nmodel = 5\n");
  r = kest({"config"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "loading config: decoding config (" + configFile() +
                       "): engine.model: expected a string, found an integer\n");

  // A header of 50,000 parts is refused, not a crash of every command.
  std::string header = "[engine";
  for (int i = 0; i < 50000; ++i) header += ".x";
  writeFile(configFile(), header + "]\n");
  r = kest({"config"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "loading config: decoding config (" + configFile() +
                       "): line 1: keys and tables nest more than 128 levels deep\n");
}

// Storing a key needs a Secret Service: without one, setup says so before it asks
// for the key, names the variables that can carry it, and saves everything else.
TEST_F(ConfigCliTest, WithoutAServiceSetupSavesAllButTheKey) {
  const struct {
    const char* input;
    const char* note;  // the variables named
    std::string file;
  } cases[] = {
      {"2\nsk-openai-test-key\ngpt-5-mini\n", "KEST_API_KEY or OPENAI_API_KEY", fileWith("openai", "", "gpt-5-mini")},
      {"6\nhttps://llm.test/v1\nsk-custom-test-key\nmy-model\n", "KEST_API_KEY",
       fileWith("custom", "https://llm.test/v1", "my-model")},
  };
  for (Store store : {Store::NoBus, Store::NoService}) {
    if (store == Store::NoService && !keyringTools()) continue;
    for (const auto& c : cases) {
      fs::remove_all(home_ + "/.kest");
      ProcessResult r = kest({"config", "set"}, store, c.input);
      EXPECT_EQ(r.status, 0) << c.input << r.err << r.out;
      const std::string note = "No credential store is reachable (no Secret Service on the session bus): the key "
                               "you enter serves this run only and is not saved. For later runs set " +
                               std::string(c.note) + ".\nAPI key";
      EXPECT_NE(r.out.find(note), std::string::npos) << r.out;
      EXPECT_EQ(readFile(configFile()), c.file) << c.input;
      EXPECT_TRUE(filesHolding(home_, "test-key").empty()) << c.input;
    }
  }
}

TEST_F(ConfigCliTest, KeyLivesInTheKeyringAndSurvivesALockedOne) {
  if (!keyringTools()) GTEST_SKIP() << "no dbus-daemon, gnome-keyring-daemon or dbus-send here";
  ProcessResult r = kest({"config", "set"}, Store::Unlocked, "2\nsk-openai-kept-secret\ngpt-5-mini\n");
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_TRUE(r.out.ends_with(": \n✓ Configured: OpenAI · gpt-5-mini\n\n")) << r.out;
  EXPECT_EQ(readFile(configFile()), fileWith("openai", "", "gpt-5-mini"));
  EXPECT_EQ(fs::status(configFile()).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(filesHolding(home_, "kept-secret").empty());

  r = kest({"config"}, Store::Unlocked);
  EXPECT_NE(r.out.find("API key:  sk-o…cret  (stored: Secret Service or config.toml)"), std::string::npos) << r.out;

  // Locked (no prompt can unlock it): the key is hidden, saves without a key work
  // and leave it in place, storing a key fails with the hint.
  r = kest({"config"}, Store::Locked);
  EXPECT_NE(r.out.find("API key:  not set"), std::string::npos) << r.out;
  r = kest({"config", "permission", "ask"}, Store::Locked);
  EXPECT_EQ(r.status, 0) << r.err;
  r = kest({"config", "set"}, Store::Locked, "4\nds-new-key\n\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("saving config: storing API key in the Secret Service: ")) << r.err;
  EXPECT_NE(r.err.find("DEEPSEEK_API_KEY instead"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(configFile()), fileWith("openai", "", "gpt-5-mini", "true", "ask"));

  r = kest({"config"}, Store::Unlocked);
  EXPECT_NE(r.out.find("sk-o…cret  (stored"), std::string::npos) << r.out;

  // clear keeps the safety table and removes the stored key.
  r = kest({"config", "clear"}, Store::Unlocked);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(configFile()), fileWith("", "", "", "true", "ask"));
  r = kest({"config", "--provider", "openai"}, Store::Unlocked);
  EXPECT_NE(r.out.find("API key:  not set"), std::string::npos) << r.out;
}

TEST_F(ConfigCliTest, LegacyFileKeyMovesToTheKeyring) {
  if (!keyringTools()) GTEST_SKIP() << "no dbus-daemon, gnome-keyring-daemon or dbus-send here";
  writeFile(configFile(), "[engine]\nprovider = \"openrouter\"\napi_key = \"or-legacy-key-9999\"\n");
  ProcessResult r = kest({"config", "permission", "auto-safe"}, Store::Unlocked);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(configFile()), fileWith("openrouter", "", "", "true", "auto-safe"));
  EXPECT_TRUE(filesHolding(home_, "legacy-key").empty());
  r = kest({"config"}, Store::Unlocked);
  EXPECT_NE(r.out.find("or-l…9999  (stored"), std::string::npos) << r.out;
}

TEST_F(ConfigCliTest, SetupScriptsFromPipedInput) {
  if (!keyringTools()) GTEST_SKIP() << "no dbus-daemon, gnome-keyring-daemon or dbus-send here";
  struct Case {
    std::string name;
    std::string input;
    Store store;
    std::string file;            // config.toml after setup
    std::string closing;         // the last line of output
    std::vector<std::string> seen;  // texts the output holds, in order
  };
  const Case cases[] = {
      {"bad numbers, then openai with a key and the default model",
       "0\n7\nx\n 2 \nsk-openai-0000\n\n",
       Store::Unlocked,
       fileWith("openai", "", ""),
       "✓ Configured: OpenAI · gpt-4o",
       {"  enter a number between 1 and 6\nProvider [1-6]: ", "  enter a number between 1 and 6\nProvider [1-6]: ",
        "  enter a number between 1 and 6\nProvider [1-6]: API key: Model [gpt-4o]: "}},
      {"digits then text", "3abc\nor-key-0000\nopenai/gpt-5\n", Store::Unlocked,
       fileWith("openrouter", "", "openai/gpt-5"), "✓ Configured: OpenRouter · openai/gpt-5", {}},
      {"anthropic keeps the model empty", "1\nsk-ant-0000\n\n", Store::Unlocked, fileWith("anthropic", "", ""),
       "✓ Configured: Anthropic · claude-sonnet-4-6", {"Model [claude-sonnet-4-6]: "}},
      {"ollama with the default endpoint asks no key", "5\n\nqwen3:4b\n", Store::NoBus,
       fileWith("ollama", "", "qwen3:4b"), "✓ Configured: Ollama (local) · qwen3:4b",
       {"Ollama endpoint [http://127.0.0.1:11434/v1]: Model id (e.g. qwen3:4b): "}},
      {"ollama elsewhere", "5\nhttp://gpu-box:11434/v1\nllama3.1:8b\n", Store::NoBus,
       fileWith("ollama", "http://gpu-box:11434/v1", "llama3.1:8b"), "✓ Configured: Ollama (local) · llama3.1:8b", {}},
      {"custom repeats what it needs", "6\n\n  \nhttps://llm.test/v1\n\n\n \nmy-model\n", Store::NoBus,
       fileWith("custom", "https://llm.test/v1", "my-model"),
       "✓ Configured: Custom OpenAI-compatible endpoint · my-model",
       {"Endpoint base URL (e.g. https://llm.example.com/v1): Endpoint base URL (e.g. https://llm.example.com/v1): "
        "Endpoint base URL (e.g. https://llm.example.com/v1): ",
        "set KEST_API_KEY.\nAPI key (leave empty if the endpoint needs none): "
        "Model id (e.g. qwen3:4b): Model id (e.g. qwen3:4b): Model id (e.g. qwen3:4b): "}},
      {"deepseek asks for the key until it gets one", "4\n\n\nds-key-0000\n\n", Store::Unlocked,
       fileWith("deepseek", "", ""), "✓ Configured: DeepSeek · deepseek-chat",
       {"API key: API key: API key: Model [deepseek-chat]: "}},
  };
  for (const Case& c : cases) {
    fs::remove_all(home_ + "/.kest");
    writeFile(configFile(), "[display]\nshow_token_meter = false\n[safety]\npermission_mode = \"read-only\"\n");
    ProcessResult r = kest({"config", "set"}, c.store, c.input);
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err << r.out;
    std::string want = c.file;
    want.replace(want.find("show_token_meter = true"), 23, "show_token_meter = false");
    want.replace(want.find("\"full-auto\""), 11, "\"read-only\"");
    EXPECT_EQ(readFile(configFile()), want) << c.name;
    EXPECT_TRUE(r.out.ends_with(": \n" + c.closing + "\n\n")) << c.name << "\n" << r.out;
    std::size_t at = 0;
    for (const std::string& s : c.seen) {
      std::size_t found = r.out.find(s, at);
      EXPECT_NE(found, std::string::npos) << c.name << ": " << s << "\n" << r.out;
      if (found != std::string::npos) at = found + s.size();
    }
  }
}

TEST_F(ConfigCliTest, SetupShowsTheMenuAndStopsAtTheEndOfInput) {
  ProcessResult r = kest({"config", "set"}, Store::NoBus, "2\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "setup aborted: EOF\n");
  EXPECT_FALSE(fs::exists(configFile()));
  // The banner (which ends with its own line feed), a line break, an empty line,
  // then the heading.
  const std::size_t heading =
      r.out.find("First-run setup — Kest connects directly to an AI provider with your own key.\n");
  ASSERT_NE(heading, std::string::npos) << r.out;
  EXPECT_TRUE(r.out.starts_with("\n  ██╗  ██╗")) << r.out;
  EXPECT_TRUE(r.out.substr(0, heading).ends_with("\n\n\n")) << r.out;
  EXPECT_FALSE(r.out.substr(0, heading).ends_with("\n\n\n\n")) << r.out;
  EXPECT_NE(r.out.find("\n\n"
                       "  1) Anthropic                             (key env var: ANTHROPIC_API_KEY)\n"
                       "  2) OpenAI                                (key env var: OPENAI_API_KEY)\n"
                       "  3) OpenRouter                            (key env var: OPENROUTER_API_KEY)\n"
                       "  4) DeepSeek                              (key env var: DEEPSEEK_API_KEY)\n"
                       "  5) Ollama (local)                        (no key needed)\n"
                       "  6) Custom OpenAI-compatible endpoint   \n"
                       "\n"
                       "Provider [1-6]: "),
            std::string::npos)
      << r.out;

  r = kest({"config", "set"}, Store::NoBus, "");
  EXPECT_EQ(r.err, "setup aborted: EOF\n");
  // A last line without a line feed still counts.
  r = kest({"config", "set"}, Store::NoBus, "5\n\nqwen3:4b");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(configFile()), fileWith("ollama", "", "qwen3:4b"));
}

// One process saves again and again while another loads: every load decodes.
TEST_F(ConfigCliTest, LoadsNeverSeeAHalfWrittenFile) {
  ASSERT_EQ(kest({"config", "permission", "ask"}).status, 0);
  const std::string saves = "for i in $(seq 40); do \"$0\" config permission ask >/dev/null || exit 1; "
                            "\"$0\" config permission read-only >/dev/null || exit 1; done";
  auto saver = StartedProcess::Start({"env", "-C", project_, "bash", "-c", saves, binary_}, env());
  int loads = 0;
  for (;;) {
    ProcessResult r = kest({"config", "permission"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(r.out == "permission mode: ask\n" || r.out == "permission mode: read-only\n") << r.out;
    ++loads;
    if (saver->Exited() || loads > 2000) break;
  }
  ProcessResult saved = saver->Wait();
  EXPECT_EQ(saved.status, 0) << saved.err;
  EXPECT_GT(loads, 1);
}

}  // namespace
}  // namespace kest::e2e
