/*
 * Pins the JSON form of checks by exact text: what is written and in which order, what is read
 * back, and how errors name the faulty member. Decoding tests go through ParseJson and
 * DecodeChecks, so the array and request levels are covered together with the single check.
 */
#include "verify/check_json.h"

#include <gtest/gtest.h>

#include <string>

namespace kest::verify {
namespace {

TEST(CheckJsonTest, WritesSetMembersInOrder) {
  Check cli;
  cli.Type = "cli";
  cli.Command = "./app --help";
  cli.ExpectExit = 0;  // present, so written even though zero
  cli.ExpectContains = "usage";
  EXPECT_EQ(CheckJson(cli),
            R"({"type":"cli","command":"./app --help","expect_exit":0,"expect_contains":"usage"})");

  // A default check still writes its type, even though it is empty.
  Check bare;
  EXPECT_EQ(CheckJson(bare), R"({"type":""})");

  Check http;
  http.Type = "http";
  http.StartCommand = "./server";
  http.Port = 8080;
  HTTPRequest get;  // only the path is always written
  HTTPRequest post;
  post.Method = "POST";
  post.Path = "/items?x=<1>&y";
  post.Body = R"({"a":1})";
  post.ExpectStatus = 201;
  // Given out of order on purpose: the map sorts the names, so Content-Type is written first.
  post.ExpectHeader = {{"X-B", "2"}, {"Content-Type", "json"}};
  post.ExpectBodyContains = "id";
  http.Requests = {get, post};
  EXPECT_EQ(
      CheckJson(http),
      R"({"type":"http","start_command":"./server","port":8080,"requests":[{"path":""},)"
      R"({"method":"POST","path":"/items?x=\u003c1\u003e\u0026y","body":"{\"a\":1}","expect_status":201,)"
      R"("expect_header":{"Content-Type":"json","X-B":"2"},"expect_body_contains":"id"}]})");
}

TEST(CheckJsonTest, DecodesWhatItWrites) {
  // The second element mixes names in other letter cases, an unknown member and a null, all of
  // which must decode without an error.
  auto v = ParseJson(R"([{"type":"cli","command":"x","expect_exit":2},)"
                     R"({"TYPE":"http","Start_Command":"s","port":9,"unknown":[1],"expect_exit":null,)"
                     R"("requests":[{"path":"/a","expect_header":{"A":"b"}}]}])");
  // Must stop the test on failure, because the next line dereferences v.
  ASSERT_TRUE(v);
  auto checks = DecodeChecks(*v);
  ASSERT_TRUE(checks) << checks.error().message();
  ASSERT_EQ(checks->size(), 2u);
  EXPECT_EQ((*checks)[0].ExpectExit, 2);
  EXPECT_EQ((*checks)[1].Type, "http");
  EXPECT_EQ((*checks)[1].StartCommand, "s");
  EXPECT_FALSE((*checks)[1].ExpectExit.has_value());
  ASSERT_EQ((*checks)[1].Requests.size(), 1u);
  EXPECT_EQ((*checks)[1].Requests[0].ExpectHeader.at("A"), "b");
  // Writing the decoded check gives the normal form: lower-case names, with the unknown member and
  // the null gone.
  EXPECT_EQ(
      CheckJson((*checks)[1]),
      R"({"type":"http","start_command":"s","port":9,"requests":[{"path":"/a","expect_header":{"A":"b"}}]})");
}

TEST(CheckJsonTest, WrongTypesNameTheMember) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The cases go from the array itself down to a header entry, so each level's prefix is seen. A
  // number that is no int is quoted, while any other wrong type is named.
  const Case cases[] = {
      {R"("x")", "expected array, got string"},
      {R"([1])", "[0]: expected object, got number"},
      {R"([{"port":"80"}])", "[0].port: expected integer, got string"},
      {R"([{"expect_exit":1.5}])", "[0].expect_exit: 1.5 is not a valid integer"},
      {R"([{"port":99999999999}])", "[0].port: 99999999999 is not a valid integer"},
      {R"([{"requests":{}}])", "[0].requests: expected array, got object"},
      {R"([{},{"requests":[{"path":"/"},{"expect_status":"200"}]}])",
       "[1].requests[1].expect_status: expected integer, got string"},
      {R"([{"requests":[{"expect_header":{"A":1}}]}])",
       "[0].requests[0].expect_header.A: expected string, got number"},
  };
  for (const auto& c : cases) {
    auto v = ParseJson(c.json);
    ASSERT_TRUE(v) << c.json;
    auto checks = DecodeChecks(*v);
    // Parsing must succeed and decoding must fail: the inputs are valid JSON of the wrong shape.
    ASSERT_FALSE(checks) << c.json;
    EXPECT_EQ(checks.error().message(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace kest::verify
