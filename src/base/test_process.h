// What /proc says about processes, for tests that check what a program started,
// whether it still runs and how it handles signals.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/test_util.h"

namespace kest::testing {

// The fields of /proc/<pid>/stat that the tests read.
struct ProcessStat {
  std::string name;  // the command name (at most 15 bytes, as ps shows it)
  char state = 0;    // R, S, D, Z, X, …
  pid_t parent = 0;
};

// The process's stat line; nullopt once no such process is left (a zombie shows
// state 'Z' until it is reaped).
inline std::optional<ProcessStat> processStat(pid_t pid) {
  // "pid (name) state ppid …": the name may hold blanks and parentheses, so it
  // ends at the last ')'.
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= stat.size()) {
    return std::nullopt;
  }
  ProcessStat out;
  out.name = stat.substr(open + 1, close - open - 1);
  out.state = stat[close + 2];
  if (close + 4 < stat.size()) out.parent = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
  return out;
}

// The state letter, or 0 once the process is gone.
inline char processState(pid_t pid) {
  const auto stat = processStat(pid);
  return stat ? stat->state : 0;
}

// True once the process no longer runs: gone, or dead and not reaped yet.
inline bool processEnded(pid_t pid) {
  const char state = processState(pid);
  return state == 0 || state == 'Z' || state == 'X';
}

// The process's command line, one entry per word; empty once it is gone (and for
// a zombie or a kernel thread).
inline std::vector<std::string> commandLine(pid_t pid) {
  const std::string text = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> words;
  std::size_t start = 0;
  for (std::size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1) {
    words.push_back(text.substr(start, nul - start));
  }
  if (start < text.size()) words.push_back(text.substr(start));
  return words;
}

// The pids of all processes now running, this one included.
inline std::vector<pid_t> allProcesses() {
  std::vector<pid_t> pids;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return pids;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
      pids.push_back(static_cast<pid_t>(std::atol(name.c_str())));
    }
  }
  ::closedir(d);
  return pids;
}

// The pids of processes other than this one, zombies left out, whose command line
// contains token: each word followed by a blank, so a token may end with one.
inline std::vector<pid_t> processesWith(const std::string& token) {
  std::vector<pid_t> found;
  for (pid_t pid : allProcesses()) {
    if (pid == ::getpid() || processEnded(pid)) continue;
    std::string line;
    for (const std::string& word : commandLine(pid)) line += word + ' ';
    if (line.find(token) != std::string::npos) found.push_back(pid);
  }
  return found;
}

// True when the process blocks sig (its SigBlk mask in /proc/<pid>/status).
inline bool blocksSignal(pid_t pid, int sig) {
  const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("SigBlk:");
  if (at == std::string::npos) return false;
  const unsigned long long blocked = std::strtoull(status.c_str() + at + 7, nullptr, 16);
  return (blocked >> (sig - 1)) & 1;
}

}  // namespace kest::testing
