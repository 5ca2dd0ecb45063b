#include "cmd/init_cmd.h"

#include "cmd/command.h"

namespace kest::cmd {

Status runInit(const InitOptions&) { return Fail(notAvailable("kest init")); }

}  // namespace kest::cmd
