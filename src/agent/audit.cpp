#include "agent/agent.h"

namespace kest::agent {

// The audit log is not kept yet; the run loop already reports every executed
// call here.
void Agent::audit(const std::string&, const std::string&, bool, const std::string&) {}

}  // namespace kest::agent
