// kest rollback and kest history: the rollback snapshots.
// Each action gets its flags and arguments as a plain struct; the parser fills it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kest::cmd {

// kest rollback: restores a snapshot, picked by number or the newest with --last.
struct RollbackOptions {
  bool last = false;  // --last
  std::vector<std::string> args;
};
Status runRollback(const RollbackOptions& opts);

// kest history: lists recent snapshots.
struct HistoryOptions {
  std::vector<std::string> args;
};
Status runHistory(const HistoryOptions& opts);

}  // namespace kest::cmd
