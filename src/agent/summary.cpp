#include "agent/summary.h"

#include <algorithm>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace kest::agent {

namespace {

constexpr size_t kResultSummaryBytes = 120;

// The string member name of obj, or empty when it is absent or not a string.
std::string stringMember(const JsonValue& obj, std::string_view name) {
  const JsonValue* v = obj.FindExact(name);
  return v != nullptr && v->IsString() ? v->AsString() : std::string();
}

}  // namespace

int countLines(std::string_view text) {
  if (text.empty()) return 0;
  return static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
}

std::string summarizeInput(std::string_view tool, std::string_view input) {
  auto parsed = ParseJson(input);
  JsonValue obj = parsed && parsed->IsObject() ? std::move(*parsed) : JsonValue::Object();

  if (tool == "read_file" || tool == "list_files" || tool == "delete_file") return stringMember(obj, "path");
  if (tool == "search_code") return stringMember(obj, "query");
  if (tool == "run_shell") return stringMember(obj, "command");
  if (tool == "write_file") {
    const JsonValue* content = obj.FindExact("content");
    int lines = content != nullptr && content->IsString() ? countLines(content->AsString()) : 0;
    return stringMember(obj, "path") + " (" + std::to_string(lines) + " lines)";
  }
  if (tool == "setup_project") {
    std::string summary = stringMember(obj, "language");
    const JsonValue* deps = obj.FindExact("deps");
    if (deps != nullptr && deps->IsArray()) {
      std::vector<std::string> names;
      for (const JsonValue& d : deps->Items()) {
        if (d.IsString()) names.push_back(d.AsString());
      }
      if (!names.empty()) summary += ": " + Join(names, ", ");
    }
    return summary;
  }
  if (tool == "verify_app") {
    const JsonValue* checks = obj.FindExact("checks");
    if (checks == nullptr || !checks->IsArray()) return "";
    return std::to_string(checks->Size()) + " runtime checks";
  }
  return "";
}

std::string summarizeResult(std::string_view tool, std::string_view result, bool ok) {
  if (tool == "verify_app") return ok ? "verification passed" : "verification failed";
  std::string_view line = TrimSpace(result);
  line = line.substr(0, line.find('\n'));
  if (line.size() <= kResultSummaryBytes) return std::string(line);
  return std::string(CutToBytes(line, kResultSummaryBytes)) + "...";
}

}  // namespace kest::agent
