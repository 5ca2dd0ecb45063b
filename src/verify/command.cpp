#include "verify/command.h"

#include <mutex>
#include <thread>

#include "base/context.h"
#include "shell/runner.h"

namespace kest::verify {

namespace {

shell::Runner runnerFor(const std::string& dir, const Env& env, std::chrono::nanoseconds timeout) {
  shell::Config cfg;
  cfg.WorkDir = dir;
  cfg.Timeout = timeout;
  cfg.Env = env;
  return shell::NewRunner(std::move(cfg));
}

CommandResult fromRunner(shell::Result r) {
  CommandResult out;
  out.ExitCode = r.ExitCode;
  out.Duration = r.Duration;
  out.Output = std::move(r.Output);
  if (r.Err) out.Err = r.Err->message();
  return out;
}

}  // namespace

CommandResult RunCommand(const std::string& dir, const Env& env, const std::string& line,
                         std::chrono::nanoseconds timeout) {
  // Nothing cancels a verification: the command ends by itself or at its time-out.
  auto started = runnerFor(dir, env, timeout).Run(Context::Background(), line);
  return fromRunner(shell::Collect(started));
}

struct BackgroundCommand::State {
  shell::Started started;
  std::size_t limit = 0;
  mutable std::mutex mu;
  std::string collected;
  std::thread collector;
  std::optional<CommandResult> result;
};

BackgroundCommand::BackgroundCommand(const std::string& dir, const Env& env, const std::string& line,
                                     std::chrono::nanoseconds timeout, std::size_t collectLimit)
    : state_(std::make_shared<State>()) {
  state_->limit = collectLimit;
  state_->started = runnerFor(dir, env, timeout).Run(Context::Background(), line);
  state_->collector = std::thread([s = state_] {
    // Every line is received, so the runner never stalls on a full queue; only the
    // first ones are kept.
    while (auto l = s->started.Lines->Receive()) {
      std::lock_guard lk(s->mu);
      if (s->collected.size() < s->limit) {
        s->collected += l->Text;
        s->collected += '\n';
      }
    }
  });
}

BackgroundCommand::~BackgroundCommand() { Stop(); }

bool BackgroundCommand::Ended() {
  if (state_->result) return true;
  if (auto r = state_->started.Results->TryReceive()) {
    state_->result = fromRunner(std::move(*r));
    return true;
  }
  return false;
}

CommandResult BackgroundCommand::Stop() {
  if (!state_->result) {
    state_->started.Cancel();
    auto r = state_->started.Results->Receive();
    state_->result = r ? fromRunner(std::move(*r)) : CommandResult{};
  }
  // The line queue closes before the result is sent, so the collector is done or
  // about to be.
  if (state_->collector.joinable()) state_->collector.join();
  return *state_->result;
}

std::string BackgroundCommand::Collected() const {
  std::lock_guard lk(state_->mu);
  return state_->collected;
}

}  // namespace kest::verify
