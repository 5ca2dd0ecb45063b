// Helpers shared by the archive package's tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "archive/store.h"

namespace kest::archive::testing {

// A private directory removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kest-archive-XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    path_ = made ? made : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline Time at(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

// Records equal including the offsets of their times (Time's == compares instants).
inline bool sameTime(const Time& a, const Time& b) {
  return a == b && a.Offset() == b.Offset();
}
inline bool sameStore(const Store& a, const Store& b) {
  if (!(a == b)) return false;
  for (std::size_t i = 0; i < a.Conversations.size(); ++i) {
    const Conversation& x = a.Conversations[i];
    const Conversation& y = b.Conversations[i];
    if (!sameTime(x.CreatedAt, y.CreatedAt) || !sameTime(x.UpdatedAt, y.UpdatedAt)) return false;
    for (std::size_t j = 0; j < x.Messages.size(); ++j) {
      if (!sameTime(x.Messages[j].CreatedAt, y.Messages[j].CreatedAt)) return false;
    }
  }
  return true;
}

}  // namespace kest::archive::testing
