// The verification pipeline: decides whether a project works after the agent has
// changed it. It runs the project's own build, vet and test steps (chosen by the
// marker files go.mod, Cargo.toml and package.json in the project root) and stops
// at the first one that fails; then it runs runtime checks against the real
// artifact: CLI checks (run a command, compare exit code and output) and HTTP
// checks (start a server, wait for its port, send requests to it, compare status,
// headers and body).
//
// Verification never fails as an operation: every problem becomes a failed Step
// whose Output says what happened. Every command goes through the shell runner
// under a context that nothing cancels, so a run cannot be interrupted from
// outside and always ends by itself within its own limits:
//   each build step            the run's time-out (300 s by default)
//   each CLI check             the run's time-out, at most 90 s
//   an HTTP check's server     the run's time-out
//   waiting for its port       45 s (tries of at most 750 ms, 400 ms apart)
//   each HTTP request          15 s, body included
// An HTTP check whose port already answers before its server is started fails
// without starting it ("port 8080 is already in use"): someone else's server must
// not pass for the check's own. The server of an HTTP check is killed, and its end
// awaited, on every way out of the check, so its port is free again for the next
// one.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kest::verify {

// One request of an HTTP check.
struct HTTPRequest {
  std::string Method;  // empty means "GET"
  // Path and query, appended as given to http://127.0.0.1:<port>. Whatever it
  // holds, the request only ever goes to that address: a path that would make the
  // URL name another host, port or a user ("@example.com/x") fails as a bad request.
  std::string Path;
  std::string Body;      // when not empty, sent with Content-Type: application/json
  int ExpectStatus = 0;  // 0 means 200
  // Each named response header (matched in any letter case, first value) must
  // contain the text. Checked in key order, so the first failing entry is stable.
  std::map<std::string, std::string> ExpectHeader;
  std::string ExpectBodyContains;  // empty means no test
};

// One runtime check. Type "http" makes an HTTP check; any other value ("cli" by
// convention, or empty) a CLI check.
struct Check {
  std::string Type;
  // CLI check.
  std::string Command;
  std::optional<int> ExpectExit;  // absent means 0
  std::string ExpectContains;     // empty means no test
  // HTTP check.
  std::string StartCommand;
  int Port = 0;
  std::vector<HTTPRequest> Requests;
};

// The outcome of one build step or check.
struct Step {
  std::string Name;
  std::string Command;
  bool Passed = false;
  // Not run; a skipped step never fails the result. The pipeline itself never
  // skips a step; callers that copy steps around may.
  bool Skipped = false;
  std::string Output;
  // Time the command took; zero for HTTP checks and for checks that ran nothing.
  std::chrono::nanoseconds Duration{0};
};

// The outcome of one run: Passed when every step passed (or was skipped); Steps in
// the order in which they ran. No build steps and no checks pass with no steps.
struct Result {
  bool Passed = false;
  std::vector<Step> Steps;
};

// The environment for the commands, as the shell runner takes it: the complete
// list of NAME=value entries, or nullopt to inherit this process's environment.
using Env = std::optional<std::vector<std::string>>;

// Runs the build steps of the project in dir, then every check in order (all of
// them, also after a failed one; none when a build step failed). A time-out of 0
// or less means 300 s. Blocks the calling thread until everything has ended.
Result Run(const std::string& dir, const Env& env, const std::vector<Check>& checks,
           std::chrono::nanoseconds timeout);

// The plain-text report that goes back to the model: one "[PASS|FAIL|SKIP] name —
// command" line per step, the indented output of each failed step (cut to its first
// and last 2000 bytes when longer than 4000), and a closing verdict line.
std::string Summary(const Result& result);

}  // namespace kest::verify
