#include "cmd/execute.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "base/signals.h"
#include "cmd/command.h"
#include "cmd/help.h"
#include "cmd/parse.h"
#include "cmd/tree.h"
#include "cmd/version.h"
#include "display/banner.h"
#include "display/sanitize.h"

namespace kest::cmd {

namespace {

void writeOut(const std::string& text) {
  std::cout.flush();
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// Runs what the command line asked for once it has been parsed.
Status runParsed(const ParsedCommand& parsed) {
  const Invocation& in = parsed.invocation;
  switch (parsed.outcome) {
    case ParsedCommand::Outcome::Help:
      writeOut(helpText(in.Path()));
      return {};
    case ParsedCommand::Outcome::Version:
      writeOut(display::BannerPlain("") + "\nkest version " + rootVersion() + "\n");
      return {};
    case ParsedCommand::Outcome::Run:
      break;
  }
  const CommandSpec& command = *in.Path().back();
  if (!command.action) {
    writeOut(helpText(in.Path()));
    return {};
  }
  return command.action(in);
}

// Overwrites the values of secret flags in the process's own argument words: the
// kernel shows those words to every user (ps, /proc/<pid>/cmdline), and the
// commands kest runs could read them there. The parsed copies keep the values.
void hideSecrets(int argc, char** argv, const ParsedCommand& parsed) {
  for (const ParsedCommand::SecretValue& s : parsed.secrets) {
    const std::size_t word = s.arg + 1;  // argv[0] is the program
    if (word >= static_cast<std::size_t>(argc)) continue;
    char* text = argv[word];
    const std::size_t size = std::strlen(text);
    if (s.offset < size) std::memset(text + s.offset, '*', size - s.offset);
  }
}

}  // namespace

void Execute(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Result<ParsedCommand> parsed = parseCommandLine(args, commandTree());
  Status status;
  if (parsed) {
    hideSecrets(argc, argv, *parsed);
    try {
      status = runParsed(*parsed);
    } catch (const std::system_error& e) {
      // A thread the command cannot do without could not be started (a limit
      // on the user's processes): an error, not an abort.
      if (e.code() != std::errc::resource_unavailable_try_again) throw;
      status = Fail(Error(std::string("starting a thread: ") + e.what(), e.code()));
    } catch (const std::bad_alloc&) {
      // Memory ran out (a limit on the address space), on this thread or on one
      // the command started: an error, not an abort.
      status = Fail(Error("out of memory", std::make_error_code(std::errc::not_enough_memory)));
    }
  } else {
    status = Fail(parsed.error());
  }
  // kest ends now with the command's status: a signal on the way out must not
  // turn that into a death by signal.
  AbsorbTerminatingSignals();
  if (!status) {
    std::cout.flush();
    std::fflush(stdout);
    if (isQuietFailure(status.error())) std::exit(1);
    // Error texts quote paths, file contents and servers' answers: the terminal
    // gets them without their control sequences.
    std::string line = display::StripControls(status.error().message()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
  }
}

}  // namespace kest::cmd
