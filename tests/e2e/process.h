// Running a program the way a user's shell would, for process-level tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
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

// s as one word of a sh command line, in single quotes.
std::string ShellQuote(std::string_view s);

// Sends SIGHUP, SIGINT and SIGTERM to pid in turn, one every few milliseconds, for
// about total or until pid is gone: a closed terminal window and an impatient
// user at once.
void SignalBurst(pid_t pid, std::chrono::milliseconds total = std::chrono::seconds(1));

// A process started like RunProcess whose outputs are collected on a thread of its
// own, so the test can act while it runs: signal it, then wait for its end. A
// handle that is destroyed while the process still runs kills it (SIGKILL) and
// reaps it, so no test leaves one behind.
class StartedProcess {
 public:
  static std::unique_ptr<StartedProcess> Start(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& env, std::string input = {});
  // Starts argv with its standard input left open: the test feeds it with Write
  // while the process runs, and the process reads end of file after CloseInput
  // (Wait closes it too).
  static std::unique_ptr<StartedProcess> StartWithOpenInput(const std::vector<std::string>& argv,
                                                            const std::vector<std::string>& env);
  ~StartedProcess();
  StartedProcess(const StartedProcess&) = delete;
  StartedProcess& operator=(const StartedProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Writes data to the open standard input (see StartWithOpenInput); nothing once
  // it is closed or the process stopped reading.
  void Write(std::string_view data);
  void CloseInput();
  // Sends sig to the process (not its group); false when it has already been reaped.
  bool Signal(int sig);
  // True once the process has ended (it is reaped then; Wait returns at once).
  bool Exited();
  // Waits for the end (at most timeout, then SIGKILL) and gives what it wrote and
  // how it ended.
  ProcessResult Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  struct Impl;

 private:
  StartedProcess() = default;
  pid_t pid_ = -1;
  std::unique_ptr<Impl> impl_;
};

// A process on a real pseudo-terminal (forkpty): its standard input, output and
// error are the terminal, and it leads its own session with the terminal as its
// controlling one, as in a terminal window. The test types into it and reads what
// the terminal shows (output post-processed by the line discipline, so "\n" reads
// "\r\n"). Destroying it kills a process that still runs.
class PtyProcess {
 public:
  static std::unique_ptr<PtyProcess> Start(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& env);
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Types text (Ctrl+C is "\x03").
  void Type(std::string_view text);
  // Waits until everything shown so far contains text; false after timeout.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything the terminal has shown so far.
  std::string Output();
  // Whether the terminal echoes typed text right now.
  bool EchoOn() const;
  // Waits for the end (at most timeout, then SIGKILL); the exit status or 128 + the
  // signal. The output is read to the end first.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  PtyProcess() = default;
  void pump(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int master_ = -1;
  std::string output_;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace kest::e2e
