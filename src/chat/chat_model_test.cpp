#include "chat/chat_model.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_test_peer.h"
#include "agent/test_support.h"
#include "base/test_util.h"
#include "display/style.h"
#include "display/width.h"
#include "project/wiki.h"
#include "snapshot/snapshot.h"
#include "tui/frame.h"

namespace kest::chat {
namespace {

using agent::testing::Script;
using agent::testing::ScriptedProvider;
using tui::Key;
using tui::KeyCode;

Key rune(std::string s) { return Key{KeyCode::Rune, std::move(s), 0}; }
Key ctrl(std::string letter) { return Key{KeyCode::Rune, std::move(letter), tui::ModCtrl}; }
Key code(KeyCode c, std::uint8_t mods = 0) { return Key{c, "", mods}; }

// What one Update asked for.
struct Effects {
  std::vector<std::string> prints;
  std::vector<tui::Cmd> cmds;
  bool quit = false;
  bool cleared = false;

  std::string printed() const {
    std::string all;
    for (const std::string& p : prints) all += p;
    return all;
  }
};

Effects effects(tui::Commands& out) {
  Effects e;
  for (auto& f : out.Effects()) {
    switch (f.kind) {
      case tui::Commands::Effect::Print: e.prints.push_back(f.text); break;
      case tui::Commands::Effect::RunCmd: e.cmds.push_back(f.cmd); break;
      case tui::Commands::Effect::Quit: e.quit = true; break;
      case tui::Commands::Effect::ClearScreen: e.cleared = true; break;
      default: break;
    }
  }
  return e;
}

class ChatModelTest : public ::testing::Test {
 protected:
  void SetUp() override { display::SetColorEnabled(false); }

  void open(std::vector<Script> scripts, agent::PermissionMode mode = agent::PermissionFullAuto,
            const std::function<void(chatSetup&)>& adjust = nullptr) {
    provider_ = std::make_shared<ScriptedProvider>(std::move(scripts));
    events_ = std::make_shared<eventQueue>(kEventQueueCapacity);
    auto ag = std::make_shared<agent::Agent>();
    ag->Provider = provider_;
    ag->Dir = dir_.path();
    ag->EventSink = queueSink(events_);
    agent::AgentTestPeer(*ag).setRetryPause(std::chrono::milliseconds(1));
    chatSetup s;
    s.agent = ag;
    s.events = events_;
    s.version = "1.2.3";
    s.engineName = "scripted:test";
    s.projectDir = dir_.path();
    s.permission = mode;
    s.clock = [this] { return now_; };
    if (adjust) adjust(s);
    agent_ = ag;
    model_ = std::make_unique<chatModel>(std::move(s));
    update(tui::WindowSizeMsg{100, 30});
  }

  Effects update(const tui::Msg& msg) {
    tui::Commands out;
    model_->Update(msg, out);
    return effects(out);
  }
  Effects key(const Key& k) { return update(k); }
  Effects type(std::string_view text) {
    Effects all;
    for (char c : text) {
      Effects e = key(rune(std::string(1, c)));
      all.prints.insert(all.prints.end(), e.prints.begin(), e.prints.end());
    }
    return all;
  }
  Effects send(std::string_view text) {
    type(text);
    return key(code(KeyCode::Enter));
  }

  // Hands the model what the worker posts until pred holds (or the run ended).
  Effects pump(const std::function<bool()>& pred) {
    Effects all;
    while (!pred()) {
      tui::Msg m = waitEvent(events_)();
      Effects e = update(m);
      all.prints.insert(all.prints.end(), e.prints.begin(), e.prints.end());
    }
    return all;
  }
  Effects untilIdle() {
    return pump([&] { return !model_->Running(); });
  }
  // Runs what an update started on the pool and hands the model its answer.
  Effects answer(const tui::Cmd& cmd) {
    tui::Msg m = cmd();
    EXPECT_NE(std::any_cast<slashAnswerMsg>(&m), nullptr);
    return update(m);
  }
  // The pending question has been on screen long enough to take answers.
  void questionSeen() { now_ += kApprovalKeyDelay; }

  kest::testing::TempDir dir_;
  std::shared_ptr<ScriptedProvider> provider_;
  std::shared_ptr<eventQueue> events_;
  std::shared_ptr<agent::Agent> agent_;
  std::unique_ptr<chatModel> model_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

TEST_F(ChatModelTest, InitClearsFirstAndPrintsTheHeader) {
  open({});
  tui::Commands out;
  model_->Init(out);
  ASSERT_FALSE(out.Effects().empty());
  EXPECT_EQ(out.Effects().front().kind, tui::Commands::Effect::ClearScreen);
  Effects e = effects(out);
  EXPECT_NE(e.printed().find("· engine: scripted:test"), std::string::npos) << e.printed();
  EXPECT_EQ(e.cmds.size(), 1u);  // the event wait; the spinner waits for work
  EXPECT_FALSE(model_->Ticking());
}

// The header names the project's folder; the root has no name of its own.
TEST(ChatHeaderTest, FolderName) {
  display::SetColorEnabled(false);
  const struct {
    std::string dir, want;
  } cases[] = {
      {"/", " · / · "},
      {"/home/u/proj", " · proj · "},
      {"/home/u/proj/", " · proj · "},
      {"//", " · / · "},
  };
  for (const auto& c : cases) {
    chatSetup s;
    s.agent = std::make_shared<agent::Agent>();
    s.events = std::make_shared<eventQueue>(kEventQueueCapacity);
    s.version = "1.2.3";
    s.engineName = "e";
    s.projectDir = c.dir;
    chatModel m(std::move(s));
    tui::Commands out;
    m.Init(out);
    const std::string printed = effects(out).printed();
    EXPECT_NE(printed.find("◆ Kest 1.2.3" + c.want + "engine: e"), std::string::npos) << c.dir << "\n" << printed;
  }
}

// The spinner redraws the screen on every tick, so it ticks only while a request
// or a /sh command runs.
TEST_F(ChatModelTest, SpinnerTicksOnlyWhileWorkRuns) {
  open({Script::Text("ok")});
  auto onlyTick = [](const Effects& e) -> tui::Msg {
    EXPECT_EQ(e.cmds.size(), 1u);
    if (e.cmds.empty()) return {};
    tui::Msg m = e.cmds[0]();
    EXPECT_NE(std::any_cast<tui::SpinnerTick>(&m), nullptr);
    return m;
  };

  tui::Msg tick = onlyTick(send("go"));
  EXPECT_TRUE(model_->Ticking());
  tick = onlyTick(update(tick));  // renewed while the request runs
  untilIdle();
  EXPECT_TRUE(update(tick).cmds.empty());  // idle: not renewed
  EXPECT_FALSE(model_->Ticking());

  // /sh starts the tick; a second one meanwhile does not start another.
  Effects first = send("/sh exit 3");
  ASSERT_EQ(first.cmds.size(), 2u);
  tick = first.cmds[0]();
  ASSERT_NE(std::any_cast<tui::SpinnerTick>(&tick), nullptr);
  Effects second = send("/sh echo second");
  ASSERT_EQ(second.cmds.size(), 1u);
  EXPECT_NE(model_->View().find("sh · echo second"), std::string::npos) << model_->View();
  EXPECT_NE(model_->View().find("(+1 more)"), std::string::npos) << model_->View();

  EXPECT_NE(update(first.cmds[1]()).printed().find("exit code 3"), std::string::npos);
  EXPECT_NE(model_->View().find("sh · echo second"), std::string::npos) << model_->View();
  EXPECT_EQ(model_->View().find("(+1 more)"), std::string::npos) << model_->View();
  tick = onlyTick(update(tick));  // one command still runs
  update(second.cmds[0]());
  EXPECT_NE(model_->View().find("Enter to send"), std::string::npos) << model_->View();
  EXPECT_TRUE(update(tick).cmds.empty());
  EXPECT_FALSE(model_->Ticking());
}

TEST_F(ChatModelTest, RequestStreamsAndPrintsTheReply) {
  open({Script::Text("Hello **there**")});
  Effects sent = send("  say hi ");
  ASSERT_EQ(sent.prints.size(), 1u);
  EXPECT_EQ(sent.prints[0], "\n❯ say hi\n");
  EXPECT_TRUE(model_->Running());
  EXPECT_EQ(model_->Input().Value(), "");

  Effects run = untilIdle();
  EXPECT_NE(run.printed().find("there"), std::string::npos) << run.printed();
  EXPECT_EQ(model_->Transcript().lastProse, "Hello **there**");
  EXPECT_EQ(model_->Transcript().activeProse, "");
  ASSERT_EQ(provider_->Requests().size(), 1u);
}

TEST_F(ChatModelTest, KeysWhileIdle) {
  struct Case {
    std::string name;
    std::string typed;
    std::vector<Key> keys;
    std::string value;  // the text area afterwards
    int height;
    bool quit;
    bool running;
    std::string printedHas;
  };
  const std::vector<Case> cases = {
      {"blanks and Enter stay", "   ", {code(KeyCode::Enter)}, "   ", 1, false, false, ""},
      {"Alt+Enter grows the field", "ab", {code(KeyCode::Enter, tui::ModAlt)}, "ab\n", 2, false, false, ""},
      {"six lines at most",
       "a",
       std::vector<Key>(7, code(KeyCode::Enter, tui::ModAlt)),
       "a\n\n\n\n\n\n\n",
       6,
       false,
       false,
       ""},
      {"partial command completes", "/he", {code(KeyCode::Enter)}, "/help", 1, false, false, ""},
      {"whole command sends", "/help", {code(KeyCode::Enter)}, "", 1, false, false, "commands:"},
      {"Tab completes with a blank", "/rem", {code(KeyCode::Tab)}, "/remember ", 1, false, false, ""},
      {"Ctrl+C quits", "", {ctrl("c")}, "", 1, true, false, ""},
      {"/exit quits", "/exit", {code(KeyCode::Enter)}, "", 1, true, false, ""},
      {"Enter completes a command typed in capitals", "/HELP", {code(KeyCode::Enter)}, "/help", 1, false, false, ""},
      {"unknown command", "/HELP", {ctrl("d")}, "", 1, false, false, "unknown command /HELP"},
      {"a paste is one key", "", {Key{KeyCode::Paste, "one\ntwo", 0}}, "one\ntwo", 2, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open({});
    type(c.typed);
    Effects all;
    for (const Key& k : c.keys) {
      Effects e = key(k);
      all.prints.insert(all.prints.end(), e.prints.begin(), e.prints.end());
      all.quit = all.quit || e.quit;
    }
    EXPECT_EQ(model_->Input().Value(), c.value);
    EXPECT_EQ(model_->Input().Height(), c.height);
    EXPECT_EQ(all.quit, c.quit);
    EXPECT_EQ(model_->Quitting(), c.quit);
    EXPECT_EQ(model_->Running(), c.running);
    if (c.printedHas.empty()) {
      EXPECT_EQ(all.printed(), "");
    } else {
      EXPECT_NE(all.printed().find(c.printedHas), std::string::npos) << all.printed();
    }
    if (c.quit) EXPECT_EQ(model_->View(), "");
  }
}

// Ended from outside (a signal, the end of input), the chat's last frame is its
// closing view, as after /exit: nothing of the live area stays in the scrollback.
TEST_F(ChatModelTest, StopFromOutsideLeavesNoLiveArea) {
  open({});
  type("half typed");
  ASSERT_NE(model_->View(), "");
  update(tui::StopMsg{});
  EXPECT_TRUE(model_->Quitting());
  EXPECT_EQ(model_->View(), "");
}

TEST_F(ChatModelTest, SuggestionsFollowTheInput) {
  open({});
  type("/");
  ASSERT_EQ(model_->Suggestions().size(), 8u);
  EXPECT_EQ(model_->Suggestions()[0].Command, "/help");
  key(code(KeyCode::Up));
  EXPECT_EQ(model_->SuggestIndex(), 7u);
  key(code(KeyCode::Down));
  EXPECT_EQ(model_->SuggestIndex(), 0u);
  EXPECT_NE(model_->View().find("> /help"), std::string::npos);
  key(code(KeyCode::Esc));
  EXPECT_TRUE(model_->Suggestions().empty());
  EXPECT_EQ(model_->Input().Value(), "/");
}

// Counting words, so that no two rows of a layout are alike.
std::string counting(std::size_t bytes) {
  std::string s;
  for (int i = 0; s.size() < bytes; ++i) s += std::to_string(i) + " ";
  s.resize(bytes);
  return s;
}

// However long the turn's lines, the live area shows the end of its prose, and
// only about a screen of it is laid out per frame. ASCII rows break where a layout
// of the whole prose breaks them.
TEST_F(ChatModelTest, LiveProseShowsTheEndOfLongLines) {
  constexpr int kW = 100, kH = 30;  // as open sets it
  std::string shortLines;
  for (int i = 0; i < 2000; ++i) shortLines += "line " + std::to_string(i) + "\n";
  std::string wide;
  for (int i = 0; i < 20000; ++i) wide += i % 50 == 0 ? "界" : "é";
  struct Case {
    std::string name;
    std::string prose;
    bool ascii;
  };
  const std::vector<Case> cases = {
      {"short lines", shortLines, true},
      {"one line, just under two screens", counting(2 * kW * kH - 1), true},
      {"one line of two screens", counting(2 * kW * kH), true},
      {"one line, just over two screens", counting(2 * kW * kH + 1), true},
      {"one long line", counting(300000), true},
      {"a long line, then short ones", counting(50000) + "\nsecond to last\nlast", true},
      {"a long line of two-byte and wide characters", wide + "end", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open({});
    eventBatchMsg batch;
    agent::Event ev;
    ev.Kind = agent::kEventText;
    ev.Text = c.prose;
    batch.events.push_back(agentEvMsg{ev});
    update(batch);
    ASSERT_EQ(model_->Transcript().activeProse, c.prose);

    const std::string view = model_->View();
    EXPECT_LT(view.size(), 4u * kW * kH);
    // The prose takes the frame's top rows, down to the blank row below it.
    const std::vector<std::string> shown = tui::LayoutFrame(view, kW, kH);
    const std::vector<std::string> prose(shown.begin(), std::find(shown.begin(), shown.end(), ""));
    ASSERT_GE(prose.size(), static_cast<std::size_t>(kH) - 8) << view;
    const std::vector<std::string> whole = tui::LayoutFrame(c.prose, kW, kH);
    if (c.ascii) {
      EXPECT_EQ(prose, std::vector<std::string>(whole.end() - static_cast<std::ptrdiff_t>(prose.size()), whole.end()));
    } else {
      EXPECT_TRUE(prose.back().ends_with("éééend")) << prose.back();
    }
  }
}

TEST_F(ChatModelTest, WhileARequestRuns) {
  open({Script::Stall({"partial answer"})});
  send("work");
  ASSERT_TRUE(model_->Running());
  pump([&] { return !model_->Transcript().activeProse.empty(); });
  EXPECT_NE(model_->View().find("partial answer"), std::string::npos);

  // A second request is refused and stays in the field until sent again.
  Effects busy = send("more");
  EXPECT_EQ(busy.printed(), "");
  EXPECT_TRUE(model_->BusyWarning());
  EXPECT_EQ(model_->Input().Value(), "more");
  EXPECT_NE(model_->View().find("a task is already running"), std::string::npos);
  key(code(KeyCode::Left));
  EXPECT_FALSE(model_->BusyWarning());

  // Commands still run; those that change the agent refuse.
  key(code(KeyCode::End));
  key(ctrl("u"));
  EXPECT_NE(send("/clear").printed().find("cannot clear while a task is running"), std::string::npos);
  EXPECT_NE(send("/engine").printed().find("engine: scripted:test"), std::string::npos);

  // Esc with suggestions only hides them; the next Esc cancels.
  type("/");
  key(code(KeyCode::Esc));
  EXPECT_TRUE(model_->Running());
  key(code(KeyCode::Esc));
  Effects ended = untilIdle();
  EXPECT_NE(ended.printed().find("· cancelled"), std::string::npos) << ended.printed();
  EXPECT_EQ(ended.printed().find("✗"), std::string::npos) << ended.printed();
  EXPECT_FALSE(model_->Quitting());
}

TEST_F(ChatModelTest, CtrlCCancelsARunAndKeepsTheChat) {
  open({Script::Stall()});
  send("work");
  Effects e = key(ctrl("c"));
  EXPECT_FALSE(e.quit);
  untilIdle();
  EXPECT_FALSE(model_->Quitting());
}

TEST_F(ChatModelTest, FailedRunShowsTheErrorAndTheDetail) {
  open({Script::Failure("dial tcp: connection refused"), Script::Failure("dial tcp: connection refused"),
        Script::Failure("dial tcp: connection refused")});
  send("hi");
  Effects e = untilIdle();
  // The error event's short message, then the outcome's detail.
  const std::string p = e.printed();
  const std::string line = "✗ the AI engine is unreachable after 3 attempts: dial tcp: connection refused";
  const std::size_t event = p.find(line);
  ASSERT_NE(event, std::string::npos) << p;
  EXPECT_NE(p.find(line, event + line.size()), std::string::npos) << p;
}

TEST_F(ChatModelTest, ApproverAttachedByMode) {
  struct Case {
    agent::PermissionMode mode;
    bool toggle;
    bool attached;
  };
  const std::vector<Case> cases = {
      {agent::PermissionFullAuto, false, false}, {agent::PermissionReadOnly, false, false},
      {agent::PermissionAsk, false, true},       {agent::PermissionAutoSafe, false, true},
      {agent::PermissionFullAuto, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode.name) + (c.toggle ? " +approve" : ""));
    open({Script::Text("ok")}, c.mode);
    if (c.toggle) send("/approve");
    send("go");
    untilIdle();
    EXPECT_EQ(agent_->Approver != nullptr, c.attached);
  }
}

TEST_F(ChatModelTest, ApprovalTakesOnlyItsKeys) {
  Script call = Script::Tools({{"t1", "run_shell", R"({"command":"echo approved-run"})"}});
  open({call, Script::Text("done")}, agent::PermissionAsk);
  send("run it");
  Effects asked = pump([&] { return model_->Approval().has_value(); });
  EXPECT_NE(asked.printed().find("$ echo approved-run"), std::string::npos) << asked.printed();
  EXPECT_NE(model_->View().find("run this shell command?"), std::string::npos);

  // Ctrl+C and typing are ignored while the question is open.
  questionSeen();
  EXPECT_FALSE(key(ctrl("c")).quit);
  questionSeen();
  key(rune("x"));
  EXPECT_TRUE(model_->Approval().has_value());
  EXPECT_EQ(model_->Input().Value(), "");

  questionSeen();
  key(rune("a"));
  EXPECT_FALSE(model_->Approval().has_value());
  Effects rest = untilIdle();
  EXPECT_NE(rest.printed().find("✓ run_shell"), std::string::npos) << rest.printed();
}

TEST_F(ChatModelTest, DeniedApprovalReachesTheAgent) {
  Script call = Script::Tools({{"t1", "run_shell", R"({"command":"echo nope"})"}});
  open({call, Script::Text("fine")}, agent::PermissionAsk);
  send("run it");
  pump([&] { return model_->Approval().has_value(); });
  questionSeen();
  key(code(KeyCode::Esc));
  Effects rest = untilIdle();
  EXPECT_NE(rest.printed().find("✗ run_shell"), std::string::npos) << rest.printed();
}

// Keys typed ahead while the agent works must not answer a question that appears
// meanwhile, however slowly they are typed: a key answers only after
// kApprovalKeyDelay in which the question was on screen and no key arrived. What
// the early keys type is kept for the input.
TEST_F(ChatModelTest, ApprovalTakesAnswersOnlyAfterAQuietDelay) {
  using std::chrono::milliseconds;
  using Decision = agent::ApprovalDecision;
  struct Timed {
    int atMs;  // since the question was put on screen; negative: before
    Key key;
  };
  struct Case {
    std::string name;
    std::vector<Timed> keys;
    std::optional<Decision> want;  // none: still asking
    std::string input = "";        // what the input holds afterwards
    bool drawnLate = false;        // the question's frame is drawn 400 ms after it came
    int backAtMs = -1;             // the terminal was taken back (after a stop) then
  };
  const Key enter = code(KeyCode::Enter), esc = code(KeyCode::Esc);
  const Key paste{KeyCode::Paste, "a\n", 0};
  std::vector<Timed> typing;  // "also fix the tests" at a key per 120 ms, from before the question
  {
    int at = -360;
    for (char c : std::string("also fix the tests")) {
      typing.push_back({at, rune(std::string(1, c))});
      at += 120;
    }
  }
  auto then = [](std::vector<Timed> keys, Timed last) {
    keys.push_back(last);
    return keys;
  };
  const int lastTyped = typing.back().atMs;
  const Case cases[] = {
      {"a at once", {{0, rune("a")}}, std::nullopt, "a"},
      {"Enter just before the delay", {{499, enter}}, std::nullopt},
      {"deny keys wait too", {{100, rune("n")}, {200, esc}}, std::nullopt, "n"},
      {"a at the delay", {{500, rune("a")}}, Decision::AllowOnce},
      {"Enter after it", {{800, enter}}, Decision::AllowOnce},
      {"A", {{500, rune("A")}}, Decision::AllowAlways},
      {"n", {{600, rune("n")}}, Decision::Deny},
      {"Esc", {{600, esc}}, Decision::Deny},
      // Every key restarts the wait, so steady typing never answers, and the
      // typed words stay in the input.
      {"typing through the question", typing, std::nullopt, "also fix the tests"},
      {"typing, then a too early", then(typing, {lastTyped + 499, rune("a")}), std::nullopt, "also fix the testsa"},
      {"typing, then a after a pause", then(typing, {lastTyped + 500, rune("a")}), Decision::AllowOnce,
       "also fix the tests"},
      {"a key just before the question", {{-100, rune("x")}, {450, rune("a")}}, std::nullopt, "xa"},
      {"Enter, Ctrl+C and Esc in the wait act on nothing",
       {{0, rune("a")}, {100, enter}, {200, ctrl("c")}, {300, esc}, {400, code(KeyCode::Backspace)}}, std::nullopt},
      {"a key answered nothing, the next waits", {{600, rune("x")}, {700, rune("a")}}, std::nullopt, "a"},
      // A paste is typed text whenever it comes, and restarts the wait.
      {"Ctrl+C is ignored, a late paste typed", {{600, ctrl("c")}, {1200, paste}}, std::nullopt, "a\n"},
      {"a late paste, then a too early", {{600, paste}, {1099, rune("a")}}, std::nullopt, "a\na"},
      {"a paste in the wait goes to the input", {{100, paste}, {700, rune("y")}}, std::nullopt, "a\n"},
      {"a paste restarts the wait", {{100, paste}, {599, rune("a")}}, std::nullopt, "a\na"},
      // The question counts from its first frame, not from when it came.
      {"drawn late", {{800, rune("a")}}, std::nullopt, "a", true},
      {"drawn late, answered", {{900, rune("a")}}, Decision::AllowOnce, "", true},
      // Drawn again once the terminal is back after a stop: only the time on
      // screen since counts, whatever went before.
      {"a just after the terminal came back", {{10050, rune("a")}}, std::nullopt, "a", false, 10000},
      {"a once back for the delay", {{10500, rune("a")}}, Decision::AllowOnce, "", false, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open({});
    auto req = std::make_shared<approveRequest>();
    req->command = "rm -rf build";
    const auto shown = now_;
    std::size_t next = 0;
    for (; next < c.keys.size() && c.keys[next].atMs < 0; ++next) {
      now_ = shown + milliseconds(c.keys[next].atMs);
      key(c.keys[next].key);
    }
    now_ = shown;
    update(eventBatchMsg{{approveReqMsg{req}}});
    if (c.drawnLate) now_ = shown + milliseconds(400);
    model_->View();
    for (; next < c.keys.size(); ++next) {
      if (c.backAtMs >= 0 && c.keys[next].atMs >= c.backAtMs) {
        now_ = shown + milliseconds(c.backAtMs);
        update(tui::ResumedMsg{});
        model_->View();
      }
      now_ = shown + milliseconds(c.keys[next].atMs);
      EXPECT_FALSE(key(c.keys[next].key).quit);
    }
    EXPECT_EQ(model_->Approval().has_value(), !c.want.has_value());
    EXPECT_EQ(req->response.TryReceive(), c.want);
    EXPECT_EQ(model_->Input().Value(), c.input);
    EXPECT_FALSE(model_->Quitting());
  }
}

// A key counts from when the terminal layer read it, not from when the model got
// to it: keys that waited behind a long update are not a pause.
TEST_F(ChatModelTest, ApprovalTimesKeysByTheirArrival) {
  open({});
  auto req = std::make_shared<approveRequest>();
  req->command = "rm -rf build";
  const auto shown = now_;
  update(eventBatchMsg{{approveReqMsg{req}}});
  model_->View();
  Key a = rune("a");
  a.at = shown + std::chrono::milliseconds(300);
  now_ = shown + std::chrono::seconds(2);  // the model is late
  key(a);
  EXPECT_TRUE(model_->Approval().has_value());
  EXPECT_EQ(model_->Input().Value(), "a");
  Key enter = code(KeyCode::Enter);
  enter.at = shown + std::chrono::milliseconds(800);
  key(enter);
  EXPECT_EQ(req->response.TryReceive(), agent::ApprovalDecision::AllowOnce);
}

// The input box stays within the terminal's width, however narrow: a box wider
// than the terminal wraps into a mess of rows.
TEST_F(ChatModelTest, InputBoxFitsTheWidth) {
  for (int width : {100, 27, 26, 25, 20, 12, 6}) {
    SCOPED_TRACE(width);
    open({});
    update(tui::WindowSizeMsg{width, 30});
    type("hello there, a line longer than the narrow box");
    int boxRows = 0;
    std::istringstream view(model_->View());
    for (std::string line; std::getline(view, line);) {
      if (line.starts_with("╭") || line.starts_with("│") || line.starts_with("╰")) {
        ++boxRows;
        EXPECT_LE(display::CellWidth(line), width) << line;
      }
    }
    EXPECT_EQ(boxRows, 3);
  }
}

// The question names the file as the agent gave it, controls shown, as the diff
// above it does.
TEST_F(ChatModelTest, ApprovalQuestionShowsThePathsControls) {
  open({});
  auto req = std::make_shared<approveRequest>();
  req->path = "ev\x1b]2;pwned\x07il.txt";
  req->newC = "x\n";
  Effects asked = update(eventBatchMsg{{approveReqMsg{req}}});
  EXPECT_NE(asked.printed().find("ev\\x1b]2;pwned\\ail.txt"), std::string::npos) << asked.printed();
  EXPECT_NE(model_->View().find("apply this change to ev\\x1b]2;pwned\\ail.txt?"), std::string::npos)
      << model_->View();
}

TEST_F(ChatModelTest, WaitEventTakesWhatIsWaitingInBatches) {
  auto q = std::make_shared<eventQueue>(kEventQueueCapacity);
  for (int i = 0; i < 100; ++i) q->Send(agentEvMsg{agent::Event{.Kind = "info", .Text = std::to_string(i)}});
  tui::Msg first = waitEvent(q)();
  auto* b = std::any_cast<eventBatchMsg>(&first);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->events.size(), kEventBatch);
  EXPECT_EQ(std::get<agentEvMsg>(b->events.front()).ev.Text, "0");
  tui::Msg second = waitEvent(q)();
  EXPECT_EQ(std::any_cast<eventBatchMsg>(second).events.size(), 100 - kEventBatch);
  q->Close();
  EXPECT_FALSE(waitEvent(q)().has_value());
}

TEST_F(ChatModelTest, ApproverDeniesOnceTheChatHasEnded) {
  auto q = std::make_shared<eventQueue>(1);
  q->Close();
  uiApprover a(q);
  EXPECT_EQ(a.ApproveCommand("rm -rf x"), agent::ApprovalDecision::Deny);
}

TEST_F(ChatModelTest, SummaryOnlyWhenTokensWereBilled) {
  open({});
  EXPECT_EQ(model_->SummaryText(std::chrono::steady_clock::now()), "");
  Script s = Script::Text("ok");
  s.Usage.InputTokens = 120;
  s.Usage.OutputTokens = 30;
  provider_->Add(s);
  send("count");
  untilIdle();
  const std::string summary = model_->SummaryText(std::chrono::steady_clock::now());
  EXPECT_NE(summary.find("Session summary"), std::string::npos);
  EXPECT_NE(summary.find("150"), std::string::npos) << summary;
}

// A provider known by another name than the scripted one.
class NamedProvider : public ScriptedProvider {
 public:
  NamedProvider(std::string name, std::vector<Script> scripts)
      : ScriptedProvider(std::move(scripts)), name_(std::move(name)) {}
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

// /model puts the new engine in force: everything that names the engine names it,
// and the next request goes to it.
TEST_F(ChatModelTest, SwitchedModelIsTheEngineEverywhere) {
  const std::string name = "anthropic:claude-haiku-4-5";
  auto next = std::make_shared<NamedProvider>(name, std::vector<Script>{Script::Text("from haiku")});
  std::vector<std::string> asked;
  open({}, agent::PermissionFullAuto, [&](chatSetup& s) {
    s.switchModel = [&, next](const std::string& model) {
      asked.push_back(model);
      return chatSetup::switched{next, ""};
    };
  });
  EXPECT_NE(send("/model claude-haiku-4-5").printed().find("· switched project to " + name), std::string::npos);
  EXPECT_EQ(asked, std::vector<std::string>{"claude-haiku-4-5"});
  EXPECT_EQ(model_->EngineName(), name);

  const struct {
    std::string command, want;
  } cases[] = {
      {"/engine", "· engine: " + name + " (use /model to switch)"},
      {"/model", "· model: " + name + "\n"},
      {"/status", "  engine: " + name + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Effects e = send(c.command);
    for (const tui::Cmd& cmd : e.cmds) {
      const Effects answered = answer(cmd);
      e.prints.insert(e.prints.end(), answered.prints.begin(), answered.prints.end());
    }
    EXPECT_NE(e.printed().find(c.want), std::string::npos) << e.printed();
    EXPECT_EQ(e.printed().find("scripted:test"), std::string::npos) << e.printed();
  }
  tui::Commands out;
  model_->Init(out);
  EXPECT_NE(effects(out).printed().find("· engine: " + name), std::string::npos) << effects(out).printed();

  send("which model");
  EXPECT_NE(untilIdle().printed().find("from haiku"), std::string::npos);
  EXPECT_EQ(next->Requests().size(), 1u);
  EXPECT_TRUE(provider_->Requests().empty());
}

// Runs the test in a folder, and goes back to where it was at the end.
class InFolder {
 public:
  explicit InFolder(const std::string& dir) {
    EXPECT_NE(::getcwd(saved_, sizeof saved_), nullptr);
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~InFolder() { EXPECT_EQ(::chdir(saved_), 0); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  char saved_[4096] = {};
};

// The commands that read the project's records or snapshots, or restore one,
// work on the pool: the update only starts the work and keys are taken meanwhile;
// the answer, read as the files are when the work runs, prints when it is done.
TEST_F(ChatModelTest, FileCommandsWorkOnThePool) {
  const struct {
    std::string command;
    std::function<void(const std::string& dir)> meanwhile;  // between the update and the work
    std::string want;
  } cases[] = {
      {"/status",
       [](const std::string& dir) {
         ASSERT_TRUE(project::appendProjectMemory(dir, "one"));
         ASSERT_TRUE(project::appendProjectMemory(dir, "two"));
       },
       "  memory notes: 2\n"},
      {"/recall zebra",
       [](const std::string& dir) { kest::testing::writeFile(dir + "/.kest/learnings/z.md", "# Zebras\nzebra\n"); },
       ".kest/learnings/z.md  score:"},
      {"/history", [](const std::string& dir) { ASSERT_TRUE(snapshot::CreateSnapshot(dir)); }, "snapshots (last 1):"},
      {"/rollback 1",
       [](const std::string& dir) {
         kest::testing::writeFile(dir + "/a.txt", "before");
         ASSERT_TRUE(snapshot::CreateSnapshot(dir));
         kest::testing::writeFile(dir + "/a.txt", "after");
       },
       "· Rolled back to "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    kest::testing::TempDir dir;
    open({}, agent::PermissionFullAuto, [&](chatSetup& s) { s.projectDir = dir.path(); });
    InFolder in(dir.path());
    const Effects started = send(c.command);
    EXPECT_EQ(started.printed(), "");
    // The work, after the spinner's tick when it shows as a task.
    ASSERT_EQ(started.cmds.size(), c.command.starts_with("/rollback") ? 2u : 1u);
    EXPECT_NE(send("/engine").printed().find("engine: scripted:test"), std::string::npos);
    type("typed meanwhile");
    EXPECT_EQ(model_->Input().Value(), "typed meanwhile");

    c.meanwhile(dir.path());
    const std::string printed = answer(started.cmds.back()).printed();
    EXPECT_NE(printed.find(c.want), std::string::npos) << printed;
  }
}

// While /rollback restores the project nothing else may change it: a request stays
// in the field and a second rollback is refused, until the restore has answered.
// Once the chat has ended, a restore not yet begun never begins.
TEST_F(ChatModelTest, RollbackHoldsOffRequestsAndTheEnd) {
  open({Script::Text("after the rollback")});
  kest::testing::writeFile(dir_.file("a.txt"), "snapshotted");
  ASSERT_TRUE(snapshot::CreateSnapshot(dir_.path()));
  kest::testing::writeFile(dir_.file("a.txt"), "changed");

  // The restore blocks while the lock is held, as a long one would.
  std::unique_lock hold(model_->Live()->restoring);
  const Effects started = send("/rollback 1");
  ASSERT_EQ(started.cmds.size(), 2u);
  tui::Msg restored;
  std::thread restore([&] { restored = started.cmds[1](); });

  EXPECT_EQ(send("/rollback 1").printed(), "· cannot roll back while a task is running\n");
  EXPECT_EQ(send("go on").printed(), "");
  EXPECT_FALSE(model_->Running());
  EXPECT_EQ(model_->Input().Value(), "go on");
  EXPECT_TRUE(provider_->Requests().empty());

  hold.unlock();
  restore.join();
  EXPECT_EQ(kest::testing::readFile(dir_.file("a.txt")), "snapshotted");
  EXPECT_NE(update(restored).printed().find("· Rolled back to "), std::string::npos);
  key(code(KeyCode::Enter));
  EXPECT_TRUE(model_->Running());
  untilIdle();
  EXPECT_EQ(provider_->Requests().size(), 1u);

  kest::testing::writeFile(dir_.file("a.txt"), "changed again");
  const Effects late = send("/rollback 1");
  ASSERT_FALSE(late.cmds.empty());
  {
    std::lock_guard ending(model_->Live()->restoring);
    model_->Live()->ended = true;
  }
  EXPECT_FALSE(late.cmds.back()().has_value());
  EXPECT_EQ(kest::testing::readFile(dir_.file("a.txt")), "changed again");
  ASSERT_NE(model_->UnshownRollback(), nullptr);
  EXPECT_FALSE(model_->UnshownRollback()->answer.has_value());
}

// While /rollback restores, the chat shows it as it shows a running request: the
// spinner with "rollback", the number and the time in the status line, the busy
// input box, the busy warning for a request, "running" in /status and the spinner
// ticking. Its answer is kept for the end of the chat until the chat has shown it.
TEST_F(ChatModelTest, RestoreShowsAsARunningTask) {
  open({});
  kest::testing::writeFile(dir_.file("a.txt"), "snapshotted");
  ASSERT_TRUE(snapshot::CreateSnapshot(dir_.path()));
  kest::testing::writeFile(dir_.file("a.txt"), "changed");
  EXPECT_NE(model_->View().find("Enter to send"), std::string::npos) << model_->View();

  std::unique_lock hold(model_->Live()->restoring);
  const Effects started = send("/rollback 1");
  ASSERT_EQ(started.cmds.size(), 2u);
  tui::Msg tick = started.cmds[0]();
  ASSERT_NE(std::any_cast<tui::SpinnerTick>(&tick), nullptr);
  EXPECT_TRUE(model_->Ticking());
  tui::Msg restored;
  std::thread restore([&] { restored = started.cmds[1](); });

  std::string view = model_->View();
  EXPECT_NE(view.find(" rollback · 1 0s"), std::string::npos) << view;
  EXPECT_EQ(view.find("Enter to send"), std::string::npos) << view;
  EXPECT_EQ(update(tick).cmds.size(), 1u);  // renewed while it restores

  EXPECT_EQ(send("next request").printed(), "");
  EXPECT_TRUE(model_->BusyWarning());
  view = model_->View();
  EXPECT_NE(view.find(" rollback · 1 0s  · a task is already running — press Esc to cancel it first"),
            std::string::npos)
      << view;
  EXPECT_EQ(model_->Input().Value(), "next request");
  model_->Input().Reset();
  const Effects status = send("/status");
  ASSERT_EQ(status.cmds.size(), 1u);
  EXPECT_NE(answer(status.cmds[0]).printed().find("  state: running\n"), std::string::npos);

  hold.unlock();
  restore.join();
  const std::shared_ptr<rollbackOutcome> unshown = model_->UnshownRollback();
  ASSERT_NE(unshown, nullptr);
  ASSERT_TRUE(unshown->answer.has_value());
  EXPECT_TRUE(unshown->answer->restored);
  EXPECT_TRUE(unshown->answer->text.starts_with("Rolled back to ")) << unshown->answer->text;
  update(restored);
  EXPECT_EQ(model_->UnshownRollback(), nullptr);
  view = model_->View();
  EXPECT_NE(view.find("Enter to send"), std::string::npos) << view;
  EXPECT_EQ(view.find("rollback · 1"), std::string::npos) << view;
  EXPECT_TRUE(update(tick).cmds.empty());
  EXPECT_FALSE(model_->Ticking());
  const Effects after = send("/status");
  ASSERT_EQ(after.cmds.size(), 1u);
  EXPECT_NE(answer(after.cmds[0]).printed().find("  state: idle\n"), std::string::npos);
}

}  // namespace
}  // namespace kest::chat
