#include "cmd/chat_cmd.h"

#include "cmd/command.h"

namespace kest::cmd {

Status runChat(const ChatOptions&) { return Fail(notAvailable("the terminal chat")); }

}  // namespace kest::cmd
