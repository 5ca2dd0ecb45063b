// The command layer names the agent's permission modes as the agent defines them.
#pragma once

#include "agent/permission_mode.h"

namespace kest::cmd {

using agent::PermissionMode;
using agent::PermissionFullAuto;
using agent::PermissionAutoSafe;
using agent::PermissionAsk;
using agent::PermissionReadOnly;

}  // namespace kest::cmd
