#include "cmd/config_cmd.h"

#include "cmd/command.h"

namespace kest::cmd {

Status runConfig(const ConfigOptions&) { return Fail(notAvailable("kest config")); }

Status runConfigSet(const ConfigSetOptions&) { return Fail(notAvailable("kest config set")); }

Status runConfigClear(const ConfigClearOptions&) { return Fail(notAvailable("kest config clear")); }

Status runConfigPermission(const ConfigPermissionOptions&) { return Fail(notAvailable("kest config permission")); }

Status runConfigModel(const ConfigModelOptions&) { return Fail(notAvailable("kest config model")); }

}  // namespace kest::cmd
