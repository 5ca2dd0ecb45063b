#include "selfcheck/program.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "base/bounded_log.h"
#include "base/unique_fd.h"
#include "shell/runner.h"
#include "shell/spawn.h"

namespace kest::selfcheck {

namespace {

using Clock = std::chrono::steady_clock;

int msUntil(Clock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  if (left < 0) return 0;
  return left > 1000 * 60 * 60 ? 1000 * 60 * 60 : static_cast<int>(left) + 1;
}

}  // namespace

ProgramRun RunProgram(const Command& cmd, const std::string& dir, std::chrono::nanoseconds timeout,
                      const Context& ctx) {
  ProgramRun run;
  shell::SpawnRequest req;
  req.Argv.push_back(cmd.program);
  req.Argv.insert(req.Argv.end(), cmd.args.begin(), cmd.args.end());
  req.WorkDir = dir;
  // One pipe for both streams: the log shows a compiler's errors where they came
  // among the build tool's own lines.
  req.MergeStderr = true;
  const auto start = Clock::now();
  auto spawned = shell::Spawn(req);
  if (!spawned) {
    run.duration = Clock::now() - start;
    return run;
  }
  run.started = true;
  auto& group = spawned->Group;
  const auto deadline = start + timeout;
  Clock::time_point giveUp = deadline;  // moves to the end of the grace after a kill
  bool killed = false;
  auto stop = [&](bool& why) {
    if (killed) return;
    killed = true;
    why = true;
    group->Kill();
    giveUp = Clock::now() + shell::kGracePeriod;
  };
  // The end of ctx wakes the poll below through this descriptor.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  DoneCallback onDone(ctx, [fd = wake.get()] {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });

  BoundedLog log;
  pollfd fds[2] = {{spawned->Stdout.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
  char buf[64 * 1024];
  while (fds[0].fd >= 0) {
    if (ctx.Done()) stop(run.cancelled);
    if (Clock::now() >= giveUp) {
      if (killed) break;  // the grace is over: stop reading
      stop(run.timedOut);
      continue;
    }
    int n = ::poll(fds, killed ? 1 : 2, msUntil(giveUp));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    ssize_t got = ::read(fds[0].fd, buf, sizeof buf);
    if (got > 0) {
      log.Append(std::string_view(buf, static_cast<std::size_t>(got)));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      fds[0].fd = -1;  // the descriptor itself is closed by its owner below
    }
  }

  // The output has ended, but the program itself may still run (it closed its
  // streams): it gets what is left of its time.
  while (!group->Ended()) {
    if (ctx.Done()) stop(run.cancelled);
    if (Clock::now() >= deadline) stop(run.timedOut);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int status = group->Wait();
  run.duration = Clock::now() - start;
  run.exitCode = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.output = log.Text();
  return run;
}

}  // namespace kest::selfcheck
