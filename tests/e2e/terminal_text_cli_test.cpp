// Texts that kest prints from files, servers and errors reach the terminal without
// their control sequences, and a server's text never shows the user's key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/test_util.h"
#include "e2e/project_run.h"
#include "fakeprovider/fake_provider.h"
#include "snapshot/snapshot.h"

namespace kest::e2e {
namespace {

namespace fs = std::filesystem;
using fakeprovider::FakeProvider;
using ::testing::HasSubstr;
using ::testing::Not;

// The tests pass this key to kest as OPENAI_API_KEY, and the last test also has the server send it
// back. It is long enough that its masked form, the first and last four characters around an
// ellipsis, differs from it.
const std::string kKey = "sk-live-0123456789abcdef";

class TerminalTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(KestBinary().empty()) << "KEST_BINARY is not set (run through ctest)";
    fs::create_directories(project_);
  }

  // The fake provider, answering GET …/models with body.
  std::string startServer(const std::string& modelsBody) {
    fakeprovider::Options options;
    options.ModelsBody = modelsBody;
    // A failed start is reported with EXPECT and an empty URL, because ASSERT cannot be used in a
    // function that returns a value.
    auto server = FakeProvider::Start(options);
    EXPECT_TRUE(server) << server.error().message();
    if (!server) return "";
    // The fixture owns the server so that it outlives this call and still answers while kest runs.
    server_ = std::move(*server);
    return server_->URL();
  }

  KestHome home_;
  // Initialized from home_, so it has to stay declared after it.
  std::string project_ = home_.file("project");
  std::unique_ptr<FakeProvider> server_;
};

// kest's arguments and the environment it runs with.
struct KestCall {
  std::vector<std::string> args;
  std::vector<std::string> env;
};

TEST_F(TerminalTextTest, ControlSequencesNeverReachTheTerminal) {
  struct Case {
    std::string name;
    // Runs inside the loop, once the project directory has been emptied, so the files it writes
    // are there for kest's run.
    std::function<KestCall()> prepare;  // prepares the project (and the server)
    int status;
    std::string shown;  // what the stripped text reads in the output
  };
  const std::vector<Case> cases = {
      {"the project's pinned model",
       [this] {
         testing::writeFile(project_ + "/.kest/config.json", R"({"model":"evil\u001b]0;pwned\u0007-model"})");
         return KestCall{{"model"}, {"KEST_PROVIDER=openai", "OPENAI_API_KEY=" + kKey}};
       },
       0, "project model:   evil-model\n"},
      {"a live model id",
       [this] {
         // Both ESC [ sequences vanish whole, which leaves "badid". U+009B is the one-character
         // form of ESC [, and here only that character goes: the "n" after it stays, giving
         // "xname".
         const std::string url = startServer(R"({"data":[{"id":"bad\u001b[2J\u001b[31mid","name":"x\u009bname"}]})");
         return KestCall{{"models"},
                         {"KEST_PROVIDER=openai", "KEST_BASE_URL=" + url + "/v1", "OPENAI_API_KEY=" + kKey}};
       },
       0, "  badid                                   xname                     live\n"},
      {"an error quoting a path from a snapshot manifest",
       [this] {
         testing::writeFile(project_ + "/a.txt", "v1");
         auto made = snapshot::CreateSnapshot(project_);
         EXPECT_TRUE(made) << made.error().message();
         auto list = snapshot::ListSnapshots(project_, 1);
         EXPECT_TRUE(list && list->size() == 1);
         // EXPECT does not stop the lambda, so an empty list must be kept from being indexed.
         if (list && !list->empty()) {
           const std::string manifest = project_ + "/.kest/snapshots/" + (*list)[0].Hash + "/manifest.json";
           std::string text = testing::readFile(manifest);
           const std::size_t at = text.find("\"a.txt\"");
           EXPECT_NE(at, std::string::npos) << text;
           // The 7 is the length of "a.txt" with its quotes; replace would throw if the position
           // were npos.
           if (at != std::string::npos) text.replace(at, 7, R"("gone\u001b]52;c;cHduZWQ=\u0007.txt")");
           testing::writeFile(manifest, text);
         }
         return KestCall{{"rollback", "--last"}, {}};
       },
       1, "gone.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, such as its pinned model.
    fs::remove_all(project_);
    fs::create_directories(project_);
    const KestCall call = c.prepare();
    ProcessResult r = KestIn(home_, project_, call.args, "", call.env);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // Requires the remaining text too, so output that dropped the whole string would not pass.
    EXPECT_THAT(r.out + r.err, HasSubstr(c.shown));
    EXPECT_THAT(r.out, Not(HasSubstr("\x1b")));
    EXPECT_THAT(r.err, Not(HasSubstr("\x1b")));
    // U+009B is the bytes C2 9B in UTF-8, which the search for ESC cannot find.
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("\xc2\x9b")));
  }
}

// A server that lists the user's key as a model id gets it masked, like every other
// text that comes from it.
TEST_F(TerminalTextTest, LiveModelEqualToTheKeyIsMasked) {
  // The key is spliced between raw string pieces, so both id and name are exactly the key.
  const std::string url = startServer(R"({"data":[{"id":")" + kKey + R"(","name":")" + kKey + R"("}]})");
  ASSERT_FALSE(url.empty());
  ProcessResult r = KestIn(home_, project_, {"models"}, "",
                           {"KEST_PROVIDER=openai", "KEST_BASE_URL=" + url + "/v1", "OPENAI_API_KEY=" + kKey});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  sk-l\u2026cdef                               sk-l\u2026cdef                 live\n"));
  EXPECT_THAT(r.out, Not(HasSubstr(kKey)));
}

}  // namespace
}  // namespace kest::e2e
