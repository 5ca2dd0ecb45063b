// Verification of real projects with the real toolchains, offline and inside a
// temporary home. Each test skips when its toolchain is not installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/paths.h"
#include "verify/test_support.h"
#include "verify/verify.h"

namespace kest::verify {
namespace {

using testing::freePort;
using testing::noProcessWith;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFile;

// Gives each test its own project folder and home, with the environment pointed at that home for
// as long as the test lasts.
class ToolchainTest : public ::testing::Test {
 protected:
  ToolchainTest() { testing::offlineToolchain(env_, home_.path()); }

  // Turns each step into its name and verdict, such as "vet failed", so one comparison covers
  // which steps ran, their order and how they ended.
  std::vector<std::string> outcome(const Result& r) {
    std::vector<std::string> out;
    for (const auto& s : r.Steps) out.push_back(s.Name + (s.Passed ? " ok" : " failed"));
    return out;
  }

  // Order matters: env_ is declared last and so destroyed first, which restores HOME before home_
  // is destroyed.
  TempDir home_, dir_;
  ScopedEnv env_;
};

Check cli(std::string command, std::string contains) {
  Check c;
  c.Type = "cli";
  c.Command = std::move(command);
  c.ExpectContains = std::move(contains);
  return c;
}

// The greeting is a function of its own, which main_test.go calls directly; the program needs one
// argument, and "./app kest" prints "hello kest".
const char* kGoMain = R"(package main

import (
	"fmt"
	"os"
)

func greet(name string) string { return "hello " + name }

func main() {
	fmt.Println(greet(os.Args[1]))
}
)";

TEST_F(ToolchainTest, GoModuleWithATest) {
  if (LookPath("go").empty()) GTEST_SKIP() << "go is not installed";
  writeFile(dir_.file("go.mod"), "module example.com/hello\n\ngo 1.19\n");
  writeFile(dir_.file("main.go"), kGoMain);
  writeFile(dir_.file("main_test.go"), R"(package main

import "testing"

func TestGreet(t *testing.T) {
	if got := greet("kest"); got != "hello kest" {
		t.Fatalf("got %q", got)
	}
}
)");
  // nullopt lets the commands inherit this process's environment, which is how the values set
  // through env_ reach them; the empty time-out is zero and so means 300 s.
  Result r =
      verify::Run(dir_.path(), std::nullopt, {cli("go build -o app . && ./app kest", "hello kest")}, {});
  EXPECT_TRUE(r.Passed) << Summary(r);
  EXPECT_EQ(outcome(r), (std::vector<std::string>{"tidy ok", "build ok", "vet ok", "test ok",
                                                  "run: go build -o app . && ./app kest ok"}));

  // A vet finding stops the run before the checks.
  writeFile(dir_.file("main.go"),
            std::string(kGoMain) + "\nfunc bad() { fmt.Printf(\"%d\\n\", \"text\") }\n");
  // A string passed to %d still compiles, so build passes and vet is the first to fail; no test
  // step follows.
  r = verify::Run(dir_.path(), std::nullopt, {cli("touch check-ran", "")}, {});
  EXPECT_FALSE(r.Passed);
  EXPECT_EQ(outcome(r), (std::vector<std::string>{"tidy ok", "build ok", "vet failed"}));
  EXPECT_NE(r.Steps.back().Output.find("Printf format %d has arg"), std::string::npos)
      << r.Steps.back().Output;
  EXPECT_FALSE(std::filesystem::exists(dir_.file("check-ran")));
}

TEST_F(ToolchainTest, CargoCrate) {
  if (LookPath("cargo").empty()) GTEST_SKIP() << "cargo is not installed";
  writeFile(dir_.file("Cargo.toml"),
            "[package]\nname = \"hello\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  writeFile(dir_.file("src/main.rs"), R"(fn greet(name: &str) -> String { format!("hello {}", name) }

fn main() { println!("{}", greet("from rust")); }

#[cfg(test)]
mod tests {
    #[test]
    fn greets() { assert_eq!(super::greet("x"), "hello x"); }
}
)");
  // The path ends in the package name from Cargo.toml; the build step has put the binary there by
  // the time checks run.
  Result r = verify::Run(dir_.path(), std::nullopt, {cli("./target/debug/hello", "hello from rust")}, {});
  EXPECT_TRUE(r.Passed) << Summary(r);
  EXPECT_EQ(outcome(r), (std::vector<std::string>{"build ok", "test ok", "run: ./target/debug/hello ok"}));
  EXPECT_NE(r.Steps[1].Output.find("test tests::greets ... ok"), std::string::npos) << r.Steps[1].Output;
}

TEST_F(ToolchainTest, NodeProjectWithBuildTestAndServer) {
  if (LookPath("node").empty() || LookPath("npm").empty()) GTEST_SKIP() << "node and npm are not installed";
  writeFile(
      dir_.file("package.json"),
      R"({"name":"app","version":"1.0.0","private":true,"scripts":{"build":"node build.js","test":"node --test"}})");
  // The server exists only as output of this script, so the check can pass only after the build
  // step has run.
  writeFile(dir_.file("build.js"), R"(const fs = require('fs');
fs.mkdirSync('dist', { recursive: true });
fs.writeFileSync('dist/server.js', `
const http = require('http');
http.createServer((req, res) => {
  res.setHeader('Content-Type', 'application/json');
  res.end(JSON.stringify({ path: req.url, built: true }));
}).listen(Number(process.argv[2]), '127.0.0.1');
`);
)");
  writeFile(dir_.file("app.test.js"), R"(const test = require('node:test');
const assert = require('node:assert');
test('adds', () => assert.strictEqual(1 + 1, 2));
)");
  // The same port goes to the server on its command line and to Run, which waits for it to answer.
  int port = freePort();
  Check server;
  server.Type = "http";
  server.StartCommand = "node dist/server.js " + std::to_string(port);
  server.Port = port;
  HTTPRequest req;
  req.Path = "/items";
  req.ExpectHeader = {{"Content-Type", "application/json"}};
  // JSON.stringify puts no blank after the colon, so the text matches as written.
  req.ExpectBodyContains = R"("built":true)";
  server.Requests = {req};
  Result r = verify::Run(dir_.path(), std::nullopt, {server}, {});
  EXPECT_TRUE(r.Passed) << Summary(r);
  EXPECT_EQ(outcome(r),
            (std::vector<std::string>{"install ok", "build ok", "test ok",
                                      "server: node dist/server.js " + std::to_string(port) + " ok"}));
  // The port in the token tells this server from others; the wait lasts about 5 s at most when a
  // process lingers (250 tries, 20 ms apart).
  EXPECT_TRUE(noProcessWith("dist/server.js " + std::to_string(port)));
}

}  // namespace
}  // namespace kest::verify
