// kest on a machine where a library it opens at run time is missing, or is there
// in a version that lacks functions kest calls. A file of the library's name in a
// folder on LD_LIBRARY_PATH stands in for it, found before the real one: an empty
// file, which the loader cannot load, as if the library were not there; or the
// stub library (tests/stublibrary), which loads but has almost none of them.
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

// What stands in for a library.
enum class StandIn {
  Missing,  // nothing the loader can load
  Lacking,  // a library that loads but lacks the functions kest calls
};

std::string describe(StandIn kind) { return kind == StandIn::Missing ? "missing" : "lacking functions"; }

// What the error says beyond the library's name.
std::string loaderSays(StandIn kind) { return kind == StandIn::Missing ? "" : "undefined symbol: "; }

// The environment entry that puts the stand-ins in place of the libraries named.
class MissingLibraries {
 public:
  explicit MissingLibraries(const std::vector<std::string>& sonames, StandIn kind = StandIn::Missing) {
    for (const std::string& name : sonames) {
      if (kind == StandIn::Missing) {
        writeFile(dir_.file(name), "");
      } else {
        fs::copy_file(KEST_STUB_LIBRARY, dir_.file(name));
      }
    }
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

// Without a libzip that has what kest calls, a ZIP import is a tool error naming
// the library; the server stays up and goes on serving, other imports included.
// `kest memory import` fails with the same error.
TEST(MissingLibraryCli, ZipImportWithoutLibzipIsAnError) {
  ASSERT_FALSE(KestBinary().empty()) << "KEST_BINARY is not set (run through ctest)";
  for (StandIn kind : {StandIn::Missing, StandIn::Lacking}) {
    SCOPED_TRACE("libzip " + describe(kind));
    KestHome home;
    MissingLibraries missing({KEST_LIBZIP}, kind);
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
    EXPECT_NE(toolText(*zipAnswer).find(loaderSays(kind)), std::string::npos) << toolText(*zipAnswer);

    auto notesAnswer = answerTo(r.out, 3);
    ASSERT_TRUE(notesAnswer) << r.out;
    EXPECT_FALSE(notesAnswer->GetObject("result").GetBool("isError")) << WriteJson(*notesAnswer);
    EXPECT_TRUE(answerTo(r.out, 4)) << r.out;
    EXPECT_NE(kest::testing::readFile(home.file("archive.json")).find("Deploys go out on Tuesdays."),
              std::string::npos);

    ProcessResult cli = home.kest({"memory", "import", zip, "--store", home.file("archive.json")}, "", {missing.env()});
    EXPECT_EQ(cli.status, 1) << cli.out << cli.err;
    EXPECT_NE(cli.err.find("cannot load " KEST_LIBZIP ": "), std::string::npos) << cli.err;
    EXPECT_NE(cli.err.find(loaderSays(kind)), std::string::npos) << cli.err;
  }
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

  // No key but a stored one could be: reading it fails, saying why and what else
  // works; so it does with a libsecret that lacks a function kest calls.
  for (StandIn kind : {StandIn::Missing, StandIn::Lacking}) {
    SCOPED_TRACE("libsecret " + describe(kind));
    MissingLibraries secret({KEST_LIBSECRET_1}, kind);
    ProcessResult none = kest({"config"}, provider({secret.env()}));
    EXPECT_EQ(none.status, 1) << none.out;
    EXPECT_NE(none.err.find("reading API key from the Secret Service: cannot load " KEST_LIBSECRET_1 ": "),
              std::string::npos)
        << none.err;
    EXPECT_NE(none.err.find(loaderSays(kind)), std::string::npos) << none.err;
    EXPECT_NE(none.err.find("OPENAI_API_KEY"), std::string::npos) << none.err;
  }
}

// Showing the settings and the models needs no libcurl: the provider is built
// but never reached.
TEST_F(MissingLibraryProjectTest, CommandsThatReachNoProviderNeedNoLibcurl) {
  struct Case {
    std::vector<std::string> args;
    std::string wantOut;
  };
  const Case cases[] = {
      {{"config"}, "(from OPENAI_API_KEY)"},
      {{"models", "--offline"}, "gpt-4o"},
      {{"model"}, "effective model: gpt-4o"},
  };
  for (StandIn kind : {StandIn::Missing, StandIn::Lacking}) {
    MissingLibraries missing({KEST_LIBCURL}, kind);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.args.front() + " with libcurl " + describe(kind));
      ProcessResult r = kest(c.args, provider({"OPENAI_API_KEY=sk-e2e-key-123456", missing.env()}));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find(c.wantOut), std::string::npos) << r.out;
    }
  }
}

// The chat and `kest do` open the libraries their workers call before they start:
// a missing one, or one that lacks a function they call, ends them at once with
// its name, the terminal untouched, nothing sent.
TEST_F(MissingLibraryProjectTest, ChatAndDoRefuseToStartWithoutTheirLibraries) {
  struct Case {
    std::vector<std::string> args;
    std::string soname;
    StandIn kind;
  };
  const Case cases[] = {
      {{"do", "say hello"}, KEST_LIBCURL, StandIn::Missing},
      {{}, KEST_LIBCURL, StandIn::Missing},
      {{}, KEST_LIBGIT2, StandIn::Missing},
      {{"do", "say hello"}, KEST_LIBCURL, StandIn::Lacking},
      {{}, KEST_LIBCURL, StandIn::Lacking},
      {{}, KEST_LIBGIT2, StandIn::Lacking},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.args.empty() ? "chat" : c.args.front()) + " with " + c.soname + " " + describe(c.kind));
    MissingLibraries missing({c.soname}, c.kind);
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", project_.path(), KestBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto term = PtyProcess::Start(argv, home_.env(provider({"OPENAI_API_KEY=sk-e2e-key-123456", "TERM=xterm",
                                                            missing.env()})));
    EXPECT_EQ(term->Wait(std::chrono::seconds(30)), 1) << term->Output();
    const std::string shown = term->Output();
    EXPECT_NE(shown.find("cannot load " + c.soname + ": "), std::string::npos) << shown;
    EXPECT_NE(shown.find(loaderSays(c.kind)), std::string::npos) << shown;
    EXPECT_EQ(shown.find("probing environment"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("\x1b[?2004h"), std::string::npos) << "bracketed paste was turned on";
    EXPECT_TRUE(term->EchoOn());
    EXPECT_FALSE(fs::exists(project_.file(".kest"))) << "work started";
  }
  EXPECT_TRUE(server_->Requests().empty());
}

// Snapshot listings and the PDF export fail with the missing library's name, the
// way any failure of theirs does, and leave nothing behind; so they do with a
// library that lacks a function they call.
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
      // cairo needs FreeType itself, so the loader may name it, or a function of
      // it, as cairo's problem.
      {{"export-learning", "retry"}, KEST_LIBFREETYPE, 1, "cannot load "},
  };
  for (const Case& c : cases) {
    for (StandIn kind : {StandIn::Missing, StandIn::Lacking}) {
      SCOPED_TRACE(c.args.front() + " with " + c.soname + " " + describe(kind));
      MissingLibraries missing({c.soname}, kind);
      ProcessResult r = kest(c.args, {missing.env()});
      EXPECT_EQ(r.status, c.status) << r.out << r.err;
      EXPECT_NE((r.out + r.err).find(c.want), std::string::npos) << r.out << r.err;
      EXPECT_NE((r.out + r.err).find(loaderSays(kind)), std::string::npos) << r.out << r.err;
    }
  }
  for (const auto& e : fs::directory_iterator(project_.path())) {
    EXPECT_NE(e.path().extension(), ".pdf") << e.path();
    EXPECT_FALSE(e.path().filename().string().starts_with(".retry.pdf.tmp-")) << e.path();
  }
}

}  // namespace
}  // namespace kest::e2e
