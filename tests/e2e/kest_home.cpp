/*
 * Runs the built binary in a controlled environment and generates the large archives its tests
 * load. A run puts the path from KEST_BINARY before the arguments and hands RunProcess an
 * environment based on the temporary home. Both archive writers drive one JSON generator with a
 * stop condition and a text source, and it builds the whole document in memory before writing it.
 */
#include "e2e/kest_home.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

namespace kest::e2e {

std::string KestBinary() {
  const char* binary = std::getenv("KEST_BINARY");
  if (binary == nullptr || *binary == '\0') return "";
  std::error_code ec;
  auto path = std::filesystem::canonical(binary, ec);
  // A path that cannot be resolved comes back as given, so a wrong KEST_BINARY is not mistaken for
  // an unset one.
  return ec ? std::string(binary) : path.string();
}

std::vector<std::string> KestHome::env(const std::vector<std::string>& extra) const {
  std::vector<std::string> e = {"HOME=" + path(), "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"};
  e.insert(e.end(), extra.begin(), extra.end());
  return e;
}

ProcessResult KestHome::kest(std::vector<std::string> args, std::string_view input,
                             const std::vector<std::string>& extraEnv) const {
  args.insert(args.begin(), KestBinary());
  return RunProcess(args, env(extraEnv), input);
}

namespace {

// An archive of conversations in project `collection`, titled "<title> <n>", each
// of ten messages, until more(conversations so far, bytes so far) is false;
// text(c, m) is message m of conversation c.
template <typename More, typename Text>
void writeArchive(const std::string& path, const std::string& collection, const std::string& title, More more,
                  Text text) {
  std::string out = "{\"version\":1,\"conversations\":[";
  // The size is checked only between conversations, so a byte target is overshot by up to one
  // conversation, about 40 KB with ten messages of 4,007 bytes.
  for (int i = 0; more(i, out.size()); ++i) {
    if (i > 0) out += ',';
    const std::string id = std::to_string(i);
    // Nothing is escaped here: collection, title and text must be free of quotes, backslashes and
    // control characters.
    out += R"({"id":")" + collection + "-" + id + R"(","provider":"text","collection":")" + collection +
           R"(","title":")" + title + " " + id +
           R"(","created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z","source_file":"",)"
           R"("source_id":"","messages":[)";
    for (int m = 0; m < 10; ++m) {
      if (m > 0) out += ',';
      out += R"({"id":"m)" + std::to_string(m) + R"(","role":"user","text":")" + text(i, m) +
             R"(","created_at":"2024-01-01T00:00:00Z"})";
    }
    out += "]}";
  }
  out += "]}\n";
  testing::writeFile(path, out);
}

}  // namespace

void WriteLargeArchive(const std::string& path, int megabytes) {
  const std::string text = "filler " + std::string(4000, 'f');
  const std::size_t target = static_cast<std::size_t>(megabytes) << 20;
  writeArchive(path, "bulk", "filler", [&](int, std::size_t bytes) { return bytes < target; },
               [&](int, int) -> const std::string& { return text; });
}

void WriteWordyArchive(const std::string& path, int conversations) {
  // The fixed seed makes every run write the same words.
  std::mt19937 rng(17);
  std::vector<std::string> words;
  for (int i = 0; i < 60000; ++i) words.push_back("w" + std::to_string(rng() % 1000000));
  writeArchive(path, "wordy", "wordy", [&](int c, std::size_t) { return c < conversations; }, [&](int, int) {
    std::string t = "wordy";
    for (int w = 0; w < 110; ++w) t += " " + words[rng() % words.size()];
    return t;
  });
}

bool WaitForFile(const std::string& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The short poll is there to catch files that exist only briefly, such as a lock.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

}  // namespace kest::e2e
