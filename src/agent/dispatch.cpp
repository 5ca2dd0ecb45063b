/*
 * Routes a tool call by its exact name to the agent's matching tool method, and turns refused
 * input, unknown names and thrown standard exceptions into failed results, so the run can go on
 * and the model reads what went wrong.
 */
#include <exception>

#include "agent/agent.h"
#include "base/quote.h"

namespace kest::agent {

namespace {

// The end-to-end test compares this text word for word, so change both together.
constexpr std::string_view kResendText =
    "your tool input was not valid JSON (broken string escaping) and was discarded — resend the complete tool "
    "call with correctly escaped content";

}  // namespace

ToolResult Agent::execTool(const Context& ctx, const std::string& name, const std::string& input) {
  // The key that sanitizeToolInputs puts in place of an input that was not JSON.
  if (input.find("\"_malformed_input\"") != std::string::npos) return {std::string(kResendText), false};
  try {
    if (name == "write_file") return toolWriteFile(input);
    if (name == "read_file") return toolReadFile(input);
    if (name == "delete_file") return toolDeleteFile(input);
    if (name == "list_files") return toolListFiles(input);
    if (name == "search_code") return toolSearchCode(input);
    if (name == "run_shell") return toolRunShell(ctx, input);
    if (name == "setup_project") return toolSetupProject(ctx, input);
    if (name == "verify_app") return toolVerifyApp(input);
    // Quote puts the name in double quotes, as in: unknown tool "no_such_tool".
    return {"unknown tool " + Quote(name), false};
  } catch (const std::exception& e) {
    return {name + " failed: " + e.what(), false};
  }
}

}  // namespace kest::agent
