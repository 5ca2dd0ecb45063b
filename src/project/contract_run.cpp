/*
 * Brackets an agent run with two read-change-write updates of its contract: the first sets the
 * status to "running", the second appends the outcome as a proof.
 */
#include "project/contract_run.h"

namespace kest::project {

Result<kestContract> StartContractRun(const std::string& projectDir, std::string_view ref, const Time& now) {
  auto loaded = loadContract(projectDir, ref);
  if (!loaded) return Fail(loaded.error());
  // Sets two fields on the record updateContract reads back, so a proof stored since the load
  // above stays.
  return updateContract(projectDir, *loaded, [&](kestContract& c) {
    c.Status = "running";
    c.UpdatedAt = now;
  });
}

Status ProveContractRun(const std::string& projectDir, const kestContract& running, const AgentRunResult& run) {
  const contractProof proof{.Time = run.At,
                            .Kind = "agent-run",
                            .Passed = run.Passed,
                            .Detail = run.Detail,
                            .Engine = run.Engine,
                            .InputTokens = run.InputTokens,
                            .OutputTokens = run.OutputTokens};
  // addProof also sets Status and UpdatedAt from the proof.
  auto written = updateContract(projectDir, running, [&](kestContract& c) { c.addProof(proof); });
  if (!written) return Fail(written.error());
  return {};
}

}  // namespace kest::project
