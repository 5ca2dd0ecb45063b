// The agent's own cost per turn, against the cost of the model request it makes.
//
// A generated project of ~100,000 files and a history kept near the 240 KB budget
// (so compression runs every turn). The agent side: turns of a scripted
// in-process provider that answers at once with one tool call, which the agent
// answers at once; each turn builds the prompt with the project tree, copies the
// history into the request, sanitises the answer, runs the call, compresses the
// history and emits the events. The reference: the real Anthropic provider
// sending the same request (same prompt, history and tools) to the fake model
// service on loopback and parsing a fixed 2 KB answer. Printed: medians and the
// ratio agent/reference (target: at most 1).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/history.h"
#include "agent/test_support.h"
#include "agent/tool_defs.h"
#include "bench_util.h"
#include "engine/anthropic.h"
#include "fakeprovider/fake_provider.h"
#include "project_tree.h"

using namespace kest;
using kest::bench::Clock;
using kest::bench::median;

namespace {

// One scripted answer: a little prose and one write_file call with ~4 KB of
// content, the kind of turn that fills a history.
agent::testing::Script toolTurn(int i) {
  std::string content;
  while (content.size() < 4000) content += std::string(78, 'x') + "\\n";  // an escaped newline in the JSON
  std::string input = R"({"path":"notes/step)" + std::to_string(i) + R"(.txt","content":")" + content + "\"}";
  auto s = agent::testing::Script::Tools({{"call_" + std::to_string(i), "write_file", input}},
                                         "Working on step " + std::to_string(i) + ".");
  s.Usage = engine::Usage{1000, 100, 0, 0};
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int turns = argc > 1 ? std::atoi(argv[1]) : 200;
  std::string root = (std::filesystem::temp_directory_path() / "kest-agent-loop-bench").string();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  bench::ProjectTreeOptions opts;
  auto t0 = Clock::now();
  bench::ProjectTreeStats stats = bench::GenerateProjectTree(root, opts);
  std::printf("tree: %zu files, %zu folders, %.1f MB (%.1f s)\n", stats.files, stats.dirs, stats.bytes / 1e6,
              std::chrono::duration<double>(Clock::now() - t0).count());

  // ---- The agent's own time per turn. ----
  auto scripted = std::make_shared<agent::testing::ScriptedProvider>();
  for (int i = 0; i < turns; ++i) scripted->Add(toolTurn(i));
  agent::Agent a;
  a.Provider = scripted;
  a.Dir = root;
  a.Env = agent::EnvInfo{"linux", "bash", true, "cc", "go version go1.19.8 linux/amd64", "v20.1.0", ""};
  a.MaxTurns = turns;
  size_t events = 0;
  std::vector<Clock::time_point> turnEnds;
  a.EventSink = [&](const agent::Event& ev) {
    ++events;
    if (ev.Kind == agent::kEventTurn) turnEnds.push_back(Clock::now());
  };
  agent::Outcome out = a.Run(Context::Background(), "Build the thing.");
  // Time between the ends of consecutive answers: the tool call, compression,
  // the next prompt and request, and the scripted answer, which costs next to
  // nothing. The first turns, before the history reaches its budget, are left out.
  std::vector<double> agentTurn;
  for (size_t i = 1; i < turnEnds.size(); ++i) {
    if (i < turnEnds.size() / 4) continue;
    agentTurn.push_back(std::chrono::duration<double, std::micro>(turnEnds[i] - turnEnds[i - 1]).count());
  }
  std::printf("run: %d turns, %zu events, history %zu messages, %lld bytes (%s)\n", turns, events,
              a.History().size(), static_cast<long long>(agent::historySize(a.History())),
              out.Detail.empty() ? "ok" : "turn limit");

  // ---- The reference: the same request to the fake service over loopback. ----
  auto server = fakeprovider::FakeProvider::Start();
  if (!server) {
    std::fprintf(stderr, "fake provider: %s\n", server.error().message().c_str());
    return 1;
  }
  fakeprovider::Turn answer;
  for (int i = 0; i < 16; ++i) answer.AddText(std::string(127, 'a' + i % 26) + "\n");
  answer.Usage(1000, 500).Stop("end_turn");
  auto real = engine::NewAnthropicProvider((*server)->URL(), "bench-key", "bench-model");
  engine::Request req;
  req.System = a.systemPrompt();
  req.Messages = a.History();
  req.Tools = agent::toolDefs();
  req.MaxTokens = 16384;
  const int rounds = std::max(20, turns / 4);
  std::vector<double> reference;
  for (int i = 0; i < rounds + 3; ++i) {
    (*server)->Enqueue(fakeprovider::Stream(fakeprovider::Dialect::Anthropic, answer));
    auto start = Clock::now();
    auto q = real->Stream(Context::Background(), req);
    bool done = false;
    while (auto ev = q->Receive()) done = done || ev->Type == engine::kEventDone;
    auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (!done) {
      std::fprintf(stderr, "reference request failed\n");
      return 1;
    }
    if (i >= 3) reference.push_back(took);  // warm connections first
  }
  std::size_t bodyBytes = (*server)->Requests().back().Body.size();

  double agentMedian = median(agentTurn);
  double refMedian = median(reference);
  std::printf("agent turn (median of %zu): %.0f us\n", agentTurn.size(), agentMedian);
  std::printf("reference request of %zu bytes (median of %zu): %.0f us\n", bodyBytes, reference.size(), refMedian);
  std::printf("ratio agent/reference: %.2f (target <= 1.00)\n", agentMedian / refMedian);
  std::filesystem::remove_all(root, ec);
  return 0;
}
