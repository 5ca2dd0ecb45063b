// archive_bench: Load and Save of the archive against nlohmann::json's parse and
// dump of the same file, measured in one run and printed as ratios.
//   archive_bench [conversations=5000] [messages=50] [--file PATH] [--runs N]
// Without --file a synthetic archive (bench/archive_gen.h) is written to a
// temporary directory first. Timings are the best of N runs.
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "archive/codec.h"
#include "archive/store.h"
#include "archive_gen.h"

namespace {

using Clock = std::chrono::steady_clock;

// The best of runs; reset (untimed) runs before each one.
double seconds(const std::function<void()>& f, int runs, const std::function<void()>& reset = {}) {
  // Larger than any real timing, so the first run replaces it.
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    if (reset) reset();
    auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// Peak resident memory of this process in KiB (VmHWM; unlike getrusage's figure
// it starts afresh at exec).
long peakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // atol skips the blanks after the label and stops at the unit: "VmHWM:    5120 kB" gives 5120.
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Sizes the string from the file's length, then reads until it is full, since one read may give
// fewer bytes than asked for.
std::string readAll(const std::string& path) {
  std::string data(std::filesystem::file_size(path), '\0');
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    // 0 means the file ended before its measured size; going on would loop forever.
    if (n <= 0) std::abort();
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return data;
}

// Replaces the file's content, looping because write may take only part of the data.
void writeAll(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) std::abort();
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

// Run in a fresh process so that nothing else the benchmark allocated counts.
int loadRss(const char* path) {
  // The peak never falls, so memory that Load frees before returning still counts in the second
  // figure. main reads the two numbers back in this order.
  const long before = peakRssKiB();
  auto store = kest::archive::Load(path);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message().c_str());
    return 1;
  }
  std::printf("%ld %ld\n", before, peakRssKiB());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before the option loop, which would take --load-rss as a conversation count.
  if (argc == 3 && std::string(argv[1]) == "--load-rss") return loadRss(argv[2]);

  int conversations = 5000, messages = 50, runs = 3;
  std::string file;
  int positional = 0;
  // The first plain argument is the conversation count, a later one the message count: "200 10
  // --runs 5" gives 200 conversations of 10 messages, timed 5 times. Both counts go unused with
  // --file.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--file" && i + 1 < argc) file = argv[++i];
    else if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (positional++ == 0) conversations = std::atoi(a.c_str());
    else messages = std::atoi(a.c_str());
  }

  // Stays empty with --file, which tells the cleanup at the end that there is no folder to delete.
  std::filesystem::path tmp;
  if (file.empty()) {
    tmp = std::filesystem::temp_directory_path() / ("kest-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(tmp);
    file = (tmp / "archive.json").string();
    std::printf("generating %d conversations x %d messages...\n", conversations, messages);
    kest::archive::Store s = kest::bench::GenerateArchive(conversations, messages);
    if (auto r = kest::archive::Save(file, &s); !r) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      return 1;
    }
  }
  const double mb = static_cast<double>(std::filesystem::file_size(file)) / 1e6;
  std::printf("archive: %s, %.1f MB\n\n", file.c_str(), mb);

  // Load (read + decode into records) against nlohmann's parse of the bytes.
  kest::archive::Store store;
  // The reset frees the previous run's records outside the clock; otherwise the assignment would
  // pay for destroying them. The last run's store is kept for the encoding and Save below.
  const double load = seconds([&] { store = *kest::archive::Load(file); }, runs,
                              [&] { store = kest::archive::Store{}; });
  // Read before the clock starts, so nlohmann's figure holds no file access while Load's does.
  std::string text = readAll(file);
  nlohmann::json dom;
  const double nlParse = seconds([&] { dom = nlohmann::json::parse(text); }, runs,
                                 [&] { dom = nlohmann::json(); });
  const double fileRead = seconds([&] { text = readAll(file); }, runs);

  // Save's encoding and write, without the fsync, against nlohmann's dump + write.
  const std::string out = file + ".bench-out";
  // Opening and truncating the file count here as they do in writeAll, so both sides pay for the
  // same file work.
  const double encodeWrite = seconds(
      [&] {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        auto s = kest::archive::encodeStore(store, [&](std::string_view chunk) -> kest::Status {
          while (!chunk.empty()) {
            ssize_t n = ::write(fd, chunk.data(), chunk.size());
            if (n < 0) return kest::Fail("write failed");
            chunk.remove_prefix(static_cast<std::size_t>(n));
          }
          return {};
        });
        ::close(fd);
        if (!s) std::abort();
      },
      runs);
  // dump builds the whole text as one string before writeAll gets it; 2 is the indent width.
  const double nlDump = seconds([&] { writeAll(out, dom.dump(2)); }, runs);
  const std::string savePath = file + ".bench-save";
  const double save = seconds([&] { (void)kest::archive::Save(savePath, &store); }, runs);
  if (readAll(savePath) != readAll(file)) std::printf("warning: Save did not reproduce the file\n");

  // Peak memory of Load in a fresh process.
  long before = 0, after = 0;
  {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return 1;
    // The child leaves through exec or _exit, and neither flushes the stdio buffer it copied, so
    // text printed so far does not come out twice.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(pipefd[1], 1);
      ::execl("/proc/self/exe", argv[0], "--load-rss", file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipefd[1]);
    // With the parent's write end closed, a child that prints nothing gives end of file here
    // instead of blocking. The zeroed buffer and the byte held back keep the text terminated for
    // sscanf.
    char buf[128] = {};
    ssize_t n = ::read(pipefd[0], buf, sizeof buf - 1);
    (void)n;
    ::close(pipefd[0]);
    ::waitpid(pid, nullptr, 0);
    std::sscanf(buf, "%ld %ld", &before, &after);
  }

  // Counted from the loaded store, because with --file the command line's counts say nothing about
  // it.
  long long msgs = 0;
  for (const auto& c : store.Conversations) msgs += static_cast<long long>(c.Messages.size());
  std::printf("%-38s %9s %10s\n", "", "seconds", "MB/s");
  auto row = [&](const char* name, double s) { std::printf("%-38s %9.3f %10.0f\n", name, s, mb / s); };
  row("Load (read + decode into records)", load);
  row("nlohmann::json::parse (DOM, in memory)", nlParse);
  row("  (plain read of the file)", fileRead);
  row("Save encode + write (no fsync)", encodeWrite);
  row("nlohmann dump(2) + write", nlDump);
  row("Save (with fsync, rename, dir sync)", save);
  std::printf("\n%lld conversations, %lld messages\n", static_cast<long long>(store.Conversations.size()), msgs);
  // Reference time over ours, so above 1 means ours is faster: 2.0 s against 0.5 s prints 4.0x.
  std::printf("Load vs nlohmann parse:            %.1fx faster\n", nlParse / load);
  std::printf("Save encode+write vs nlohmann dump: %.1fx faster\n", nlDump / encodeWrite);
  // Turns KiB into the decimal megabytes of mb, so the ratio compares like units: a growth of
  // 200000 KiB is 204.8 MB, or 2.05x a 100 MB file.
  const double peakMB = static_cast<double>(after - before) * 1024.0 / 1e6;
  std::printf("Load peak memory: %.0f MB above the process's %.0f MB before it = %.2fx the file size\n",
              peakMB, static_cast<double>(before) * 1024.0 / 1e6, peakMB / mb);

  std::filesystem::remove(out);
  std::filesystem::remove(savePath);
  if (!tmp.empty()) std::filesystem::remove_all(tmp);
  return 0;
}
