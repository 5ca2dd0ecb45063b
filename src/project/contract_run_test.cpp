/*
 * Takes one contract through draft, running and failed in a temporary project, with a proof from
 * elsewhere written in between, to show that an update starts from the stored file and not from
 * the caller's copy.
 */
#include "project/contract_run.h"

#include <gtest/gtest.h>

#include "base/test_util.h"

namespace kest::project {
namespace {

TEST(ContractRunTest, StartMarksRunningAndTheProofKeepsOthersWork) {
  kest::testing::TempDir project;
  const Time created = Time::FromUnix(1741356000);
  auto draft = createContract(project.path(), "Add login", {}, {"true"}, {}, {}, created);
  ASSERT_TRUE(draft) << draft.error().message();

  // A contract exists by now, so the error is about the name and not "no contracts found".
  auto missing = StartContractRun(project.path(), "nope", created);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "contract \"nope\" not found");

  const Time start = Time::FromUnix(1741356100);
  auto running = StartContractRun(project.path(), "latest", start);
  ASSERT_TRUE(running) << running.error().message();
  EXPECT_EQ(running->ID, draft->ID);
  EXPECT_EQ(running->Status, "running");
  EXPECT_EQ(running->UpdatedAt, start);
  EXPECT_EQ(loadContract(project.path(), draft->ID)->Status, "running");

  // A replay in another process proves the contract while the run goes on.
  ASSERT_TRUE(updateContract(project.path(), *running, [](kestContract& c) {
    // running was returned before this write, so its own Proofs stays empty; the two proofs
    // expected below need ProveContractRun to re-read the file.
    c.addProof({.Time = Time::FromUnix(1741356200), .Kind = "replay", .Passed = true});
  }));

  const AgentRunResult run{.At = Time::FromUnix(1741356300),
                           .Passed = false,
                           .Detail = "checks failed",
                           .Engine = "openai:gpt-4o",
                           .InputTokens = 12,
                           .OutputTokens = 34};
  ASSERT_TRUE(ProveContractRun(project.path(), *running, run));
  auto stored = loadContract(project.path(), draft->ID);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->Proofs.size(), 2u);
  EXPECT_EQ(stored->Proofs[0].Kind, "replay");
  const contractProof& proof = stored->Proofs[1];
  EXPECT_EQ(proof.Kind, "agent-run");
  EXPECT_FALSE(proof.Passed);
  EXPECT_EQ(proof.Time, run.At);
  EXPECT_EQ(proof.Detail, "checks failed");
  EXPECT_EQ(proof.Engine, "openai:gpt-4o");
  EXPECT_EQ(proof.InputTokens, 12);
  EXPECT_EQ(proof.OutputTokens, 34);
  // The newest proof decides: the replay had set "passed" at 1741356200, and the failed run at
  // 1741356300 turns it over.
  EXPECT_EQ(stored->Status, "failed");
  EXPECT_EQ(stored->UpdatedAt, run.At);
}

}  // namespace
}  // namespace kest::project
