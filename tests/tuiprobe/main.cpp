// A tiny program over the terminal layer for tests in a real terminal. It prints
// every key it gets above its live area and obeys commands typed into its input
// line and sent with Enter:
//   p N    print N numbered lines
//   h N    make the live area N rows high
//   w      show wide and combining text in the live area
//   c TEXT copy TEXT to the clipboard with OSC 52
//   x      throw an exception out of Update
//   q      quit
// With KEST_PROBE_QUERY_BG set it asks the terminal for its background first.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "display/background.h"
#include "display/sanitize.h"
#include "tui/clipboard.h"
#include "tui/program.h"
#include "tui/textarea.h"

namespace {

using namespace kest::tui;

class Probe : public Model {
 public:
  Probe() {
    input_.SetWidth(60);
    input_.SetHeight(1);
    input_.Focus();
  }

  void Init(Commands& out) override {
    out.Print("probe pid " + std::to_string(::getpid()));
    if (std::getenv("KEST_PROBE_QUERY_BG") != nullptr) {
      out.Print(kest::display::TerminalBackground() == kest::display::Background::Light ? "background light"
                                                                                          : "background dark");
    }
    out.EnableBracketedPaste();
  }

  void Update(const Msg& msg, Commands& out) override {
    if (const auto* size = std::any_cast<WindowSizeMsg>(&msg)) {
      width_ = size->Width;
      height_ = size->Height;
      input_.SetWidth(std::max(10, width_ - 4));
      out.Print("size " + std::to_string(width_) + "x" + std::to_string(height_));
      return;
    }
    const auto* key = std::any_cast<Key>(&msg);
    if (key == nullptr) return;
    if (key->code == KeyCode::Paste) {
      out.Print("paste " + kest::display::ShowControls(key->text));
    } else {
      out.Print("key " + key->Name());
    }
    if (key->code == KeyCode::Enter && key->mods == 0) {
      command(input_.Value(), out);
      input_.Reset();
      return;
    }
    if (key->code == KeyCode::Rune && key->mods == ModCtrl && key->text == "c") {
      out.Quit();
      return;
    }
    input_.Update(*key);
  }

  std::string View() override {
    std::string v;
    for (int i = 1; i < rows_; ++i) {
      v += "live " + std::to_string(i) + "/" + std::to_string(rows_);
      if (wide_) v += " 日本語 e\u0301e\u0301 👍";
      v += "\n";
    }
    v += "> " + input_.View();
    return v;
  }

 private:
  void command(const std::string& line, Commands& out) {
    if (line == "q") {
      out.Quit();
    } else if (line == "x") {
      throw std::runtime_error("thrown by the probe");
    } else if (line == "w") {
      wide_ = true;
    } else if (line.rfind("p ", 0) == 0) {
      const int n = std::atoi(line.c_str() + 2);
      for (int i = 1; i <= n; ++i) out.Print("printed " + std::to_string(i) + " of " + std::to_string(n));
    } else if (line.rfind("h ", 0) == 0) {
      rows_ = std::max(1, std::atoi(line.c_str() + 2));
    } else if (line.rfind("c ", 0) == 0) {
      out.WriteControl(OSC52(line.substr(2)));
      out.Print("copied");
    }
  }

  TextArea input_;
  int rows_ = 1;
  bool wide_ = false;
  int width_ = 0, height_ = 0;
};

}  // namespace

int main() {
  Probe probe;
  ProgramOptions options;
  options.queryBackground = std::getenv("KEST_PROBE_QUERY_BG") != nullptr;
  Program program(probe, options);
  kest::Status s;
  try {
    s = program.Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "probe: exception: %s\n", e.what());
    return 2;
  }
  if (!s) {
    std::fprintf(stderr, "probe: %s\n", s.error().message().c_str());
    return 1;
  }
  std::printf("probe exit ok\n");
  return 0;
}
