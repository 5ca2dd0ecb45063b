#include "base/bounded_log.h"

#include <algorithm>

#include "base/text.h"

namespace kest {

void BoundedLog::Append(std::string_view data) {
  if (!headFull_) {
    if (head_.size() + data.size() <= headLimit_) {
      head_.append(data);
      return;
    }
    // Look up to three bytes past the limit, so that the cut sees whether the
    // character at the limit is whole; what the head cannot keep starts the tail.
    std::size_t look = std::min(data.size(), headLimit_ - head_.size() + 3);
    head_.append(data.substr(0, look));
    data.remove_prefix(look);
    std::size_t cut = CutToBytes(head_, headLimit_).size();
    tail_.append(head_, cut);
    head_.resize(cut);
    headFull_ = true;
  }
  tail_.append(data);
  if (tail_.size() > 2 * tailLimit_) {
    std::size_t drop = tail_.size() - CutTailToBytes(tail_, tailLimit_).size();
    tail_.erase(0, drop);
    dropped_ += drop;
  }
}

std::string BoundedLog::Text() const {
  if (dropped_ == 0 && tail_.size() <= tailLimit_) return head_ + tail_;
  std::string_view tail = CutTailToBytes(tail_, tailLimit_);
  std::string out = head_;
  out += "\n… " + std::to_string(dropped_ + tail_.size() - tail.size()) + " bytes left out …\n";
  out += tail;
  return out;
}

}  // namespace kest
