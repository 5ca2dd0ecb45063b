// The project settings, `.kest/config.json`: whether the baseline passed and how
// it was run, and the model the project pins. Read and written beneath the
// project's descriptor (layout.h), never through a link.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace kest::project {

// The project settings record, `.kest/config.json`: compact JSON with the keys in
// this order; the string fields are left out when empty, onboarding_shown when
// false, auto_shell when absent. Unknown keys are dropped at the next write.
struct kestProjectConfig {
  bool BaselinePassed = false;          // baseline_passed
  std::string BaselineCommand;          // baseline_command
  bool OnboardingShown = false;         // onboarding_shown: carried, never consulted
  std::optional<bool> AutoShell;        // auto_shell: carried, never consulted
  std::string Model;                    // model: the model the project pins
  bool operator==(const kestProjectConfig&) const = default;
};

// The record in `.kest/config.json`; the zero record when it cannot be read or is
// not a JSON object. Fields of the wrong type keep their zero value.
kestProjectConfig readKestProjectConfig(const std::string& projectDir);
// Replaces `.kest/config.json` whole (temporary file, fsync, rename), creating
// `.kest` when it is missing. Most callers ignore the error: a project whose `.kest`
// cannot be written simply keeps no settings.
Status writeKestProjectConfig(const std::string& projectDir, const kestProjectConfig& cfg);
// The record's compact JSON text.
std::string encodeKestProjectConfig(const kestProjectConfig& cfg);

}  // namespace kest::project
