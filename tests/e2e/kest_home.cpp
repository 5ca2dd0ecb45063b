#include "e2e/kest_home.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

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

RunningProcess::RunningProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return;
  }
  pid_ = pid;
  in_ = in[1];
  collector_ = std::thread([this, outFd = out[0], errFd = err[0]]() mutable {
    char buf[65536];
    while (outFd >= 0 || errFd >= 0) {
      pollfd fds[2];
      int n = 0;
      if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
      if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
      if (poll(fds, n, -1) < 0 && errno != EINTR) break;
      for (int i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        const int fd = fds[i].fd;
        const ssize_t r = read(fd, buf, sizeof buf);
        if (r > 0) {
          (fd == outFd ? result_.out : result_.err).append(buf, static_cast<std::size_t>(r));
        } else if (r == 0 || errno != EINTR) {
          close(fd);
          (fd == outFd ? outFd : errFd) = -1;
        }
      }
    }
  });
}

RunningProcess::~RunningProcess() {
  if (pid_ > 0) Wait(std::chrono::seconds(0));
  CloseInput();
}

void RunningProcess::Write(std::string_view data) {
  while (in_ >= 0 && !data.empty()) {
    const ssize_t n = write(in_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void RunningProcess::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void RunningProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

ProcessResult RunningProcess::Wait(std::chrono::seconds limit) {
  if (pid_ <= 0) return result_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  CloseInput();
  if (collector_.joinable()) collector_.join();
  result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result_;
}

}  // namespace kest::e2e
