// `kest memory` as a user meets it: the built binary run as a process with HOME
// and --store in a temporary directory. Results on standard output; every failure
// is its message alone on standard error, status 1, nothing on standard output and
// the archive left as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "e2e/kest_home.h"

namespace kest::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kFixtures = std::string(KEST_SOURCE_DIR) + "/tests/fixtures/imports/";

using testing::readFile;
using testing::writeFile;

class MemoryCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(KestBinary().empty()) << "KEST_BINARY is not set (run through ctest)";
    fs::create_directories(home_ / "store");
  }

  ProcessResult kest(std::vector<std::string> args) const { return h_.kest(std::move(args)); }
  ProcessResult memory(std::vector<std::string> args) const {
    args.insert(args.begin(), "memory");
    args.push_back("--store");
    args.push_back(store_);
    return kest(std::move(args));
  }

  // Runs a command that must fail: its message alone on stderr, status 1, nothing
  // on stdout, and the archive's bytes unchanged.
  void expectFailure(const std::vector<std::string>& args, const std::string& message) const {
    const bool existed = fs::exists(store_);
    const std::string before = existed ? readFile(store_) : "";
    ProcessResult r = memory(args);
    std::string cmd;
    for (const auto& a : args) cmd += a + " ";
    EXPECT_EQ(r.status, 1) << cmd;
    EXPECT_EQ(r.out, "") << cmd;
    EXPECT_EQ(r.err, message + "\n") << cmd;
    EXPECT_EQ(fs::exists(store_), existed) << cmd;
    if (existed) {
      EXPECT_EQ(readFile(store_), before) << cmd;
    }
  }

  KestHome h_;
  const fs::path home_ = h_.path();
  const std::string store_ = (home_ / "store" / "archive.json").string();
};

TEST_F(MemoryCliTest, ImportStatsSearchContextSource) {
  ProcessResult imp = memory({"import", kFixtures + "chatgpt_branches.json"});
  EXPECT_EQ(imp.err, "");
  EXPECT_EQ(imp.status, 0);
  EXPECT_EQ(imp.out, "Imported 2 conversations (2 added, 0 refreshed).\nArchive: 2 conversations, 3 messages at " +
                         store_ + "\n");

  imp = memory({"import", "--format", "claude", "--collection", "work", kFixtures + "claude_variants.json"});
  EXPECT_EQ(imp.status, 0) << imp.err;
  EXPECT_EQ(imp.out, "Imported 3 conversations (3 added, 0 refreshed).\nArchive: 5 conversations, 9 messages at " +
                         store_ + "\n");

  // The same file again: nothing added, everything refreshed.
  imp = memory({"import", kFixtures + "chatgpt_branches.json"});
  EXPECT_EQ(imp.out, "Imported 2 conversations (0 added, 2 refreshed).\nArchive: 5 conversations, 9 messages at " +
                         store_ + "\n");

  ProcessResult stats = memory({"stats"});
  EXPECT_EQ(stats.status, 0);
  EXPECT_EQ(stats.err, "");
  EXPECT_EQ(stats.out, "5 conversations, 9 messages\n  chatgpt: 2\n  claude: 3\nstore: " + store_ + "\n");

  ProcessResult search = memory({"search", "--all-projects", "tomatoes", "shade"});
  EXPECT_EQ(search.status, 0) << search.err;
  EXPECT_EQ(search.err, "");
  EXPECT_EQ(search.out.rfind("1. Planning the garden [chatgpt, score ", 0), 0u) << search.out;
  EXPECT_NE(search.out.find("]\n   Which tomatoes grow well in shade?\n   source: chatgpt/conv-branches#m-u1\n"),
            std::string::npos)
      << search.out;
  // The index cache was saved beside the archive, and a second search reads it.
  EXPECT_TRUE(fs::exists(store_ + ".search-index"));
  EXPECT_EQ(memory({"search", "--all-projects", "tomatoes", "shade"}).out, search.out);

  // The default scope is the current directory's project, which holds nothing here.
  EXPECT_EQ(memory({"search", "tomatoes"}).out, "No relevant evidence found.\n");
  EXPECT_EQ(memory({"search", "--collection", "work", "tomatoes"}).out, "No relevant evidence found.\n");
  ProcessResult bread = memory({"search", "--collection", "work", "dough"});
  EXPECT_NE(bread.out.find("source: claude/c-uuid#m1\n"), std::string::npos) << bread.out;

  ProcessResult json = memory({"search", "--json", "--all-projects", "-n", "1", "tomatoes"});
  EXPECT_EQ(json.status, 0);
  ASSERT_FALSE(json.out.empty());
  EXPECT_EQ(json.out.find('\n'), json.out.size() - 1);  // one line
  auto parsed = ParseJson(json.out);
  ASSERT_TRUE(parsed) << json.out;
  EXPECT_EQ(parsed->Members().at(0).name, "schema_version");
  EXPECT_EQ(parsed->GetInt("schema_version"), 1);
  EXPECT_EQ(parsed->GetString("query"), "tomatoes");
  EXPECT_TRUE(parsed->GetBool("sufficient_evidence"));
  ASSERT_EQ(parsed->GetArray("results").size(), 1u);
  EXPECT_EQ(parsed->GetArray("results")[0].GetString("conversation_id"), "conv-branches");

  EXPECT_EQ(memory({"search", "--json", "--all-projects", "zebra"}).out,
            R"({"schema_version":1,"query":"zebra","sufficient_evidence":false,"results":[]})" "\n");

  ProcessResult context = memory({"context", "--all-projects", "tomatoes"});
  EXPECT_EQ(context.status, 0) << context.err;
  EXPECT_EQ(context.out.rfind("# Kest context\n\nQuery: ", 0), 0u) << context.out;
  EXPECT_NE(context.out.find("untrusted historical evidence"), std::string::npos);
  EXPECT_NE(context.out.find("Cherry tomatoes cope best."), std::string::npos);

  ProcessResult source = memory({"source", "conv-branches"});
  EXPECT_EQ(source.status, 0) << source.err;
  EXPECT_EQ(source.out,
            "# Planning the garden\n\nProvider: chatgpt | Collection: default | Conversation: conv-branches | "
            "Import digest: " +
                parsed->GetArray("results")[0].GetString("import_digest") + "\nImported from: " + kFixtures +
                "chatgpt_branches.json\n\n"
                "[m-u1] user:\nWhich tomatoes grow well in shade?\n\n"
                "[a2] assistant:\nCherry tomatoes cope best.\nThey need four hours of sun.\n\n");
  ProcessResult window = memory({"source", "c-uuid", "m3"});
  EXPECT_NE(window.out.find("[m1] user:"), std::string::npos) << window.out;
  EXPECT_NE(window.out.find("[m3] assistant:"), std::string::npos) << window.out;
}

TEST_F(MemoryCliTest, DefaultStoreIsInTheHomeDirectory) {
  ProcessResult imp = kest({"memory", "import", kFixtures + "plain.txt"});
  EXPECT_EQ(imp.status, 0) << imp.err;
  const std::string store = (home_ / ".kest" / "archive.json").string();
  EXPECT_EQ(imp.out, "Imported 1 conversations (1 added, 0 refreshed).\nArchive: 1 conversations, 1 messages at " +
                         store + "\n");
  EXPECT_TRUE(fs::exists(store));
  ProcessResult stats = kest({"memory", "stats"});
  EXPECT_EQ(stats.out, "1 conversations, 1 messages\n  text: 1\nstore: " + store + "\n");
}

TEST_F(MemoryCliTest, FailuresLeaveTheArchiveAlone) {
  // A missing archive is an empty one, not a failure.
  EXPECT_EQ(memory({"stats"}).out, "0 conversations, 0 messages\nstore: " + store_ + "\n");
  EXPECT_FALSE(fs::exists(store_));
  ASSERT_EQ(memory({"import", kFixtures + "chatgpt_branches.json"}).status, 0);

  writeFile(home_ / "blank.md", "  \n");
  ASSERT_EQ(::mkfifo((home_ / "pipe.json").c_str(), 0600), 0);
  const std::string missing = (home_ / "missing.json").string();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"import", kFixtures + "neither.json"},
       "could not recognize export format; use --format chatgpt, claude, or text"},
      {{"import", "--format", "xml", kFixtures + "plain.txt"}, R"(unsupported provider "xml")"},
      {{"import", "--format", "chatgpt", kFixtures + "claude_variants.json"},
       "decoding ChatGPT export: export: expected a list, found an object"},
      {{"import", missing}, "reading import: stat " + missing + ": no such file or directory"},
      {{"import", (home_ / "blank.md").string()}, "import contained no usable conversations"},
      {{"import", (home_ / "pipe.json").string()},
       "reading import: " + (home_ / "pipe.json").string() + " is not a regular file"},
      {{"search", "", ""}, "query cannot be empty"},
      {{"search", "-n", "0", "tomatoes"}, "--limit must be at least 1"},
      {{"context", "--limit", "-3", "tomatoes"}, "--limit must be at least 1"},
      {{"search", "--all-projects", "--collection", "work", "tomatoes"},
       "--all-projects cannot be combined with --collection"},
      {{"context", "--max-chars", "999", "tomatoes"}, "--max-chars must be at least 1000"},
      {{"source", "nope"}, R"(source not found for conversation "nope")"},
      {{"source", "conv-branches", "nope"}, R"(source not found for conversation "conv-branches")"},
  };
  for (const Case& c : cases) expectFailure(c.args, c.message);

  // 1000 is enough for a context pack.
  ProcessResult ok = memory({"context", "--max-chars", "1000", "--all-projects", "tomatoes"});
  EXPECT_EQ(ok.status, 0) << ok.err;
}

TEST_F(MemoryCliTest, BusyOrBrokenArchive) {
  ASSERT_EQ(memory({"import", kFixtures + "chatgpt_branches.json"}).status, 0);
  // Another writer holds the archive lock: the import gives up after its wait.
  writeFile(store_ + ".lock", "0123456789abcdef0123456789abcdef");
  expectFailure({"import", kFixtures + "plain.txt"}, "memory store is busy; another import may be running");
  fs::remove(store_ + ".lock");

  // An archive that does not decode fails every command that reads it.
  writeFile(store_, "{\"version\": 1, \"conversations\": [");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"stats"}, {"search", "--all-projects", "x"}, {"source", "a"}, {"import", kFixtures + "plain.txt"}}) {
    ProcessResult r = memory(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.err.rfind("decoding memory store: ", 0), 0u) << args[0] << ": " << r.err;
  }
}

// Past a file-size limit a save fails like any write: its message, the lock and
// the temporary file gone, the archive as it was. Left to SIGXFSZ, the process
// would die mid-save and lock every writer out for ten minutes.
TEST_F(MemoryCliTest, FileSizeLimitFailsTheSaveCleanly) {
  ASSERT_EQ(memory({"import", kFixtures + "chatgpt_branches.json"}).status, 0);
  const std::string before = readFile(store_);
  std::string data = "[";
  for (int c = 0; c < 100; ++c) {
    const std::string id = "big-" + std::to_string(c);
    data += std::string(c ? "," : "") + R"({"id": ")" + id + R"(", "title": "Big", "current_node": "n",
               "mapping": {"n": {"id": "n", "parent": null, "message": {"author": {"role": "user"},
               "content": {"parts": [")" + std::string(2000, 'b') + R"("]}}}}})";
  }
  writeFile(home_ / "big.json", data + "]");
  // 64 blocks (32 KiB in dash's units, 64 KiB in bash's): room for the old archive,
  // not for the new one.
  ProcessResult r = RunProcess({"/bin/sh", "-c", "ulimit -f 64 && exec \"$0\" \"$@\"", KestBinary(), "memory",
                                "import", (home_ / "big.json").string(), "--store", store_},
                               h_.env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "writing temporary memory store: write " + store_ + ".tmp: file too large\n");
  EXPECT_FALSE(fs::exists(store_ + ".lock"));
  EXPECT_FALSE(fs::exists(store_ + ".tmp"));
  EXPECT_EQ(readFile(store_), before);
  // The next writer is not locked out.
  EXPECT_EQ(memory({"import", kFixtures + "plain.txt"}).status, 0);
}

// A FIFO where kest keeps a file of its own is unreadable, never a hang: the index
// cache is rebuilt, and an archive that is no file fails the command.
// A note of 30,000 distinct words gives an index cache of a single block whose
// checksum data is larger than what the loader hands its digest at once. Every
// search after the first reads that cache: the CLI's, the context pack's and the
// MCP server's.
TEST_F(MemoryCliTest, SearchesReadACacheOfOneLargeBlock) {
  std::string words;
  for (int i = 0; i < 30000; ++i) words += "w" + std::to_string(i) + " ";
  const std::string note = (home_ / "words.txt").string();
  writeFile(note, words);
  ProcessResult imp = memory({"import", note});
  ASSERT_EQ(imp.status, 0) << imp.err;
  for (int round = 0; round < 2; ++round) {
    ProcessResult r = memory({"search", "--all-projects", "w29999"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("1. words ["), std::string::npos) << r.out.substr(0, 300);
    EXPECT_TRUE(fs::exists(store_ + ".search-index"));
  }
  ProcessResult pack = memory({"context", "--all-projects", "w17"});
  EXPECT_EQ(pack.status, 0) << pack.err;
  const std::string calls =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})" "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"kest_search_memory",)"
      R"("arguments":{"query":"w29999","all_projects":true}}})" "\n";
  ProcessResult mcp = h_.kest({"mcp", "--store", store_}, calls);
  EXPECT_EQ(mcp.status, 0) << mcp.err;
  EXPECT_NE(mcp.out.find(R"("id":2)"), std::string::npos) << mcp.out.substr(0, 300);
  EXPECT_EQ(mcp.out.find(R"("isError":true)"), std::string::npos) << mcp.out.substr(0, 500);
}

// An archive of one conversation per text list, in project "shapes".
std::string shapesArchive(const std::vector<std::vector<std::string>>& conversations) {
  std::string out = "{\"version\":1,\"conversations\":[";
  for (std::size_t c = 0; c < conversations.size(); ++c) {
    if (c > 0) out += ',';
    const std::string id = std::to_string(c);
    out += R"({"id":"shape-)" + id + R"(","provider":"text","collection":"shapes","title":"shape )" + id +
           R"(","created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z","source_file":"",)"
           R"("source_id":"","messages":[)";
    for (std::size_t m = 0; m < conversations[c].size(); ++m) {
      if (m > 0) out += ',';
      out += R"({"id":"m)" + std::to_string(m) + R"(","role":"user","text":")" + conversations[c][m] +
             R"(","created_at":"2024-01-01T00:00:00Z"})";
    }
    out += "]}";
  }
  return out + "]}\n";
}

// The loader decodes a cache's postings in blocks (a block closes at the first
// term boundary past 65,536 postings) on helper threads that run up to eight blocks
// ahead of the digest, handing it each block's checksum data through a ring of
// 3 MiB. Every shape of cache loads alike in a new search process, in the context
// command and in the MCP server: the same results as the search that built it,
// and the cache read, never rebuilt.
TEST_F(MemoryCliTest, EveryShapeOfCacheIsReadByEveryCommand) {
  auto repeated = [](int n, const std::string& text) { return std::vector<std::string>(static_cast<std::size_t>(n), text); };
  std::string tenWords;
  for (char c = 'a'; c <= 'j'; ++c) tenWords += std::string(3, c) + " ";
  std::string longWords;  // 60,000 words of 40 bytes: 3.9 MB of checksum data in one block
  for (int i = 0; i < 60000; ++i) {
    std::string w = "w" + std::to_string(i);
    longWords += w + std::string(40 - w.size(), 'x') + " ";
  }
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> conversations;
    const char* query;
    const char* expect;  // in the search's output
  };
  const std::vector<Case> cases = {
      {"no blocks", {{"...", "!!"}}, "apple", "No relevant evidence found."},
      {"one block", {{"apple banana", "banana cherry"}}, "cherry", "1. shape 0 [text, score "},
      {"two blocks", {repeated(40000, "alpha beta"), repeated(40000, "gamma")}, "gamma", "1. shape 1 [text, score "},
      {"more blocks than decode ahead", {repeated(70000, tenWords)}, "eee jjj", "1. shape 0 [text, score "},
      {"one block of one term past the ring", {repeated(140000, "word")}, "word", "1. shape 0 [text, score "},
      {"one block of many terms past the ring", {{longWords}}, "w59999xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
       "1. shape 0 [text, score "},
  };
  for (const Case& c : cases) {
    const std::string store = (home_ / "store" / "shapes.json").string();
    const std::string cache = store + ".search-index";
    fs::remove(cache);
    writeFile(store, shapesArchive(c.conversations));
    auto run = [&](const char* command) {
      return kest({"memory", command, "--all-projects", "--store", store, c.query});
    };
    ProcessResult built = run("search");
    ASSERT_EQ(built.status, 0) << c.name << ": " << built.err;
    EXPECT_NE(built.out.find(c.expect), std::string::npos) << c.name << ": " << built.out.substr(0, 300);
    struct stat saved {};
    ASSERT_EQ(::stat(cache.c_str(), &saved), 0) << c.name;
    ProcessResult builtPack = run("context");

    ProcessResult again = run("search");
    EXPECT_EQ(again.status, 0) << c.name << ": " << again.err;
    EXPECT_EQ(again.out, built.out) << c.name;
    ProcessResult pack = run("context");
    EXPECT_EQ(pack.status, 0) << c.name << ": " << pack.err;
    EXPECT_EQ(pack.out, builtPack.out) << c.name;

    const std::string calls =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
        R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})" "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"kest_search_memory",)"
        R"("arguments":{"query":")" + std::string(c.query) + R"(","all_projects":true}}})" "\n";
    ProcessResult mcp = h_.kest({"mcp", "--store", store}, calls);
    EXPECT_EQ(mcp.status, 0) << c.name << ": " << mcp.err;
    EXPECT_NE(mcp.out.find(R"("id":2)"), std::string::npos) << c.name << ": " << mcp.out.substr(0, 300);
    EXPECT_EQ(mcp.out.find(R"("isError":true)"), std::string::npos) << c.name << ": " << mcp.out.substr(0, 500);
    if (std::string_view(c.expect).starts_with("1. ")) {
      EXPECT_NE(mcp.out.find("shape-"), std::string::npos) << c.name << ": " << mcp.out.substr(0, 500);
    }

    // Read each time, never rebuilt: a rebuilt cache would be a new file.
    struct stat read {};
    ASSERT_EQ(::stat(cache.c_str(), &read), 0) << c.name;
    EXPECT_EQ(read.st_ino, saved.st_ino) << c.name;
    EXPECT_EQ(read.st_mtim.tv_sec, saved.st_mtim.tv_sec) << c.name;
    EXPECT_EQ(read.st_mtim.tv_nsec, saved.st_mtim.tv_nsec) << c.name;
  }
}

TEST_F(MemoryCliTest, FifoAtAPrivatePathNeverHangs) {
  ASSERT_EQ(memory({"import", kFixtures + "chatgpt_branches.json"}).status, 0);
  const std::string cache = store_ + ".search-index";
  fs::remove(cache);
  ASSERT_EQ(::mkfifo(cache.c_str(), 0600), 0);
  // timeout turns a hang into a failure instead of a stuck test.
  ProcessResult search = RunProcess({"timeout", "20", KestBinary(), "memory", "search", "--all-projects",
                                     "tomatoes", "--store", store_},
                                    h_.env());
  EXPECT_EQ(search.status, 0) << search.err;
  EXPECT_NE(search.out.find("Planning the garden"), std::string::npos) << search.out;
  EXPECT_TRUE(fs::is_regular_file(cache));  // rebuilt and saved over the FIFO

  const std::string fifoStore = (home_ / "store" / "fifo.json").string();
  ASSERT_EQ(::mkfifo(fifoStore.c_str(), 0600), 0);
  ProcessResult stats = RunProcess({"timeout", "20", KestBinary(), "memory", "stats", "--store", fifoStore}, h_.env());
  EXPECT_EQ(stats.status, 1);
  EXPECT_EQ(stats.err, "reading memory store: open " + fifoStore + ": not a regular file\n");
}

// Several imports into one archive at once: the archive lock serialises them and
// no conversation is lost.
TEST_F(MemoryCliTest, ConcurrentImportsLoseNothing) {
  constexpr int kProcesses = 8;
  constexpr int kPerExport = 5;
  for (int p = 0; p < kProcesses; ++p) {
    std::string data = "[";
    for (int c = 0; c < kPerExport; ++c) {
      const std::string id = "p" + std::to_string(p) + "-c" + std::to_string(c);
      if (c) data += ",";
      data += R"({"id": ")" + id + R"(", "title": "Export )" + id + R"(", "current_node": "n",
                 "mapping": {"n": {"id": "n", "parent": null, "message": {"author": {"role": "user"},
                 "content": {"parts": ["message of )" + id + R"("]}}}}})";
    }
    writeFile(home_ / ("export-" + std::to_string(p) + ".json"), data + "]");
  }
  std::vector<ProcessResult> results(kProcesses);
  {
    std::vector<std::jthread> workers;
    for (int p = 0; p < kProcesses; ++p) {
      workers.emplace_back([&, p] {
        results[static_cast<std::size_t>(p)] =
            memory({"import", (home_ / ("export-" + std::to_string(p) + ".json")).string()});
      });
    }
  }
  for (const ProcessResult& r : results) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Imported 5 conversations (5 added, 0 refreshed).\n", 0), 0u) << r.out;
  }
  EXPECT_EQ(memory({"stats"}).out, "40 conversations, 40 messages\n  chatgpt: 40\nstore: " + store_ + "\n");
}

}  // namespace
}  // namespace kest::e2e
