// A `kest do --contract` run as its contract records it: the contract is marked
// "running" when the run starts, and the run's outcome is appended as an
// "agent-run" proof when it ends (which marks it "passed" or "failed"). Both marks
// are changes of the file as it stands (updateContract), so a replay's proof
// written by another process during the run is kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "project/contracts.h"

namespace kest::project {

// Loads the contract ref names (loadContract's rules and errors) and marks it
// "running", updated at now. Gives what was written.
Result<kestContract> StartContractRun(const std::string& projectDir, std::string_view ref, const Time& now);

// What an agent run proved.
struct AgentRunResult {
  Time At;                        // when the run ended
  bool Passed = false;            // the run was verified
  std::string Detail;             // the outcome's detail
  std::string Engine;             // the provider's name
  std::int64_t InputTokens = 0;   // billed tokens
  std::int64_t OutputTokens = 0;
};

// Appends the run's proof to the contract's file; the copy StartContractRun gave
// stands in when the file is gone.
Status ProveContractRun(const std::string& projectDir, const kestContract& running, const AgentRunResult& run);

}  // namespace kest::project
