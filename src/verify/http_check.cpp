#include <chrono>
#include <thread>

#include "base/quote.h"
#include "base/text.h"
#include "verify/command.h"
#include "verify/http_request.h"
#include "verify/pipeline.h"
#include "verify/readiness.h"

namespace kest::verify {

namespace {

// The server's own output is kept to about this much for the report; a chatty
// server must not grow the step without bound.
constexpr std::size_t kServerOutputLimit = 16 * 1024;
// The highest TCP port.
constexpr int kMaxPort = 65535;

enum class Readiness { Ready, Exited, TimedOut };

// Waits until the server accepts a connection on port, the server ends, or the
// wait runs out.
Readiness waitReady(BackgroundCommand& server, int port, const Limits& limits) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limits.readyWait;
  while (true) {
    if (server.Ended()) return Readiness::Exited;
    if (TryConnect(port, limits.connectTry)) return Readiness::Ready;
    if (Clock::now() >= deadline) return Readiness::TimedOut;
    std::this_thread::sleep_for(limits.readyPause);
  }
}

}  // namespace

Step RunHTTPCheck(const std::string& dir, const Env& env, const Check& check, const Limits& limits) {
  Step s;
  s.Name = "server: " + check.StartCommand;
  s.Command = check.StartCommand;
  if (TrimSpace(check.StartCommand).empty() || check.Port <= 0) {
    s.Output = "http check requires start_command and port";
    return s;
  }
  // No server can listen there: the check would only wait out the readiness limit.
  if (check.Port > kMaxPort) {
    s.Output = "http check port " + std::to_string(check.Port) + " is out of range (1-65535)";
    return s;
  }
  if (check.Requests.empty()) {
    s.Output = "http check requires at least one request that exercises the server";
    return s;
  }

  // A server already listening would answer in place of the one this check
  // starts, and a start that fails would go unnoticed.
  if (TryConnect(check.Port, limits.connectTry)) {
    s.Output = "port " + std::to_string(check.Port) + " is already in use";
    return s;
  }

  // The server is stopped, and its end awaited, on every way out of this scope
  // (Stop is idempotent and the destructor calls it too).
  BackgroundCommand server(dir, env, check.StartCommand, limits.run, kServerOutputLimit);
  switch (waitReady(server, check.Port, limits)) {
    case Readiness::Exited: {
      CommandResult r = server.Stop();
      s.Output = "server exited before accepting connections (exit " + std::to_string(r.ExitCode) + ")\n" +
                 r.Output + "\n" + server.Collected();
      return s;
    }
    case Readiness::TimedOut:
      server.Stop();
      s.Output = "port " + std::to_string(check.Port) + " did not open within " +
                 FormatDuration(limits.readyWait) + "\nserver output:\n" + server.Collected();
      return s;
    case Readiness::Ready:
      break;
  }

  // One client for the check's requests, so that they may share a connection.
  engine::HttpClient client(RequestClientOptions(limits.request));
  std::string report;
  bool passed = true;
  for (const HTTPRequest& req : check.Requests) {
    RequestOutcome o = DoRequest(client, check.Port, req);
    report += o.Line;
    report += '\n';
    passed = passed && o.Passed;
  }
  server.Stop();
  s.Passed = passed;
  s.Output = report;
  if (!passed) s.Output += "\nserver output:\n" + server.Collected();
  return s;
}

}  // namespace kest::verify
