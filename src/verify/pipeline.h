// The pipeline's parts, with their limits passed in so that tests can shorten the
// long waits (a port that never opens takes 45 s with the real ones).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "verify/verify.h"

namespace kest::verify {

struct Limits {
  using ns = std::chrono::nanoseconds;
  using ms = std::chrono::milliseconds;
  ns run{std::chrono::seconds(300)};       // each build step, an HTTP check's server
  ns cliCap{std::chrono::seconds(90)};     // a CLI check: min(run, cliCap)
  ms readyWait{std::chrono::seconds(45)};  // for the server's port to open
  ms connectTry{750};                      // one connection attempt
  ms readyPause{400};                      // between attempts
  ms request{std::chrono::seconds(15)};    // one HTTP request, body included
};

// The limits of a run with the given time-out (0 or less: 300 s).
Limits DefaultLimits(std::chrono::nanoseconds timeout);

Result RunWithLimits(const std::string& dir, const Env& env, const std::vector<Check>& checks,
                     const Limits& limits);

Step RunCLICheck(const std::string& dir, const Env& env, const Check& check, const Limits& limits);
Step RunHTTPCheck(const std::string& dir, const Env& env, const Check& check, const Limits& limits);

}  // namespace kest::verify
