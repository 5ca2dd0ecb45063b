// The bounds of the native-messaging host. Requests come from a browser extension
// that reads arbitrary web pages, so everything it sends is checked against these
// before it reaches the archive.
#pragma once

#include <cstddef>

namespace kest::browserbridge {

inline constexpr int kProtocol = 1;

// Frames: a request body of 1 to 8 MiB; a reply of at most 900 KiB (the browser's
// own cap on what a host may send is 1 MB).
inline constexpr std::size_t kMaxRequestBytes = 8u << 20;  // 8,388,608
inline constexpr std::size_t kMaxReplyBytes = 900u << 10;  // 921,600

inline constexpr std::size_t kMaxRequestIDBytes = 128;
inline constexpr std::size_t kMaxProjectRunes = 128;
inline constexpr std::size_t kMaxWorkspaceIDBytes = 128;

// Recall.
inline constexpr std::size_t kMaxQuestionRunes = 2000;
inline constexpr std::size_t kRecallBudget = 6000;

// Capture.
inline constexpr std::size_t kMaxTitleRunes = 256;
inline constexpr std::size_t kMaxCaptureMessages = 1000;
inline constexpr std::size_t kMaxTurnIDBytes = 256;
inline constexpr std::size_t kMaxMessageBytes = 128u << 10;  // 131,072
inline constexpr std::size_t kMaxCaptureBytes = 6u << 20;    // 6,291,456
inline constexpr std::size_t kMaxSavedMessages = 20000;

}  // namespace kest::browserbridge
