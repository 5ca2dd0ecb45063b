/*
 * Builds the JSON record of one verification run and stores it in the project's runs folder.
 * ledgerJson passes each check through redactedCheck and redacts the step texts as it writes them,
 * so a caller gets text that can go to disk as it is. ledgerFileName derives the name from a time,
 * and writeLedgerFile takes both strings without looking into them. The three share no state, so
 * using the same time for name and content is up to the caller.
 */
#include "agent/ledger.h"

#include "agent/audit.h"
#include "agent/tool_support.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/unique_fd.h"
#include "kestfs/beneath.h"
#include "project/layout.h"
#include "verify/check_json.h"

namespace kest::agent {

namespace {

// A check with every text redacted, so a token in a command or a header value
// never reaches the ledger.
verify::Check redactedCheck(verify::Check c) {
  c.Type = redactSensitive(c.Type);
  c.Command = redactSensitive(c.Command);
  c.ExpectContains = redactSensitive(c.ExpectContains);
  c.StartCommand = redactSensitive(c.StartCommand);
  for (verify::HTTPRequest& r : c.Requests) {
    r.Method = redactSensitive(r.Method);
    r.Path = redactSensitive(r.Path);
    r.Body = redactSensitive(r.Body);
    r.ExpectBodyContains = redactSensitive(r.ExpectBodyContains);
    // Map keys can't be changed in place, so the headers are rebuilt in a new map that replaces
    // the old one after the loop.
    std::map<std::string, std::string> headers;
    for (const auto& [name, value] : r.ExpectHeader) {
      // "Authorization" alone as a name is no secret; the pair is.
      std::string pair = redactSensitive(name + ": " + value);
      if (pair == kRedactedLine) {
        headers[redactSensitive(name)] = std::string(kRedactedLine);
      } else {
        headers[name] = value;
      }
    }
    r.ExpectHeader = std::move(headers);
  }
  return c;
}

}  // namespace

std::string ledgerJson(const Time& when, bool passed, const std::vector<verify::Step>& steps,
                       const std::vector<verify::Check>& checks) {
  std::string out;
  JsonWriter w(out, true);
  w.BeginObject();
  w.Key("time");
  w.String(when.FormatRFC3339());
  w.Key("passed");
  w.Bool(passed);
  w.Key("checks");
  w.BeginArray();
  for (const verify::Check& c : checks) verify::WriteCheck(w, redactedCheck(c));
  w.EndArray();
  w.Key("steps");
  w.BeginArray();
  for (const verify::Step& s : steps) {
    w.BeginObject();
    w.Key("name");
    w.String(redactSensitive(s.Name));
    std::string command = redactSensitive(s.Command);
    if (!command.empty()) {
      w.Key("command");
      w.String(command);
    }
    w.Key("passed");
    w.Bool(s.Passed);
    w.Key("skipped");
    w.Bool(s.Skipped);
    // Redaction comes before the cut: cutting first could split a secret at the limit and leave a
    // piece that is no longer recognised.
    std::string output = cutHead(redactSensitive(s.Output), kLedgerOutputBytes, "...");
    if (!output.empty()) {
      w.Key("output_summary");
      w.String(output);
    }
    w.Key("duration");
    w.String(FormatDuration(s.Duration));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  out.push_back('\n');
  return out;
}

// The nine fraction digits keep two runs within the same second from getting the same name.
std::string ledgerFileName(const Time& when) { return "verify-" + when.Format("20060102-150405.000000000") + ".json"; }

Result<std::string> writeLedgerFile(const std::string& dir, const std::string& name, std::string_view json) {
  Result<UniqueFd> runs = project::MakeKest(dir, project::kRunsDir);
  if (!runs) return Fail(runs.error());
  std::string rel = project::KestRel(project::kRunsDir) + "/" + name;
  // The write goes through the open folder's descriptor plus the bare name, so the folder isn't
  // looked up again by its path.
  if (Status s = kestfs::WritePrivateAt(runs->get(), name, json, dir + "/" + rel); !s) return Fail(s.error());
  return rel;
}

}  // namespace kest::agent
