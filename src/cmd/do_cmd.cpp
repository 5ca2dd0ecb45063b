#include "cmd/do_cmd.h"

#include "cmd/command.h"

namespace kest::cmd {

Status runDo(const DoOptions&) { return Fail(notAvailable("kest do")); }

}  // namespace kest::cmd
