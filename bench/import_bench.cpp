// import_bench: importing a generated ChatGPT export into an empty archive (read,
// parse, merge, save) against nlohmann::json merely parsing the same file into a
// DOM, measured in one run.
//   import_bench [megabytes=200] [--file PATH] [--runs N] [--keep DIR]
// Without --file a deterministic export of about the given size is written to a
// temporary directory first. Timings are the best of N runs.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>

#include "archive/scope.h"
#include "archive/store.h"
#include "archive_gen.h"
#include "base/json.h"
#include "imports/import.h"

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the smallest wall time over the runs, since interruptions only ever add time. With zero or
// negative runs, f is never called and the result stays 1e300.
double seconds(const std::function<void()>& f, int runs) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void jsonString(std::string& out, std::string_view s) { kest::AppendJsonString(out, s); }

// One message node in the shape the real export uses, metadata included.
void appendNode(std::string& out, const std::string& key, const std::string& parent,
                const std::vector<std::string>& children, const char* role, const std::string& text,
                double time, std::mt19937_64& rng) {
  jsonString(out, key);
  out += ": {\"id\": ";
  jsonString(out, key);
  out += ", \"message\": {\"id\": ";
  jsonString(out, key);
  out += ", \"author\": {\"role\": \"";
  // The role goes in unescaped, unlike key, parent and text, so callers must pass a plain word
  // such as "user".
  out += role;
  out += "\", \"name\": null, \"metadata\": {}}, \"create_time\": ";
  // The time is cut to whole seconds and a random fraction is put behind it, so every node costs
  // one draw from rng here and more at the request id. Adding, dropping or moving a draw changes
  // all the output after it.
  out += std::to_string(static_cast<long long>(time)) + "." + std::to_string(rng() % 1000000);
  out += ", \"update_time\": null, \"content\": {\"content_type\": \"text\", \"parts\": [";
  jsonString(out, text);
  out += "]}, \"status\": \"finished_successfully\", \"end_turn\": ";
  out += role[0] == 'a' ? "true" : "null";
  out += ", \"weight\": 1.0, \"metadata\": {\"finish_details\": {\"type\": \"stop\", \"stop_tokens\": [100260]}, "
         "\"is_complete\": true, \"message_type\": null, \"model_slug\": \"gpt-4o\", \"parent_id\": ";
  jsonString(out, parent);
  out += ", \"request_id\": \"" + kest::bench::hex16(rng) + "\", \"timestamp_\": \"absolute\"}, "
         "\"recipient\": \"all\", \"channel\": null}, \"parent\": ";
  if (parent.empty()) {
    out += "null";
  } else {
    jsonString(out, parent);
  }
  out += ", \"children\": [";
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (i) out += ", ";
    jsonString(out, children[i]);
  }
  out += "]}";
}

// A ChatGPT export of about the given size: conversations of 10 to 60 turns, one in
// four with a regenerated answer on a side branch.
std::string generateExport(std::size_t bytes) {
  // The fixed seed makes the same size give the same export, so timings of separate runs are
  // comparable.
  std::mt19937_64 rng(7);
  std::string out = "[";
  int n = 0;
  // The size is tested only between conversations, so the export is always complete JSON and
  // passes the wanted size by at most about one conversation. A size of 0 gives an empty array.
  while (out.size() < bytes) {
    if (n) out += ",\n";
    const double start = 1690000000.0 + static_cast<double>(rng() % 30000000);
    const int turns = 10 + static_cast<int>(rng() % 50);
    std::string conv = "{\"title\": ";
    jsonString(conv, kest::bench::messageText(rng).substr(0, 50));
    conv += ", \"create_time\": " + std::to_string(static_cast<long long>(start)) + ".123456";
    // Turns are 60 seconds apart, so this falls after the last message: with 10 turns the last one
    // is at start + 540, a second answer to it at start + 545, and the update at start + 600.5.
    conv += ", \"update_time\": " + std::to_string(static_cast<long long>(start) + turns * 60) + ".5";
    std::string mapping = "\"root\": {\"id\": \"root\", \"message\": null, \"parent\": null, \"children\": [\"m0\"]}";
    std::string parent = "root";
    std::string last;
    for (int t = 0; t < turns; ++t) {
      const std::string key = "m" + std::to_string(t);
      std::vector<std::string> children;
      if (t + 1 < turns) children.push_back("m" + std::to_string(t + 1));
      // Odd turns are the assistant's, and each has a one in four chance of a second answer. User
      // turns stop at the first test and draw nothing from rng.
      const bool regenerated = t % 2 == 1 && rng() % 4 == 0;
      if (regenerated) children.push_back(key + "-alt");
      mapping += ", ";
      appendNode(mapping, key, parent, children, t % 2 ? "assistant" : "user", kest::bench::messageText(rng),
                 start + t * 60, rng);
      if (regenerated) {
        mapping += ", ";
        appendNode(mapping, key + "-alt", parent, {}, "assistant", kest::bench::messageText(rng), start + t * 60 + 5,
                   rng);
      }
      // The chain goes on from the main answer, never from the "-alt" one, so current_node below
      // ends up on the main branch.
      parent = key;
      last = key;
    }
    conv += ", \"mapping\": {" + mapping + "}, \"moderation_results\": [], \"current_node\": \"" + last +
            "\", \"plugin_ids\": null, \"conversation_id\": \"c" + std::to_string(n) + "\", \"id\": \"" +
            kest::bench::hex16(rng) + "\"}";
    out += conv;
    ++n;
  }
  out += "]\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = 200;
  int runs = 3;
  std::string file;
  std::string keep;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--file" && i + 1 < argc) {
      file = argv[++i];
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (a == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else {
      // Whatever matched no option is taken as the size, including an option that comes last
      // without its value; text without a leading number counts as 0.
      megabytes = static_cast<std::size_t>(std::atoll(a.c_str()));
    }
  }
  namespace fs = std::filesystem;
  // The process id in the name keeps benchmarks running at the same time out of each other's
  // files.
  const fs::path dir = keep.empty() ? fs::temp_directory_path() / ("kest-import-bench-" + std::to_string(::getpid()))
                                    : fs::path(keep);
  fs::create_directories(dir);
  if (file.empty()) {
    file = (dir / "conversations.json").string();
    const std::string data = generateExport(megabytes << 20);
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // file is complete before its size is taken and the import reads it.
    std::ofstream(file, std::ios::binary) << data;
  }
  const std::string archive = (dir / "archive.json").string();
  const double size = static_cast<double>(fs::file_size(file)) / (1 << 20);

  std::size_t conversations = 0;
  const double import = seconds(
      [&] {
        // Each run starts without an archive, so the merge never meets conversations from the run
        // before.
        fs::remove(archive);
        auto list = kest::imports::Import(file, "auto");
        if (!list) {
          std::fprintf(stderr, "%s\n", list.error().message().c_str());
          std::exit(1);
        }
        // The count has to be taken here, because the merge below moves the list's contents away.
        conversations = list->size();
        auto s = kest::archive::Update(archive, [&](kest::archive::Store& store) -> kest::Status {
          kest::archive::Merge(store, std::move(*list));
          return {};
        });
        if (!s) {
          std::fprintf(stderr, "%s\n", s.error().message().c_str());
          std::exit(1);
        }
      },
      runs);

  const double readOnly = seconds([&] { (void)readAll(file); }, runs);
  // Held in memory so that the two parse timings below contain no file reading.
  const std::string bytes = readAll(file);
  const double nlohmannParse = seconds(
      [&] {
        // The DOM is local to the lambda, so the time to free it is part of the measurement.
        auto j = nlohmann::json::parse(bytes);
        if (j.empty()) std::exit(1);
      },
      runs);
  const double parseOnly = seconds([&] { (void)kest::imports::importChatGPT(bytes, file); }, runs);

  std::printf("export: %.1f MiB, %zu conversations, archive %.1f MiB\n", size, conversations,
              static_cast<double>(fs::file_size(archive)) / (1 << 20));
  std::printf("read file:                          %7.3f s\n", readOnly);
  std::printf("nlohmann parse (in memory):         %7.3f s\n", nlohmannParse);
  std::printf("importChatGPT (in memory):          %7.3f s\n", parseOnly);
  // A ratio below 1 means the whole import took less time than the bare parse: 1.2 s against 1.5 s
  // prints 0.80.
  std::printf("import: read+parse+merge+save:      %7.3f s   ratio to nlohmann parse %.2f (target <= 1)\n",
              import, import / nlohmannParse);
  // Only the temporary directory is deleted; one given with --keep stays, with the archive of the
  // last run in it.
  if (keep.empty()) fs::remove_all(dir);
  return 0;
}
