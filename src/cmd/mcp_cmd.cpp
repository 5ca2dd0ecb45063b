#include "cmd/mcp_cmd.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <system_error>
#include <thread>

#include "base/context.h"
#include "base/heap.h"
#include "cmd/memory_cmd.h"
#include "cmd/memory_signals.h"
#include "cmd/version.h"
#include "memorymcp/server.h"

namespace kest::cmd {

Status runMCP(const MCPOptions& opts) {
  auto path = resolvedMemoryStore(opts.store);
  if (!path) return std::unexpected(path.error());
  // The server reads the whole archive again after every change, for as long as
  // its client runs.
  KeepLargeBlocksOffTheHeap();
  // Before the server starts threads of its own, which inherit the signal mask.
  ShutdownSignals signals;
  auto server = memorymcp::New(std::move(*path), Version());
  if (!server) return std::unexpected(server.error().Wrap("running Kest MCP server"));
  mcp::ServeOptions options;
  options.drain = signals.context();
  auto [served, finished] = Context::WithCancel(Context::Background());
  // Without a thread for it (a limit on the user's processes) the server still
  // drains on a shutdown signal; only a call that hangs then is not cut off.
  std::jthread watchdog;
  try {
    watchdog = std::jthread([drain = signals.context(), served] {
      try {
        AwaitShutdown(drain, served, kShutdownGrace, [] {
          std::fputs("kest mcp: stopped with calls still running\n", stderr);
          std::_Exit(0);
        });
      } catch (const std::bad_alloc&) {
        // Without memory to wait with, the server goes on as without the thread.
      }
    });
  } catch (const std::system_error&) {
  }
  auto ok = (*server)->Serve(Context::Background(), 0, 1, options);
  finished();
  if (!ok) return std::unexpected(ok.error().Wrap("running Kest MCP server"));
  return {};
}

}  // namespace kest::cmd
