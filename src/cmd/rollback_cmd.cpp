#include "cmd/rollback_cmd.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/quote.h"
#include "base/text.h"
#include "chat/reports.h"
#include "display/palette.h"
#include "display/sanitize.h"
#include "display/styles.h"
#include "snapshot/snapshot.h"

namespace kest::cmd {

namespace {

// The longest answer read; a longer line counts as no answer at all.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

// One line from standard input without its line feed (and a CR before it), read a
// byte at a time so nothing after it is consumed. Nothing at end of input, on a
// read error, or when the line is longer than kMaxAnswerBytes.
std::optional<std::string> readAnswer() {
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) {
      if (line.empty()) return std::nullopt;
      break;
    }
    if (c == '\n') break;
    if (line.size() >= kMaxAnswerBytes - 1) return std::nullopt;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string shownTime(const snapshot::Snapshot& s) { return s.Timestamp.Format("2006-01-02 15:04:05"); }

// Snapshot messages and hashes come from the project's records and Git: each is
// shown on one line, as `kest history` shows it, so none can pass for a line of
// kest's own.
std::string shownText(std::string_view text) { return display::StripControls(trimTo(text, 0)); }

void printSnapshotTable(const std::vector<snapshot::Snapshot>& snaps) {
  constexpr display::Style hashStyle = display::Style().Foreground(display::ColorWarning);
  std::string text = display::StrongStyle.Render("Kest Snapshots") + "\n\n";
  for (std::size_t i = 0; i < snaps.size(); ++i) {
    text += fmt::format("  {}  {}  {}  {}\n", display::HighlightStyle.Render(fmt::format("{:2d}.", i + 1)),
                        display::DimStyle.Render(shownTime(snaps[i])), hashStyle.Render(shownText(snaps[i].ShortHash)),
                        shownText(snaps[i].Message));
  }
  std::cout << display::PrimaryBoxStyle.Render(text) << "\n";
}

Status doRestore(const std::string& dir, const snapshot::Snapshot& s) {
  std::cout << "Restoring to " << display::HighlightStyle.Render(shownText(s.ShortHash)) << " ("
            << display::DimStyle.Render(shownTime(s)) << ")…\n"
            << std::flush;
  if (auto restored = snapshot::RestoreSnapshot(dir, s.Hash); !restored) {
    return Fail(restored.error().Wrap("restore failed"));
  }
  std::cout << display::SuccessStyle.Render("✓ Rolled back to: " + shownText(s.Message)) << "\n";
  return {};
}

}  // namespace

Status runRollback(const RollbackOptions& opts) {
  auto dir = AbsPath(".");
  if (!dir) return Fail(dir.error().Wrap("getting working directory"));
  auto snaps = snapshot::ListSnapshots(*dir, 10);
  if (!snaps) return Fail(snaps.error().Wrap("listing snapshots"));
  if (snaps->empty()) {
    std::cout << display::DimStyle.Render(
                     "No snapshots available. Snapshots are created each time you apply changes inside Kest.")
              << "\n";
    return {};
  }
  if (opts.last) return doRestore(*dir, snaps->front());

  printSnapshotTable(*snaps);
  std::cout << "\nEnter snapshot number to restore (or q to cancel): " << std::flush;
  auto answer = readAnswer();
  if (!answer) return {};
  std::string_view trimmed = TrimSpace(*answer);
  if (trimmed.empty() || trimmed == "q") {
    std::cout << display::DimStyle.Render("Cancelled.") << "\n";
    return {};
  }
  auto n = chat::snapshotNumber(trimmed, snaps->size());
  if (!n) {
    return Fail(fmt::format("invalid selection {} — enter a number between 1 and {}", Quote(trimmed), snaps->size()));
  }
  return doRestore(*dir, (*snaps)[*n - 1]);
}

Status runHistory(const HistoryOptions&) {
  std::cout << chat::snapshotHistory(10) << "\n";
  return {};
}

}  // namespace kest::cmd
