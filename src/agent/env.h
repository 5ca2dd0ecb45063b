// What the model needs to know about the machine, probed once per chat session or
// headless run: the operating system and shell, whether a C compiler for kest's own
// architecture works, and the versions of the Go, Node.js and Python tools. The
// result also decides the environment of every command the agent starts.
#pragma once

#include <string>
#include <vector>

namespace kest::agent {

struct EnvInfo {
  std::string OS;         // "linux"
  std::string Shell;      // the interpreter commands run under: "bash", or "sh" without bash
  bool HasCC = false;     // a C compiler for this architecture compiled a test program
  std::string CCName;     // "cc", "gcc" or "clang"; empty without one
  std::string GoVersion;  // first line of `go version`, or empty
  std::string NodeVer;    // first line of `node --version`, or empty
  std::string PythonVer;  // first line of `python --version` (or python3's), or empty

  bool operator==(const EnvInfo&) const = default;
};

// Probes the machine. Never fails and never hangs: each program runs directly
// (no shell) for at most 20 s, after which its process group is killed and waited
// for; a probe that fails or runs out of time leaves its field empty or false.
EnvInfo ProbeEnv();

// The environment for the agent's commands: this process's environment, followed
// by CGO_ENABLED=0 when no C compiler works. (The spawn layer lets the last entry
// of a name win and never passes on the provider key variables.)
std::vector<std::string> BuildEnv(const EnvInfo& env);

// The machine-environment section of the system prompt: OS and shell, how
// commands run, the C compiler line and one line per tool version found.
std::string Describe(const EnvInfo& env);

}  // namespace kest::agent
