// The checks of the agent's own verification: for a Go module with a main
// package, build a smoke binary in the project root and run it with --help.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "verify/verify.h"

namespace kest::agent {

// The file the smoke build writes in the project root (and leaves there).
inline constexpr const char* kSmokeBinary = "kest-smoke-bin.exe";

// The Go main package of the project at root: "." when the root holds one, else
// "./cmd/<name>" for the first folder under cmd (in name order) that does;
// nothing without go.mod or without a main package. A folder holds one when a
// regular .go file in it (not a _test.go file, links not followed) contains
// "package main".
std::optional<std::string> goMainDir(const std::string& root);

// The two smoke checks for a main package: "go build -o kest-smoke-bin.exe <pkg>"
// and "./kest-smoke-bin.exe --help". The package is quoted for the shell when it
// holds anything but letters, digits and "._/-", so a folder name can neither
// break the command nor add one.
std::vector<verify::Check> smokeChecks(const std::string& mainDir);

}  // namespace kest::agent
