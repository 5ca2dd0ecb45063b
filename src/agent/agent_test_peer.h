// Test-only access to an Agent's private state: start a run with unverified
// changes, shorten the pause between model attempts, look at what a run left.
#pragma once

#include <chrono>
#include <string>

#include "agent/agent.h"

namespace kest::agent {

class AgentTestPeer {
 public:
  explicit AgentTestPeer(Agent& a) : a_(a) {}

  bool dirty() const { return a_.dirty; }
  void setDirty(bool v) { a_.dirty = v; }
  bool verifiedOnce() const { return a_.verifiedOnce; }
  void setVerifiedOnce(bool v) { a_.verifiedOnce = v; }
  const std::string& lastStop() const { return a_.lastStop; }
  std::string& shellCwd() { return a_.shellCwd; }
  void setRetryPause(std::chrono::nanoseconds d) { a_.retryPause = d; }

 private:
  Agent& a_;
};

}  // namespace kest::agent
