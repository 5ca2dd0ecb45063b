/*
 * Checks canonical() against two tables: addresses it accepts, with the provider and the stored
 * address expected, and addresses it refuses, with the exact error text. The texts also pin the
 * order of the checks: parsing, scheme and user information first, then the host, then the app's
 * path prefix, then the identity. An address with several faults gets the text of the earliest
 * check it fails, so moving a check changes what the user is told.
 */
#include "browserbridge/url.h"

#include <gtest/gtest.h>

namespace kest::browserbridge {
namespace {

TEST(Canonical, AcceptsSavedConversationsOfBothApps) {
  struct Case {
    const char* url;
    const char* provider;
    const char* canonical;
  };
  // The result is rebuilt from the app's host and prefix plus the decoded identity, so different
  // spellings meet in one address: %61 is 6 * 16 + 1 = 97, the letter a. The identity's own letter
  // case is kept.
  const Case cases[] = {
      {"https://chatgpt.com/c/abc-123", "chatgpt", "https://chatgpt.com/c/abc-123"},
      // Query and fragment are dropped; the scheme may be in any letter case.
      {"https://chatgpt.com/c/abc-123?model=x&y=1#part", "chatgpt", "https://chatgpt.com/c/abc-123"},
      {"HTTPS://chatgpt.com/c/abc-123", "chatgpt", "https://chatgpt.com/c/abc-123"},
      {"https://claude.ai/chat/0f1e2d3c-AB", "claude", "https://claude.ai/chat/0f1e2d3c-AB"},
      // The identity is read from the decoded path.
      {"https://claude.ai/chat/%61bc", "claude", "https://claude.ai/chat/abc"},
      {"https://chatgpt.com/%63/abc", "chatgpt", "https://chatgpt.com/c/abc"},
  };
  for (const auto& c : cases) {
    auto got = canonical(c.url);
    ASSERT_TRUE(got.has_value()) << c.url << ": " << got.error().message();
    EXPECT_EQ(got->Provider, c.provider) << c.url;
    EXPECT_EQ(got->URL, c.canonical) << c.url;
  }
}

TEST(Canonical, RefusesOtherAddressesWithTheExtensionsTexts) {
  const std::string unsupported = "Unsupported conversation URL";
  const std::string otherHost = "Only ChatGPT and Claude conversations are supported";
  const std::string notSaved = "Open a saved conversation before capturing";
  const std::string badID = "Invalid conversation identity";
  struct Case {
    std::string url;
    std::string error;
  };
  // The host is compared as written, port included, so ":443", a bare ":" or capital letters make
  // it another host. "https:chatgpt.com" has no "//" and therefore an empty host. An "@" counts as
  // user information even with nothing before it, and a bad escape in the fragment is refused
  // although the fragment is dropped. %2F becomes a slash before the identity is checked, so it
  // fails there.
  const Case cases[] = {
      {"http://chatgpt.com/c/abc", unsupported},
      {"ftp://chatgpt.com/c/abc", unsupported},
      {"chatgpt.com/c/abc", unsupported},
      {"", unsupported},
      {"https://user@chatgpt.com/c/abc", unsupported},
      {"https://user:pw@chatgpt.com/c/abc", unsupported},
      {"https://@chatgpt.com/c/abc", unsupported},
      {"https://chatgpt.com/c/ab%zz", unsupported},
      {"https://chatgpt.com/c/abc#%", unsupported},
      {"https://chat gpt.com/c/abc", unsupported},
      {"https://chatgpt.com:x/c/abc", unsupported},
      {"https://chatgpt.com/c/a\nb", unsupported},
      {"https://chatgpt.com:443/c/abc", otherHost},
      {"https://chatgpt.com:/c/abc", otherHost},
      {"https://ChatGPT.com/c/abc", otherHost},
      {"https://www.chatgpt.com/c/abc", otherHost},
      {"https://chatgpt.com./c/abc", otherHost},
      {"https://evil.example/c/abc", otherHost},
      {"https://claude.ai.evil.example/chat/abc", otherHost},
      {"https:chatgpt.com/c/abc", otherHost},
      {"https:///c/abc", otherHost},
      {"https://[::1]/c/abc", otherHost},
      {"https://chatgpt.com/", notSaved},
      {"https://chatgpt.com", notSaved},
      {"https://chatgpt.com/chat/abc", notSaved},
      {"https://claude.ai/c/abc", notSaved},
      {"https://chatgpt.com/C/abc", notSaved},
      {"https://chatgpt.com/c/", badID},
      {"https://chatgpt.com/c/abc/def", badID},
      {"https://chatgpt.com/c/abc%2Fdef", badID},
      {"https://chatgpt.com/c/ab_c", badID},
      {"https://chatgpt.com/c/ab.c", badID},
      {"https://chatgpt.com/c/%C3%A9", badID},
      {"https://chatgpt.com/c/" + std::string(129, 'a'), badID},
  };
  for (const auto& c : cases) {
    auto got = canonical(c.url);
    ASSERT_FALSE(got.has_value()) << c.url << " gave " << got->URL;
    EXPECT_EQ(got.error().message(), c.error) << c.url;
  }
  // The longest identity accepted, one character shorter than the last refused case.
  EXPECT_TRUE(canonical("https://chatgpt.com/c/" + std::string(128, 'a')).has_value());
}

}  // namespace
}  // namespace kest::browserbridge
