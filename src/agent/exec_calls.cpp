#include <exception>

#include "agent/agent.h"
#include "agent/summary.h"

namespace kest::agent {

namespace {

constexpr std::string_view kCancelledByUser = "cancelled by user";

}  // namespace

std::vector<engine::Block> Agent::execCalls(const Context& ctx, const std::vector<engine::Block>& calls) {
  std::vector<engine::Block> results;
  results.reserve(calls.size());
  for (const engine::Block& call : calls) {
    // Every call gets a result, so the history stays a valid sequence of calls
    // and results for the next request.
    if (ctx.Done()) {
      results.push_back(engine::ToolResultBlock(call.ID, std::string(kCancelledByUser), true));
      continue;
    }
    Event start;
    start.Kind = kEventToolStart;
    start.Tool = call.Name;
    start.ToolID = call.ID;
    // The summary is made once: the line shown and the audit line say the same.
    start.Detail = summarizeInput(call.Name, call.Input);
    emit(start);

    ToolResult r = execTool(ctx, call.Name, call.Input);
    std::string summary = summarizeResult(call.Name, r.Text, r.OK);
    audit(call.Name, start.Detail, r.OK, summary);

    Event done;
    done.Kind = kEventToolDone;
    done.Tool = call.Name;
    done.ToolID = call.ID;
    done.OK = r.OK;
    done.Detail = summary;
    results.push_back(engine::ToolResultBlock(call.ID, std::move(r.Text), !r.OK));
    emit(done);
  }
  return results;
}

}  // namespace kest::agent
