#include <exception>

#include "agent/agent.h"
#include "base/quote.h"

namespace kest::agent {

namespace {

constexpr std::string_view kResendText =
    "your tool input was not valid JSON (broken string escaping) and was discarded — resend the complete tool "
    "call with correctly escaped content";

}  // namespace

ToolResult Agent::execTool(const Context& ctx, const std::string& name, const std::string& input) {
  (void)ctx;
  // The key that sanitizeToolInputs puts in place of an input that was not JSON.
  if (input.find("\"_malformed_input\"") != std::string::npos) return {std::string(kResendText), false};
  try {
    // Each tool is wired in here as it is built.
    return {"unknown tool " + Quote(name), false};
  } catch (const std::exception& e) {
    return {name + " failed: " + e.what(), false};
  }
}

}  // namespace kest::agent
