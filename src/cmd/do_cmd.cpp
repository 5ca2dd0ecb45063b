#include "cmd/do_cmd.h"

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <optional>
#include <utility>

#include "agent/agent.h"
#include "agent/env.h"
#include "agent/permission_mode.h"
#include "base/context.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/signals.h"
#include "base/text.h"
#include "chat/plain_transcript.h"
#include "cmd/command.h"
#include "cmd/version.h"
#include "config/config.h"
#include "config/engine_settings.h"
#include "config/permission_mode.h"
#include "display/sanitize.h"
#include "display/styles.h"
#include "engine/http.h"
#include "project/contract_run.h"
#include "project/project_model.h"
#include "project/wiki.h"

namespace kest::cmd {

namespace {

using display::StripControls;
using display::StripLine;

// The mode of the run: the configured one, or --permission. Modes that need
// approvals are refused when asked for, and replaced by full-auto (with a notice)
// when they only come from the configuration.
Result<agent::PermissionMode> headlessMode(const config::Config& cfg, const std::string& flag, std::ostream& out) {
  agent::PermissionMode mode = config::configuredPermissionMode(&cfg);
  const bool fromFlag = !TrimSpace(flag).empty();
  if (fromFlag) {
    auto [parsed, ok] = agent::parsePermissionMode(flag);
    if (!ok) {
      return Fail(Error("invalid permission mode " + Quote(flag) + " (use full-auto, auto-safe, ask, or read-only)"));
    }
    mode = parsed;
  }
  if (mode == agent::PermissionAsk || mode == agent::PermissionAutoSafe) {
    const std::string name = Quote(mode.name);
    if (fromFlag) {
      return Fail(Error("permission mode " + name +
                        " needs interactive approvals; use `kest` TUI, or run `kest do --permission "
                        "full-auto|read-only`"));
    }
    out << "permission mode " << name
        << " needs interactive approvals; using full-auto for this headless run (override with --permission "
           "read-only)\n";
    out.flush();
    mode = agent::PermissionFullAuto;
  }
  return mode;
}

// The project directory, absolute and checked to be a directory.
Result<std::string> projectDirectory(const std::string& flag) {
  auto dir = AbsPath(flag.empty() ? "." : flag);
  if (!dir) return Fail(dir.error());
  struct stat st;
  if (::stat(dir->c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail(Error("project directory does not exist: " + *dir));
    return Fail(OSError("stat", *dir, errno).Wrap("checking project directory"));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(Error("project path is not a directory: " + *dir));
  return dir;
}

// The run's detail under its verdict: an error's text (a server's answer among
// them) or the last verification results (a project's build output among them).
// Its first line follows the verdict as it is; every further line is indented,
// so nothing in the detail can stand as a line of kest's own, a second verdict
// least of all.
std::string shownDetail(std::string_view detail) {
  std::string text = StripControls(detail);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::string out;
  for (std::size_t pos = 0;;) {
    const std::size_t nl = text.find('\n', pos);
    if (pos > 0) out += "\n  ";
    out.append(text, pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

}  // namespace

Status runDo(const DoOptions& opts) {
  // A reader that goes away (`kest do … | head`) ends the run like an interrupt
  // at the next event, so the commands and servers it started are killed rather
  // than left running after kest dies of SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  std::ostream& out = std::cout;
  // The run's requests need libcurl: a missing one ends it before it starts.
  if (auto opened = engine::OpenHTTPLibrary(); !opened) return opened;

  auto cfg = config::LoadEngineConfig(opts.provider);
  if (!cfg) return Fail(cfg.error().Wrap("loading config"));
  auto mode = headlessMode(*cfg, opts.permission, out);
  if (!mode) return Fail(mode.error());
  auto dir = projectDirectory(opts.dir);
  if (!dir) return Fail(dir.error());
  if (auto made = project::ensureKestWiki(*dir); !made) return Fail(made.error().Wrap("initializing .kest wiki"));

  std::optional<project::kestContract> contract;
  if (!TrimSpace(opts.contract).empty()) {
    auto running = project::StartContractRun(*dir, opts.contract, Time::Now().Local());
    if (!running) return Fail(running.error());
    contract = std::move(*running);
    out << "contract: " << StripLine(contract->ID) << "\n";
    out.flush();
  }

  auto provider = config::resolveEngine(*cfg, opts.provider, project::PinnedModel(*dir), Version());
  if (!provider) return Fail(provider.error());
  const std::string engineName = (*provider)->Name();

  out << "kest " << Version() << " — engine: " << StripLine(engineName) << "\nproject: " << StripLine(*dir)
      << "\n\n"
      << "probing environment...\n";
  out.flush();
  agent::EnvInfo env = agent::ProbeEnv();
  out << StripControls(agent::Describe(env)) << "\n";
  out.flush();

  chat::EventPrinter printer(out);
  agent::Agent ag;
  ag.Provider = *provider;
  ag.Dir = *dir;
  ag.Env = env;
  ag.EventSink = [&printer](const agent::Event& ev) { printer.printEvent(ev); };
  ag.ExtraContext = project::loadProjectContext(*dir);
  if (contract) ag.ExtraContext += "\n" + project::contractContext(*contract);
  ag.RequireWork = true;
  ag.Permission = *mode;

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Until here a signal ends kest by itself, once what the start-up started (the
  // environment probe's programs) has been killed. From here it cancels the run:
  // the agent kills its commands' groups and the run ends with its verdict.
  SignalHandler interrupt(kTerminatingSignals, [&cancel](int) {
    cancel();
    return true;
  });
  printer.OnOutputLost(cancel);
  if (out.fail()) cancel();  // the reader left while we were starting
  const agent::Outcome outcome = ag.Run(ctx, opts.args.empty() ? std::string() : opts.args.front());
  printer.Finish();

  const engine::Usage usage = ag.Usage();
  out << "\n\nbilled tokens: " << usage.InputTokens << " in / " << usage.OutputTokens << " out (cache: "
      << usage.CacheReadTokens << " read, " << usage.CacheWriteTokens << " write)\n";
  out.flush();

  if (contract) {
    const project::AgentRunResult run{.At = Time::Now().Local(),
                                      .Passed = outcome.OK,
                                      .Detail = outcome.Detail,
                                      .Engine = engineName,
                                      .InputTokens = usage.InputTokens,
                                      .OutputTokens = usage.OutputTokens};
    if (auto proved = project::ProveContractRun(*dir, *contract, run); !proved) return proved;
  }

  if (!outcome.OK) {
    out << display::ErrorStyle.Render("RESULT: NOT VERIFIED") << "\n";
    if (!outcome.Detail.empty()) out << shownDetail(outcome.Detail) << "\n";
    out.flush();
    return Fail(quietFailure("RESULT: NOT VERIFIED"));
  }
  out << display::SuccessStyle.Render("RESULT: VERIFIED OK") << "\n";
  out.flush();
  return {};
}

}  // namespace kest::cmd
