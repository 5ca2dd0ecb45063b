/*
 * Declares the whole kest command line as one tree of CommandSpec values: names, help texts,
 * argument rules, flags and the action behind each command. An action does little itself: it reads
 * its flags from the Invocation by name, packs them with the arguments into the options struct of
 * a run function, and returns that function's Status. Help and completion instead read the tree
 * itself through commandTree(), which builds it on first use and then shares it unchanged. Flag
 * names tie declarations to actions as plain strings, so the two must be changed together.
 */
#include "cmd/tree.h"

#include <cstdio>
#include <iostream>

#include "browserbridge/manifest.h"
#include "cmd/browser_cmd.h"
#include "cmd/chat_cmd.h"
#include "cmd/completion.h"
#include "cmd/config_cmd.h"
#include "cmd/connect_cmd.h"
#include "cmd/contract_cmd.h"
#include "cmd/do_cmd.h"
#include "cmd/export_learning_cmd.h"
#include "cmd/help.h"
#include "cmd/init_cmd.h"
#include "cmd/mcp_cmd.h"
#include "cmd/memory_cmd.h"
#include "cmd/model_cmd.h"
#include "cmd/rollback_cmd.h"
#include "config/overrides.h"

namespace kest::cmd {

namespace {

// The values are given by position here and in the three builders below, so they must keep the
// order of FlagSpec's fields. A flag starts with no one-letter form, not persistent and not
// secret; the with-style wrappers further down change that.
FlagSpec boolFlag(std::string name, std::string usage) {
  return FlagSpec{std::move(name), 0, FlagKind::Bool, std::move(usage), "", false};
}
// def is left out where the flag has no default to declare, as for --provider, and given where it
// has one, as "auto" for --format.
FlagSpec stringFlag(std::string name, std::string usage, std::string def = "") {
  return FlagSpec{std::move(name), 0, FlagKind::String, std::move(usage), std::move(def), false};
}
// The default is text, since FlagSpec keeps the defaults of all kinds in one field: "6", not 6.
// The compiler therefore cannot catch a default that is not a number.
FlagSpec intFlag(std::string name, std::string usage, std::string def) {
  return FlagSpec{std::move(name), 0, FlagKind::Int, std::move(usage), std::move(def), false};
}
// For flags that may be repeated. Actions read them with Strings, which gives a list, where String
// gives one value.
FlagSpec listFlag(std::string name, std::string usage) {
  return FlagSpec{std::move(name), 0, FlagKind::StringList, std::move(usage), "", false};
}
// Takes the flag by value and returns the changed copy, as persistent and secret do, so the
// wrappers nest: secret(persistent(stringFlag(…))) yields one flag with both marks, and the order
// of nesting does not matter.
FlagSpec withShort(FlagSpec f, char shorthand) {
  f.shorthand = shorthand;
  return f;
}
// A persistent flag is declared once on a parent and read by the actions below it: --store sits on
// memory, yet the search action asks for it with in.String("store").
FlagSpec persistent(FlagSpec f) {
  f.persistent = true;
  return f;
}
// Applied to --api-key alone, whose value is a credential. A new flag that carries a key or token
// needs this mark too.
FlagSpec secret(FlagSpec f) {
  f.secret = true;
  return f;
}

// Shared by memory, mcp and connect so that their help stays the same; browser words its own.
const char* const kStoreUsage = "memory store path (default ~/.kest/archive.json)";

// The root's persistent provider flags, for the commands that resolve a provider.
config::ProviderOverrides providerFlags(const Invocation& in) {
  // These four names must match the persistent flags buildTree puts on the root. The lookup is by
  // string, so renaming a flag in one place alone still compiles. Nothing is stored globally here:
  // each action passes the result on in its options.
  return {.provider = in.String("provider"),
          .baseURL = in.String("base-url"),
          .model = in.String("model"),
          .apiKey = in.String("api-key")};
}

// help and completion, which print rather than do.
Status printText(const std::string& text) {
  // Written by length, exactly as given: no line feed is added and nothing in the text is taken as
  // a format. That matters for the completion scripts, which a shell reads as code.
  std::fwrite(text.data(), 1, text.size(), stdout);
  return {};
}

// The command acts on its own as well as holding subcommands: plain "kest config" shows the active
// settings, while set, clear, permission and model each have an action of their own.
CommandSpec configCommand() {
  return CommandSpec{
      .use = "config",
      .shortHelp = "Show or change the configured AI provider",
      .longHelp = "Kest connects directly to an AI provider with your own API key.\n"
                  "This command shows the active provider/model and where the key comes from.",
      .action = [](const Invocation& in) { return runConfig({.provider = providerFlags(in), .args = in.Args()}); },
      .subcommands =
          {
              {.use = "set",
               .shortHelp = "Interactively choose the provider, API key, and model",
               .action = [](const Invocation& in) { return runConfigSet({.args = in.Args()}); }},
              {.use = "clear",
               .shortHelp = "Remove the stored provider configuration and API key",
               .action = [](const Invocation& in) { return runConfigClear({.args = in.Args()}); }},
              {.use = "permission [full-auto|auto-safe|ask|read-only]",
               .shortHelp = "Show or set the default permission mode",
               .args = ArgRule::AtMost(1),
               .action = [](const Invocation& in) { return runConfigPermission({.args = in.Args()}); }},
              {.use = "model [model-id]",
               .shortHelp = "Show or change the active model without re-entering credentials",
               .args = ArgRule::AtMost(1),
               .action =
                   [](const Invocation& in) {
                     // Of the four subcommands this one alone gets the provider flags; set, clear
                     // and permission receive just their arguments.
                     return runConfigModel({.provider = providerFlags(in), .args = in.Args()});
                   }},
          },
  };
}

// The intent is a single argument and so needs quotes: contract "add csv export" passes one, while
// the same words unquoted are three and break AtMost(1). The rule also lets none through, so
// runContract has to cope with empty args.
CommandSpec contractCommand() {
  return CommandSpec{
      .use = "contract \"<intent>\"",
      .shortHelp = "Create, inspect, and replay executable work contracts",
      .longHelp = "Contracts capture intent, success criteria, scope, verification checks, and proof for a "
                  "piece of agent work.",
      .args = ArgRule::AtMost(1),
      .flags =
          {
              listFlag("success", "success criterion; repeat for multiple criteria"),
              listFlag("check", "CLI verification command; repeat for multiple checks"),
              listFlag("allow", "path or glob that is in scope; repeat for multiple paths"),
              listFlag("deny", "path or glob that must not change; repeat for multiple paths"),
          },
      .action =
          [](const Invocation& in) {
            // Each use of a flag adds to its list, so --check "make" --check "make test" asks for
            // two checks. A flag that was not given leaves its list empty, and the lists are not
            // compared with each other here: a path may be in both allow and deny.
            return runContract({.success = in.Strings("success"),
                                .check = in.Strings("check"),
                                .allow = in.Strings("allow"),
                                .deny = in.Strings("deny"),
                                .args = in.Args()});
          },
      .subcommands =
          {
              {.use = "list",
               .shortHelp = "List recent contracts",
               .action = [](const Invocation& in) { return runContractList({.args = in.Args()}); }},
              {.use = "show [id]",
               .shortHelp = "Show a contract, defaulting to the latest",
               .args = ArgRule::AtMost(1),
               .action = [](const Invocation& in) { return runContractShow({.args = in.Args()}); }},
              {.use = "replay [id]",
               .shortHelp = "Rerun a contract's verification checks and append proof",
               .args = ArgRule::AtMost(1),
               .action = [](const Invocation& in) { return runContractReplay({.args = in.Args()}); }},
          },
  };
}

// --store is declared once, on memory itself, and each of the five subcommands reads it from
// there. memory has no action of its own.
CommandSpec memoryCommand() {
  // The flags that search and context have in common. Each call builds a new vector, so context
  // can add to its copy without changing search's. With json true the result holds five flags,
  // with false four.
  auto searchFlags = [](bool json) {
    std::vector<FlagSpec> f = {
        withShort(intFlag("limit", "maximum evidence matches", "6"), 'n'),
        stringFlag("collection", "search this collection across workspaces (omit for the exact current workspace)"),
        stringFlag("from", "search only this provider"),
        boolFlag("all-projects", "intentionally search every project and workspace"),
    };
    // Only search can print machine-readable results; context does not declare --json, and its
    // action must not ask for it.
    if (json) f.push_back(boolFlag("json", "print machine-readable results"));
    return f;
  };
  // Built ahead of the tree because a flag has to be appended, which cannot be done inside the
  // braces below. The four shared flags and --max-chars make five.
  std::vector<FlagSpec> contextFlags = searchFlags(false);
  contextFlags.push_back(intFlag("max-chars", "maximum context pack size", "12000"));

  return CommandSpec{
      .use = "memory",
      .shortHelp = "Import, search, and package your conversation history",
      .longHelp = "Kest memory is a local, provider-neutral archive. Raw exports stay on your machine.",
      .flags = {persistent(stringFlag("store", kStoreUsage))},
      .subcommands =
          {
              {.use = "import <export.zip|conversations.json|file.md|file.txt>",
               .shortHelp = "Import a ChatGPT/Claude export, ZIP, Markdown, or text file",
               .args = ArgRule::Exactly(1),
               .flags = {stringFlag("format", "export format: auto, chatgpt, claude, or text", "auto"),
                         stringFlag("collection", "archive collection, such as personal, work, or a project name",
                                    "default")},
               .action =
                   [](const Invocation& in) {
                     // Here --collection names where the import goes, and falls back to "default".
                     // In search and context the same name narrows the query and has no default,
                     // since leaving it out means the current workspace.
                     return runMemoryImport({.store = in.String("store"),
                                             .format = in.String("format"),
                                             .collection = in.String("collection"),
                                             .args = in.Args()}, std::cout);
                   }},
              {.use = "search <query>",
               .shortHelp = "Search conversation history and show matching evidence",
               .args = ArgRule::AtLeast(1),
               .flags = searchFlags(true),
               .action =
                   [](const Invocation& in) {
                     // AtLeast(1) lets the query go unquoted: memory search rate limit arrives as
                     // two entries in args, so runMemorySearch must treat args as words of one
                     // query, not as separate queries.
                     return runMemorySearch({.store = in.String("store"),
                                             .limit = in.Int("limit"),
                                             .collection = in.String("collection"),
                                             .from = in.String("from"),
                                             .allProjects = in.Bool("all-projects"),
                                             .json = in.Bool("json"),
                                             .args = in.Args()}, std::cout);
                   }},
              {.use = "context <query>",
               .shortHelp = "Create a cited context pack for another AI",
               .args = ArgRule::AtLeast(1),
               .flags = contextFlags,
               .action =
                   [](const Invocation& in) {
                     // Named fields must come in the order the options struct declares them, here
                     // and in the other actions; a new one put in the wrong place does not
                     // compile.
                     return runMemoryContext({.store = in.String("store"),
                                              .limit = in.Int("limit"),
                                              .collection = in.String("collection"),
                                              .from = in.String("from"),
                                              .allProjects = in.Bool("all-projects"),
                                              .maxChars = in.Int("max-chars"),
                                              .args = in.Args()}, std::cout);
                   }},
              {.use = "stats",
               .shortHelp = "Show local archive statistics",
               .args = ArgRule::NoArgs(),
               .action =
                   [](const Invocation& in) { return runMemoryStats({.store = in.String("store")}, std::cout); }},
              {.use = "source <conversation-id> [message-id]",
               .shortHelp = "Inspect the exact messages behind a Kest citation",
               .args = ArgRule::Between(1, 2),
               .action =
                   [](const Invocation& in) {
                     // The arguments are told apart by position alone: the first is the
                     // conversation, the second, if there is one, the message within it.
                     return runMemorySource({.store = in.String("store"), .args = in.Args()}, std::cout);
                   }},
          },
  };
}

// install and host both read the --store declared here, so the option is spelled the same for
// each. host is given no output stream, unlike install: browsers talk to a native messaging host
// over its standard input and output, where stray text would corrupt the messages.
CommandSpec browserCommand() {
  return CommandSpec{
      .use = "browser",
      .shortHelp = "Connect the Kest browser extension",
      .flags = {persistent(stringFlag("store", "memory store (default ~/.kest/archive.json)"))},
      .subcommands =
          {
              {.use = "install",
               .shortHelp = "Register the installed Kest app with Chrome and Edge",
               .args = ArgRule::NoArgs(),
               .flags = {stringFlag("extension-id", "Kest extension ID (shown in its popup)",
                                    std::string(browserbridge::kDefaultExtensionID))},
               .action =
                   [](const Invocation& in) {
                     // --extension-id has kDefaultExtensionID as its declared default, so the
                     // action needs no fallback of its own.
                     return runBrowserInstall(
                         {.store = in.String("store"), .extensionID = in.String("extension-id")}, std::cout);
                   }},
              {.use = "host",
               .shortHelp = "Run the native messaging host (diagnostics)",
               .args = ArgRule::NoArgs(),
               .action = [](const Invocation& in) { return runBrowserHostCommand({.store = in.String("store")}); }},
          },
  };
}

// Finds the command that "kest help <topic...>" asks about.
Status helpAction(const Invocation& in) {
  // The path starts at the root, so "kest help" without a topic skips the loop and prints the
  // root's help. Its pointers lead into the shared tree, which is never changed or moved once
  // built, and so stay valid.
  CommandPath path = {&commandTree()};
  for (const std::string& word : in.Args()) {
    // Each word is looked up among the subcommands of the command found before it, never across
    // the whole tree: "memory search" finds memory under the root, then search under memory, while
    // "search" alone is unknown.
    const CommandSpec* sub = path.back()->FindSubcommand(word);
    // The message quotes the full topic rather than the word that failed, so "help memory foo"
    // reports "memory foo". Nothing has been printed by then, as the help text is written only
    // after every word is matched.
    if (sub == nullptr) {
      std::string topic;
      for (const std::string& w : in.Args()) topic += (topic.empty() ? "" : " ") + w;
      return Fail("unknown help topic \"" + topic + "\"; run \"kest help\" for the list of commands");
    }
    path.push_back(sub);
  }
  // helpText gets the whole path from the root, not just the last command: for "memory search"
  // that is kest, memory and search.
  return printText(helpText(path));
}

// Each action generates its script from commandTree() when it runs, so commands and flags added to
// the tree reach the generators without a change here. Calling it inside an action is fine, as the
// tree is finished by then.
CommandSpec completionCommand() {
  return CommandSpec{
      .use = "completion",
      .shortHelp = "Print the shell completion script for bash, zsh, or fish",
      .longHelp = "Print a script that teaches your shell to complete kest's commands and flags.\n"
                  "See the help of each shell's subcommand for how to load it.",
      .subcommands =
          {
              {.use = "bash",
               .shortHelp = "Print the completion script for bash",
               .longHelp = "Print the completion script for bash.\n\n"
                           "Load it into the current shell:\n"
                           "  source <(kest completion bash)\n\n"
                           "Load it in every new shell:\n"
                           "  kest completion bash > ~/.local/share/bash-completion/completions/kest",
               .args = ArgRule::NoArgs(),
               .action = [](const Invocation&) { return printText(bashCompletion(commandTree())); }},
              {.use = "zsh",
               .shortHelp = "Print the completion script for zsh",
               .longHelp = "Print the completion script for zsh.\n\n"
                           "Load it into the current shell (compinit must have run):\n"
                           "  source <(kest completion zsh)\n\n"
                           "Load it in every new shell, from a directory on your $fpath:\n"
                           "  kest completion zsh > \"${fpath[1]}/_kest\"",
               .args = ArgRule::NoArgs(),
               .action = [](const Invocation&) { return printText(zshCompletion(commandTree())); }},
              {.use = "fish",
               .shortHelp = "Print the completion script for fish",
               .longHelp = "Print the completion script for fish.\n\n"
                           "Load it into the current shell:\n"
                           "  kest completion fish | source\n\n"
                           "Load it in every new shell:\n"
                           "  kest completion fish > ~/.config/fish/completions/kest.fish",
               .args = ArgRule::NoArgs(),
               .action = [](const Invocation&) { return printText(fishCompletion(commandTree())); }},
          },
  };
}

// Must not call commandTree(), directly or through a helper it runs: it is itself the initializer
// of the static there, and entering that again before it ends is undefined behaviour. The actions
// may call it, because they are only stored here and run later. The four provider flags are
// persistent so that subcommands can read them through providerFlags; --version is not, and
// belongs to the root.
CommandSpec buildTree() {
  CommandSpec root{
      .use = "kest",
      .shortHelp = "Kest — private local cross-LLM memory and coding agent",
      .longHelp = "Kest gives AI clients a shared local memory through MCP. Connect once, then\n"
                  "ask Codex, Qwen Code, Cursor, or Claude to recall chats, remember decisions,\n"
                  "import exports, or save a handoff. Kest's original coding agent is also included.",
      .flags =
          {
              persistent(stringFlag("provider", "AI provider: anthropic | openai | openrouter | deepseek | ollama | custom")),
              persistent(stringFlag("base-url", "provider endpoint override (e.g. http://127.0.0.1:11434/v1)")),
              persistent(stringFlag("model", "model id (e.g. claude-sonnet-4-6, gpt-4o, deepseek-chat, qwen3:4b)")),
              secret(persistent(stringFlag("api-key", "provider API key (overrides env vars and config file)"))),
              withShort(boolFlag("version", "version for kest"), 'v'),
          },
      .action = [](const Invocation& in) { return runChat({.provider = providerFlags(in)}); },
  };

  root.subcommands.push_back(configCommand());
  // The model-id argument and the persistent --model flag are separate inputs and may come
  // together: "kest --model o3 model gpt-4o" puts o3 in provider and gpt-4o in args.
  root.subcommands.push_back({
      .use = "model [model-id]",
      .shortHelp = "Show or set this project's model",
      .args = ArgRule::AtMost(1),
      .action = [](const Invocation& in) { return runModel({.provider = providerFlags(in), .args = in.Args()}); },
  });
  root.subcommands.push_back({
      .use = "models [query]",
      .shortHelp = "List models available for the active provider",
      .args = ArgRule::AtMost(1),
      .flags = {boolFlag("all", "show the full live provider catalog"),
                boolFlag("offline", "use Kest's curated model list without contacting the provider"),
                intFlag("limit", "maximum models to show unless --all is set", "40")},
      .action =
          [](const Invocation& in) {
            // --all lifts the limit, yet limit is still passed with its declared 40, so runModels
            // must look at all before it applies the number. Nothing here refuses --all together
            // with --offline.
            return runModels({.provider = providerFlags(in),
                              .all = in.Bool("all"),
                              .offline = in.Bool("offline"),
                              .limit = in.Int("limit"),
                              .args = in.Args()});
          },
  });
  root.subcommands.push_back(contractCommand());
  root.subcommands.push_back({
      .use = "init",
      .shortHelp = "Initialize a Kest wiki in the current directory",
      .longHelp = "Creates the .kest/ directory structure in the current project folder.\n"
                  "Run this once per project before starting a chat session.",
      .flags = {boolFlag("modernize", "also run legacy React compatibility fixes before the baseline check"),
                boolFlag("force", "apply destructive modernize changes instead of printing recommendations")},
      .action =
          [](const Invocation& in) {
            // --force is about the changes --modernize makes, but the two are passed on
            // independently: force without modernize reaches runInit just as it was typed.
            return runInit({.modernize = in.Bool("modernize"), .force = in.Bool("force"), .args = in.Args()});
          },
  });
  root.subcommands.push_back({
      .use = "export-learning [slug]",
      .shortHelp = "Export learning documents as PDF",
      .longHelp = "Export one or all learning documents from .kest/learnings/ as PDF files.\n\n"
                  "Examples:\n"
                  "  kest export-learning understanding-rate-limiting\n"
                  "  kest export-learning --all\n"
                  "  kest export-learning --all --output ./exports",
      .flags = {boolFlag("all", "Export all learnings as a single combined PDF"),
                withShort(stringFlag("output", "Directory to write PDF file(s) into", "."), 'o')},
      .action =
          [](const Invocation& in) {
            // A slug and --all can both be given, or neither; the tree sets no rule between them
            // and runExportLearning receives both. The output directory is "." unless --output
            // names another.
            return runExportLearning({.all = in.Bool("all"), .output = in.String("output"), .args = in.Args()});
          },
  });
  // With --last, runRollback restores the first snapshot of its list without a question. Otherwise
  // it prints the list, at most ten entries, and asks for a number counted from 1, so answering 1
  // picks the same snapshot as --last.
  root.subcommands.push_back({
      .use = "rollback",
      .shortHelp = "Restore the project to a previous Kest snapshot",
      .longHelp = "rollback lists recent local snapshots created by Kest before applying\n"
                  "changes, then restores tracked text files to the selected point. Files that\n"
                  "Kest deliberately does not snapshot, such as secrets, binaries, and large\n"
                  "artifacts, are preserved.\n\n"
                  "Older git-based kest-snapshot commits can still be restored for compatibility;\n"
                  "those legacy restores use git reset --hard and discard uncommitted changes.\n\n"
                  "Examples:\n"
                  "  kest rollback          # interactive: list snapshots, pick by number\n"
                  "  kest rollback --last   # immediately restore the most recent snapshot",
      .flags = {boolFlag("last", "Restore the most recent snapshot without prompting")},
      .action = [](const Invocation& in) { return runRollback({.last = in.Bool("last"), .args = in.Args()}); },
  });
  // No flag sets the length: runHistory asks for ten entries, the same number rollback lists. The
  // two should be kept equal, so that what history shows can also be picked.
  root.subcommands.push_back({
      .use = "history",
      .shortHelp = "Show recent Kest rollback snapshots",
      .longHelp = "history lists recent local rollback snapshots stored under .kest/snapshots.\n"
                  "Older git-based kest-snapshot commits are also shown when present, for\n"
                  "compatibility with projects created by earlier Kest versions.",
      .action = [](const Invocation& in) { return runHistory({.args = in.Args()}); },
  });
  root.subcommands.push_back({
      .use = "do \"<request>\"",
      .shortHelp = "Run one agent request headlessly (no TUI) and exit",
      .args = ArgRule::Exactly(1),
      .flags = {stringFlag("dir", "project directory (default: current directory)"),
                stringFlag("permission", "permission mode: full-auto, read-only (ask/auto-safe require the TUI)"),
                stringFlag("contract", "contract id/prefix to attach proof to")},
      .action =
          [](const Invocation& in) {
            // The request must be one quoted argument because of Exactly(1). --dir, --permission
            // and --contract declare no default, so an empty string stands for a flag not given,
            // and choosing the current directory, for example, is left to runDo.
            return runDo({.provider = providerFlags(in),
                          .dir = in.String("dir"),
                          .permission = in.String("permission"),
                          .contract = in.String("contract"),
                          .args = in.Args()});
          },
  });
  root.subcommands.push_back(memoryCommand());
  // --store is an ordinary flag here, as mcp has no subcommands to hand it down to. Standard
  // output carries the protocol's messages while the server runs, so nothing on this path may
  // print other text there.
  root.subcommands.push_back({
      .use = "mcp",
      .shortHelp = "Serve Kest memory tools to MCP-compatible AI clients",
      .longHelp = "Starts a local MCP server over stdin/stdout. Configure an MCP client to\n"
                  "launch \"kest mcp\"; Kest exposes recall, import, remember, checkpoint, list,\n"
                  "update, forget, and source-inspection tools. Most users should configure this\n"
                  "with \"kest connect\".",
      .args = ArgRule::NoArgs(),
      .flags = {stringFlag("store", kStoreUsage)},
      .action = [](const Invocation& in) { return runMCP({.store = in.String("store")}); },
  });
  root.subcommands.push_back({
      .use = "connect [client...]",
      .shortHelp = "Connect Kest memory to your AI clients",
      .longHelp = "Connect Kest once, then ask your AI to remember or recall through Kest.\n"
                  "Supported clients: codex, qwen, cursor, claude-code, claude-desktop. With no\n"
                  "client arguments, Kest connects every client it detects on this computer.",
      .args = ArgRule::Any(),
      .flags = {boolFlag("all", "connect every supported local client"), stringFlag("store", kStoreUsage)},
      .action =
          [](const Invocation& in) {
            // There are three ways to choose: names in args pick those clients, --all picks every
            // supported one, and neither picks the ones detected. The names are not checked by the
            // tree, since ArgRule::Any accepts whatever is typed.
            return runConnect({.all = in.Bool("all"), .store = in.String("store"), .args = in.Args()}, std::cout);
          },
  });
  root.subcommands.push_back({
      .use = "disconnect [client...]",
      .shortHelp = "Remove Kest memory from AI client configurations",
      .longHelp = "Remove only Kest's managed MCP entry while preserving every unrelated\n"
                  "client setting. Supported clients: codex, qwen, cursor, claude-code, and\n"
                  "claude-desktop. Restart each affected client afterward.",
      .args = ArgRule::Any(),
      .flags = {boolFlag("all", "disconnect every supported local client")},
      .action =
          [](const Invocation& in) {
            // Takes the same client names as connect but no --store, so the action must not ask
            // for that flag.
            return runDisconnect({.all = in.Bool("all"), .args = in.Args()}, std::cout);
          },
  });
  root.subcommands.push_back(browserCommand());
  root.subcommands.push_back(completionCommand());
  // Any number of words is accepted because a topic may lie several levels deep; helpAction
  // rejects the ones that name no command.
  root.subcommands.push_back({
      .use = "help [command]",
      .shortHelp = "Help about any command",
      .longHelp = "Show the help of kest or of any command, e.g. kest help memory search.",
      .args = ArgRule::Any(),
      .action = helpAction,
  });
  return root;
}

}  // namespace

const CommandSpec& commandTree() {
  // Built on the first call, once even if threads race for it, and kept until the program exits.
  // Handing out a const reference to this one object is what lets a CommandPath hold plain
  // pointers to its commands.
  static const CommandSpec tree = buildTree();
  return tree;
}

}  // namespace kest::cmd
