#include "e2e/kest_home.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace kest::e2e {

std::string KestBinary() {
  const char* binary = std::getenv("KEST_BINARY");
  if (binary == nullptr || *binary == '\0') return "";
  std::error_code ec;
  auto path = std::filesystem::canonical(binary, ec);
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

void WriteLargeArchive(const std::string& path, int megabytes) {
  std::string out = "{\"version\":1,\"conversations\":[";
  const std::string text(4000, 'f');
  const std::size_t target = static_cast<std::size_t>(megabytes) << 20;
  for (int i = 0; out.size() < target; ++i) {
    if (i > 0) out += ',';
    const std::string id = std::to_string(i);
    out += R"({"id":"bulk-)" + id + R"(","provider":"text","collection":"bulk","title":"filler )" + id +
           R"(","created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z","source_file":"",)"
           R"("source_id":"","messages":[)";
    for (int m = 0; m < 10; ++m) {
      if (m > 0) out += ',';
      out += R"({"id":"m)" + std::to_string(m) + R"(","role":"user","text":"filler )" + text +
             R"(","created_at":"2024-01-01T00:00:00Z"})";
    }
    out += "]}";
  }
  out += "]}\n";
  testing::writeFile(path, out);
}

bool WaitForFile(const std::string& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

}  // namespace kest::e2e
