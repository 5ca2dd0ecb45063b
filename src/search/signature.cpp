// Conversation and store signatures: one SHA-256 each, fed through a buffer so that
// the many short fields of a conversation cost one digest update per 64 KiB.
#include <cstring>
#include <string>

#include "base/time.h"
#include "search/index_data.h"
#include "search/parallel.h"

namespace kest::search {

using archive::Store;
using archive::Conversation;
using archive::Message;
using archive::ConversationKey;

namespace {

constexpr std::size_t kFeedBuffer = 64 * 1024;

// Collects small pieces and hands them to the digest in large ones.
class HashFeed {
 public:
  // buf is the caller's, reused from one digest to the next.
  HashFeed(Sha256& h, std::string& buf) : h_(h), buf_(buf) {
    buf_.clear();
    buf_.reserve(kFeedBuffer);
  }

  // The NUL after each piece makes "ab", "c" feed different bytes from "a", "bc". A piece of 16
  // KiB or more is not copied: the buffered bytes go first to keep the order, then the piece, and
  // its NUL opens the next batch.
  void terminated(std::string_view s) {
    if (s.size() >= kFeedBuffer / 4) {
      flush();
      h_.Update(s);
    } else {
      if (buf_.size() + s.size() + 1 > kFeedBuffer) flush();
      buf_.append(s);
    }
    buf_.push_back('\0');
  }
  void flush() {
    if (!buf_.empty()) h_.Update(buf_);
    buf_.clear();
  }
  // appendTime writes here directly, without the room check, so the buffer can pass 64 KiB by a
  // few bytes; the next terminated() then flushes it.
  std::string& buffer() { return buf_; }

 private:
  Sha256& h_;
  std::string& buf_;
};

// Days since 1970-01-01 to a proleptic Gregorian date.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Counts from March 1 of year 0 in eras of 400 years, so that a leap day ends its year; negative
  // days round down to the era before. Day 0 becomes 719468: era 4, day 135080 of it, year 369,
  // day 306, month index 10. That is January 1, and the last step turns 1969 into 1970.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// The width is a minimum: 7 at width 2 gives "07", and a longer number keeps all its digits.
void appendDigits(std::string& out, std::uint64_t v, int width) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(tmp[--n]);
}

// The time in UTC as YYYYMMDDhhmmss[.fraction], trailing zeros of the fraction
// removed (the zero time gives 00010101000000), followed by a NUL byte.
void appendTime(std::string& out, const Time& t) {
  const std::int64_t unix = t.Unix();
  std::int64_t days = unix / 86400;
  std::int64_t secs = unix % 86400;
  // Division rounds towards zero, so -1 leaves day 0 and second -1; this makes it day -1, second
  // 86399, or 1969-12-31 23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  if (y < 0) {
    out.push_back('-');
    y = -y;
  }
  appendDigits(out, static_cast<std::uint64_t>(y), 4);
  appendDigits(out, m, 2);
  appendDigits(out, d, 2);
  appendDigits(out, static_cast<std::uint64_t>(secs / 3600), 2);
  appendDigits(out, static_cast<std::uint64_t>(secs / 60 % 60), 2);
  appendDigits(out, static_cast<std::uint64_t>(secs % 60), 2);
  // 120000000 ns gives ".12". Skipping zero also ensures that the trimming loop meets a digit to
  // stop at.
  if (int ns = t.Nanosecond(); ns != 0) {
    char frac[9];
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int len = 9;
    while (frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, static_cast<std::size_t>(len));
  }
  out.push_back('\0');
}

// The order of the fields and messages is part of the digest, so changing it changes every
// signature. digestStore passes the same h for one conversation after another and so relies on
// Final leaving it ready for new input.
Sha256Digest digestWith(Sha256& h, std::string& buf, const Conversation& c, std::string_view key) {
  HashFeed feed(h, buf);
  feed.terminated(key);
  feed.terminated(c.SourceID);
  feed.terminated(c.Title);
  appendTime(feed.buffer(), c.UpdatedAt);
  for (const Message& m : c.Messages) {
    feed.terminated(m.ID);
    feed.terminated(m.Role);
    feed.terminated(m.Text);
    appendTime(feed.buffer(), m.CreatedAt);
  }
  feed.flush();
  return h.Final();
}

}  // namespace

Sha256Digest conversationDigest(const Conversation& c, std::string_view key) {
  Sha256 h;
  std::string buf;
  return digestWith(h, buf, c, key);
}

// The hex form of the digest that digestStore keeps for the same conversation.
std::string conversationSignature(const Conversation& c) {
  return HexEncode(conversationDigest(c, ConversationKey(c)));
}

StoreDigests digestStore(const Store& store, unsigned threads, const Widening* widen) {
  StoreDigests out;
  const std::size_t n = store.Conversations.size();
  out.keys.resize(n);
  out.signatures.resize(n);
  std::size_t bytes = 0;
  for (const Conversation& c : store.Conversations) {
    for (const Message& m : c.Messages) bytes += m.Text.size() + 64;
  }
  // Chunks of roughly equal text, several per core (of as many as may join) so
  // that uneven ones even out.
  if (bytes <= (4u << 20)) {
    // Up to 4 MiB, counting 64 bytes per message besides its text, the caller's thread count and
    // widening are both ignored.
    threads = 1;
    widen = nullptr;
  } else if (threads == 0) {
    threads = workerCount();
  }
  const unsigned most = widen != nullptr ? std::max(threads, widen->threads) : threads;
  // With 64 MiB and at most 8 threads, a chunk closes once it holds about 1 MiB. A conversation is
  // never split, so a huge one makes a larger chunk.
  const std::size_t target = std::max<std::size_t>(1, bytes / (std::size_t{most} * 8));
  std::vector<std::size_t> bounds{0};
  std::size_t acc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (const Message& m : store.Conversations[i].Messages) acc += m.Text.size() + 64;
    acc += 64;
    if (acc >= target) {
      bounds.push_back(i + 1);
      acc = 0;
    }
  }
  if (bounds.back() != n) bounds.push_back(n);
  // The bounds strictly increase and the vectors already have their full size, so chunks write
  // separate elements and need no lock. Each has its own digest and buffer.
  auto chunk = [&](std::size_t k) {
    Sha256 h;
    std::string buf;
    for (std::size_t i = bounds[k]; i < bounds[k + 1]; ++i) {
      const Conversation& c = store.Conversations[i];
      out.keys[i] = ConversationKey(c);
      out.signatures[i] = digestWith(h, buf, c, out.keys[i]);
    }
  };
  parallelFor(bounds.size() - 1, threads, chunk, widen);
  return out;
}

// Depends on the order of the conversations as well as their contents. Keys and signatures are
// read in pairs and must be equally long.
std::string storeSignature(const StoreDigests& digests) {
  Sha256 h;
  std::string buf;
  HashFeed feed(h, buf);
  for (std::size_t i = 0; i < digests.keys.size(); ++i) {
    feed.terminated(digests.keys[i]);
    feed.terminated(HexEncode(digests.signatures[i]));
  }
  feed.flush();
  return h.HexFinal();
}

}  // namespace kest::search
