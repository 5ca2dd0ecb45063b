/*
 * Supplies the opening handshake for a server's input and turns its output into frames that can be
 * looked up by request id.
 */
#include "e2e/mcp_frames.h"

#include <string_view>

namespace kest::e2e {

const std::string kMcpInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

std::vector<JsonValue> McpFrames(const std::string& out) {
  std::vector<JsonValue> frames;
  std::size_t start = 0;
  // Text after the last newline is dropped, as are lines that do not parse.
  for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    auto parsed = ParseJson(std::string_view(out).substr(start, nl - start));
    if (parsed) frames.push_back(std::move(*parsed));
  }
  return frames;
}

const JsonValue* McpFrameWithID(const std::vector<JsonValue>& frames, long id) {
  for (const JsonValue& f : frames) {
    // The first match wins, and the pointer is into frames, which must outlive it.
    if (const JsonValue* i = f.FindExact("id"); i != nullptr && i->IsNumber() && i->AsInt64() == id) return &f;
  }
  return nullptr;
}

}  // namespace kest::e2e
