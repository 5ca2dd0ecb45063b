/*
 * Checks that a model which prints and quits straight from Init still learns the terminal's size
 * before its View is called, using a pseudo-terminal of known size.
 */
#include "tui/program.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kest::tui {
namespace {

// Prints at once and quits; remembers the width it knew at every frame.
class SizeRecorder : public Model {
 public:
  void Init(Commands& out) override {
    out.Print("banner");
    out.Quit();
  }
  void Update(const Msg& msg, Commands&) override {
    if (const auto* size = std::any_cast<WindowSizeMsg>(&msg)) width_ = size->Width;
  }
  std::string View() override {
    framesAt.push_back(width_);
    return "a box as wide as the terminal";
  }

  std::vector<int> framesAt;

 private:
  int width_ = 0;
};

// A pseudo-terminal of a known size, closed at the end.
struct Pty {
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    name = ::ptsname(master);
    winsize ws{};
    // 90 is neither the recorder's initial 0 nor the customary 80 columns, so a default cannot
    // pass for the size read from the terminal.
    ws.ws_col = 90;
    ws.ws_row = 30;
    ::ioctl(master, TIOCSWINSZ, &ws);
  }
  ~Pty() {
    if (master >= 0) ::close(master);
  }
  int master = -1;
  std::string name;
};

TEST(Program, FirstFrameHasTheTerminalsSize) {
  Pty pty;
  // The name stays empty when any step of the constructor failed.
  if (pty.name.empty()) GTEST_SKIP() << "no pseudo-terminals here";
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  SizeRecorder model;
  ProgramOptions opts;
  opts.tty = pty.name;
  opts.output = devNull;
  Program program(model, opts);
  ASSERT_TRUE(program.Run());
  ::close(devNull);
  // Without a recorded frame the loop below would check nothing and pass.
  ASSERT_FALSE(model.framesAt.empty());
  for (int w : model.framesAt) EXPECT_EQ(w, 90);
}

}  // namespace
}  // namespace kest::tui
