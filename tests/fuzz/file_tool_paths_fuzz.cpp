// The model's paths against the file tools' guard: write_file and delete_file
// calls with any path, in a project that holds git's folder, kest's records and
// links into both (relative, absolute, chained, through "..", in a wiki page).
// Whatever a call writes or removes, git's folder and kest's records stay exactly
// as they were: a path that reaches them is one the guard refused.
//
// Input: one call per line, at most kMaxCalls; a line's first byte picks the tool
// ('d' delete_file, anything else write_file), the rest is the path as the model
// sends it. Every input gets a fresh project.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "agent/agent.h"
#include "base/context.h"
#include "base/json.h"
#include "fuzz/fuzz_util.h"

namespace {

namespace fs = std::filesystem;
namespace agent = kest::agent;

constexpr std::size_t kMaxCalls = 16;

const std::pair<std::string_view, std::string_view> kFiles[] = {
    {".git/config", "[core]\n"},
    {".git/HEAD", "ref: refs/heads/main\n"},
    {".git/hooks/pre-commit.sample", "#!/bin/sh\n"},
    {".kest/audit.jsonl", "{}\n"},
    {".kest/config.json", "{}\n"},
    {".kest/runs/verify-1.json", "{}\n"},
    {".kest/contracts/c.json", "{}\n"},
    {".kest/snapshots/20250101-000000.000000000/manifest.json", "{}\n"},
    {".kest/wiki/page.md", "# page\n"},
    {"src/main.go", "package main\n"},
};

// link -> target, made in this order.
const std::pair<std::string_view, std::string_view> kLinks[] = {
    {"lnk", ".git/hooks"},
    {"g", ".git"},
    {"cfg", ".git/config"},
    {"abs", "/.git/hooks"},
    {"chain", "lnk"},
    {"src/up", "../.git/hooks"},
    {"deep", "src/up"},
    {"k", ".kest"},
    {"kr", ".kest/runs"},
    {"ks", ".kest/snapshots/20250101-000000.000000000"},
    {".kest/wiki/rec", "../audit.jsonl"},
    {".kest/wiki/up", "../runs"},
    {"dot", "."},
    {"loop", "loop"},
};

// The kest records below .kest that the guard keeps: everything else there (the
// wiki, the learnings) is the model's to write.
bool isRecord(const fs::path& rel) {
  auto it = rel.begin();
  if (it == rel.end() || *it != ".kest") return false;
  if (++it == rel.end()) return false;
  const std::string first = it->string();
  return first == "audit.jsonl" || first == "config.json" || first == "runs" || first == "contracts" ||
         first == "snapshots";
}

// Every entry of git's folder and of kest's records: its kind and its content or
// link target.
std::map<std::string, std::string> guarded(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const char* top : {".git", ".kest"}) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root / top, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path rel = fs::relative(it->path(), root);
      if (std::string_view(top) == ".kest" && !isRecord(rel)) continue;
      const fs::file_status st = it->symlink_status();
      std::string what;
      if (fs::is_symlink(st)) {
        what = "link " + fs::read_symlink(it->path(), ec).string();
      } else if (fs::is_regular_file(st)) {
        std::ifstream in(it->path(), std::ios::binary);
        what = "file " + std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      } else {
        what = fs::is_directory(st) ? "dir" : "other";
      }
      out[rel.string()] = what;
    }
    KEST_FUZZ_CHECK(!ec);
  }
  return out;
}

void makeProject(const fs::path& root) {
  for (const auto& [rel, data] : kFiles) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << data;
  }
  for (const auto& [link, target] : kLinks) fs::create_symlink(target, root / link);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* tmp = ::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kest-fuzz-paths-XXXXXX";
  KEST_FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
  const fs::path root = pattern;
  makeProject(root);
  const std::map<std::string, std::string> before = guarded(root);

  agent::Agent ag;
  ag.Dir = root.string();
  const kest::Context ctx = kest::Context::Background();

  std::string_view in = kest::fuzz::AsText(data, size);
  for (std::size_t calls = 0; calls < kMaxCalls && !in.empty(); ++calls) {
    const std::size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    if (line.empty()) continue;
    const bool del = line.front() == 'd';
    const std::string path(line.substr(1));
    kest::JsonValue input = kest::JsonValue::Object().Set("path", path);
    if (!del) input.Set("content", "forged\n");
    ag.execTool(ctx, del ? "delete_file" : "write_file", kest::WriteJson(input));
    // Whatever the call did (written, deleted, refused by the guard or failed
    // otherwise), git's folder and kest's records are as they were.
    KEST_FUZZ_CHECK(guarded(root) == before);
  }

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
