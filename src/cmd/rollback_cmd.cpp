#include "cmd/rollback_cmd.h"

#include "cmd/command.h"

namespace kest::cmd {

Status runRollback(const RollbackOptions&) { return Fail(notAvailable("kest rollback")); }

Status runHistory(const HistoryOptions&) { return Fail(notAvailable("kest history")); }

}  // namespace kest::cmd
