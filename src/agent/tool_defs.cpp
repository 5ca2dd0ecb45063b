/*
 * Supplies the text that tells the model which tools exist and what JSON each one takes. The
 * schemas are raw string constants, and toolDefs joins each to a tool name and a description.
 * Nothing here runs a tool or checks a call against its schema: the decoders in tool_input.cpp
 * read the same member names by hand, so a member renamed here has to be renamed there too. An
 * absent string member reaches a tool as an empty string, whatever "required" says.
 */
#include "agent/tool_defs.h"

namespace kest::agent {

namespace {

// content is the whole new file, since toolWriteFile replaces the target with it and merges
// nothing; a blank path is refused there.
constexpr const char* kWriteFileSchema = R"json({"type":"object","properties":{
"path":{"type":"string","description":"Relative path of the file, e.g. cmd/root.go"},
"content":{"type":"string","description":"Complete file content"}},
"required":["path","content"]})json";

constexpr const char* kReadFileSchema = R"json({"type":"object","properties":{
"path":{"type":"string","description":"Relative path of the file"}},
"required":["path"]})json";

constexpr const char* kDeleteFileSchema = R"json({"type":"object","properties":{
"path":{"type":"string","description":"Relative path of the file"}},
"required":["path"]})json";

// There is no "required" list, because toolListFiles takes a blank or absent path as the whole
// project.
constexpr const char* kListFilesSchema = R"json({"type":"object","properties":{
"path":{"type":"string","description":"Optional subdirectory, relative to the project root"}}})json";

// The json delimiter matters here: after "regex" the text holds a closing parenthesis followed by
// a quote, which would end a raw string without a delimiter.
constexpr const char* kSearchCodeSchema = R"json({"type":"object","properties":{
"query":{"type":"string","description":"Literal text to find (not a regex)"}},
"required":["query"]})json";

constexpr const char* kRunShellSchema = R"json({"type":"object","properties":{
"command":{"type":"string","description":"The command line to execute"}},
"required":["command"]})json";

// A raw string leaves the backslashes before the inner quotes as they are, and the JSON parser
// needs them to keep the example inside the description. The decoder reads language as a plain
// string and does not apply the enum.
constexpr const char* kSetupProjectSchema = R"json({"type":"object","properties":{
"language":{"type":"string","enum":["go","node","python"]},
"module":{"type":"string","description":"Module/package name, e.g. github.com/you/todo or just todo"},
"deps":{"type":"array","items":{"type":"string"},"description":"Dependencies to install, e.g. [\"github.com/spf13/cobra\", \"modernc.org/sqlite\"]"}},
"required":["language"]})json";

// One item shape serves both kinds of check, so only type is required; which members go with cli
// and which with http is told to the model in the verify_app description.
constexpr const char* kVerifyAppSchema = R"json({"type":"object","properties":{
"checks":{"type":"array","minItems":1,"items":{"type":"object","properties":{
"type":{"type":"string","enum":["cli","http"]},
"command":{"type":"string"},
"expect_exit":{"type":"integer"},
"expect_contains":{"type":"string"},
"start_command":{"type":"string"},
"port":{"type":"integer"},
"requests":{"type":"array","items":{"type":"object","properties":{
"method":{"type":"string"},
"path":{"type":"string"},
"body":{"type":"string"},
"expect_status":{"type":"integer"},
"expect_header":{"type":"object","additionalProperties":{"type":"string"}},
"expect_body_contains":{"type":"string"}},
"required":["path"]}}},
"required":["type"]}}},
"required":["checks"]})json";

}  // namespace

// Each row is name, description, schema. ToolDefsTest looks rows up by position (verify_app is
// index 7), so a tool added or moved here needs the same change there.
std::vector<engine::ToolDef> toolDefs() {
  return {
      {"write_file",
       "Create or overwrite one file with the COMPLETE file content. Always send the entire file, never a "
       "fragment or diff. Paths are relative to the project root. Never write go.mod/go.sum or lockfiles — use "
       "setup_project for dependencies.",
       kWriteFileSchema},
      {"read_file", "Read a file from the project. Returns the full content (large files are truncated).",
       kReadFileSchema},
      {"delete_file", "Delete one file from the project.", kDeleteFileSchema},
      {"list_files", "List the project file tree (directories and files), rooted at an optional subdirectory.",
       kListFilesSchema},
      {"search_code",
       "Search all project files for a literal text query. Returns file:line matches with the matching line.",
       kSearchCodeSchema},
      {"run_shell",
       "Run one shell command from the project root (or current directory after a previous `cd`). A bare `cd "
       "<dir>` persists for later commands; `cd x && cmd` affects only that line. Use && to chain. Commands must "
       "be valid for the OS/shell stated in your context. Output and exit code are returned; non-zero exit codes "
       "are reported as errors for you to fix.",
       kRunShellSchema},
      {"setup_project",
       "Initialize the project module and install dependencies. THE ONLY way to create or change go.mod / "
       "package.json dependencies. For Go it runs `go mod init` (when needed), `go get <dep>@latest` for each "
       "dependency, then `go mod tidy`. Call it again any time you need another dependency.",
       kSetupProjectSchema},
      {"verify_app",
       "REQUIRED before declaring any coding task complete. Runs the full pipeline: build, vet, all tests, then "
       "YOUR runtime smoke checks, which must actually exercise the produced artifact (run real CLI commands; "
       "start the server and hit real endpoints). The task is not done until this passes. Returns each step's "
       "real output. cli checks: {type:'cli', command, expect_exit?, expect_contains?}. http checks: "
       "{type:'http', start_command, port, requests:[{method?, path, body?, expect_status?, expect_header?, "
       "expect_body_contains?}]} — redirects are not followed, so 301s and Location headers are directly "
       "observable.",
       kVerifyAppSchema},
  };
}

}  // namespace kest::agent
