/*
 * Picks a shell and wraps command text for it unescaped: as one argv element for bash or sh, or
 * between outer quotes for cmd.
 */
#include "shell/command.h"

#include "base/paths.h"

namespace kest::shell {

Interpreter FindInterpreter() {
  if (std::string bash = LookPath("bash"); !bash.empty()) return {std::move(bash), "bash"};
  return {"/bin/sh", "sh"};
}

std::vector<std::string> InterpreterArgv(const Interpreter& shell, std::string_view text) {
  return {shell.Path, "-c", std::string(text)};
}

std::string WindowsCommandLine(std::string_view text) {
  std::string line = "cmd /s /c \"";
  line.append(text);
  line.push_back('"');
  return line;
}

}  // namespace kest::shell
