#include "cmd/execute.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cmd/command.h"
#include "cmd/help.h"
#include "cmd/overrides.h"
#include "cmd/parse.h"
#include "cmd/tree.h"
#include "cmd/version.h"
#include "display/banner.h"

namespace kest::cmd {

namespace {

void writeOut(const std::string& text) {
  std::cout.flush();
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

Status runCommandLine(const std::vector<std::string>& args) {
  Result<ParsedCommand> parsed = parseCommandLine(args, commandTree());
  if (!parsed) return Fail(parsed.error());
  const Invocation& in = parsed->invocation;
  switch (parsed->outcome) {
    case ParsedCommand::Outcome::Help:
      writeOut(helpText(in.Path()));
      return {};
    case ParsedCommand::Outcome::Version:
      writeOut(display::BannerPlain("") + "\nkest version " + rootVersion() + "\n");
      return {};
    case ParsedCommand::Outcome::Run:
      break;
  }
  setProviderOverrides(ProviderOverrides{
      .provider = in.String("provider"),
      .baseURL = in.String("base-url"),
      .model = in.String("model"),
      .apiKey = in.String("api-key"),
  });
  const CommandSpec& command = *in.Path().back();
  if (!command.action) {
    writeOut(helpText(in.Path()));
    return {};
  }
  return command.action(in);
}

void Execute(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Status status = runCommandLine(args);
  if (!status) {
    std::cout.flush();
    std::fflush(stdout);
    if (isQuietFailure(status.error())) std::exit(1);
    std::string line = status.error().message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
  }
}

}  // namespace kest::cmd
