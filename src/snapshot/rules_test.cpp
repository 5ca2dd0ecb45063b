#include "snapshot/rules.h"

#include <gtest/gtest.h>

#include <string>

#include "base/time.h"
#include "snapshot/naming.h"

namespace kest::snapshot {
namespace {

TEST(NamingTest, FormatBytes) {
  EXPECT_EQ(FormatBytes(0), "0 B");
  EXPECT_EQ(FormatBytes(1023), "1023 B");
  EXPECT_EQ(FormatBytes(1024), "1.0 KiB");
  EXPECT_EQ(FormatBytes(1536), "1.5 KiB");
  EXPECT_EQ(FormatBytes(1048575), "1024.0 KiB");
  EXPECT_EQ(FormatBytes(50331648), "48.0 MiB");
  EXPECT_EQ(FormatBytes(std::int64_t(3) << 40), "3.0 TiB");
}

TEST(NamingTest, ShortIDAndSnapshotID) {
  EXPECT_EQ(ShortID("20250101120000-abcdef12"), "20250101120000-abcd");
  EXPECT_EQ(ShortID("0123456789abcdef0123456789abcdef01234567"), "01234567");
  EXPECT_EQ(ShortID("abc"), "abc");
  EXPECT_EQ(ShortID("with-dash-but-short"), "with-das");
  const auto t = kest::Time::FromCivil(2025, 3, 4, 5, 6, 7, 0, 3600);
  const std::string id = SnapshotID(t);
  ASSERT_EQ(id.size(), 23u);
  EXPECT_EQ(id.substr(0, 15), "20250304050607-");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 15), std::string::npos) << id;
  EXPECT_NE(SnapshotID(t), id);
}

TEST(RulesTest, SkipDirs) {
  for (auto d : {".git", "dist", ".kest", "build", "vendor", "__pycache__", "node_modules"}) EXPECT_TRUE(SkipDir(d));
  for (auto d : {"src", "Build", "builds", ".github"}) EXPECT_FALSE(SkipDir(d));
}

TEST(RulesTest, NameRules) {
  struct Case {
    const char* rel;
    std::int64_t size;
    bool skip;
  };
  const Case cases[] = {
      {".env", 10, true},
      {"config/.env.local", 10, true},
      {"deploy/server.key", 10, true},
      {"certs/ca.PEM", 10, true},
      {"a.p12", 10, true},
      {"a.pfx", 10, true},
      {"home/id_rsa.pub", 10, true},
      {"id_ed25519", 10, true},
      {"credentials/notes.txt", 10, true},
      {"src/tokenizer.go", 10, true},
      {"MySecretPlans.md", 10, true},
      {"logs/big.log", 6 << 20, true},
      {"logs/edge.log", 5 << 20, false},
      {"img/logo.PNG", 10, true},
      {"data.sqlite", 10, true},
      {"font.woff2", 10, true},
      {"lib.dylib", 10, true},
      {"src/main.go", 10, false},
      {"README", 10, false},
      {"environment.md", 10, false},
      {"archive.tar.gz", 10, true},
      {"notes.tar.txt", 10, false},
  };
  for (const auto& c : cases) {
    std::string rel = c.rel;
    std::string name = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
    EXPECT_EQ(ShouldSkipFileByName(rel, name, c.size), c.skip) << rel;
  }
}

TEST(RulesTest, ContentRule) {
  EXPECT_TRUE(HasSensitiveContent("x\n-----BEGIN RSA PRIVATE KEY-----\nabc\n"));
  EXPECT_TRUE(HasSensitiveContent("-----BEGIN OPENSSH PRIVATE KEY-----"));
  EXPECT_TRUE(HasSensitiveContent("-----BEGIN PRIVATE KEY-----"));
  EXPECT_FALSE(HasSensitiveContent("-----BEGIN PUBLIC KEY-----\n-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(HasSensitiveContent("GET /\nAuthorization: Bearer abc\n"));
  EXPECT_FALSE(HasSensitiveContent("# Authorization: Bearer abc\n"));
  EXPECT_TRUE(HasSensitiveContent("db:\n  password = hunter2\n"));
  EXPECT_TRUE(HasSensitiveContent("API_KEY: x"));
  EXPECT_TRUE(HasSensitiveContent("\t  const apiKey = load()\r\n"));
  EXPECT_TRUE(HasSensitiveContent("set-token: 1"));
  EXPECT_FALSE(HasSensitiveContent("# password = only in a comment\n// token: also a comment\n"));
  EXPECT_FALSE(HasSensitiveContent("the password is long\nsecret word\n"));  // no = or :
  EXPECT_FALSE(HasSensitiveContent("x = 1\ny: 2\n"));
  EXPECT_FALSE(HasSensitiveContent(""));
  // Unicode lower-casing: the Kelvin sign lower-cases to "k".
  EXPECT_TRUE(HasSensitiveContent("API_\u212aEY=1 é"));
  // Indented comments are comments.
  EXPECT_FALSE(HasSensitiveContent("   # secret: x"));
  EXPECT_TRUE(ContentRuleApplies("x", 1));
  EXPECT_FALSE(ContentRuleApplies("", 0));
  EXPECT_FALSE(ContentRuleApplies(std::string("a\0b", 3), 3));
  EXPECT_FALSE(ContentRuleApplies("x", (512 << 10) + 1));
}

}  // namespace
}  // namespace kest::snapshot
