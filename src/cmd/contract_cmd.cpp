#include "cmd/contract_cmd.h"

#include "cmd/command.h"

namespace kest::cmd {

Status runContract(const ContractOptions&) { return Fail(notAvailable("kest contract")); }

Status runContractList(const ContractListOptions&) { return Fail(notAvailable("kest contract list")); }

Status runContractShow(const ContractShowOptions&) { return Fail(notAvailable("kest contract show")); }

Status runContractReplay(const ContractReplayOptions&) { return Fail(notAvailable("kest contract replay")); }

}  // namespace kest::cmd
