#include "config/setup.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <optional>

#include "base/text.h"
#include "config/dialogue_signals.h"
#include "config/engine_settings.h"
#include "config/secret_store.h"
#include "display/banner.h"
#include "display/styles.h"

namespace kest::config {

namespace {

using display::DimStyle;

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// An optionally signed decimal integer at the start of s; text after it is ignored.
std::optional<long long> leadingInteger(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  return v;
}

Error aborted(const Error& e) { return e.Wrap("setup aborted"); }

Error interrupted() { return Error("interrupted", std::make_error_code(std::errc::interrupted)); }

std::string withoutLineEnd(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// Shows label and reads one line. Once the process is continued after a stop
// the label is shown again (the shell has written its job lines meanwhile) and
// the read goes on; a terminating signal ends the question with a line break.
Result<std::string> ask(LineReader& in, std::ostream& out, std::string_view label) {
  DialogueSignals* signals = in.signals();
  if (signals != nullptr) {
    (void)signals->TakeContinued();  // this label is shown anyway
    if (signals->Interrupted()) return Fail(interrupted());
  }
  out << label;
  out.flush();
  for (;;) {
    auto line = in.ReadLine();
    // A hang-up may end the read before the signal is seen: the signal says why.
    if (signals != nullptr && signals->Interrupted()) {
      out << "\n";
      out.flush();
      return Fail(interrupted());
    }
    if (line || signals == nullptr || !Is(line.error(), std::errc::interrupted)) return line;
    if (signals->TakeContinued()) {
      out << label;
      out.flush();
    }
  }
}

// The signals of the dialogue, for as long as a prompt or a whole dialogue runs
// when the reader has none yet.
class watchedSignals {
 public:
  explicit watchedSignals(LineReader& in) : in_(in) {
    if (in.signals() != nullptr) return;
    own_.emplace(in.fd());
    in.Watch(&*own_);
  }
  ~watchedSignals() {
    if (own_) in_.Watch(nullptr);
  }
  watchedSignals(const watchedSignals&) = delete;
  watchedSignals& operator=(const watchedSignals&) = delete;

  DialogueSignals& get() { return *in_.signals(); }

 private:
  LineReader& in_;
  std::optional<DialogueSignals> own_;
};

std::string padRight(std::string_view s, std::size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

}  // namespace

// Waits until the descriptor has input or the watched signals wake the reader
// (false).
bool LineReader::waitForInput() {
  if (signals_ == nullptr || signals_->WakeFd() < 0) return true;
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {signals_->WakeFd(), POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return true;  // the read says what is wrong
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

Result<std::string> LineReader::ReadLine() {
  std::string line = std::move(partial_);
  partial_.clear();
  for (;;) {
    if (pos_ == end_) {
      if (!waitForInput()) {
        partial_ = std::move(line);
        return Fail(interrupted());
      }
      ssize_t n = ::read(fd_, buf_, kBufferSize);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (!line.empty()) return line;  // what was read before the failure still counts
        return Fail(Error("read: " + ErrnoText(errno), std::error_code(errno, std::generic_category())));
      }
      if (n == 0) {
        if (line.empty()) return Fail("EOF");
        return line;
      }
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const char* start = buf_ + pos_;
    const void* nl = std::memchr(start, '\n', end_ - pos_);
    if (nl != nullptr) {
      const std::size_t len = static_cast<const char*>(nl) - start + 1;
      line.append(start, len);
      pos_ += len;
      return line;
    }
    line.append(start, end_ - pos_);
    pos_ = end_;
  }
}

Result<std::string> prompt(LineReader& in, std::ostream& out, std::string_view label) {
  auto line = ask(in, out, label);
  if (!line) return Fail(line.error());
  return withoutLineEnd(std::move(*line));
}

Result<std::string> readSecret(LineReader& in, std::ostream& out, std::string_view label) {
  if (::isatty(in.fd()) != 1) return prompt(in, out, label);
  watchedSignals signals(in);
  if (!signals.get().EchoOff()) return prompt(in, out, label);
  auto got = ask(in, out, label);
  signals.get().EchoOn();
  if (!got && Is(got.error(), std::errc::interrupted)) return Fail(got.error());  // its line break is out
  out << "\n";
  out.flush();
  // A failed no-echo read (end of input typed at the prompt, a read error) asks
  // once more as a plain prompt; its error, if any, is the one the caller sees.
  if (!got) return prompt(in, out, label);
  return withoutLineEnd(std::move(*got));
}

Status runSetupDialogue(config::Config& cfg, LineReader& in, std::ostream& out, std::string_view version) {
  // Ctrl+C, a closed terminal or SIGTERM ends the dialogue as an aborted read
  // does, and Ctrl+Z stops it as it would a cooked program.
  watchedSignals signals(in);
  const std::vector<providerInfo>& menu = providerTable();
  const int count = static_cast<int>(menu.size());
  out << display::Banner(version) << "\n\n";
  out << display::StrongStyle.Render("First-run setup")
      << DimStyle.Render(" — Kest connects directly to an AI provider with your own key.") << "\n";
  out << DimStyle.Render(
             "Settings go to ~/.kest/config.toml and the API key to your desktop's Secret Service. "
             "Prefer environment variables? Press Ctrl+C and set OPENAI_API_KEY (or another provider's key) instead.")
      << "\n\n";
  for (int n = 1; n <= count; ++n) {
    const providerInfo& row = menu[n - 1];
    std::string hint;
    if (!row.envKey.empty()) {
      hint = DimStyle.Render("  (key env var: " + row.envKey + ")");
    } else if (row.name == "ollama") {
      hint = DimStyle.Render("  (no key needed)");
    }
    out << "  " << n << ") " << padRight(row.label, 36) << hint << "\n";
  }
  out << "\n";

  const providerInfo* row = nullptr;
  while (row == nullptr) {
    auto answer = prompt(in, out, "Provider [1-" + std::to_string(count) + "]: ");
    if (!answer) return Fail(aborted(answer.error()));
    auto n = leadingInteger(TrimSpace(*answer));
    if (!n || *n < 1 || *n > count) {
      out << DimStyle.Render("  enter a number between 1 and " + std::to_string(count)) << "\n";
      continue;
    }
    row = &menu[static_cast<std::size_t>(*n - 1)];
  }
  cfg.Engine = config::EngineConfig{};
  cfg.Engine.Provider = row->name;

  if (row->name == "custom") {
    while (cfg.Engine.BaseURL.empty()) {
      auto answer = prompt(in, out, "Endpoint base URL (e.g. https://llm.example.com/v1): ");
      if (!answer) return Fail(aborted(answer.error()));
      cfg.Engine.BaseURL = trimmed(*answer);
    }
  } else if (row->name == "ollama") {
    auto answer = prompt(in, out, "Ollama endpoint [" + row->baseURL + "]: ");
    if (!answer) return Fail(aborted(answer.error()));
    std::string url = trimmed(*answer);
    if (!url.empty() && url != row->baseURL) cfg.Engine.BaseURL = url;
  }

  // Without a credential store the key cannot be kept: say so before it is asked
  // for, use it for this run only, and save the rest.
  bool keepKey = true;
  if (row->needsKey || row->name == "custom") {
    keepKey = KeyStoreReachable();
    if (!keepKey) {
      std::string variables = "KEST_API_KEY";
      if (!row->envKey.empty()) variables += " or " + row->envKey;
      out << DimStyle.Render("No credential store is reachable (no Secret Service on the session bus): the key "
                             "you enter serves this run only and is not saved. For later runs set " +
                             variables + ".")
          << "\n";
    }
    const std::string label =
        row->name == "custom" ? "API key (leave empty if the endpoint needs none): " : "API key: ";
    for (;;) {
      auto answer = readSecret(in, out, label);
      if (!answer) return Fail(aborted(answer.error()));
      std::string key = trimmed(*answer);
      if (!key.empty()) {
        cfg.Engine.APIKey = std::move(key);
        break;
      }
      if (row->name == "custom") break;
    }
  }

  if (!row->defaultModel.empty()) {
    auto answer = prompt(in, out, "Model [" + row->defaultModel + "]: ");
    if (!answer) return Fail(aborted(answer.error()));
    cfg.Engine.Model = trimmed(*answer);
  } else {
    while (cfg.Engine.Model.empty()) {
      auto answer = prompt(in, out, "Model id (e.g. qwen3:4b): ");
      if (!answer) return Fail(aborted(answer.error()));
      cfg.Engine.Model = trimmed(*answer);
    }
  }

  if (signals.get().Interrupted()) return Fail(aborted(interrupted()));
  config::Config saved = cfg;
  if (!keepKey) saved.Engine.APIKey.clear();
  if (auto s = config::SaveConfig(saved); !s) return Fail(s.error().Wrap("saving config"));
  const std::string model = cfg.Engine.Model.empty() ? row->defaultModel : cfg.Engine.Model;
  out << "\n"
      << display::SuccessStyle.Render("✓ Configured: ") << row->label << DimStyle.Render(" · " + model) << "\n\n";
  out.flush();
  // Saved, but the user asked kest to stop meanwhile.
  if (signals.get().Interrupted()) return Fail(interrupted());
  return {};
}

Status runFirstRunSetup(config::Config& cfg, std::string_view version) {
  LineReader in(STDIN_FILENO);
  return runSetupDialogue(cfg, in, std::cout, version);
}

}  // namespace kest::config
