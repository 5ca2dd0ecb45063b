// How a command's output becomes lines and the text of its result.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/text.h"

namespace kest::shell {

// The longest line passed on whole; a longer one goes on in pieces of at most this
// many bytes, each cut at a UTF-8 boundary.
inline constexpr std::size_t kMaxLineBytes = 1 << 20;

// Splits one stream into lines: "\n" ends a line, a "\r" before it is dropped, and
// what is left at the end of the stream is a last line.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t maxLine = kMaxLineBytes) : max_(maxLine) {}

  // Calls emit(std::string_view) for every line or piece that data completes.
  template <typename Emit>
  void Feed(std::string_view data, Emit&& emit);
  // Calls emit for the last line, when the stream ended without "\n".
  template <typename Emit>
  void Finish(Emit&& emit);

 private:
  template <typename Emit>
  void emitLine(std::string_view line, Emit& emit);

  std::size_t max_;
  std::string pending_;  // the start of a line whose "\n" has not come yet
};

// The text of a result: every line joined by "\n", kept in bounded memory. The
// first headBytes of lines and the last tailBytes of lines are kept whole, and one
// marker line between them tells how many lines were left out. Callers cut far
// below the bound, so only a look past the first 8 MiB can notice it. Lines, not
// bytes as in BoundedLog and CutHeadTail (src/base): a result's reader pages
// through lines, and a line cut in two would read as two.
class OutputBuffer {
 public:
  static constexpr std::size_t kDefaultHead = 8u << 20;
  static constexpr std::size_t kDefaultTail = 8u << 20;

  explicit OutputBuffer(std::size_t headBytes = kDefaultHead, std::size_t tailBytes = kDefaultTail)
      : headLimit_(headBytes), tailLimit_(tailBytes) {}

  void Append(std::string_view line);
  std::string Text() const;

  // "… N lines left out …", the marker line.
  static std::string Marker(std::size_t lines);

 private:
  std::size_t headLimit_;
  std::size_t tailLimit_;
  std::string head_;  // lines joined by "\n"
  std::size_t headLines_ = 0;
  bool headFull_ = false;
  std::string tail_;  // lines each followed by "\n", from tailStart_ on
  std::size_t tailStart_ = 0;
  std::size_t omitted_ = 0;
};

template <typename Emit>
void LineSplitter::emitLine(std::string_view line, Emit& emit) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  while (line.size() > max_) {
    std::string_view piece = CutToBytes(line, max_);
    if (piece.empty()) piece = line.substr(0, max_);
    emit(piece);
    line.remove_prefix(piece.size());
  }
  emit(line);
}

template <typename Emit>
void LineSplitter::Feed(std::string_view data, Emit&& emit) {
  while (!data.empty()) {
    const std::size_t nl = data.find('\n');
    if (nl == std::string_view::npos) break;
    if (pending_.empty()) {
      emitLine(data.substr(0, nl), emit);
    } else {
      pending_.append(data.substr(0, nl));
      emitLine(pending_, emit);
      pending_.clear();
    }
    data.remove_prefix(nl + 1);
  }
  pending_.append(data);
  // Without a line end in sight, pass the line on in pieces; one byte more than a
  // piece is kept back so that a "\r\n" or "\n" right after it still ends the line.
  if (pending_.size() > max_ + 1) {
    std::string_view rest = pending_;
    while (rest.size() > max_ + 1) {
      std::string_view piece = CutToBytes(rest, max_);
      if (piece.empty()) piece = rest.substr(0, max_);
      emit(piece);
      rest.remove_prefix(piece.size());
    }
    pending_.erase(0, pending_.size() - rest.size());
  }
}

template <typename Emit>
void LineSplitter::Finish(Emit&& emit) {
  if (pending_.empty()) return;
  emitLine(pending_, emit);
  pending_.clear();
}

}  // namespace kest::shell
