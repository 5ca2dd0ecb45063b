// The command interpreter that runs a shell command line: bash from the PATH, else
// /bin/sh, always as argv {shell, "-c", text}. On Windows the interpreter is cmd
// with the raw line `cmd /s /c "<text>"`; that line is built here too, as a pure
// function, for the Windows flavour of the command translation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kest::shell {

struct Interpreter {
  std::string Path;  // the program file
  std::string Name;  // "bash" or "sh", for descriptions of the environment
};

// bash as found on the PATH (absolute entries only), else /bin/sh.
Interpreter FindInterpreter();

// {interpreter, "-c", text}.
std::vector<std::string> InterpreterArgv(const Interpreter& shell, std::string_view text);

// cmd /s /c "<text>": the text unchanged between the quotes (cmd strips the outer
// quotes and runs the text as typed).
std::string WindowsCommandLine(std::string_view text);

}  // namespace kest::shell
