// The pieces of the machine probe, with the time limit as a parameter so tests
// need not wait 20 s for a program that hangs.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/env.h"

namespace kest::agent {

// How long any probed program may run before its process group is killed.
inline constexpr std::chrono::seconds kProbeLimit{20};

// ProbeEnv with another time limit.
EnvInfo probeEnvWithin(std::chrono::nanoseconds limit);

// Whether a working C compiler exists and the name of the first of "cc", "gcc"
// and "clang" that builds for this architecture and compiled a test program in a
// temporary folder (removed on every way out). All of them are asked at once.
std::pair<bool, std::string> probeCCompiler(std::chrono::nanoseconds limit);

// Whether the compiler builds for the architecture kest was built for, by its
// -dumpmachine answer; yes when it cannot answer (the test compile decides).
bool ccTargetsGoArch(const std::string& compiler, std::chrono::nanoseconds limit);

// The standard output of a program found on the PATH, run directly, trimmed; empty
// when it is not found, fails, or runs out of time.
std::string runQuick(const std::string& program, const std::vector<std::string>& args, std::chrono::nanoseconds limit);

// The text before the first "\n", trimmed.
std::string firstLine(std::string_view text);

// The names a compiler's target triple may use for this machine's architecture.
std::vector<std::string_view> hostArchNames();

}  // namespace kest::agent
