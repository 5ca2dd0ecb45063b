// The API key inside a running kest, seen from the commands it runs: the agent's
// shell reads kest's /proc files the way any script of a project could.
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/test_util.h"
#include "e2e/kest_home.h"
#include "e2e/project_run.h"
#include "fakeprovider/fake_provider.h"

namespace kest::e2e {
namespace {

using fakeprovider::Dialect;
using fakeprovider::FakeProvider;
using fakeprovider::Turn;

const std::string kFlagKey = "sk-flag-0123456789abcdef";
const std::string kEnvKey = "sk-env-fedcba9876543210";

// How kest is started: as the test's own user, or, when that is root (which reads
// every process's files whatever kest does), as nobody through setpriv.
struct RunAs {
  std::vector<std::string> prefix;  // put before kest's argv
  bool switchUser = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string skip;  // why the test cannot run here; empty when it can
};

RunAs runAs() {
  RunAs r;
  if (::geteuid() != 0) return r;
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) {
    r.skip = "running as root and there is no user nobody to run kest as";
    return r;
  }
  if (!HaveProgram("setpriv")) {
    r.skip = "running as root and setpriv is not installed";
    return r;
  }
  r.switchUser = true;
  r.uid = pw->pw_uid;
  r.gid = pw->pw_gid;
  r.prefix = {"setpriv", "--reuid=" + std::to_string(r.uid), "--regid=" + std::to_string(r.gid), "--clear-groups"};
  // Through env, as the test runs it: setpriv itself may still reach a binary in a
  // folder that nobody cannot enter (a clone in a mktemp -d folder).
  std::vector<std::string> probe = r.prefix;
  probe.insert(probe.end(), {"env", KestBinary(), "--version"});
  if (RunProcess(probe, {"PATH=/usr/local/bin:/usr/bin:/bin"}).status != 0) {
    r.skip = "running as root and nobody cannot run " + KestBinary();
  }
  return r;
}

TEST(ApiKeyCliTest, CommandsKestRunsCannotReadTheKey) {
  ASSERT_FALSE(KestBinary().empty()) << "KEST_BINARY is not set (run through ctest)";
  const RunAs as = runAs();
  if (!as.skip.empty()) GTEST_SKIP() << as.skip;

  // Both spellings of the flag; the environment holds another key all the while.
  const std::vector<std::vector<std::string>> flagForms = {{"--api-key", kFlagKey}, {"--api-key=" + kFlagKey}};
  for (const auto& flag : flagForms) {
    SCOPED_TRACE(flag.front());
    auto server = FakeProvider::Start();
    ASSERT_TRUE(server) << server.error().message();
    KestHome home;
    testing::TempDir project;
    if (as.switchUser) {
      ASSERT_EQ(::chown(home.path().c_str(), as.uid, as.gid), 0);
      ASSERT_EQ(::chown(project.path().c_str(), as.uid, as.gid), 0);
    }
    const std::string environ = project.file("environ.txt"), cmdline = project.file("cmdline.txt");
    Turn peek;
    peek.AddTool("s1", "run_shell",
                 {WriteJson(JsonValue::Object().Set(
                     "command", "cat /proc/$PPID/environ > " + environ + " 2>&1; cat /proc/$PPID/cmdline > " +
                                    cmdline + " 2>&1"))});
    (*server)->Enqueue(fakeprovider::Stream(Dialect::Compat, peek.Stop("tool_use").Usage(10, 5)));
    for (int i = 0; i < 4; ++i) {
      (*server)->Enqueue(fakeprovider::Stream(Dialect::Compat, Turn().AddText("Done.").Usage(10, 5)));
    }

    std::vector<std::string> argv = as.prefix;
    argv.insert(argv.end(), {"env", "-C", project.path(), KestBinary()});
    argv.insert(argv.end(), flag.begin(), flag.end());
    argv.insert(argv.end(), {"do", "look around"});
    ProcessResult r = RunProcess(argv, home.env({"KEST_PROVIDER=openai", "KEST_BASE_URL=" + (*server)->URL() + "/v1",
                                                 "OPENAI_API_KEY=" + kEnvKey}));
    EXPECT_NE(r.out.find("[run_shell] cat /proc/$PPID/environ"), std::string::npos) << r.out << r.err;

    // The flag's key still reached the provider.
    const auto requests = (*server)->Requests();
    ASSERT_FALSE(requests.empty()) << r.out << r.err;
    EXPECT_EQ(requests[0].Header("authorization"), "Bearer " + kFlagKey);

    const std::string seenEnviron = testing::readFile(environ);
    EXPECT_EQ(seenEnviron.find(kEnvKey), std::string::npos) << seenEnviron;
    EXPECT_EQ(seenEnviron.find("HOME="), std::string::npos) << seenEnviron;
    // The command line stays readable (it is kest's), without the key.
    const std::string seenCmdline = testing::readFile(cmdline);
    EXPECT_NE(seenCmdline.find(std::string("do\0look around", 15)), std::string::npos) << seenCmdline;
    EXPECT_NE(seenCmdline.find("--api-key"), std::string::npos) << seenCmdline;
    EXPECT_EQ(seenCmdline.find(kFlagKey), std::string::npos) << seenCmdline;
    EXPECT_EQ(seenCmdline.find("0123456789"), std::string::npos) << seenCmdline;
  }
}

}  // namespace
}  // namespace kest::e2e
