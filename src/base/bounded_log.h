// A command's output kept in bounded memory: the first and the last bytes, with one
// marker line between them telling how much was left out. A program that prints
// without end until its time-out cannot exhaust memory, and what matters most in a
// build log (the command's start and its final errors) is kept. Counted in bytes,
// as CutHeadTail (base/text.h) cuts a text already whole in memory; shell's
// OutputBuffer keeps whole lines instead, since its reader asks for lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kest {

class BoundedLog {
 public:
  static constexpr std::size_t kDefaultHead = 8u << 20;
  static constexpr std::size_t kDefaultTail = 8u << 20;

  explicit BoundedLog(std::size_t headBytes = kDefaultHead, std::size_t tailBytes = kDefaultTail)
      : headLimit_(headBytes), tailLimit_(tailBytes) {}

  void Append(std::string_view data);
  // Everything appended when it fits; else its head, "\n… N bytes left out …\n" and
  // its tail, both cut at character boundaries.
  std::string Text() const;

 private:
  std::size_t headLimit_;
  std::size_t tailLimit_;
  std::string head_;
  bool headFull_ = false;
  std::string tail_;  // holds up to twice tailLimit_ so that trimming is amortised
  std::size_t dropped_ = 0;
};

}  // namespace kest
