// The chat's transcript of a run: what the agent's events leave in the chat's
// state and what they print into the scrollback above the live area, and the
// status line that shows what is in progress. Pure code over the state below, so
// every event's effect is tested without a terminal; the chat model holds one
// transcriptState for the session and hands the printed texts to the terminal.
//
// What is finished is printed once, in order: each model turn's prose rendered as
// Markdown, one line per finished tool call, verification boxes, file diffs, notes
// and errors. The prose of the turn in progress stays in activeProse (shown live,
// unrendered) until the turn ends. A turn also ends, for the transcript, when the
// attempt is retried, when the run fails with an error event and when the run
// returns: the prose received so far is printed then, so that a cut-off answer is
// never joined to the next one.
//
// Everything from outside (prose, tool names, output lines, notes, error and
// outcome texts) is stripped of terminal control sequences before it is stored or
// printed; a running tool's detail, the command or path it acts on, shows its
// controls and line feeds visibly instead, so what is shown is what runs. The prose goes through one stripper fed piece by piece, since
// a sequence may be split between two pieces of the stream.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/permission_mode.h"
#include "display/sanitize.h"
#include "display/token_meter.h"
#include "engine/types.h"

namespace kest::chat {

struct transcriptState {
  // The terminal's width in columns (0 before the first size message).
  int width = 0;
  // A task is running, and since when: set by the chat when it starts one,
  // running cleared by handleAgentDone.
  bool running = false;
  std::chrono::steady_clock::time_point runStart;
  // The chat's approver is attached to the running request: a write that asks
  // shows its diff with the request, so its file_diff event prints nothing.
  bool approverAttached = false;

  // The prose of the current model turn, shown live until the turn ends.
  std::string activeProse;
  // All prose received since the chat opened (for /copy).
  std::string lastProse;
  // Strips the prose stream; finished at each end of a turn.
  display::ControlStripper proseStripper;

  // The tool now running and its detail, its latest output line, and a passing
  // note of the task (the retry notice); all already made safe (the detail in
  // the visible form, the others stripped).
  std::string curTool;
  std::string curDetail;
  std::string lastLine;
  std::string note;

  // The agent's latest cumulative usage, the one before it, and the chat's
  // billed tokens.
  engine::Usage usage;
  engine::Usage prevUsage;
  display::TokenMeter meter;
};

// Applies one agent event to t and returns the texts to print above the live
// area, in order (each as the terminal layer's Print takes it).
std::vector<std::string> handleAgentEvent(transcriptState& t, const agent::Event& ev);

// The run has returned with outcome: the pending prose is printed, the task's
// status is cleared, the prose buffers give back what they grew beyond their text
// and the task is no longer running. A failure prints "✗ " and
// its detail, a cancelled run "· cancelled".
std::vector<std::string> handleAgentDone(transcriptState& t, const agent::Outcome& outcome);

// The approval the user must answer now, as the status line asks it: an action
// (the tool's name) when action is set, else a write to path, else a command.
// Both as the agent gave them: the question shows what is approved with its
// controls visible, never a stripped form that could read as another file.
struct pendingApproval {
  std::string action;
  std::string path;
};

// The /sh commands still running: the latest one's command line (stripped), when
// it started, and how many run in all.
struct shellActivity {
  std::string command;
  std::chrono::steady_clock::time_point start;
  std::size_t count = 0;
};

// A /rollback restoring the project: the snapshot number as typed, and since when.
struct restoreActivity {
  std::string snapshot;
  std::chrono::steady_clock::time_point start;
};

// What the status line reads besides the transcript.
struct statusInputs {
  std::optional<pendingApproval> approval;
  bool showBusyWarning = false;            // a request was refused while a task runs
  agent::PermissionMode permission;        // shown while idle unless full-auto
  std::string spinnerFrame;                // the spinner's current frame, styled
  std::optional<restoreActivity> restore;  // a /rollback under way
  std::optional<shellActivity> shells;     // /sh commands running, when any
  std::chrono::steady_clock::time_point now;
};

// The status line of the live area: the approval question when one is pending,
// else while a task runs the spinner, the tool (or "thinking"), the elapsed time,
// the last output line, the note and the busy warning, else while /rollback
// restores, as a task, the spinner, "rollback", the number, its time and the busy
// warning, else while a /sh command runs the spinner, "sh", its command line and
// its time, else the idle hint.
std::string statusLine(const transcriptState& t, const statusInputs& in);

// d rounded to whole seconds (a half second up) and written with unit letters:
// "45s", "2m5s", "1h0m3s". A negative d counts as 0.
std::string elapsedText(std::chrono::nanoseconds d);

}  // namespace kest::chat
