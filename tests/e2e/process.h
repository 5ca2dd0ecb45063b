// Running a program the way a user's shell would, for process-level tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kest::e2e {

struct ProcessResult {
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
  int status = -1;  // the exit status, or 128 + the signal that ended it
};

// Starts argv (argv[0] is looked up on PATH when it has no slash) with exactly the
// environment env ("NAME=value" entries), feeds it input on standard input, then
// closes it, and collects both outputs until the process ends. Output is read while
// input is still being written, so a chatty child never blocks the test.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::string_view input = {});

}  // namespace kest::e2e
