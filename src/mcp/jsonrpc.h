// JSON-RPC 2.0 frames as this layer writes them: compact JSON, members in the order
// jsonrpc, id, method/result/error, params. A frame never holds a line feed, since
// the writer escapes every control character inside strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kest::mcp {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// A protocol-level failure of a request, answered as a JSON-RPC error.
struct RpcError {
  int code;
  std::string message;
};

std::string ResultFrame(const JsonValue& id, const JsonValue& result);
std::string ErrorFrame(const JsonValue& id, int code, std::string_view message);
// A null params leaves the member out.
std::string RequestFrame(int64_t id, std::string_view method, const JsonValue& params);
std::string NotificationFrame(std::string_view method, const JsonValue& params);

}  // namespace kest::mcp
