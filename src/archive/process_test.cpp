// Several processes writing one archive, as MCP servers, browser hosts and memory
// commands do: no write may be lost, and a writer killed at any moment must leave
// an archive that loads and holds every write that had completed.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <random>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "archive/lock.h"
#include "archive/store.h"
#include "archive/test_util.h"

namespace kest::archive {
namespace {

using testing::TempDir;

Status addConversation(const std::string& path, const std::string& id) {
  return Update(path, [&](Store& s) -> Status {
    Conversation c;
    c.ID = id;
    c.Provider = "kest";
    c.Collection = "default";
    c.UpdatedAt = Time::Now();
    c.Messages.push_back(Message{"m", "memory", "written by " + id, c.UpdatedAt});
    s.Conversations.push_back(std::move(c));
    return {};
  });
}

std::set<std::string> storedIDs(const std::string& path) {
  auto s = Load(path);
  EXPECT_TRUE(s) << s.error().message();
  std::set<std::string> ids;
  if (s) {
    for (const auto& c : s->Conversations) ids.insert(c.ID);
    EXPECT_EQ(ids.size(), s->Conversations.size()) << "a conversation was written twice";
  }
  return ids;
}

TEST(ManyProcesses, NoUpdateIsLost) {
  TempDir dir;
  const std::string path = dir.file("archive.json");
  constexpr int kWriters = 4;
  constexpr int kWrites = 25;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kWrites; ++i) {
        // Contention may make one attempt wait past the lock's 3 s; try again then.
        Status s;
        for (int attempt = 0; attempt < 5; ++attempt) {
          s = addConversation(path, "w" + std::to_string(w) + "-" + std::to_string(i));
          if (s) break;
        }
        if (!s) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> ids = storedIDs(path);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kWriters * kWrites));
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kWrites; ++i) {
      EXPECT_TRUE(ids.contains("w" + std::to_string(w) + "-" + std::to_string(i)));
    }
  }
  EXPECT_NE(::access((path + ".lock").c_str(), F_OK), 0);
}

// Writers are killed with SIGKILL at random moments: inside the lock protocol, while
// the temporary file is written, around the rename. After each round the archive
// must load and hold every write that a writer had reported complete. A lock left
// by a killed holder is aged past the stale limit, as ten minutes would do.
TEST(ManyProcesses, KilledWritersLoseNothingCompleted) {
  TempDir dir;
  const std::string path = dir.file("archive.json");
  std::mt19937 rng(7);
  std::set<std::string> completed;
  constexpr int kWriters = 3;
  for (int round = 0; round < 8; ++round) {
    std::vector<std::pair<pid_t, int>> children;  // pid, read end of its report pipe
    for (int w = 0; w < kWriters; ++w) {
      int report[2];
      ASSERT_EQ(::pipe(report), 0);
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(report[0]);
        for (int i = 0;; ++i) {
          const std::string id =
              "r" + std::to_string(round) + "w" + std::to_string(w) + "-" + std::to_string(i);
          if (!addConversation(path, id)) continue;
          const std::string line = id + "\n";
          if (::write(report[1], line.data(), line.size()) < 0) ::_exit(1);
        }
      }
      ::close(report[1]);
      children.emplace_back(pid, report[0]);
    }
    ::usleep(20000 + rng() % 120000);
    for (auto [pid, fd] : children) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      std::string reports;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) reports.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
      std::size_t start = 0;
      for (std::size_t nl; (nl = reports.find('\n', start)) != std::string::npos; start = nl + 1) {
        completed.insert(reports.substr(start, nl - start));
      }
    }

    std::set<std::string> ids = storedIDs(path);
    for (const std::string& id : completed) {
      EXPECT_TRUE(ids.contains(id)) << "completed write " << id << " lost in round " << round;
    }
    if (HasFailure()) return;

    const std::string lock = path + ".lock";
    if (::access(lock.c_str(), F_OK) == 0) {
      struct timespec times[2];
      clock_gettime(CLOCK_REALTIME, &times[0]);
      times[0].tv_sec -= 11 * 60;
      times[1] = times[0];
      ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
  }
  EXPECT_GT(completed.size(), 10u);
  // The archive is still writable after all that.
  ASSERT_TRUE(addConversation(path, "final"));
  EXPECT_TRUE(storedIDs(path).contains("final"));
}

}  // namespace
}  // namespace kest::archive
