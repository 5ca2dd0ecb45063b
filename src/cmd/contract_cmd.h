// kest contract and its subcommands: executable work contracts.
// Each action gets its flags and arguments as a plain struct; the parser fills it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kest::cmd {

// kest contract "<intent>": creates a contract.
struct ContractOptions {
  std::vector<std::string> success;  // --success, one per occurrence
  std::vector<std::string> check;  // --check
  std::vector<std::string> allow;  // --allow
  std::vector<std::string> deny;  // --deny
  std::vector<std::string> args;
};
Status runContract(const ContractOptions& opts);

// kest contract list: lists recent contracts.
struct ContractListOptions {
  std::vector<std::string> args;
};
Status runContractList(const ContractListOptions& opts);

// kest contract show [id]: shows a contract, the latest by default.
struct ContractShowOptions {
  std::vector<std::string> args;
};
Status runContractShow(const ContractShowOptions& opts);

// kest contract replay [id]: reruns a contract's checks and appends proof.
struct ContractReplayOptions {
  std::vector<std::string> args;
};
Status runContractReplay(const ContractReplayOptions& opts);

}  // namespace kest::cmd
