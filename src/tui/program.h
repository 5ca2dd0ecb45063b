// An inline terminal program: a model, an update function and a view over value
// messages, drawn as a live area at the bottom of the terminal while everything
// printed goes into the scrollback above it. No alternate screen and no mouse
// reporting, so scrollback, selection and the wheel stay the terminal's.
//
// The program:
//   - opens /dev/tty (close-on-exec) before it writes anything, reads keys and the
//     size from it in raw mode (ISIG, IEXTEN, IXON and ICRNL off, so Ctrl+C,
//     Ctrl+S, Ctrl+V and Enter vs Ctrl+J arrive as keys), and writes to standard
//     output;
//   - delivers messages to Update one at a time: first the size (right after
//     Init, before any frame is drawn), then keys and pastes (stamped with when
//     they were read), resizes and what commands produce;
//   - applies the effects Update asked for in their order before the next
//     message: prints above the live area, clear screen, quit, bracketed paste;
//   - runs commands on a pool that grows when all its threads are busy; each
//     command gives at most one message;
//   - redraws only rows that changed, in one write, at most 60 frames a second;
//   - restores the terminal (modes, cursor, paste mode) on every way out: a quit,
//     an error, an exception from the model, end of input on the terminal, and
//     SIGTERM, SIGHUP or SIGINT from outside, which the model hears of as a
//     StopMsg before the last frame is drawn;
//   - takes the signals through base's signal helper (StartSignals, which the
//     process should call from main before any thread, so that no thread can die
//     of one) while Run lasts, one held pending until then included;
//   - on SIGTSTP, or Ctrl+Z typed outside a paste (raw mode turns ISIG off, so
//     the terminal does not send the signal itself), erases the live area, gives
//     the terminal back as it found it and stops the process, once per burst as
//     a cooked program (a second Ctrl+Z that came before the stop, read or not,
//     does not stop it again after fg); once continued (SIGCONT, also after a
//     stop it did not ask for) it takes the terminal back, re-reads the size and
//     draws the live area afresh, and the model hears of it as a ResumedMsg;
//   - touches the terminal (its modes, reads, writes) only while the process is
//     in its foreground group (tui/foreground.h): started or continued in the
//     background, it waits for the shell to hand the terminal over (fg, which
//     sends a running job no signal), meanwhile reading no key, drawing nothing
//     and holding what is printed; a terminating signal ends it there as
//     anywhere, and nothing it does on the way out can stop it;
//   - draws the live area after a resize once the size has settled, erasing the
//     rows of it that a shrinking terminal pushed into its scrollback when a
//     growing one pulls them back, so no copy of it is left whatever sizes the
//     terminal passed.
//
// The model runs on the thread that calls Run. This layer knows nothing of kest.
#pragma once

#include <unistd.h>

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tui/key.h"

namespace kest::tui {

// A message: any value. Keys arrive as Key, sizes as WindowSizeMsg; everything
// else is what the model's commands produce.
using Msg = std::any;

struct WindowSizeMsg {
  int Width = 0;
  int Height = 0;
};

// The program is being ended from outside (a terminating signal, the end of
// input on the terminal): the last message Update gets. The view that follows is
// the last frame, so a model that has nothing to leave on screen returns "".
struct StopMsg {};

// The terminal is the program's again after it was given back (a stop, a time
// in the background) or taken by someone else: the live area is drawn afresh with
// the next frame, so anything that counts how long it has been on screen starts
// again.
struct ResumedMsg {};

// Work run in the background. Its result, when it holds a value, is delivered to
// Update as a message.
using Cmd = std::function<Msg()>;

// What Update (or Init) asks the program to do, kept in order.
class Commands {
 public:
  // Starts a command on the pool.
  void Run(Cmd cmd);
  // Prints text above the live area, into the scrollback. A line feed is added
  // when the text does not end with one. The text is written as given: callers
  // make outside text safe first.
  void Print(std::string text);
  // Clears the visible screen (the scrollback stays) and redraws at the top.
  void ClearScreen();
  // Ends the program once these effects are applied.
  void Quit();
  // Asks the terminal to mark pastes (ESC [ 200 ~ … ESC [ 201 ~), or to stop.
  void EnableBracketedPaste();
  void DisableBracketedPaste();
  // Writes a control sequence meant for the terminal itself, such as an OSC 52
  // clipboard write, between two frames. Never for text.
  void WriteControl(std::string sequence);

  struct Effect {
    enum Kind { RunCmd, Print, ClearScreen, Quit, PasteOn, PasteOff, Control } kind;
    std::string text;
    Cmd cmd;
  };
  // The effects in the order asked for.
  std::vector<Effect>& Effects() { return effects_; }

 private:
  std::vector<Effect> effects_;
};

class Model {
 public:
  virtual ~Model() = default;
  // The first effects. The size message follows at once, and the effects of both
  // are applied, in order, before any other message and before the first frame.
  virtual void Init(Commands& out) = 0;
  virtual void Update(const Msg& msg, Commands& out) = 0;
  // The live area; lines longer than the terminal is wide are broken by the
  // program, and only the bottom rows that fit on the screen are drawn.
  virtual std::string View() = 0;
};

// The program's message queue (opaque here).
struct EventQueue;

struct ProgramOptions {
  std::string tty = "/dev/tty";
  int output = STDOUT_FILENO;
  // Ask the terminal for its background colour (OSC 11, at most ~100 ms, keys
  // typed meanwhile kept) when COLORFGBG does not tell, and record the answer
  // with display::SetTerminalBackground.
  bool queryBackground = false;
};

class Program {
 public:
  // model must outlive Run.
  explicit Program(Model& model, ProgramOptions options = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs until the model quits or the program is ended from outside. Fails
  // without writing anything when there is no terminal. An exception from the
  // model propagates after the terminal is restored.
  Status Run();

  // Delivers a message from any thread (dropped when the program is not running).
  void Send(Msg msg);

 private:
  Model& model_;
  ProgramOptions options_;
  std::shared_ptr<EventQueue> shared_;
};

}  // namespace kest::tui
