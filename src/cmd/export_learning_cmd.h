// kest export-learning: learning documents as PDF.
// Each action gets its flags and arguments as a plain struct; the parser fills it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kest::cmd {

// kest export-learning [slug]: exports learning documents as PDF.
struct ExportLearningOptions {
  bool all = false;  // --all
  std::string output;  // --output/-o, default ".")
  std::vector<std::string> args;
};
Status runExportLearning(const ExportLearningOptions& opts);

}  // namespace kest::cmd
