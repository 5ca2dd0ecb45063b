// The chat's transcript on any agent events: every kind, with fields of any bytes
// (prose split anywhere, tool names, output lines, diffs, errors), then the end of
// the run. Whatever it prints, and the status line it shows meanwhile, reaches the
// terminal with no escape sequence but SGR (colours and attributes) and no other
// control than line feed and tab.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "chat/transcript.h"
#include "fuzz/fuzz_util.h"

namespace {

namespace agent = kest::agent;

const std::string_view kKinds[] = {agent::kEventText,     agent::kEventToolStart, agent::kEventToolOutput,
                                   agent::kEventFileDiff, agent::kEventToolDone,  agent::kEventRetry,
                                   agent::kEventUsage,    agent::kEventTurn,      agent::kEventVerify,
                                   agent::kEventInfo,     agent::kEventDone,      agent::kEventError};

// True when every ESC in s starts an SGR sequence (ESC [ parameters m) and the
// rest is terminal safe.
bool onlySGR(std::string_view s) {
  std::string rest;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\x1b') {
      rest.push_back(s[i]);
      continue;
    }
    if (i + 1 >= s.size() || s[i + 1] != '[') return false;
    std::size_t j = i + 2;
    while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';' || s[j] == ':')) ++j;
    if (j >= s.size() || s[j] != 'm') return false;
    i = j;
  }
  return kest::fuzz::TerminalSafe(rest);
}

std::int64_t count(kest::fuzz::ByteSource& in) {
  const std::uint8_t b = in.byte();
  return b >= 0xF0 ? -static_cast<std::int64_t>(b & 0x0F) : static_cast<std::int64_t>(b) << (b % 5 * 8);
}

agent::Event event(kest::fuzz::ByteSource& in) {
  agent::Event ev;
  ev.Kind = kKinds[in.byte() % std::size(kKinds)];
  ev.Text = in.run(0, 48);
  ev.Tool = in.run(0, 12);
  ev.ToolID = in.run(0, 4);
  ev.Detail = in.run(0, 48);
  ev.Path = in.run(0, 16);
  ev.OldContent = in.run(0, 48);
  ev.NewContent = in.run(0, 48);
  const std::uint8_t flags = in.byte();
  ev.OK = flags & 1;
  ev.Attempt = flags >> 1;
  ev.Usage.InputTokens = count(in);
  ev.Usage.OutputTokens = count(in);
  ev.Usage.CacheReadTokens = count(in);
  ev.Usage.CacheWriteTokens = count(in);
  if (flags & 0x80) ev.Err = kest::Error(std::string(in.run(0, 32)));
  return ev;
}

void checkPrinted(const std::vector<std::string>& printed) {
  for (const std::string& text : printed) KEST_FUZZ_CHECK(onlySGR(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kest::fuzz::ByteSource in(kest::fuzz::AsText(data, size));
  kest::chat::transcriptState t;
  const std::uint8_t setup = in.byte();
  t.width = setup % 100;
  t.approverAttached = setup & 0x80;
  t.running = true;
  const auto start = std::chrono::steady_clock::now();
  t.runStart = start;
  kest::chat::statusInputs status;
  status.permission = kest::agent::PermissionFullAuto;
  status.now = start;
  while (!in.empty()) {
    checkPrinted(kest::chat::handleAgentEvent(t, event(in)));
    status.now += std::chrono::seconds(in.byte());
    KEST_FUZZ_CHECK(onlySGR(kest::chat::statusLine(t, status)));
  }
  agent::Outcome outcome;
  outcome.OK = setup & 1;
  outcome.FinalText = "final";
  outcome.Detail = (setup & 2) ? "cancelled" : "failed \x1b]0;title\x07 here";
  checkPrinted(kest::chat::handleAgentDone(t, outcome));
  KEST_FUZZ_CHECK(onlySGR(kest::chat::statusLine(t, status)));
  return 0;
}
