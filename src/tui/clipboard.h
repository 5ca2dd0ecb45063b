// The system clipboard through the desktop's own programs: wl-copy / wl-paste on
// Wayland, xclip or xsel on X11. When none is there, writing falls back to OSC 52,
// which the terminal may honour (it reports nothing back, so reading has no such
// fallback).
//
// Each program gets at most two seconds, and the wait is for its exit, never for
// the end of its output: xclip and wl-copy leave a process behind that serves
// the selection and keeps inherited descriptors open. Writing hands the text on
// standard input and sends the program's output to /dev/null; reading takes its
// standard output. The programs start like every other child of kest (see
// shell/spawn.h); once a writer has exited well, what it left behind is released
// from the set that kest kills at exit, so copied text outlives kest.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tui/program.h"

namespace kest::tui {

struct ClipboardOptions {
  // The programs' whole environment ("NAME=value"). It decides which programs are
  // tried (WAYLAND_DISPLAY for wl-copy, DISPLAY for xclip and xsel); callers pass
  // an environment without secrets. Programs are found on this process's PATH.
  std::vector<std::string> env;
  std::chrono::milliseconds timeout{2000};
};

// Writes text with the first program present; an error when one was found and
// failed, or when none is present (errc::no_such_file_or_directory).
Status WriteClipboard(std::string_view text, const ClipboardOptions& options);

// The clipboard's text, read with the first program present.
Result<std::string> ReadClipboard(const ClipboardOptions& options);

// The OSC 52 sequence that asks the terminal to put text on the clipboard.
std::string OSC52(std::string_view text);

// Writes text with a program when one is present, else with OSC 52 through out.
Status CopyText(std::string_view text, const ClipboardOptions& options, Commands& out);

}  // namespace kest::tui
