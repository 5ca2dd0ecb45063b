#include "cmd/contract_cmd.h"

#include <atomic>
#include <cstdio>
#include <iostream>

#include "base/paths.h"
#include "base/signals.h"
#include "base/text.h"
#include "display/sanitize.h"
#include "display/styles.h"
#include "project/contracts.h"
#include "project/wiki.h"
#include "verify/verify.h"

namespace kest::cmd {

namespace {

// Contract texts come from files anyone can put into a repository: whatever they
// hold, the terminal sees only printable text.
void printSafe(std::string_view text) {
  std::cout << display::StripControls(text);
  std::cout.flush();
}

std::string argOrLatest(const std::vector<std::string>& args) { return args.empty() ? "latest" : args.front(); }

Status listRecent(std::size_t limit) {
  auto cwd = AbsPath(".");
  if (!cwd) return Fail(cwd.error());
  auto all = project::listContracts(*cwd);
  if (!all) return Fail(all.error());
  if (all->empty()) {
    printSafe("No contracts yet. Create one with `kest contract \"<intent>\"`.\n");
    return {};
  }
  std::string out;
  for (std::size_t i = 0; i < all->size() && i < limit; ++i) {
    const project::kestContract& c = (*all)[i];
    // Each field on one line, as `contract show` gives it: a line feed in a
    // cloned project's contract cannot start a line that passes for kest's.
    std::string status = trimTo(c.Status, 0);
    for (std::size_t n = RuneCount(status); n < 7; ++n) status += ' ';
    out += trimTo(c.ID, 0) + "  " + status + "  " + trimTo(c.Intent, 80) + "\n";
  }
  printSafe(out);
  return {};
}

}  // namespace

Status runContract(const ContractOptions& opts) {
  if (opts.args.empty()) return listRecent(10);
  auto cwd = AbsPath(".");
  if (!cwd) return Fail(cwd.error().Wrap("getting working directory"));
  if (auto made = project::ensureKestWiki(*cwd); !made) return Fail(made.error().Wrap("initializing .kest wiki"));
  auto c = project::createContract(*cwd, opts.args.front(), opts.success, opts.check, opts.allow, opts.deny, Time::Now());
  if (!c) return Fail(c.error());
  const std::string file = project::contractPath(*cwd, c->ID);
  std::cout << display::SuccessStyle.Render("Contract created: ") << c->ID << "\n"
            << display::StripControls(file) << "\n"
            << display::DimStyle.Render("Run `kest contract show " + c->ID + "` to inspect it, or `kest do --contract " +
                                        c->ID + " \"...\"` to attach agent proof.")
            << "\n";
  std::cout.flush();
  return {};
}

Status runContractList(const ContractListOptions&) { return listRecent(20); }

Status runContractShow(const ContractShowOptions& opts) {
  auto cwd = AbsPath(".");
  if (!cwd) return Fail(cwd.error());
  auto c = project::loadContract(*cwd, argOrLatest(opts.args));
  if (!c) return Fail(c.error());
  printSafe(project::formatContract(*c) + "\n");
  return {};
}

Status runContractReplay(const ContractReplayOptions& opts) {
  // A verification runs to its end whatever comes; Ctrl+C is taken here rather
  // than ending kest at once and leaving the commands under way (in sessions of
  // their own) running without it. An interrupted replay still fails: its proof
  // is kept only when the verification passed, since a failure may be the
  // interrupt's doing rather than the project's.
  std::atomic<bool> interrupted{false};
  SignalHandler interrupt(kTerminatingSignals, [&interrupted](int) {
    interrupted = true;
    return true;
  });
  auto cwd = AbsPath(".");
  if (!cwd) return Fail(cwd.error());
  auto c = project::loadContract(*cwd, argOrLatest(opts.args));
  if (!c) return Fail(c.error());
  const verify::Result result = verify::Run(*cwd, std::nullopt, c->Checks, std::chrono::nanoseconds(0));
  const std::string summary = verify::Summary(result);
  const bool stopped = interrupted.load();
  if (result.Passed || !stopped) {
    project::contractProof proof{
        .Time = Time::Now().Local(), .Kind = "replay", .Passed = result.Passed, .Detail = summary};
    // Appended to the file as it stands now, so a proof written meanwhile by a
    // `do --contract` run in another process is kept.
    auto written = project::updateContract(*cwd, *c, [&](project::kestContract& stored) { stored.addProof(proof); });
    if (!written) return Fail(written.error());
  }
  printSafe(summary);
  if (stopped) return Fail(Error("contract replay interrupted: " + trimTo(c->ID, 0)));
  if (!result.Passed) return Fail(Error("contract replay failed: " + trimTo(c->ID, 0)));
  return {};
}

}  // namespace kest::cmd
