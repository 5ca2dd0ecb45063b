// A real terminal for tests: a private tmux server per session (its socket in a
// temp dir, no configuration file), running one program in a window of a given
// size. Keys, pastes and resizes go in through tmux; the screen and scrollback
// come out through capture-pane. Waits poll the screen with a bound, so a test
// never sleeps a fixed time and never hangs; the server is killed on destruction.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kest::e2e {

class Tmux {
 public:
  // True when tmux is on PATH (tests that need it skip otherwise).
  static bool Available();

  // dir must exist and outlive the session; the socket lives there.
  explicit Tmux(std::string dir);
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // Starts the server with one window width x height running command under sh -c,
  // with env ("NAME=value") added to the server's environment. False on failure.
  bool Start(const std::string& command, int width, int height, const std::vector<std::string>& env = {});

  // Keys by tmux name ("Enter", "Escape", "C-c", "M-Enter", "Up"), each sent on
  // its own so that an Escape stays alone.
  void SendKeys(const std::vector<std::string>& keys);
  // Text typed literally.
  void Type(std::string_view text);
  // Pastes text as the terminal's paste does (bracketed when the program asked).
  void Paste(std::string_view text);
  // Writes bytes to the program as they are, as a terminal writes a mouse report
  // or a paste's markers: each piece pause after the one before, timed by the
  // tmux server itself, so that the pause is what the program sees.
  void Write(const std::vector<std::string>& pieces, std::chrono::milliseconds pause = {});
  void Resize(int width, int height);
  // Options of the session or server, e.g. {"set-option", "-g", "set-clipboard", "on"}.
  std::string Command(const std::vector<std::string>& args);

  // The scrollback and the screen, wrapped lines joined, trailing blanks removed.
  std::string Capture();
  // The visible screen only, one entry per row.
  std::vector<std::string> Screen();

  // Polls Capture() until pred holds or the time is up.
  bool WaitFor(const std::function<bool(const std::string&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool WaitForText(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Polls cond (anything: a file, a tmux buffer) until it holds or the time is up.
  static bool WaitUntil(const std::function<bool()>& cond,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Polls until the pane's program has ended (the pane stays, remain-on-exit).
  bool WaitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  const std::string& socket() const { return socket_; }

 private:
  std::string run(const std::vector<std::string>& args, int* status = nullptr);

  std::string dir_;
  std::string socket_;
  bool started_ = false;
};

}  // namespace kest::e2e
