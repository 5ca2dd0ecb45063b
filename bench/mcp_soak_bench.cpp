// mcp_soak_bench: the resident memory of one long-lived `kest mcp` through a day of
// writes.
//   mcp_soak_bench [conversations=100000] [messages=4] [--cycles N] [--warmup W]
//                  [--file ARCHIVE] [--kest PATH] [--env NAME=VALUE]... [--keep]
//                  [--sync-heavy [--transcripts T] [--every E]]
// Works in a temporary folder: a synthetic archive from bench/archive_gen.h (or a
// copy of --file) and a home with a Codex sessions folder. A real `kest mcp` child
// is spoken to over its pipes, and every cycle it gets
//   - a new Codex transcript in the home, then kest_sync;
//   - a new Markdown note, then kest_import;
//   - three kest_search_memory calls (a common query, one for the new transcript,
//     one for the new note);
//   - one kest_remember.
// Prints the child's resident memory (VmRSS) after the warm-up (cycle W, 20 by
// default) and after the last cycle (N, 200 by default), and their ratio (target
// <= 1.2). Then every query the soak asked is asked again of the soak server and
// of a fresh server on the final archive (its index built anew, an empty home):
// the results must be byte for byte the same.
//
// --sync-heavy is the mix of a server beside busy coding agents: every cycle T
// (200 by default) new Codex transcripts, then kest_sync and one search; 50 cycles
// by default, on 10,000 conversations unless given. Every E cycles (10) and after
// the last it prints the resident memory beside that of a fresh server on the
// archive as it is then, after the same sync and search (target: at most 1.3
// times, and no growth from check to check), and at the end the mean time of the
// sync and of the search.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <utility>
#include <set>
#include <string>
#include <vector>

#include "archive/write.h"
#include "archive_gen.h"
#include "base/json.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kest::JsonValue;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "mcp_soak_bench: %s\n", what.c_str());
  std::exit(1);
}

// One `kest mcp` child on pipes. Calls go one at a time, so each answer is the
// next frame that carries the call's id.
class mcpChild {
 public:
  mcpChild(const std::string& kest, const std::string& store, const std::string& home, const std::string& cwd,
           const std::vector<std::string>& extraEnv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<std::string> args = {kest, "mcp", "--store", store};
    std::vector<std::string> env = {"HOME=" + home, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, kest.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) die("cannot start " + kest);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    request("initialize", JsonValue::Object()
                              .Set("protocolVersion", "2025-06-18")
                              .Set("capabilities", JsonValue::Object())
                              .Set("clientInfo", JsonValue::Object().Set("name", "soak").Set("version", "1")));
    send(JsonValue::Object().Set("jsonrpc", "2.0").Set("method", "notifications/initialized"));
  }
  mcpChild(const mcpChild&) = delete;
  mcpChild& operator=(const mcpChild&) = delete;
  ~mcpChild() { stop(); }

  // The structured result of a tool call; a failed call ends the benchmark.
  JsonValue call(const std::string& tool, JsonValue args) {
    JsonValue result =
        request("tools/call", JsonValue::Object().Set("name", tool).Set("arguments", std::move(args)));
    if (result.GetBool("isError")) die(tool + " failed: " + kest::WriteJson(result).substr(0, 500));
    return result.GetObject("structuredContent");
  }

  pid_t pid() const { return pid_; }

  // Resident memory, in bytes.
  double residentBytes() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) * 1024;
    }
    return 0;
  }

  // Ends the input, as a client does, and waits for the server to exit.
  void stop() {
    if (pid_ <= 0) return;
    ::close(in_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
    pid_ = 0;
  }

 private:
  void send(const JsonValue& frame) {
    std::string line = kest::WriteJson(frame);
    line.push_back('\n');
    for (std::size_t done = 0; done < line.size();) {
      ssize_t n = ::write(in_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die("the server stopped reading");
      done += static_cast<std::size_t>(n);
    }
  }

  JsonValue request(const std::string& method, JsonValue params) {
    const int id = nextID_++;
    send(JsonValue::Object().Set("jsonrpc", "2.0").Set("id", id).Set("method", method).Set("params",
                                                                                          std::move(params)));
    for (;;) {
      std::size_t nl;
      while ((nl = buffered_.find('\n')) == std::string::npos) {
        char chunk[1 << 16];
        ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) die("the server ended during " + method);
        buffered_.append(chunk, static_cast<std::size_t>(n));
      }
      auto frame = kest::ParseJson(std::string_view(buffered_).substr(0, nl));
      buffered_.erase(0, nl + 1);
      if (!frame) die("unreadable frame from the server");
      const JsonValue* got = frame->FindExact("id");
      if (got == nullptr || !got->IsNumber() || got->AsInt64() != id) continue;
      if (frame->FindExact("error") != nullptr) die(method + " failed: " + kest::WriteJson(*frame));
      return frame->GetObject("result");
    }
  }

  pid_t pid_ = 0;
  int in_ = -1, out_ = -1;
  int nextID_ = 1;
  std::string buffered_;
};

std::string marker(int cycle) { return "cyc" + std::to_string(cycle); }

double megabytes(double bytes) { return bytes / 1e6; }

// A Codex session of six turns that mention the cycle's marker.
void writeTranscript(const fs::path& path, int cycle) {
  fs::create_directories(path.parent_path());
  std::mt19937_64 rng(1000 + static_cast<std::uint64_t>(cycle));
  char day[32];
  std::snprintf(day, sizeof day, "2025-04-%02dT%02d:%02d:00Z", 1 + cycle % 28, cycle / 60 % 24, cycle % 60);
  const std::string session = "soak-" + std::to_string(cycle);
  std::string body =
      kest::WriteJson(JsonValue::Object()
                          .Set("timestamp", day)
                          .Set("type", "session_meta")
                          .Set("payload", JsonValue::Object().Set("id", session).Set("cwd", "/home/dev/soak"))) +
      "\n";
  for (int turn = 0; turn < 6; ++turn) {
    const bool user = turn % 2 == 0;
    const std::string text = kest::bench::messageText(rng) + " rollout " + marker(cycle);
    JsonValue content = JsonValue::Array();
    content.Push(JsonValue::Object().Set("type", user ? "input_text" : "output_text").Set("text", text));
    body += kest::WriteJson(JsonValue::Object()
                                .Set("timestamp", day)
                                .Set("type", "response_item")
                                .Set("payload", JsonValue::Object()
                                                    .Set("type", "message")
                                                    .Set("id", session + "-" + std::to_string(turn))
                                                    .Set("role", user ? "user" : "assistant")
                                                    .Set("content", std::move(content)))) +
            "\n";
  }
  std::ofstream(path, std::ios::binary) << body;
}

void writeNote(const fs::path& path, int cycle) {
  fs::create_directories(path.parent_path());
  std::mt19937_64 rng(5000 + static_cast<std::uint64_t>(cycle));
  std::ofstream(path, std::ios::binary) << "# Note " << marker(cycle) << "\n\n"
                                        << kest::bench::messageText(rng) << "\n\nnote " << marker(cycle) << "\n";
}

JsonValue searchArgs(const std::string& query) {
  return JsonValue::Object().Set("query", query).Set("all_projects", true).Set("limit", 10);
}

// What a search found, as the bytes on the wire; the sync report beside it is left
// out (it differs from call to call).
std::string resultsOf(const JsonValue& structured) {
  const JsonValue* results = structured.FindExact("results");
  return (results ? kest::WriteJson(*results) : "none") + " project=" + structured.GetString("project");
}

// A fresh server on a copy of the archive (and its sync manifest) as it is now,
// with the same home: the same sync (nothing new) and search, its index built
// anew. Its resident memory, and the search's results.
std::pair<double, std::string> freshServer(const std::string& kest, const std::string& archive, const fs::path& home,
                                           const fs::path& dir, const std::vector<std::string>& extraEnv,
                                           const std::string& query) {
  fs::create_directories(dir);
  const std::string copy = (dir / "archive.json").string();
  fs::copy_file(archive, copy, fs::copy_options::overwrite_existing);
  std::error_code ec;
  fs::copy_file(archive + ".sync.json", copy + ".sync.json", fs::copy_options::overwrite_existing, ec);
  fs::remove(copy + ".search-index", ec);
  mcpChild fresh(kest, copy, home.string(), dir.string(), extraEnv);
  fresh.call("kest_sync", JsonValue::Object());
  std::string answer = resultsOf(fresh.call("kest_search_memory", searchArgs(query)));
  const double rss = fresh.residentBytes();
  fresh.stop();
  fs::remove_all(dir, ec);
  return {rss, std::move(answer)};
}

// The sync-heavy mix (see the header); 0 when the soak server's memory stays
// within 1.3 times a fresh server's at every check.
int syncHeavyMix(const std::string& kest, const std::string& archive, const fs::path& home, const fs::path& tmp,
                 const std::vector<std::string>& extraEnv, int cycles, int transcripts, int every) {
  const std::string query = "rollout deadline retry";
  double syncSeconds = 0, searchSeconds = 0, worst = 0, last = 0;
  bool same = true;
  mcpChild soak(kest, archive, home.string(), tmp.string(), extraEnv);
  std::printf("soak server: pid %d, %d new transcripts a cycle\n", static_cast<int>(soak.pid()), transcripts);
  const auto start = Clock::now();
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    for (int t = 0; t < transcripts; ++t) {
      const int n = cycle * transcripts + t;
      writeTranscript(home / ".codex" / "sessions" / "2025" / "05" / ("rollout-" + std::to_string(n) + ".jsonl"), n);
    }
    auto before = Clock::now();
    JsonValue synced = soak.call("kest_sync", JsonValue::Object());
    syncSeconds += secondsSince(before);
    if (synced.GetInt("imported") + synced.GetInt("updated") < transcripts) {
      die("kest_sync took in too little: " + kest::WriteJson(synced).substr(0, 300));
    }
    before = Clock::now();
    const std::string answer = resultsOf(soak.call("kest_search_memory", searchArgs(query)));
    searchSeconds += secondsSince(before);
    if (cycle % every != 0 && cycle != cycles) continue;
    const double rss = soak.residentBytes();
    auto [freshRSS, freshAnswer] = freshServer(kest, archive, home, tmp / "fresh", extraEnv, query);
    last = rss / freshRSS;
    worst = std::max(worst, last);
    same = same && answer == freshAnswer;
    std::printf("  cycle %4d: resident %7.1f MB, a fresh server's %7.1f MB, ratio %.3f%s, %6.0f s\n", cycle,
                megabytes(rss), megabytes(freshRSS), last, answer == freshAnswer ? "" : " (answers DIFFER)",
                secondsSince(start));
    std::fflush(stdout);
  }
  soak.stop();
  std::printf("answers of the soak server and of fresh ones: %s\n", same ? "same" : "DIFFER");
  std::printf("  ratio soak / fresh after cycle %d: %.3f, the largest: %.3f   (target <= 1.3)\n", cycles, last, worst);
  std::printf("  mean kest_sync: %.3f s, mean kest_search_memory: %.3f s\n", syncSeconds / cycles,
              searchSeconds / cycles);
  std::printf("TABLE mcp-soak-sync-heavy %.3f %.3f <=1.3 sync=%.3fs search=%.3fs\n", last, worst,
              syncSeconds / cycles, searchSeconds / cycles);
  return worst <= 1.3 && same ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int conversations = 100000, messages = 4, cycles = 200, warmup = 20, transcripts = 200, every = 10;
  bool keep = false, syncHeavy = false, cyclesGiven = false, conversationsGiven = false;
  std::string file;
  std::vector<std::string> extraEnv;  // for the soak server, e.g. allocator settings
  std::string kest = (fs::path(argv[0]).parent_path().parent_path() / "kest").string();
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--cycles" && i + 1 < argc) cycles = std::atoi(argv[++i]), cyclesGiven = true;
    else if (a == "--sync-heavy") syncHeavy = true;
    else if (a == "--transcripts" && i + 1 < argc) transcripts = std::atoi(argv[++i]);
    else if (a == "--every" && i + 1 < argc) every = std::max(1, std::atoi(argv[++i]));
    else if (a == "--warmup" && i + 1 < argc) warmup = std::atoi(argv[++i]);
    else if (a == "--file" && i + 1 < argc) file = argv[++i];
    else if (a == "--kest" && i + 1 < argc) kest = argv[++i];
    else if (a == "--env" && i + 1 < argc) extraEnv.push_back(argv[++i]);
    else if (a == "--keep") keep = true;
    else if (positional++ == 0) conversations = std::atoi(a.c_str()), conversationsGiven = true;
    else messages = std::atoi(a.c_str());
  }
  if (syncHeavy) {
    if (!cyclesGiven) cycles = 50;
    if (!conversationsGiven) conversations = 10000;
    warmup = std::min(warmup, cycles - 1);
  }
  if (warmup < 1 || cycles <= warmup) die("need 1 <= warmup < cycles");
  kest = fs::absolute(kest).string();

  const fs::path tmp = fs::temp_directory_path() / ("kest-mcp-soak-" + std::to_string(::getpid()));
  const fs::path home = tmp / "home", emptyHome = tmp / "empty-home", notes = tmp / "notes";
  fs::create_directories(home);
  fs::create_directories(emptyHome);
  const std::string archive = (tmp / "archive.json").string();
  if (file.empty()) {
    std::printf("generating %d conversations x %d messages...\n", conversations, messages);
    kest::archive::Store s = kest::bench::GenerateArchive(conversations, messages);
    if (auto r = kest::archive::Save(archive, &s); !r) die(r.error().message());
  } else {
    fs::copy_file(file, archive);
  }
  std::printf("archive: %s, %.1f MB; %d cycles, warm-up %d\n", archive.c_str(),
              static_cast<double>(fs::file_size(archive)) / 1e6, cycles, warmup);
  std::fflush(stdout);
  // The working folder goes (or is kept) once the mix is done.
  auto finish = [&](int status) {
    if (keep) {
      std::printf("kept %s\n", tmp.c_str());
    } else {
      std::error_code ec;
      fs::remove_all(tmp, ec);
    }
    return status;
  };
  if (syncHeavy) return finish(syncHeavyMix(kest, archive, home, tmp, extraEnv, cycles, transcripts, every));

  const std::vector<std::string> common = {"archive error",      "timeout retry",       "config server",
                                           "lock file path",     "request response",    "mutex deadline thread",
                                           "build test failing", "memory index search"};
  std::vector<std::string> asked;
  double warmRSS = 0, lastRSS = 0;
  int status = 0;
  const auto start = Clock::now();
  {
    mcpChild soak(kest, archive, home.string(), tmp.string(), extraEnv);
    std::printf("soak server: pid %d\n", static_cast<int>(soak.pid()));
    for (int cycle = 1; cycle <= cycles; ++cycle) {
      writeTranscript(home / ".codex" / "sessions" / "2025" / "04" / ("rollout-" + std::to_string(cycle) + ".jsonl"),
                      cycle);
      JsonValue synced = soak.call("kest_sync", JsonValue::Object());
      if (synced.GetInt("imported") + synced.GetInt("updated") < 1) {
        die("kest_sync took in nothing: " + kest::WriteJson(synced).substr(0, 300));
      }
      const fs::path note = notes / ("note-" + std::to_string(cycle) + ".md");
      writeNote(note, cycle);
      soak.call("kest_import", JsonValue::Object().Set("path", note.string()).Set("project", "notes"));
      for (const std::string& q : {common[static_cast<std::size_t>(cycle) % common.size()],
                                   "rollout deadline " + marker(cycle), "note " + marker(cycle) + " retry"}) {
        soak.call("kest_search_memory", searchArgs(q));
        asked.push_back(q);
      }
      soak.call("kest_remember", JsonValue::Object()
                                     .Set("text", "Deploy " + marker(cycle) + " with make release after the deadline check")
                                     .Set("project", "soak"));
      const double rss = soak.residentBytes();
      if (cycle == warmup) warmRSS = rss;
      if (cycle == cycles) lastRSS = rss;
      if (cycle % 10 == 0 || cycle == warmup) {
        std::printf("  cycle %4d: resident %7.1f MB, %6.0f s\n", cycle, rss / 1e6, secondsSince(start));
        std::fflush(stdout);
      }
    }

    // Every query again, of the soak server and of a fresh one on the final archive.
    std::set<std::string> seen;
    std::vector<std::string> queries;
    for (const std::string& q : asked) {
      if (seen.insert(q).second) queries.push_back(q);
    }
    std::vector<std::string> soakAnswers;
    for (const std::string& q : queries) soakAnswers.push_back(resultsOf(soak.call("kest_search_memory", searchArgs(q))));
    soak.stop();

    std::error_code ec;
    fs::remove(archive + ".search-index", ec);  // the fresh server builds its own index
    mcpChild fresh(kest, archive, emptyHome.string(), tmp.string(), {});
    std::size_t differ = 0;
    for (std::size_t i = 0; i < queries.size(); ++i) {
      const std::string answer = resultsOf(fresh.call("kest_search_memory", searchArgs(queries[i])));
      if (answer != soakAnswers[i]) {
        if (differ++ < 3) {
          std::printf("  differs for \"%s\":\n    soak:  %s\n    fresh: %s\n", queries[i].c_str(),
                      soakAnswers[i].substr(0, 300).c_str(), answer.substr(0, 300).c_str());
        }
      }
    }
    std::printf("answers of the soak server and of a fresh one: %zu queries, %zu differ\n", queries.size(), differ);
    fresh.stop();
    if (differ != 0) status = 1;
  }

  std::printf("resident memory at cycle %d: %.1f MB, at cycle %d: %.1f MB\n", warmup, warmRSS / 1e6, cycles,
              lastRSS / 1e6);
  std::printf("  ratio %d / %d:              %8.3f   (target <= 1.2)\n", cycles, warmup, lastRSS / warmRSS);
  std::printf("TABLE mcp-soak-resident %.1fMB %.1fMB %.3f <=1.2\n", lastRSS / 1e6, warmRSS / 1e6, lastRSS / warmRSS);
  return finish(status);
}
