// kest on a machine where a library it opens at run time is missing. An empty
// file of the library's name in a folder on LD_LIBRARY_PATH stands in for it: the
// loader finds that first and cannot load it, as if the library were not there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/test_util.h"
#include "e2e/mcp_frames.h"
#include "e2e/project_run.h"
#include "fakeprovider/fake_provider.h"

namespace kest::e2e {
namespace {

namespace fs = std::filesystem;
using fakeprovider::Dialect;
using fakeprovider::FakeProvider;
using fakeprovider::Turn;
using kest::testing::TempDir;
using kest::testing::writeFile;

// The environment entry that hides the libraries named.
class MissingLibraries {
 public:
  explicit MissingLibraries(const std::vector<std::string>& sonames) {
    for (const std::string& name : sonames) writeFile(dir_.file(name), "");
  }
  std::string env() const { return "LD_LIBRARY_PATH=" + dir_.path(); }

 private:
  TempDir dir_;
};

std::string importCall(int id, const std::string& path) {
  return WriteJson(JsonValue::Object()
                       .Set("jsonrpc", "2.0")
                       .Set("id", id)
                       .Set("method", "tools/call")
                       .Set("params", JsonValue::Object()
                                          .Set("name", "kest_import")
                                          .Set("arguments", JsonValue::Object().Set("path", path)))) +
         "\n";
}

// The answer to request id among a server's output lines, or null.
std::optional<JsonValue> answerTo(const std::string& out, int id) {
  const std::vector<JsonValue> frames = McpFrames(out);
  const JsonValue* frame = McpFrameWithID(frames, id);
  return frame != nullptr ? std::optional<JsonValue>(*frame) : std::nullopt;
}

std::string toolText(const JsonValue& answer) {
  const JsonArray& content = answer.GetObject("result").GetArray("content");
  return content.empty() ? "" : content.front().GetString("text");
}

// Without libzip a ZIP import is a tool error naming the library; the server stays
// up and goes on serving, other imports included.
TEST(MissingLibraryCli, McpZipImportWithoutLibzipIsAToolError) {
  ASSERT_FALSE(KestBinary().empty()) << "KEST_BINARY is not set (run through ctest)";
  KestHome home;
  MissingLibraries missing({KEST_LIBZIP});
  const std::string zip = home.file("chatgpt-export.zip");
  writeFile(zip, std::string("PK\x05\x06", 4) + std::string(18, '\0'));  // an empty archive
  const std::string notes = home.file("notes.md");
  writeFile(notes, "# Deploys\n\nDeploys go out on Tuesdays.\n");

  const std::string input = kMcpInitialize + importCall(2, zip) + importCall(3, notes) +
                            R"({"jsonrpc":"2.0","id":4,"method":"ping"})" "\n";
  ProcessResult r = home.kest({"mcp", "--store", home.file("archive.json")}, input, {missing.env()});
  EXPECT_EQ(r.status, 0) << r.err;

  auto zipAnswer = answerTo(r.out, 2);
  ASSERT_TRUE(zipAnswer) << r.out << r.err;
  EXPECT_TRUE(zipAnswer->GetObject("result").GetBool("isError")) << WriteJson(*zipAnswer);
  EXPECT_EQ(toolText(*zipAnswer).find("opening export zip: cannot load " KEST_LIBZIP ": "), 0u)
      << toolText(*zipAnswer);

  auto notesAnswer = answerTo(r.out, 3);
  ASSERT_TRUE(notesAnswer) << r.out;
  EXPECT_FALSE(notesAnswer->GetObject("result").GetBool("isError")) << WriteJson(*notesAnswer);
  EXPECT_TRUE(answerTo(r.out, 4)) << r.out;
  EXPECT_NE(kest::testing::readFile(home.file("archive.json")).find("Deploys go out on Tuesdays."), std::string::npos);
}

class MissingLibraryProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(KestBinary().empty()) << "KEST_BINARY is not set (run through ctest)";
    auto server = FakeProvider::Start();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }

  std::vector<std::string> provider(std::vector<std::string> extra) const {
    std::vector<std::string> e = {"KEST_PROVIDER=openai", "KEST_BASE_URL=" + server_->URL() + "/v1"};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  ProcessResult kest(std::vector<std::string> args, const std::vector<std::string>& env) const {
    return KestIn(home_, project_.path(), std::move(args), "", env);
  }

  KestHome home_;
  TempDir project_;
  std::unique_ptr<FakeProvider> server_;
};

// A key given by a flag or a variable is used without the stored one, so the
// commands that resolve the provider need no libsecret; only where the stored key
// would be used does its absence show, as an error naming it and the variables.
TEST_F(MissingLibraryProjectTest, KeyFromTheEnvironmentNeedsNoLibsecret) {
  MissingLibraries missing({KEST_LIBSECRET_1});
  const std::vector<std::string> withKey = provider({"OPENAI_API_KEY=sk-e2e-key-123456", missing.env()});

  Turn shell;
  shell.AddTool("s1", "run_shell", {R"({"command":"true"})"});
  Turn done;
  done.AddText("Nothing to change.");
  server_->Enqueue(fakeprovider::Stream(Dialect::Compat, shell.Stop("tool_use").Usage(100, 20)));
  server_->Enqueue(fakeprovider::Stream(Dialect::Compat, done.Usage(100, 20)));
  ProcessResult run = kest({"do", "look around"}, withKey);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(run.out.ends_with("RESULT: VERIFIED OK\n")) << run.out << run.err;
  ASSERT_FALSE(server_->Requests().empty());
  EXPECT_EQ(server_->Requests().front().Header("authorization"), "Bearer sk-e2e-key-123456");

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string wantOut;
  };
  const Case cases[] = {
      {{"config"}, withKey, "(from OPENAI_API_KEY)"},
      {{"config", "--api-key", "sk-flag-key-123456"}, provider({missing.env()}), "(from --api-key)"},
      {{"config"}, provider({"KEST_API_KEY=sk-kest-key-123456", missing.env()}), "(from KEST_API_KEY)"},
      {{"models", "--offline"}, withKey, "gpt-4o"},
      {{"model"}, withKey, "effective model: gpt-4o"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    ProcessResult r = kest(c.args, c.env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.wantOut), std::string::npos) << r.out;
  }

  // No key but a stored one could be: reading it fails, saying why and what else works.
  ProcessResult none = kest({"config"}, provider({missing.env()}));
  EXPECT_EQ(none.status, 1) << none.out;
  EXPECT_NE(none.err.find("reading API key from the Secret Service: cannot load " KEST_LIBSECRET_1 ": "),
            std::string::npos)
      << none.err;
  EXPECT_NE(none.err.find("OPENAI_API_KEY"), std::string::npos) << none.err;
}

// The chat and `kest do` open the libraries their workers call before they start:
// a missing one ends them at once with its name, the terminal untouched, nothing
// sent.
TEST_F(MissingLibraryProjectTest, ChatAndDoRefuseToStartWithoutTheirLibraries) {
  struct Case {
    std::vector<std::string> args;
    std::string soname;
  };
  const Case cases[] = {
      {{"do", "say hello"}, KEST_LIBCURL},
      {{}, KEST_LIBCURL},
      {{}, KEST_LIBGIT2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.args.empty() ? "chat" : c.args.front()) + " without " + c.soname);
    MissingLibraries missing({c.soname});
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", project_.path(), KestBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto term = PtyProcess::Start(argv, home_.env(provider({"OPENAI_API_KEY=sk-e2e-key-123456", "TERM=xterm",
                                                            missing.env()})));
    EXPECT_EQ(term->Wait(std::chrono::seconds(30)), 1) << term->Output();
    const std::string shown = term->Output();
    EXPECT_NE(shown.find("cannot load " + c.soname + ": "), std::string::npos) << shown;
    EXPECT_EQ(shown.find("probing environment"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("\x1b[?2004h"), std::string::npos) << "bracketed paste was turned on";
    EXPECT_TRUE(term->EchoOn());
    EXPECT_FALSE(fs::exists(project_.file(".kest"))) << "work started";
  }
  EXPECT_TRUE(server_->Requests().empty());
}

// Snapshot listings and the PDF export fail with the missing library's name, the
// way any failure of theirs does, and leave nothing behind.
TEST_F(MissingLibraryProjectTest, OperationsNeedingALibraryFailWithItsName) {
  fs::create_directories(project_.file(".kest/learnings"));
  writeFile(project_.file(".kest/learnings/retry.md"), "# Retries\n\nBudgets, not counts.\n");
  struct Case {
    std::vector<std::string> args;
    std::string soname;
    int status;
    std::string want;  // in what the command printed
  };
  const Case cases[] = {
      {{"rollback"}, KEST_LIBGIT2, 1, "listing snapshots: reading git snapshots: cannot load " KEST_LIBGIT2 ": "},
      {{"history"}, KEST_LIBGIT2, 0, "cannot load " KEST_LIBGIT2 ": "},
      {{"export-learning", "retry"}, KEST_LIBCAIRO, 1, "cannot load " KEST_LIBCAIRO ": "},
      // cairo needs FreeType itself, so the loader may name it as cairo's problem.
      {{"export-learning", "retry"}, KEST_LIBFREETYPE, 1, KEST_LIBFREETYPE ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " without " + c.soname);
    MissingLibraries missing({c.soname});
    ProcessResult r = kest(c.args, {missing.env()});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.want), std::string::npos) << r.out << r.err;
  }
  for (const auto& e : fs::directory_iterator(project_.path())) {
    EXPECT_NE(e.path().extension(), ".pdf") << e.path();
    EXPECT_FALSE(e.path().filename().string().starts_with(".retry.pdf.tmp-")) << e.path();
  }
}

}  // namespace
}  // namespace kest::e2e
