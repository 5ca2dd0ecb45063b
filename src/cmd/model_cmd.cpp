#include "cmd/model_cmd.h"

#include "cmd/command.h"

namespace kest::cmd {

Status runModel(const ModelOptions&) { return Fail(notAvailable("kest model")); }

Status runModels(const ModelsOptions&) { return Fail(notAvailable("kest models")); }

}  // namespace kest::cmd
