/*
 * Checks what decodeRequest accepts, what it refuses, and where validateProject draws its limits.
 * Accepted bodies are compared field by field, refused ones just for failing, and the project
 * cases also for their exact message.
 */
#include "browserbridge/request.h"

#include <gtest/gtest.h>

namespace kest::browserbridge {
namespace {

// One body mixes the tolerated oddities: keys in another case at the top level and inside the
// project, an unknown member, a null message and a null query.
TEST(DecodeRequest, ReadsEveryFieldIgnoringUnknownKeysAndCase) {
  auto req = decodeRequest(R"({"ID":"r1","protocol":1,"Action":"capture","extra":[1,2],
      "project":{"name":"app","WORKSPACE_ID":"w1"},"url":"https://chatgpt.com/c/x","title":"T",
      "messages":[{"id":"m1","role":"user","text":" hi "},null],"query":null})");
  ASSERT_TRUE(req.has_value()) << req.error().message();
  EXPECT_EQ(req->ID, "r1");
  EXPECT_EQ(req->Protocol, 1);
  EXPECT_EQ(req->Action, "capture");
  EXPECT_EQ(req->Project, (Project{"app", "w1"}));
  EXPECT_EQ(req->URL, "https://chatgpt.com/c/x");
  EXPECT_EQ(req->Title, "T");
  ASSERT_EQ(req->Messages.size(), 2u);
  EXPECT_EQ(req->Messages[0].Text, " hi ");  // never trimmed
  // The null item became a turn with empty fields instead of being dropped.
  EXPECT_EQ(req->Messages[1].ID, "");
  EXPECT_EQ(req->Query, "");
}

TEST(DecodeRequest, NullIsAnEmptyRequest) {
  auto req = decodeRequest("null");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->Protocol, 0);
}

TEST(DecodeRequest, RefusesMalformedJSONAndMembersOfTheWrongKind) {
  // The first two bodies do not parse, and the last has a second value after a complete one. The
  // others parse but hold a wrong kind, including a protocol beyond the 64-bit range.
  for (const char* body : {
           "", "{", "{\"id\":1}", "[]", "\"status\"", "{\"protocol\":\"1\"}", "{\"protocol\":1.5}",
           "{\"protocol\":99999999999999999999}", "{\"project\":\"app\"}", "{\"messages\":{}}",
           "{\"messages\":[\"hi\"]}", "{\"messages\":[{\"text\":5}]}", "{\"project\":{\"name\":true}}",
           "{\"id\":\"a\"} {}",
       }) {
    EXPECT_FALSE(decodeRequest(body).has_value()) << body;
  }
}

TEST(ValidateProject, ChecksNameAndWorkspaceLimits) {
  const std::string pick = "Select a project (at most 128 characters)";
  struct Case {
    std::string name;
    std::string workspace;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"app", "", ""},
      {std::string(128, 'a'), std::string(128, 'w'), ""},
      // 128 two-byte characters are 128 characters.
      {[] { std::string s; for (int i = 0; i < 128; ++i) s += "\xc3\xa9"; return s; }(), "", ""},
      {"", "", pick},
      {" \t\u3000", "", pick},
      {std::string(129, 'a'), "", pick},
      // Counted as sent: surrounding blanks count.
      {" " + std::string(128, 'a'), "", pick},
      {"app", std::string(129, 'w'), "Invalid workspace identity"},
  };
  for (const auto& c : cases) {
    auto got = validateProject(c.name, c.workspace);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name;
    } else {
      // Ends the test if the project was accepted, because there would be no error to read on the
      // next line.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace kest::browserbridge
