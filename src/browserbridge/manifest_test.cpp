/*
 * Checks the extension ID form, the text and decoding of the manifest and settings, and a whole
 * install in a temporary home. The decoding tests are tables of input, expected value and expected
 * error, run through expectDecoded. The install test follows the order of real use: refused before
 * installing, approved afterwards, and refused again for another extension.
 */
#include "browserbridge/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_util.h"

namespace kest::browserbridge {
namespace {

// got is want when error is empty, else that error.
template <typename T>
void expectDecoded(const Result<T>& got, const T& want, const std::string& error, const std::string& text) {
  // An ASSERT that fails leaves this helper, not the calling test, so the remaining rows of a
  // table still run. It also keeps the next line from reading a value or an error that is not
  // there.
  if (error.empty()) {
    ASSERT_TRUE(got) << text << ": " << got.error().message();
    EXPECT_EQ(*got, want) << text;
  } else {
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), error) << text;
  }
}

TEST(ManifestTest, ExtensionIDForm) {
  // Both ends of the letter range pass. The refused rows miss by one step: 31 and 33 characters,
  // "q" just after "p", and a capital in the last place.
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {std::string(kDefaultExtensionID), true},
      {std::string(32, 'a'), true},
      {std::string(32, 'p'), true},
      {std::string(31, 'a'), false},
      {std::string(33, 'a'), false},
      {std::string(31, 'a') + "q", false},
      {std::string(31, 'a') + "A", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidExtensionID(c.id), c.valid) << c.id;
}

TEST(ManifestTest, WrittenManifestAllowsOnlyItsExtension) {
  const std::string text = ManifestJSON("/opt/kest/bin/kest", kDefaultExtensionID);
  // The whole text is compared, so member order, indentation and the missing final line break are
  // all fixed by this test.
  EXPECT_EQ(text,
            "{\n"
            "  \"name\": \"dev.kest.memory\",\n"
            "  \"description\": \"Kest local project memory\",\n"
            "  \"path\": \"/opt/kest/bin/kest\",\n"
            "  \"type\": \"stdio\",\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://mdecpphfongendicbampfplllgbmeokj/\"\n"
            "  ]\n"
            "}");
  // Reading the text back ties the writer to the reader: the origin must survive unchanged for
  // ApprovedStore to match it.
  auto origins = ManifestOrigins(text);
  ASSERT_TRUE(origins) << origins.error().message();
  EXPECT_EQ(*origins, std::vector<std::string>{"chrome-extension://mdecpphfongendicbampfplllgbmeokj/"});
}

TEST(ManifestTest, OriginsDecoding) {
  // An empty error means the row must decode. The wrong-kind rows expect the listed key name in
  // the message, even where the text spells it "TYPE".
  const struct {
    std::string text;
    std::vector<std::string> origins;
    std::string error;
  } cases[] = {
      {"null", {}, ""},
      {"{}", {}, ""},
      {R"({"allowed_origins":null,"path":null})", {}, ""},
      {R"({"Allowed_Origins":["a",null,"b"],"extra":7})", {"a", "", "b"}, ""},
      {"[]", {}, "cannot decode array as a browser manifest"},
      {R"({"path":3})", {}, "cannot decode number into path (string)"},
      {R"({"TYPE":true})", {}, "cannot decode bool into type (string)"},
      {R"({"allowed_origins":"a"})", {}, "cannot decode string into allowed_origins (list)"},
      {R"({"allowed_origins":["a",{}]})", {}, "cannot decode object into allowed_origins (string)"},
  };
  for (const auto& c : cases) expectDecoded(ManifestOrigins(c.text), c.origins, c.error, c.text);
  // Malformed JSON is checked for failure alone, since its message comes from ParseJson.
  EXPECT_FALSE(ManifestOrigins("{"));
}

TEST(ManifestTest, SettingsDecoding) {
  // Quotes in a path must be escaped, or the settings file would not parse again.
  EXPECT_EQ(SettingsJSON("/home/u/a \"b\".json"), R"({"store":"/home/u/a \"b\".json"})");
  // The last row has a good store and still fails, because a number in any other member refuses
  // the whole text.
  const struct {
    std::string text;
    std::string store;
    std::string error;
  } cases[] = {
      {R"({"store":"/a.json"})", "/a.json", ""},
      {R"({"store":"/a.json","other":"x","none":null})", "/a.json", ""},
      // The store member's name is matched exactly.
      {R"({"Store":"/a.json"})", "", ""},
      {"null", "", ""},
      {R"({"store":null})", "", ""},
      {"[]", "", "cannot decode array as browser settings"},
      {R"({"store":"/a.json","n":1})", "", "cannot decode number into settings value (string)"},
  };
  for (const auto& c : cases) expectDecoded(SettingsStore(c.text), c.store, c.error, c.text);
}

TEST(ManifestTest, InstalledHostApprovesOnlyItsOrigin) {
  kest::testing::TempDir home;
  // Both variables are set before HostManifestDirs or InstallHost runs, so the manifests land in
  // the temporary home and not in the user's browser folders. Two different folders show which
  // variable each browser follows.
  kest::testing::ScopedEnv xdg("XDG_CONFIG_HOME", home.file("config"));
  kest::testing::ScopedEnv chrome("CHROME_CONFIG_HOME", home.file("chrome"));
  auto dirs = HostManifestDirs();
  ASSERT_TRUE(dirs);
  EXPECT_EQ(*dirs, (std::vector<std::string>{home.file("chrome/google-chrome/NativeMessagingHosts"),
                                             home.file("chrome/chromium/NativeMessagingHosts"),
                                             home.file("config/microsoft-edge/NativeMessagingHosts")}));

  const std::string id(32, 'b');
  const std::string origin = "chrome-extension://" + id + "/";
  auto before = ApprovedStore(home.path(), origin);
  ASSERT_FALSE(before);
  // Just the start of the message is compared, because the path and the system's reason follow it.
  // rfind with position 0 returns 0 exactly when the text begins with the given words.
  EXPECT_EQ(before.error().message().rfind("Kest browser is not connected: open ", 0), 0u)
      << before.error().message();

  ASSERT_TRUE(InstallHost(home.path(), "/bin/kest", id, "/data/archive.json"));
  const std::string manifest = kest::testing::readFile(home.file(".kest/browser/dev.kest.memory.json"));
  EXPECT_EQ(manifest, ManifestJSON("/bin/kest", id));
  // The copies must equal the home manifest byte for byte, as all come from one string.
  for (const std::string& dir : *dirs) EXPECT_EQ(kest::testing::readFile(dir + "/dev.kest.memory.json"), manifest);

  auto store = ApprovedStore(home.path(), origin);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(*store, "/data/archive.json");
  // This ID has a valid form too, so the refusal comes from the comparison with the installed
  // origin and not from its shape.
  auto other = ApprovedStore(home.path(), "chrome-extension://" + std::string(32, 'c') + "/");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "Unapproved extension origin");
}

}  // namespace
}  // namespace kest::browserbridge
