// verify_app and its ledger.
#include "agent/agent.h"
#include "agent/ledger.h"
#include "agent/permissions.h"
#include "agent/shellcmd.h"
#include "agent/summary.h"
#include "agent/tool_input.h"
#include "agent/tool_support.h"
#include "base/text.h"

namespace kest::agent {

namespace {

ToolResult failed(std::string text) { return {std::move(text), false}; }

bool bareEcho(const verify::Check& c) {
  if (c.Type == "http") return false;
  std::string cmd = ToLowerASCII(TrimSpace(c.Command));
  return cmd == "echo" || cmd.starts_with("echo ");
}

}  // namespace

ToolResult Agent::toolVerifyApp(const std::string& input) {
  decodedInput<verifyInput> decoded = decodeVerifyInput(input);
  if (decoded.err) return failed(std::string(kInvalidInput) + decoded.err->message());
  if (!actionAllowed()) return failed(std::string(kReadOnlyVerifyRefusal));
  if (std::optional<std::string> refusal =
          approveAction("verify_app", summarizeChecks(decoded.in), kApproveVerify, "verify:" + input)) {
    return failed(std::move(*refusal));
  }
  std::vector<verify::Check> checks = std::move(decoded.in.checks).value_or(std::vector<verify::Check>{});
  if (checks.empty()) {
    return failed("verify_app requires at least one runtime check that exercises the artifact (cli or http)");
  }
  bool cmd = Env.Shell == "cmd";
  for (size_t i = 0; i < checks.size(); ++i) {
    if (bareEcho(checks[i])) {
      return failed("check " + std::to_string(i + 1) +
                    " is a bare echo — checks must actually exercise the artifact (run the binary, hit the server). "
                    "Replace it with a real check.");
    }
    // Under bash a check runs exactly as written.
    if (cmd) {
      checks[i].Command = winifyInvocation(checks[i].Command);
      checks[i].StartCommand = winifyInvocation(checks[i].StartCommand);
    }
  }

  Event start;
  start.Kind = kEventVerify;
  start.OK = true;
  start.Detail = kVerifyAppStarting;
  emit(start);

  verify::Result result = verify::Run(Dir, BuildEnv(Env), checks, std::chrono::nanoseconds(0));
  std::string text = verify::Summary(result);
  std::string ledger = writeVerifyLedger(result.Passed, result.Steps, checks);
  if (!ledger.empty()) {
    text += "Verification ledger: " + ledger + "\n";
    Event info;
    info.Kind = kEventInfo;
    info.Text = "verification ledger saved to " + ledger;
    emit(info);
  }

  Event end;
  end.Kind = kEventVerify;
  end.OK = result.Passed;
  end.Detail = text;
  emit(end);
  if (result.Passed) {
    dirty = false;
    verifiedOnce = true;
  }
  return {std::move(text), result.Passed};
}

std::string Agent::writeVerifyLedger(bool passed, const std::vector<verify::Step>& steps,
                                     const std::vector<verify::Check>& checks) {
  if (TrimSpace(Dir).empty()) return "";
  Time now = Time::Now().Local();
  std::string json = ledgerJson(now, passed, steps, checks);
  Result<std::string> rel = writeLedgerFile(Dir, ledgerFileName(now), json);
  return rel ? *rel : std::string();
}

}  // namespace kest::agent
