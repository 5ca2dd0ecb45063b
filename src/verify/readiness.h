// Whether a local server has started listening.
#pragma once

#include <chrono>

namespace kest::verify {

// One TCP connection attempt to 127.0.0.1:port that gives up after limit; the
// connection is closed again at once. True when it was accepted.
bool TryConnect(int port, std::chrono::milliseconds limit);

}  // namespace kest::verify
