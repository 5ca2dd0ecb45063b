// kest do: one agent request without the chat, for scripts and other tools. It runs
// only in the modes that need no approvals, requires the agent to do work and
// verify it, prints the agent's events as plain text while they happen (flushed
// after each, so a pipe reads them live), optionally records the outcome as a proof
// in a work contract, and ends with "RESULT: VERIFIED OK" and status 0 or
// "RESULT: NOT VERIFIED" and status 1. No rollback snapshot is taken.
// Each action gets its flags and arguments as a plain struct; the parser fills it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "config/overrides.h"

namespace kest::cmd {

// kest do "<request>": runs one request without the chat and exits.
struct DoOptions {
  config::ProviderOverrides provider;  // the root's persistent provider flags
  std::string dir;  // --dir
  std::string permission;  // --permission
  std::string contract;  // --contract
  std::vector<std::string> args;
};
// A run that is not verified has printed its verdict and gives a quietFailure
// (status 1, nothing on standard error); every other error is the command's.
Status runDo(const DoOptions& opts);

}  // namespace kest::cmd
