#include "shell/runner.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/quote.h"
#include "base/unique_fd.h"
#include "shell/command.h"
#include "shell/deadline.h"
#include "shell/output.h"
#include "shell/spawn.h"

namespace kest::shell {
namespace {

using Clock = std::chrono::steady_clock;

// Everything one run shares between its I/O thread and its watcher: callbacks on
// the run's context (run by whichever thread ends it) and on the shared deadline
// timer (run on the timer's thread).
struct RunState {
  std::chrono::nanoseconds timeout;
  Context ctx = Context::Background();  // the run's own, set before the start
  std::function<void()> release;
  Context::CallbackId watcher = 0;
  DeadlineTimer::Id deadline = 0;
  std::shared_ptr<ProcessGroup> group;
  UniqueFd streams[2];  // stdout, stderr; read and closed by the I/O thread only
  UniqueFd wake;        // an eventfd the watcher writes after a kill
  std::shared_ptr<Chan<OutputLine>> lines;
  std::shared_ptr<Chan<Result>> results;
  Clock::time_point start;

  std::mutex mu;
  std::optional<Error> stopCause;  // why the watcher killed the tree
  Clock::time_point stoppedAt;
};

// The watcher: the time-out or the end of the run's context kills the tree.
void stop(const std::shared_ptr<RunState>& run, Error cause) {
  {
    // The cause is recorded under the same lock as the kill: the finisher, which
    // reads it once the killed command has ended, must never find it missing.
    std::lock_guard lk(run->mu);
    if (run->stopCause) return;       // stopped already
    if (!run->group->Kill()) return;  // already reaped: the run has ended by itself
    run->stopCause = std::move(cause);
    run->stoppedAt = Clock::now();
  }
  const std::uint64_t one = 1;
  (void)!::write(run->wake.get(), &one, sizeof one);
}

// How long poll may wait: for ever until a kill, then what is left of the grace
// period; nothing once it is over.
std::optional<int> pollTimeout(RunState& run) {
  std::lock_guard lk(run.mu);
  if (!run.stopCause) return -1;
  auto left = run.stoppedAt + kGracePeriod - Clock::now();
  if (left <= Clock::duration::zero()) return std::nullopt;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Reads both streams until each ends (or the grace period after a kill is over),
// passing every line on; returns the text of the result.
std::string readStreams(RunState& run) {
  OutputBuffer output;
  LineSplitter splitters[2];
  auto emitter = [&](bool isStderr) {
    return [&run, &output, isStderr](std::string_view text) {
      output.Append(text);
      run.lines->Send(OutputLine{std::string(text), isStderr, kest::Time::Now()});
    };
  };
  std::string buf(64 * 1024, '\0');
  for (;;) {
    struct pollfd fds[3];
    int which[3];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (!run.streams[i].valid()) continue;
      fds[n] = {run.streams[i].get(), POLLIN, 0};
      which[n++] = i;
    }
    if (n == 0) break;
    fds[n] = {run.wake.get(), POLLIN, 0};
    which[n++] = -1;
    auto timeout = pollTimeout(run);
    if (!timeout) break;
    const int rc = ::poll(fds, n, *timeout);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    for (nfds_t k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      if (which[k] < 0) {
        std::uint64_t count;
        (void)!::read(run.wake.get(), &count, sizeof count);
        continue;
      }
      const int i = which[k];
      const ssize_t got = ::read(fds[k].fd, buf.data(), buf.size());
      if (got > 0) {
        splitters[i].Feed(std::string_view(buf.data(), static_cast<std::size_t>(got)), emitter(i == 1));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        splitters[i].Finish(emitter(i == 1));
        run.streams[i].reset();
      }
    }
  }
  // Streams still open here were given up after a kill: what they held counts.
  for (int i = 0; i < 2; ++i) {
    if (!run.streams[i].valid()) continue;
    splitters[i].Finish(emitter(i == 1));
    run.streams[i].reset();
  }
  return output.Text();
}

void finish(const std::shared_ptr<RunState>& run, std::string output) {
  const int status = run->group->Wait();
  const int waitErr = errno;
  DeadlineTimer::Shared().Remove(run->deadline);
  run->ctx.Remove(run->watcher);
  run->release();

  Result result;
  result.Duration = Clock::now() - run->start;
  result.Output = std::move(output);
  if (status != -1 && WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
  std::optional<Error> cause;
  {
    std::lock_guard lk(run->mu);
    cause = run->stopCause;
  }
  if (cause && IsDeadlineExceeded(*cause)) {
    result.Err = Error("timeout after " + FormatDuration(run->timeout), std::make_error_code(std::errc::timed_out));
  } else if (cause) {
    result.Err = Error("cancelled", std::make_error_code(std::errc::operation_canceled));
  } else if (status == -1) {
    result.Err = OSError("wait", "", waitErr);
  }
  run->group.reset();
  auto lines = run->lines;
  auto results = run->results;
  lines->Close();
  results->Send(std::move(result));
  results->Close();
}

Started failed(Error err) {
  Started s{std::make_shared<Chan<OutputLine>>(kLineQueue), std::make_shared<Chan<Result>>(1), [] {}};
  s.Lines->Close();
  Result r;
  r.Err = std::move(err);
  s.Results->Send(std::move(r));
  s.Results->Close();
  return s;
}

}  // namespace

Runner::Runner(Config cfg) : cfg_(std::move(cfg)) {
  if (cfg_.Timeout <= std::chrono::nanoseconds::zero()) cfg_.Timeout = kDefaultTimeout;
}

Runner NewRunner(Config cfg) { return Runner(std::move(cfg)); }

Started Runner::Run(const Context& ctx, std::string_view text) const {
  return RunArgv(ctx, InterpreterArgv(FindInterpreter(), text));
}

Started Runner::RunArgv(const Context& ctx, std::vector<std::string> argv) const {
  auto run = std::make_shared<RunState>();
  run->timeout = cfg_.Timeout;
  run->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!run->wake.valid()) return failed(OSError("eventfd", "", errno).Wrap("start"));

  run->start = Clock::now();
  SpawnRequest request{std::move(argv), cfg_.WorkDir, cfg_.Env};
  request.WorkDirFd = cfg_.WorkDirFd;
  auto spawned = Spawn(request);
  if (!spawned) return failed(spawned.error());
  run->group = std::move(spawned->Group);
  run->streams[0] = std::move(spawned->Stdout);
  run->streams[1] = std::move(spawned->Stderr);
  run->lines = std::make_shared<Chan<OutputLine>>(kLineQueue);
  run->results = std::make_shared<Chan<Result>>(1);
  std::tie(run->ctx, run->release) = Context::WithCancel(ctx);
  run->watcher = run->ctx.OnDone([run] { stop(run, run->ctx.Err().value_or(ContextCanceledError())); });
  run->deadline = DeadlineTimer::Shared().Add(run->start + cfg_.Timeout, [run] { stop(run, DeadlineExceededError()); });

  Started started{run->lines, run->results, [cancel = run->release] { cancel(); }};
  try {
    std::thread([run] { finish(run, readStreams(*run)); }).detach();
  } catch (const std::system_error& e) {
    // No thread to read with: stop the command and report why.
    run->group->Kill();
    run->streams[0].reset();
    run->streams[1].reset();
    (void)run->group->Wait();
    DeadlineTimer::Shared().Remove(run->deadline);
    run->ctx.Remove(run->watcher);
    run->release();
    return failed(Error(std::string("start: ") + e.what()));
  }
  return started;
}

Result Collect(const Started& run, const std::function<void(const OutputLine&)>& onLine) {
  while (auto line = run.Lines->Receive()) {
    if (onLine) onLine(*line);
  }
  if (auto result = run.Results->Receive()) return std::move(*result);
  Result none;
  none.Err = Error("no result");
  return none;
}

}  // namespace kest::shell
