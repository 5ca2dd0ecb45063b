#include "cmd/export_learning_cmd.h"

#include "cmd/command.h"

namespace kest::cmd {

Status runExportLearning(const ExportLearningOptions&) { return Fail(notAvailable("kest export-learning")); }

}  // namespace kest::cmd
