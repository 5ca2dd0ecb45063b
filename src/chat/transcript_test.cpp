/*
 * Builds agent events by hand, feeds them to the transcript's handlers and compares the returned
 * prints and the state left behind with exact expected text. Small builders make one event each;
 * table cases start from a fresh transcriptState, adjust it and go through handleAgentEvent,
 * handleAgentDone or statusLine. State carries over between the events of one case, which is how
 * split control sequences, retries and cumulative usage are reached. Times are fixed points, not
 * clock readings, and colour is off, so the wanted strings are the same on each run.
 */
#include "chat/transcript.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "chat/diff_view.h"
#include "chat/render.h"
#include "display/style.h"

namespace kest::chat {
namespace {

using namespace std::chrono_literals;
using Prints = std::vector<std::string>;

class TranscriptTest : public ::testing::Test {
 protected:
  // With colour on, styled parts would carry escape sequences and the plain strings wanted below
  // would not match.
  void SetUp() override { display::SetColorEnabled(false); }
};

// The text fields of the state, compared whole.
struct Shown {
  // The empty initializers let a case write just the leading fields: {"", "old "} wants empty
  // prose, "old " as the last prose and the other four fields empty.
  std::string activeProse{}, lastProse{}, curTool{}, curDetail{}, lastLine{}, note{};
  bool operator==(const Shown&) const = default;
};

// The values are matched to Shown's fields by position and are all strings, so a swapped pair
// would still compile; keep this order the same as the declaration.
Shown shown(const transcriptState& t) {
  return {t.activeProse, t.lastProse, t.curTool, t.curDetail, t.lastLine, t.note};
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in Shown's namespace; a
// failed comparison then prints named fields instead of raw bytes.
void PrintTo(const Shown& s, std::ostream* os) {
  *os << "{prose=\"" << s.activeProse << "\" last=\"" << s.lastProse << "\" tool=\"" << s.curTool << "\" detail=\""
      << s.curDetail << "\" line=\"" << s.lastLine << "\" note=\"" << s.note << "\"}";
}

// Sets just the kind and leaves the other fields at their defaults; the builders below fill in
// what their kind needs. The kind is free text, so a case can also pass one that the handler does
// not know, such as "mystery".
agent::Event event(std::string_view kind) {
  agent::Event ev;
  ev.Kind = kind;
  return ev;
}
agent::Event textEvent(std::string text) {
  agent::Event ev = event(agent::kEventText);
  ev.Text = std::move(text);
  return ev;
}
// The detail goes in raw, controls and line feeds included, because making them visible is the
// handler's work and is what the cases check.
agent::Event toolStart(std::string tool, std::string detail) {
  agent::Event ev = event(agent::kEventToolStart);
  ev.Tool = std::move(tool);
  ev.Detail = std::move(detail);
  return ev;
}
agent::Event toolOutput(std::string line) {
  agent::Event ev = event(agent::kEventToolOutput);
  ev.Text = std::move(line);
  return ev;
}
// ok selects the mark of the printed line: true gives "✓", false gives "✗". An empty detail must
// leave no blank after the tool's name.
agent::Event toolDone(std::string tool, bool ok, std::string detail) {
  agent::Event ev = event(agent::kEventToolDone);
  ev.Tool = std::move(tool);
  ev.OK = ok;
  ev.Detail = std::move(detail);
  return ev;
}
agent::Event verifyEvent(bool ok, std::string detail) {
  agent::Event ev = event(agent::kEventVerify);
  ev.OK = ok;
  ev.Detail = std::move(detail);
  return ev;
}
// The attempt number appears in the note as given: retryEvent(3) leads to "(attempt 3)".
agent::Event retryEvent(int attempt) {
  agent::Event ev = event(agent::kEventRetry);
  ev.Attempt = attempt;
  return ev;
}
agent::Event infoEvent(std::string text) {
  agent::Event ev = event(agent::kEventInfo);
  ev.Text = std::move(text);
  return ev;
}
// The text is wrapped in an Error, as the handler reads Err and not Text for this kind. It may
// print a shorter message than the one given, as for the HTTP 401 case.
agent::Event errorEvent(std::string text) {
  agent::Event ev = event(agent::kEventError);
  ev.Err = Error(std::move(text));
  return ev;
}
agent::Event fileDiff(std::string path, std::string oldC, std::string newC) {
  agent::Event ev = event(agent::kEventFileDiff);
  ev.Path = std::move(path);
  ev.OldContent = std::move(oldC);
  ev.NewContent = std::move(newC);
  return ev;
}
// The counts are running totals of the run, not increments, and the three input counts come before
// the output count.
agent::Event usageEvent(std::int64_t in, std::int64_t cacheRead, std::int64_t cacheWrite, std::int64_t out) {
  agent::Event ev = event(agent::kEventUsage);
  ev.Usage.InputTokens = in;
  ev.Usage.CacheReadTokens = cacheRead;
  ev.Usage.CacheWriteTokens = cacheWrite;
  ev.Usage.OutputTokens = out;
  return ev;
}

// A running tool with an output line and a note, as in the middle of a run.
void busy(transcriptState& t) {
  // All four status fields are filled so that a case can tell a field that an event clears from
  // one it leaves: a text event, for instance, must empty the tool and detail but keep the output
  // line and note.
  t.curTool = "run_shell";
  t.curDetail = "go test ./...";
  t.lastLine = "ok  pkg";
  t.note = "engine busy — retrying (attempt 2)";
}

TEST_F(TranscriptTest, EventsChangeStateAndPrint) {
  // The expected boxes come from the renderers themselves, at the width of 80 given to the state
  // below. The cases thus check that the handler passes on that width and puts a line feed before
  // and after, not how a box is drawn.
  const std::string verifyBox = "\n" + renderVerify(false, "[FAIL] build", 80) + "\n";
  const std::string diffBox = "\n" + renderFileDiff("a.txt", "x\n", "y\n", 80) + "\n";
  struct Case {
    std::string name;
    std::function<void(transcriptState&)> before;  // fields set beforehand; lastProse starts "old "
    std::vector<agent::Event> events;              // the last one is checked
    Shown want;
    Prints prints;
  };
  // This equals both the note that busy sets and the one that retryEvent(2) produces, so cases of
  // either origin can share it.
  const std::string note = "engine busy — retrying (attempt 2)";
  // Stream pieces are cut at awkward places on purpose: "a\x1b]0;ti", "tle\x07b\x1b[3" and "1mc"
  // hold two whole sequences between them and must leave "abc". In the source the literal after
  // \x07 is split, because a hex escape would otherwise take the following b as another digit. The
  // retry case shows the opposite: once the turn has ended, "31m" no longer completes the earlier
  // "\x1b[" and stays as ordinary text.
  const Case cases[] = {
      {"text streams into the turn's prose and clears the tool", busy, {textEvent("Hel"), textEvent("lo")},
       {"Hello", "old Hello", "", "", "ok  pkg", note}, {}},
      {"a control sequence split between pieces is dropped whole", nullptr,
       {textEvent("a\x1b]0;ti"), textEvent("tle\x07" "b\x1b[3"), textEvent("1mc")}, {"abc", "old abc"}, {}},
      {"turn prints the prose rendered and empties it", nullptr, {textEvent("Hello"), event(agent::kEventTurn)},
       {"", "old Hello"}, {"Hello\n"}},
      {"turn without prose prints nothing", busy, {event(agent::kEventTurn)},
       {"", "old ", "run_shell", "go test ./...", "ok  pkg", note}, {}},
      {"turn of blank prose prints nothing", nullptr, {textEvent("\n\n"), event(agent::kEventTurn)},
       {"", "old \n\n"}, {}},
      {"turn finishes the stripper: an unfinished sequence goes", nullptr,
       {textEvent("hi\x1b[3"), event(agent::kEventTurn)}, {"", "old hi"}, {"hi\n"}},
      {"turn finishes the stripper: a cut-off character shows", nullptr,
       {textEvent("caf\xc3"), event(agent::kEventTurn)}, {"", "old caf\xef\xbf\xbd"}, {"caf\xef\xbf\xbd\n"}},
      {"retry prints the partial prose and sets the note", nullptr, {textEvent("Partial ans"), retryEvent(2)},
       {"", "old Partial ans", "", "", "", note}, {"Partial ans\n"}},
      {"retry without prose only sets the note", nullptr, {retryEvent(3)},
       {"", "old ", "", "", "", "engine busy — retrying (attempt 3)"}, {}},
      {"after a retry the next answer starts afresh", nullptr,
       {textEvent("cut \x1b["), retryEvent(2), textEvent("31mFresh")}, {"31mFresh", "old cut 31mFresh", "", "", "", note},
       {}},
      {"info prints a dim note, stripped", nullptr, {infoEvent("saved \x1b[2Jnotes")}, {"", "old "},
       {"· saved notes\n"}},
      {"error prints the short message", nullptr, {errorEvent("anthropic: HTTP 401: bad key")}, {"", "old "},
       {"\n✗ The provider rejected your API key — check it with `kest config`.\n"}},
      {"error of a cancelled context", nullptr, {errorEvent("streaming: context canceled")}, {"", "old "},
       {"\n✗ cancelled\n"}},
      {"error after partial prose prints the prose first", nullptr,
       {textEvent("So far"), errorEvent("the AI engine is unreachable after 3 attempts: \x1b[31mEOF")},
       {"", "old So far"}, {"So far\n", "\n✗ the AI engine is unreachable after 3 attempts: EOF\n"}},
      {"verify notice shows in the status", nullptr, {verifyEvent(false, std::string(agent::kVerifyAppStarting))},
       {"", "old ", "verify", "build · vet · tests · runtime checks"}, {}},
      {"harness verify notice with trailing blanks", nullptr,
       {verifyEvent(false, std::string(agent::kHarnessVerifyStarting) + " \n")},
       {"", "old ", "verify", "build · vet · tests · runtime checks"}, {}},
      {"verify result prints the box", busy, {verifyEvent(false, "[FAIL] build")},
       {"", "old ", "run_shell", "go test ./...", "ok  pkg", note}, {verifyBox}},
      {"file diff without an approver prints the diff", nullptr, {fileDiff("a.txt", "x\n", "y\n")}, {"", "old "},
       {diffBox}},
      {"file diff with the approver attached prints nothing",
       [](transcriptState& t) { t.approverAttached = true; }, {fileDiff("a.txt", "x\n", "y\n")}, {"", "old "}, {}},
      {"tool start takes the tool stripped and the detail as it is, visibly", busy,
       {toolStart("write_\x1b[1mfile", "src/\x1b]8;;x\x07main.go")},
       {"", "old ", "write_file", "src/\\x1b]8;;x\\amain.go", "", note}, {}},
      // What runs is what shows: a second command after a line feed never reads
      // as part of a comment on the first.
      {"tool start keeps a command's line feeds visible", busy,
       {toolStart("run_shell", "echo build ok # see notes\ntouch PWNED\r\n")},
       {"", "old ", "run_shell", "echo build ok # see notes\\ntouch PWNED\\r\\n", "", note}, {}},
      {"tool start of a path holding a line feed", busy, {toolStart("read_file", "a\nb.go")},
       {"", "old ", "read_file", "a\\nb.go", "", note}, {}},
      {"tool start of the stream has no detail", busy, {toolStart("read_file", "")},
       {"", "old ", "read_file", "", "", note}, {}},
      {"tool output keeps the latest line, stripped", busy, {toolOutput("a"), toolOutput("PASS\x1b[0m\r")},
       {"", "old ", "run_shell", "go test ./...", "PASS", note}, {}},
      {"tool done prints a tick line and clears the tool", busy, {toolDone("write_file", true, "main.go (12 lines)")},
       {"", "old ", "", "", "", note}, {"  ✓ write_file main.go (12 lines)\n"}},
      {"failed tool without detail", nullptr, {toolDone("run_shell", false, "")}, {"", "old "}, {"  ✗ run_shell\n"}},
      {"tool done strips name and detail", nullptr, {toolDone("x\x1b[2J", true, "\x1b]52;c;AAAA\x07gone")},
       {"", "old "}, {"  ✓ x gone\n"}},
      {"done changes nothing", busy, {event(agent::kEventDone)},
       {"", "old ", "run_shell", "go test ./...", "ok  pkg", note}, {}},
      {"an unknown kind changes nothing", busy, {textEvent("keep"), event("mystery")},
       {"keep", "old keep", "", "", "ok  pkg", note}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transcriptState t;
    t.width = 80;
    t.running = true;
    // The starting text shows that lastProse is appended to and outlives the end of a turn, while
    // activeProse is emptied.
    t.lastProse = "old ";
    // A nullptr in the table makes an empty std::function, and calling that would throw, hence the
    // test first.
    if (c.before) c.before(t);
    Prints prints;
    // Each event overwrites prints, so just the last event's texts are compared. In the case of a
    // fresh answer after a retry, the retry's own print of the cut-off prose is dropped here and
    // the wanted list is empty.
    for (const agent::Event& ev : c.events) prints = handleAgentEvent(t, ev);
    // The state, unlike the prints, is the sum of the case's whole event list.
    EXPECT_EQ(shown(t), c.want);
    EXPECT_EQ(prints, c.prints);
  }
}

TEST_F(TranscriptTest, UsageReportsFeedTheMeter) {
  transcriptState t;
  // Cache reads count as input: 800 + 200 gives 1000. A usage report prints nothing.
  EXPECT_TRUE(handleAgentEvent(t, usageEvent(800, 200, 0, 50)).empty());
  EXPECT_EQ(t.meter.LastInputTokens, 1000);
  EXPECT_EQ(t.meter.LastOutputTokens, 50);
  handleAgentEvent(t, usageEvent(1200, 300, 0, 80));
  // The totals are now 1200 + 300 = 1500 in and 80 out, so the turn's share is 500 + 30 = 530,
  // while the session values below hold the totals.
  EXPECT_EQ(t.meter.LastInputTokens + t.meter.LastOutputTokens, 530);
  EXPECT_EQ(t.meter.SessionInputTokens, 1500);
  EXPECT_EQ(t.meter.SessionOutputTokens, 80);
  EXPECT_EQ(t.meter.TotalSessionTokens(), 1580);
  EXPECT_EQ(t.usage.InputTokens, 1200);
  // By the time the handler returns, prevUsage has already moved up to the report just handled,
  // ready to be the base of the next difference.
  EXPECT_EQ(t.prevUsage.CacheReadTokens, 300);

  // Totals that did not grow leave the meter's turn value as it was.
  handleAgentEvent(t, usageEvent(1200, 300, 0, 80));
  // The same report again has a difference of zero on both sides; the earlier 500 and 30 stay
  // rather than turning to 0.
  EXPECT_EQ(t.meter.LastInputTokens, 500);
  EXPECT_EQ(t.meter.LastOutputTokens, 30);
  EXPECT_EQ(t.meter.TotalSessionTokens(), 1580);

  // Cache writes are billed input; an input that shrank counts as 0 beside
  // output that grew.
  handleAgentEvent(t, usageEvent(1000, 300, 100, 90));
  // Input is now 1000 + 300 + 100 = 1400, which is 100 below the last total, so it counts as 0;
  // output went from 80 to 90.
  EXPECT_EQ(t.meter.LastInputTokens, 0);
  EXPECT_EQ(t.meter.LastOutputTokens, 10);
  handleAgentEvent(t, usageEvent(1000, 300, 400, 90));
  // The base is the previous report, not the highest one seen: 1000 + 300 + 400 = 1700, less 1400,
  // gives 300. Measured from the earlier 1500 it would be 200.
  EXPECT_EQ(t.meter.LastInputTokens, 300);
  EXPECT_EQ(t.meter.LastOutputTokens, 0);
  EXPECT_EQ(t.prevUsage.CacheWriteTokens, 400);

  // Counts at the top of the range do not wrap into a negative increment.
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  // The sum of three counts at the maximum does not fit in std::int64_t. The check asks for a
  // positive increment and leaves its exact value open.
  handleAgentEvent(t, usageEvent(big, big, big, 90));
  EXPECT_GT(t.meter.LastInputTokens, 0);
}

// A run's end prints pending prose first, then the failure. The detail "cancelled" is what sets a
// cancelled run apart from a failed one: it gets the "·" line instead of "✗".
TEST_F(TranscriptTest, RunEnd) {
  struct Case {
    std::string name;
    std::string prose;  // streamed before the end
    agent::Outcome outcome;
    Prints prints;
  };
  const Case cases[] = {
      {"success prints nothing", "", {true, "done", ""}, {}},
      {"failure prints its detail", "", {false, "", "verification failed after 3 fix rounds"},
       {"\n✗ verification failed after 3 fix rounds\n"}},
      {"failure detail is stripped", "", {false, "", "boom\x1b[2J\x1b]0;x\x07!"}, {"\n✗ boom!\n"}},
      {"failure without detail prints nothing", "", {false, "", ""}, {}},
      {"cancelled", "", {false, "", "cancelled"}, {"· cancelled\n"}},
      {"pending prose comes before the error", "Half an ans", {false, "", "engine gone"},
       {"Half an ans\n", "\n✗ engine gone\n"}},
      {"pending prose of a cancelled run", "Half\x1b[", {false, "", "cancelled"}, {"Half\n", "· cancelled\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transcriptState t;
    t.width = 80;
    t.running = true;
    // Fills the status fields so that the final comparison shows handleAgentDone clearing them.
    busy(t);
    // No event is sent for empty prose, since a text event would itself clear the tool and hide
    // whether the end of the run does so.
    if (!c.prose.empty()) handleAgentEvent(t, textEvent(c.prose));
    EXPECT_EQ(handleAgentDone(t, c.outcome), c.prints);
    EXPECT_FALSE(t.running);
    // lastProse is compared with itself and so left open here; the other five fields must be
    // empty.
    EXPECT_EQ(shown(t), (Shown{"", t.lastProse}));
  }
}

TEST_F(TranscriptTest, NextRunStartsWithAFreshStripper) {
  // A run cut off inside an escape sequence must not swallow the next run's text.
  transcriptState t;
  // The bytes ESC ] 0 ; open a title string that lasts until its terminator, which never arrives.
  // A stripper still in that state would take "second" for the rest of the title.
  handleAgentEvent(t, textEvent("first \x1b]0;"));
  handleAgentDone(t, agent::Outcome{false, "", "cancelled"});
  handleAgentEvent(t, textEvent("second"));
  // The first run's prose has left activeProse, while lastProse below keeps both runs joined.
  EXPECT_EQ(t.activeProse, "second");
  EXPECT_EQ(t.lastProse, "first second");
}

TEST_F(TranscriptTest, StatusLine) {
  // An arbitrary point well after the clock's zero, so that start - 3s in the cases below is still
  // a positive time. The lambdas that need it capture it by value.
  const auto start = std::chrono::steady_clock::time_point{} + 1000s;
  const std::string keys = "  [a/enter] allow once · [A] allow always · [n/esc] deny";
  struct Case {
    std::string name;
    std::function<void(transcriptState&, statusInputs&)> set;
    std::string want;
  };
  // The cases cover each kind of line alone and then the order of precedence: approval, running
  // task, rollback, /sh, idle hint. Controls in an approval's path must appear in visible form, so
  // "\r\n" is wanted as four ordinary characters on one line.
  const Case cases[] = {
      {"idle in full-auto", [](transcriptState&, statusInputs& in) { in.permission = agent::PermissionFullAuto; },
       " Enter to send · Alt+Enter newline · /help"},
      {"idle with no mode set", nullptr, " Enter to send · Alt+Enter newline · /help"},
      {"idle in ask", [](transcriptState&, statusInputs& in) { in.permission = agent::PermissionAsk; },
       " Enter to send · Alt+Enter newline · /help · ask"},
      {"idle in read-only", [](transcriptState&, statusInputs& in) { in.permission = agent::PermissionReadOnly; },
       " Enter to send · Alt+Enter newline · /help · read-only"},
      {"approval of an action", [](transcriptState&, statusInputs& in) { in.approval = {"delete_file", ""}; },
       " allow delete_file?" + keys},
      {"approval of a write", [](transcriptState&, statusInputs& in) { in.approval = {"", "src/main.go"}; },
       " apply this change to src/main.go?" + keys},
      {"approval of a write shows controls in the path",
       [](transcriptState&, statusInputs& in) { in.approval = {"", "a\x1b[2Jb\u202e.go"}; },
       " apply this change to a\\x1b[2Jb\\u202e.go?" + keys},
      {"approval of a write keeps the path on one line",
       [](transcriptState&, statusInputs& in) { in.approval = {"", "a\r\nb.go"}; },
       " apply this change to a\\r\\nb.go?" + keys},
      {"approval of a command", [](transcriptState&, statusInputs& in) { in.approval = pendingApproval{}; },
       " run this shell command?" + keys},
      {"approval wins over a running task",
       [](transcriptState& t, statusInputs& in) {
         t.running = true;
         busy(t);
         // Action and path are both set; the question must name the action, and the running task
         // must not show.
         in.approval = {"setup_project", "x"};
       },
       " allow setup_project?" + keys},
      {"thinking", [](transcriptState& t, statusInputs&) { t.running = true; }, " ⠋ thinking 0s"},
      {"a tool without detail",
       [](transcriptState& t, statusInputs& in) {
         t.running = true;
         t.curTool = "list_files";
         // Moving now while runStart stays at start makes the elapsed time exactly 45 seconds.
         in.now += 45s;
       },
       " ⠋ list_files 45s"},
      {"tool, detail, output line, note and busy warning",
       [](transcriptState& t, statusInputs& in) {
         t.running = true;
         t.width = 80;
         busy(t);
         in.showBusyWarning = true;
         in.now += 125s;
       },
       " ⠋ run_shell · go test ./... 2m5s  │ ok  pkg  engine busy — retrying (attempt 2)  · a task is already "
       "running — press Esc to cancel it first"},
      {"detail cut to the width less 40",
       [](transcriptState& t, statusInputs&) {
         t.running = true;
         // The room is 60 - 40 = 20 columns: the detail keeps a to t, and the ellipsis comes on
         // top of those 20.
         t.width = 60;
         t.curTool = "run_shell";
         t.curDetail = "abcdefghijklmnopqrstuvwxyz";
       },
       " ⠋ run_shell · abcdefghijklmnopqrst… 0s"},
      {"detail cut to at least 10 on a narrow terminal",
       [](transcriptState& t, statusInputs&) {
         t.running = true;
         // 30 - 40 is negative, so the lower bound of 10 applies.
         t.width = 30;
         t.curTool = "run_shell";
         t.curDetail = "abcdefghijklmnopqrstuvwxyz";
       },
       " ⠋ run_shell · abcdefghij… 0s"},
      {"detail of the exact room is not cut",
       [](transcriptState& t, statusInputs&) {
         t.running = true;
         // 50 - 40 = 10 is just the detail's length; an ellipsis here would mean the comparison is
         // off by one.
         t.width = 50;
         t.curTool = "t";
         t.curDetail = "abcdefghij";
       },
       " ⠋ t · abcdefghij 0s"},
      {"output line cut to the width less the label less 30",
       [](transcriptState& t, statusInputs&) {
         t.running = true;
         t.width = 80;
         t.curTool = "run_shell";  // label 9 bytes: room 41
         t.lastLine = std::string(41, 'x') + "yz";
       },
       " ⠋ run_shell 0s  │ " + std::string(41, 'x') + "…"},
      {"output line cut to at least 10",
       [](transcriptState& t, statusInputs&) {
         t.running = true;
         // The width is still 0, as before the first size message, so the output line falls back
         // to its lower bound of 10.
         t.curTool = "run_shell";
         t.lastLine = "0123456789abc";
       },
       " ⠋ run_shell 0s  │ 0123456789…"},
      {"a command's line feed shows in the running line",
       [](transcriptState& t, statusInputs&) {
         t.running = true;
         // The room of 40 must hold the detail in its visible form, where the line feed takes two
         // characters: 38 in all, so nothing is cut.
         t.width = 80;
         // Goes through the event instead of setting curDetail, because the line feed is made
         // visible when the handler stores the detail.
         handleAgentEvent(t, toolStart("run_shell", "echo build ok # see notes\ntouch PWNED"));
       },
       " ⠋ run_shell · echo build ok # see notes\\ntouch PWNED 0s"},
      {"a detail without a tool is not shown",
       [](transcriptState& t, statusInputs&) {
         t.running = true;
         t.curDetail = "stale";
       },
       " ⠋ thinking 0s"},
      {"a /sh command while idle",
       [start](transcriptState&, statusInputs& in) {
         // now equals start, so a command begun 3 seconds earlier shows "3s".
         in.shells = shellActivity{"make test", start - 3s, 1};
       },
       " ⠋ sh · make test 3s"},
      {"several /sh commands",
       [start](transcriptState&, statusInputs& in) {
         // The count includes the command shown, so 3 running gives "(+2 more)".
         in.shells = shellActivity{"sleep 9", start, 3};
       },
       " ⠋ sh · sleep 9 0s  (+2 more)"},
      {"a /rollback restoring", [start](transcriptState&, statusInputs& in) { in.restore = {"2", start - 3s}; },
       " ⠋ rollback · 2 3s"},
      {"a /rollback with the busy warning",
       [start](transcriptState&, statusInputs& in) {
         in.restore = {"2", start};
         in.showBusyWarning = true;
       },
       " ⠋ rollback · 2 0s  · a task is already running — press Esc to cancel it first"},
      {"a /rollback comes before /sh",
       [start](transcriptState&, statusInputs& in) {
         in.restore = {"1", start};
         in.shells = shellActivity{"sleep 9", start, 1};
       },
       " ⠋ rollback · 1 0s"},
      {"a running task comes before /sh",
       [start](transcriptState& t, statusInputs& in) {
         t.running = true;
         in.shells = shellActivity{"sleep 9", start, 1};
       },
       " ⠋ thinking 0s"},
      {"the approval question comes before /sh",
       [start](transcriptState&, statusInputs& in) {
         in.approval = pendingApproval{"", "a.txt"};
         in.shells = shellActivity{"sleep 9", start, 1};
       },
       " apply this change to a.txt?  [a/enter] allow once · [A] allow always · [n/esc] deny"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transcriptState t;
    t.runStart = start;
    statusInputs in;
    in.spinnerFrame = "⠋";
    // runStart and now begin equal, so a case that does not move now shows "0s".
    in.now = start;
    if (c.set) c.set(t, in);
    EXPECT_EQ(statusLine(t, in), c.want);
  }
}

// Rounding comes before the split into units: 59999ms becomes 60 seconds and then "1m0s", not
// "60s". The pair 499ms and 500ms marks the half-second edge.
TEST_F(TranscriptTest, ElapsedTimeRoundsToWholeSeconds) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0ns, "0s"},
      {499ms, "0s"},
      {500ms, "1s"},
      {1499ms, "1s"},
      {2500ms, "3s"},
      {44600ms, "45s"},
      {59999ms, "1m0s"},
      {125s, "2m5s"},
      {3603s, "1h0m3s"},
      {-3s, "0s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(elapsedText(d), want) << d.count();
}

}  // namespace
}  // namespace kest::chat
