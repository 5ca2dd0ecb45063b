#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/test_util.h"
#include "config/secret_store.h"

namespace kest::config {
namespace {

namespace fs = std::filesystem;
using kest::testing::readFile;
using kest::testing::TempDir;
using kest::testing::writeFile;

const char kDefaultFile[] =
    "[engine]\n"
    "  provider = \"\"\n"
    "  base_url = \"\"\n"
    "  model = \"\"\n"
    "\n"
    "[display]\n"
    "  show_token_meter = true\n"
    "\n"
    "[safety]\n"
    "  permission_mode = \"full-auto\"\n";

// The state of the Secret Service this process runs against, as the test wrapper
// (tests/secret-service/run-with-keyring.sh) announces it; empty outside it.
std::string keyringState() {
  const char* s = std::getenv("KEST_TEST_KEYRING");
  return s ? s : "";
}

// HOME pointed at a fresh temporary directory for one test, and put back after it.
class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("HOME");
    if (old) oldHome_ = old;
    hadHome_ = old != nullptr;
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    if (hadHome_) {
      ::setenv("HOME", oldHome_.c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  std::string kestDir() const { return home_.file(".kest"); }
  std::string configFile() const { return home_.file(".kest/config.toml"); }

  TempDir home_;
  std::string oldHome_;
  bool hadHome_ = false;
};

// Tests that store or read a key: only against the private keyring of the wrapper,
// never a developer's own.
class KeyringTest : public HomeTest {
 protected:
  void SetUp() override {
    if (keyringState() != "unlocked") {
      GTEST_SKIP() << "needs the private Secret Service of tests/secret-service/run-with-keyring.sh";
    }
    HomeTest::SetUp();
    ASSERT_TRUE(DeleteStoredKey());
  }
  void TearDown() override {
    if (keyringState() != "unlocked") return;
    (void)DeleteStoredKey();
    HomeTest::TearDown();
  }
  std::string storedKey() {
    auto k = ReadStoredKey();
    EXPECT_TRUE(k) << k.error().message();
    return k && *k ? **k : "<none>";
  }
};

TEST(EncodeConfig, WritesTheFixedLayout) {
  EXPECT_EQ(*EncodeConfig(DefaultConfig()), kDefaultFile);

  Config cfg;
  cfg.Engine = {"openai", "https://example.test/v1", "gpt-4o", "sk-never-written"};
  cfg.Display.ShowTokenMeter = false;
  cfg.Safety.PermissionMode = "ask";
  EXPECT_EQ(*EncodeConfig(cfg),
            "[engine]\n"
            "  provider = \"openai\"\n"
            "  base_url = \"https://example.test/v1\"\n"
            "  model = \"gpt-4o\"\n"
            "\n"
            "[display]\n"
            "  show_token_meter = false\n"
            "\n"
            "[safety]\n"
            "  permission_mode = \"ask\"\n");
}

TEST(EncodeConfig, ValuesReadBackUnchanged) {
  const std::string values[] = {
      "say \"hi\"",
      "C:\\models\\new",
      "tab\tline\nreturn\rbell\a esc\x1b del\x7f nul-free",
      "caf\u00e9 \u6587 \U0001F600 nbsp\u00a0 c1\u0085 zwsp\u200b",
      "\"\"\"triple\"\"\"",
      "'single' and ''' more",
  };
  for (const std::string& v : values) {
    Config cfg;
    cfg.Engine.Provider = v;
    cfg.Engine.BaseURL = v;
    cfg.Engine.Model = v;
    cfg.Safety.PermissionMode = v;
    auto text = EncodeConfig(cfg);
    ASSERT_TRUE(text) << text.error().message();
    auto back = DecodeConfig(*text, "config.toml");
    ASSERT_TRUE(back) << back.error().message() << "\n" << *text;
    EXPECT_EQ(*back, cfg) << *text;
  }
}

TEST(EncodeConfig, RefusesInvalidUTF8) {
  Config cfg;
  cfg.Engine.Model = "gpt\xff";
  auto text = EncodeConfig(cfg);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "encoding config: model is not valid UTF-8");
}

TEST(DecodeConfig, OverlaysTheDefaults) {
  struct Case {
    std::string name;
    std::string text;
    Config want;
  };
  Config openai;
  openai.Engine.Provider = "openai";
  Config noMeter;
  noMeter.Display.ShowTokenMeter = false;
  Config legacy;
  legacy.Engine.APIKey = "sk-legacy";
  Config all;
  all.Engine = {"ollama", "http://127.0.0.1:11434/v1", "qwen3:4b", ""};
  all.Safety.PermissionMode = "read-only";
  const Case cases[] = {
      {"empty file", "", DefaultConfig()},
      {"only a provider", "[engine]\nprovider = \"openai\"\n", openai},
      {"meter off", "[display]\nshow_token_meter = false\n", noMeter},
      {"legacy key", "[engine]\napi_key = \"sk-legacy\"\n", legacy},
      {"unknown keys and tables", "top = 1\n[engine]\nprovider = \"openai\"\ncolour = 3\n[extra]\nx = [1, 2]\n",
       openai},
      {"our own layout", std::string(kDefaultFile), DefaultConfig()},
      {"everything",
       "[engine]\nprovider='ollama'\nbase_url=\"http://127.0.0.1:11434/v1\"\nmodel=\"qwen3:4b\"\n"
       "[safety]\npermission_mode=\"read-only\"\n",
       all},
  };
  for (const Case& c : cases) {
    auto got = DecodeConfig(c.text, "config.toml");
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(DecodeConfig, NamesTheKeyOfTheWrongType) {
  struct Case {
    std::string text;
    std::string err;
  };
  const Case cases[] = {
      {"[engine]\nmodel = 5\n", "engine.model: expected a string, found an integer"},
      {"[engine]\napi_key = true\n", "engine.api_key: expected a string, found a boolean"},
      {"engine = \"openai\"\n", "engine: expected a table, found a string"},
      {"[display]\nshow_token_meter = \"no\"\n", "display.show_token_meter: expected a boolean, found a string"},
      {"[safety]\npermission_mode = [\"ask\"]\n", "safety.permission_mode: expected a string, found an array"},
      {"[[engine]]\nprovider = \"x\"\n", "engine: expected a table, found an array"},
  };
  for (const Case& c : cases) {
    auto got = DecodeConfig(c.text, "config.toml");
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.err);
  }
  // Headers and dotted keys far too deep for the parser's stack are refused before
  // it sees them; the limit itself still parses.
  auto parts = [](std::size_t n) {
    std::string s = "engine";
    for (std::size_t i = 1; i < n; ++i) s += ".x";
    return s;
  };
  for (const std::string& text : {"[" + parts(50000) + "]\n", "\n" + parts(50000) + " = 1\n",
                                  "[" + parts(129) + "]\n"}) {
    auto got = DecodeConfig(text, "config.toml");
    ASSERT_FALSE(got) << text.substr(0, 20);
    EXPECT_EQ(got.error().message(), "line " + std::string(text[0] == '\n' ? "2" : "1") +
                                         ": keys and tables nest more than 128 levels deep");
  }
  EXPECT_TRUE(DecodeConfig("[" + parts(128) + "]\n", "config.toml"));
  EXPECT_TRUE(DecodeConfig(parts(128) + " = 1\n", "config.toml"));
  auto broken = DecodeConfig("[engine\nprovider = 1", "config.toml");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("line 1, column ")) << broken.error().message();
}

TEST_F(HomeTest, KestDirIsUnderHome) {
  EXPECT_EQ(*KestDir(), home_.path() + "/.kest");
  EXPECT_EQ(*ConfigPath(), home_.path() + "/.kest/config.toml");
  EXPECT_FALSE(fs::exists(kestDir()));
}

TEST_F(HomeTest, BrokenFilesFailToLoadWithThePath) {
  fs::create_directories(kestDir());
  writeFile(configFile(), "[engine]\nmodel = 5\n");
  auto got = LoadConfig();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "decoding config (" + configFile() + "): engine.model: expected a string, found an integer");

  // A FIFO is unreadable, never a hang.
  fs::remove(configFile());
  ASSERT_EQ(::mkfifo(configFile().c_str(), 0600), 0);
  got = LoadConfig();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "decoding config (" + configFile() + "): open " + configFile() + ": not a regular file");
}

TEST_F(HomeTest, InvalidUTF8IsRefusedAndTheFileKept) {
  fs::create_directories(kestDir());
  writeFile(configFile(), kDefaultFile);
  Config cfg;
  cfg.Engine.BaseURL = "https://\xc3.test";
  auto s = SaveConfig(cfg);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "encoding config: base_url is not valid UTF-8");
  EXPECT_EQ(readFile(configFile()), kDefaultFile);
  EXPECT_EQ(std::distance(fs::directory_iterator(kestDir()), fs::directory_iterator()), 1);
}

TEST_F(KeyringTest, NoFileGivesDefaultsAndCreatesNothing) {
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(*cfg, DefaultConfig());
  EXPECT_FALSE(fs::exists(kestDir()));

  ASSERT_TRUE(WriteStoredKey("sk-stored"));
  cfg = LoadConfig();
  ASSERT_TRUE(cfg);
  Config want;
  want.Engine.APIKey = "sk-stored";
  EXPECT_EQ(*cfg, want);
  EXPECT_FALSE(fs::exists(kestDir()));
}

TEST_F(KeyringTest, SaveWritesFileAndStoreButNeverTheKeyToDisk) {
  Config cfg;
  cfg.Engine = {"anthropic", "", "claude-opus-4-1", "sk-ant-verysecret-1234"};
  cfg.Display.ShowTokenMeter = false;
  ASSERT_TRUE(SaveConfig(cfg));

  EXPECT_EQ(readFile(configFile()),
            "[engine]\n  provider = \"anthropic\"\n  base_url = \"\"\n  model = \"claude-opus-4-1\"\n\n"
            "[display]\n  show_token_meter = false\n\n[safety]\n  permission_mode = \"full-auto\"\n");
  EXPECT_EQ(fs::status(kestDir()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(configFile()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(storedKey(), "sk-ant-verysecret-1234");
  auto back = LoadConfig();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, cfg);

  // No file under HOME holds the key, and no temporary file is left behind.
  for (const auto& e : fs::recursive_directory_iterator(home_.path())) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(readFile(e.path()).find("verysecret"), std::string::npos) << e.path();
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(kestDir()), fs::directory_iterator()), 1);

  // An empty key removes the stored one.
  cfg.Engine.APIKey.clear();
  ASSERT_TRUE(SaveConfig(cfg));
  EXPECT_EQ(storedKey(), "<none>");
}

TEST_F(KeyringTest, LegacyFileKeyMovesToTheStore) {
  fs::create_directories(kestDir());
  ASSERT_TRUE(WriteStoredKey("sk-older-stored"));
  writeFile(configFile(), "[engine]\nprovider = \"openai\"\napi_key = \"sk-from-file\"\n");
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Engine.APIKey, "sk-from-file");  // the file's key wins over the stored one
  ASSERT_TRUE(SaveConfig(*cfg));
  EXPECT_EQ(readFile(configFile()).find("api_key"), std::string::npos);
  EXPECT_EQ(storedKey(), "sk-from-file");
  auto again = LoadConfig();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Engine.APIKey, "sk-from-file");
}

TEST_F(KeyringTest, ModesAndLinksOfAnExistingFileSurvive) {
  fs::create_directories(kestDir());
  writeFile(configFile(), "[engine]\nprovider = \"openai\"\n");
  ASSERT_EQ(::chmod(configFile().c_str(), 0640), 0);
  ASSERT_TRUE(SaveModel("gpt-5"));
  EXPECT_EQ(fs::status(configFile()).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // A config.toml that is a link stays a link; its target gets the new text.
  const std::string target = home_.file("dotfiles/kest.toml");
  writeFile(target, "[engine]\nprovider = \"deepseek\"\n");
  fs::remove(configFile());
  fs::create_symlink("../dotfiles/kest.toml", configFile());
  ASSERT_TRUE(SaveModel("deepseek-reasoner"));
  EXPECT_TRUE(fs::is_symlink(configFile()));
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Engine.Provider, "deepseek");
  EXPECT_EQ(cfg->Engine.Model, "deepseek-reasoner");
  EXPECT_NE(readFile(target).find("model = \"deepseek-reasoner\""), std::string::npos);
}

TEST_F(KeyringTest, SaveModelWithoutAFileWritesEveryKey) {
  ASSERT_TRUE(SaveModel("gpt-4.1"));
  Config want;
  want.Engine.Model = "gpt-4.1";
  EXPECT_EQ(readFile(configFile()), *EncodeConfig(want));
}

// A reader never meets half a file while another writer replaces it.
TEST_F(KeyringTest, LoadsDuringSavesAlwaysDecode) {
  Config a;
  a.Engine = {"openai", "https://a.example.test/v1", std::string(300, 'a'), ""};
  Config b;
  b.Engine = {"deepseek", "", "deepseek-chat", ""};
  b.Safety.PermissionMode = "ask";
  ASSERT_TRUE(SaveConfig(a));
  std::atomic<bool> done = false;
  std::string saveError;
  std::thread saver([&] {
    for (int i = 0; i < 150 && saveError.empty(); ++i) {
      if (auto s = SaveConfig(i % 2 ? a : b); !s) saveError = s.error().message();
    }
    done = true;
  });
  int loads = 0;
  while (!done) {
    auto cfg = LoadConfig();
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_TRUE(*cfg == a || *cfg == b);
    ++loads;
  }
  saver.join();
  EXPECT_EQ(saveError, "");
  EXPECT_GT(loads, 0);
}

}  // namespace
}  // namespace kest::config
