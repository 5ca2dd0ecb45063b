// The project's records: audit lines, verification ledgers and the redaction
// every text in them passes.
#include "agent/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "agent/ledger.h"
#include "agent/tool_test_fixture.h"
#include "base/text.h"

namespace kest::agent {
namespace {

namespace fs = std::filesystem;
using kest::testing::readFile;
using kest::testing::TempDir;
using kest::testing::writeFile;

TEST(RedactTest, SensitiveLinesGoWholeOthersStay) {
  struct Case {
    std::string in, want;
  };
  const std::string R(kRedactedLine);
  // The empty and the blank input take the early return. "line\n" ends in an empty last piece, and
  // its break must come back exactly once.
  const Case cases[] = {
      {"", ""},
      {"  \n ", "  \n "},
      {"plain\nAuthorization: Bearer abc\nmore", "plain\n" + R + "\nmore"},
      {"OPENAI_API_KEY=sk-1", R},
      {"x-ApiKey: 1\nmy Password\nsecretive\ngithub_TOKEN", R + "\n" + R + "\n" + R + "\n" + R},
      {"authorization without colon", "authorization without colon"},
      {"line\n", "line\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactSensitive(c.in), c.want) << c.in;
}

TEST(AuditTest, LineFormat) {
  // The 500 are nanoseconds, which the record drops, and the 3600 is the offset in seconds, which
  // appears as +01:00. The same moment in UTC reads 13:05:09Z further down.
  Time when = Time::FromCivil(2025, 1, 31, 14, 5, 9, 500, 3600);
  EXPECT_EQ(auditLine(when, "run_shell", "a < b && c", true, "exit code: 0"),
            "{\"input_summary\":\"a \\u003c b \\u0026\\u0026 c\",\"ok\":true,\"result_summary\":\"exit code: "
            "0\",\"time\":\"2025-01-31T14:05:09+01:00\",\"tool\":\"run_shell\"}\n");
  // Secrets from a command or a file's first line are not kept; long summaries
  // are cut on a character boundary.
  std::string line = auditLine(when.UTC(), "read_file", "curl -H 'Authorization: Bearer x'", false,
                               "API_KEY=sk-live-123");
  // The whole line goes, not just the secret: nothing of the curl command survives, because the
  // header sits on the same line.
  EXPECT_EQ(line, "{\"input_summary\":\"[redacted sensitive output line]\",\"ok\":false,\"result_summary\":\"[redacted "
                  "sensitive output line]\",\"time\":\"2025-01-31T13:05:09Z\",\"tool\":\"read_file\"}\n");
  // "é" takes two bytes in UTF-8, so the text has 501 and the limit of 500 falls inside that
  // character. The cut must drop it whole, leaving 499 letters before the "...".
  std::string longText = std::string(499, 'a') + "é";
  Result<JsonValue> parsed = ParseJson(auditLine(when, "t", longText, true, ""));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->GetString("input_summary"), std::string(499, 'a') + "...");
}

int auditFd(const std::string& dir) { return ::open((dir + "/.kest/audit.jsonl").c_str(), O_RDONLY); }

TEST(AuditTest, AppendsPrivatelyAndNeverThroughLinks) {
  TempDir dir;
  // The first call has to create both the folder and the log; the second finds them and must add
  // to the end instead of truncating.
  appendAuditLine(dir.path(), "{\"a\":1}\n");
  appendAuditLine(dir.path(), "{\"a\":2}\n");
  EXPECT_EQ(readFile(dir.file(".kest/audit.jsonl")), "{\"a\":1}\n{\"a\":2}\n");
  struct stat st;
  ASSERT_EQ(::stat(dir.file(".kest/audit.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.file(".kest").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A symlinked .kest: no record, silently.
  TempDir linked, outside;
  // The link points at a real, writable directory, so a followed link would succeed and leave a
  // file there; the empty directory is the proof that it was not.
  fs::create_directory_symlink(outside.path(), linked.file(".kest"));
  appendAuditLine(linked.path(), "{}\n");
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // A link or a FIFO in the log's place: no record, no hang.
  TempDir withLink;
  fs::create_directory(withLink.file(".kest"));
  // The link's target does not exist. Had the open followed it, O_CREAT would have made the file,
  // which is why its absence is what gets checked.
  fs::create_symlink(outside.file("log"), withLink.file(".kest/audit.jsonl"));
  appendAuditLine(withLink.path(), "{}\n");
  EXPECT_FALSE(fs::exists(outside.file("log")));
  TempDir withFifo;
  fs::create_directory(withFifo.file(".kest"));
  // No expectation follows the append, since coming back from it is the result: without a reader a
  // blocking open for writing would wait here, while O_NONBLOCK fails with ENXIO.
  ASSERT_EQ(::mkfifo(withFifo.file(".kest/audit.jsonl").c_str(), 0600), 0);
  appendAuditLine(withFifo.path(), "{}\n");
}

// Each process writes summaries of one letter of its own, so a line holding two different letters,
// or one that does not parse, reveals mixed writes.
TEST(AuditTest, ConcurrentProcessesLeaveWholeLines) {
  TempDir dir;
  constexpr int kProcs = 6, kLines = 150;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it neither returns into the test runner nor destroys dir,
    // which the parent and the other children still use.
    if (pid == 0) {
      for (int i = 0; i < kLines; ++i) {
        // Lengths run from 100 to 499 bytes, below the cut at 500, so no "..." disturbs the
        // one-letter check. For p = 1 and i = 10 the length is 100 + 381 = 481.
        std::string summary(100 + (i * 37 + p * 11) % 400, static_cast<char>('a' + p));
        appendAuditLine(dir.path(), auditLine(Time::Now(), "write_file", summary, true, std::to_string(i)));
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  // All children are reaped before the log is read, so the count below sees every append.
  for (pid_t pid : kids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::string> lines = Split(readFile(dir.file(".kest/audit.jsonl")), "\n");
  // 6 processes times 150 lines give 900 records; the last "\n" leaves one empty piece after it,
  // hence 901.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kProcs * kLines + 1));
  EXPECT_EQ(lines.back(), "");
  lines.pop_back();
  for (const std::string& l : lines) {
    Result<JsonValue> v = ParseJson(l);
    ASSERT_TRUE(v.has_value()) << l;
    std::string s = v->GetString("input_summary");
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.find_first_not_of(s[0]), std::string::npos);
  }
}

TEST(LedgerTest, JsonAndName) {
  Time when = Time::FromCivil(2025, 1, 31, 14, 5, 9, 123456789, 0);
  EXPECT_EQ(ledgerFileName(when), "verify-20250131-140509.123456789.json");
  // The nanoseconds are padded to nine digits, 1000 becoming 000001000, so names within one second
  // sort in time order.
  EXPECT_EQ(ledgerFileName(Time::FromCivil(2025, 1, 31, 14, 5, 9, 1000, 0)), "verify-20250131-140509.000001000.json");

  verify::Check cli;
  cli.Type = "cli";
  // "X-Token" contains the mark "token", and the command is a single line, so all of it is
  // replaced.
  cli.Command = "curl -H 'X-Token: abc' localhost";
  cli.ExpectContains = "ok";
  verify::Check http;
  http.Type = "http";
  http.StartCommand = "./server";
  http.Port = 8080;
  verify::HTTPRequest req;
  req.Path = "/a";
  // "Bearer s3cret" holds none of the marks by itself; its redaction has to come from the header's
  // name, while the Content-Type value stays readable.
  req.ExpectHeader = {{"Authorization", "Bearer s3cret"}, {"Content-Type", "json"}};
  http.Requests = {req};
  // The durations cover three scales: 350ms, 1500 ns as 1.5µs, and 3723.25 s as 1h2m3.25s. The
  // empty commands and outputs must produce no member at all, whereas a false passed or skipped is
  // still written.
  std::vector<verify::Step> steps = {
      {"build", "go build ./...", true, false, "", std::chrono::milliseconds(350)},
      {"run: x", "", false, false, "Authorization: Bearer abc\nfine\n" + std::string(2100, 'z'),
       std::chrono::nanoseconds(1500)},
      {"skipped", "", false, true, "", std::chrono::nanoseconds(3723250000000)},
  };
  const std::string R(kRedactedLine);
  // The output summary is redacted first and then cut at 2000 bytes: the 32-byte replacement and
  // the 6 bytes of "\nfine\n" leave room for 1962 of the 2100 z's. Each line break counts as one
  // byte here, before JSON escapes it.
  std::string want =
      "{\n"
      "  \"time\": \"2025-01-31T14:05:09Z\",\n"
      "  \"passed\": false,\n"
      "  \"checks\": [\n"
      "    {\n"
      "      \"type\": \"cli\",\n"
      "      \"command\": \"" + R + "\",\n"
      "      \"expect_contains\": \"ok\"\n"
      "    },\n"
      "    {\n"
      "      \"type\": \"http\",\n"
      "      \"start_command\": \"./server\",\n"
      "      \"port\": 8080,\n"
      "      \"requests\": [\n"
      "        {\n"
      "          \"path\": \"/a\",\n"
      "          \"expect_header\": {\n"
      "            \"Authorization\": \"" + R + "\",\n"
      "            \"Content-Type\": \"json\"\n"
      "          }\n"
      "        }\n"
      "      ]\n"
      "    }\n"
      "  ],\n"
      "  \"steps\": [\n"
      "    {\n"
      "      \"name\": \"build\",\n"
      "      \"command\": \"go build ./...\",\n"
      "      \"passed\": true,\n"
      "      \"skipped\": false,\n"
      "      \"duration\": \"350ms\"\n"
      "    },\n"
      "    {\n"
      "      \"name\": \"run: x\",\n"
      "      \"passed\": false,\n"
      "      \"skipped\": false,\n"
      "      \"output_summary\": \"" + R + "\\nfine\\n" + std::string(2000 - R.size() - 6, 'z') + "...\",\n"
      "      \"duration\": \"1.5µs\"\n"
      "    },\n"
      "    {\n"
      "      \"name\": \"skipped\",\n"
      "      \"passed\": false,\n"
      "      \"skipped\": true,\n"
      "      \"duration\": \"1h2m3.25s\"\n"
      "    }\n"
      "  ]\n"
      "}\n";
  EXPECT_EQ(ledgerJson(when, false, steps, {cli, http}), want);
}

TEST(LedgerTest, WrittenPrivatelyOrNotAtAll) {
  TempDir dir;
  // The returned path is relative to the project, so it can be joined to dir again for the checks
  // below.
  Result<std::string> rel = writeLedgerFile(dir.path(), "verify-x.json", "{}\n");
  ASSERT_TRUE(rel.has_value()) << rel.error().message();
  EXPECT_EQ(*rel, ".kest/runs/verify-x.json");
  EXPECT_EQ(readFile(dir.file(*rel)), "{}\n");
  struct stat st;
  ASSERT_EQ(::stat(dir.file(*rel).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.file(".kest/runs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  TempDir linked, outside;
  fs::create_directory_symlink(outside.path(), linked.file(".kest"));
  // Unlike the audit append, which stays silent, a ledger that cannot be written is reported to
  // the caller as an error.
  EXPECT_FALSE(writeLedgerFile(linked.path(), "verify-x.json", "{}\n").has_value());
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

}  // namespace
}  // namespace kest::agent
