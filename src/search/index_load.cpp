// Loading the index cache. The load is bound by one sequential SHA-256 over the
// checksum's byte stream (24 bytes a posting), so everything else runs beside it:
// the file is read on a thread of its own that needs no store (so the caller can
// parse the archive meanwhile), the postings are decoded block by block on other
// cores just ahead of the digest and laid out for it in cache-sized pieces, the
// tables of one entry a document and the dictionary's look-up table are built on
// threads of their own, and the store's conversation signatures are computed on
// the remaining cores once the store is there. The digest's thread touches
// little new memory: a page's first touch can cost more than hashing the page.
// A load for one search leaves the postings coded in the mapped file
// (CodedPostings), so that only the searched terms' are ever decoded into memory.
#include "search/index_disk.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/first_exception.h"
#include "base/hash.h"
#include "base/huge_pages.h"
#include "kestfs/kestfs.h"
#include "search/index_data.h"
#include "search/index_format.h"
#include "search/parallel.h"

namespace kest::search {

using archive::Conversation;
using archive::Store;

namespace {

std::uint32_t getU32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint64_t getU64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

Error decodeError(std::string_view why) {
  return Error(std::string(why)).Wrap("decoding search index");
}

struct Header {
  std::uint32_t version = 0;
  std::string signature;
  std::string checksum;
  std::uint64_t documents = 0, terms = 0, postings = 0, blocks = 0;
  std::uint64_t sectionBytes[4] = {0, 0, 0, 0};
};

Result<Header> readHeader(const unsigned char* p, std::size_t size) {
  if (size < kIndexHeaderBytes) return Fail(decodeError("file is shorter than its header"));
  if (std::memcmp(p, kIndexMagic, sizeof kIndexMagic) != 0) {
    return Fail(decodeError("not a search index file"));
  }
  Header h;
  h.version = getU32(p + 8);
  if (h.version != kSearchIndexVersion) return h;  // another layout: only the version counts
  if (getU32(p + 12) != kIndexHeaderBytes) return Fail(decodeError("unexpected header size"));
  if (p[16] > kIndexDigestSlot || p[81] > kIndexDigestSlot) {
    return Fail(decodeError("signature or checksum is too long"));
  }
  h.signature.assign(reinterpret_cast<const char*>(p + 17), p[16]);
  h.checksum.assign(reinterpret_cast<const char*>(p + 82), p[81]);
  h.documents = getU64(p + 152);
  h.terms = getU64(p + 160);
  h.postings = getU64(p + 168);
  h.blocks = getU64(p + 176);
  std::uint64_t total = kIndexHeaderBytes;
  for (int s = 0; s < 4; ++s) {
    h.sectionBytes[s] = getU64(p + 184 + 8 * static_cast<std::size_t>(s));
    if (h.sectionBytes[s] > size) return Fail(decodeError("section is larger than the file"));
    total += h.sectionBytes[s];
  }
  if (total != size) return Fail(decodeError("sections do not add up to the file size"));
  // Every document, term and posting takes at least 3, 3 and 2 bytes; this also
  // keeps a damaged count from asking for huge allocations.
  if (h.documents > h.sectionBytes[0] / 3 || h.terms > h.sectionBytes[1] / 3 ||
      h.postings > h.sectionBytes[2] / 2 || h.blocks * 16 != h.sectionBytes[3] ||
      h.blocks > h.terms || (h.terms > 0 && h.blocks == 0)) {
    return Fail(decodeError("counts do not match the sections"));
  }
  if (h.documents > UINT32_MAX - 1 || h.terms > UINT32_MAX - 1) {
    return Fail(decodeError("too many documents or terms"));
  }
  return h;
}

// The cache file's bytes: mapped when the file system allows it, so that the
// decoding threads fault its pages in side by side instead of one thread copying
// them first; read whole otherwise. Writers never change a cache file in place,
// they replace it by a rename, so a mapping always sees one complete file. The
// bytes are shared, so that postings left coded can keep them.
class CacheBytes {
 public:
  Status open(int fd, const std::string& path, std::size_t size) {
    if (size > 0) {
      void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        ::madvise(p, size, MADV_WILLNEED);
        bytes_.reset(static_cast<const unsigned char*>(p),
                     [size](const unsigned char* m) { ::munmap(const_cast<unsigned char*>(m), size); });
        mapped_ = true;
        return {};
      }
    }
    // Never more than the size looked up, which was checked against the limit.
    std::shared_ptr<unsigned char[]> copy(new unsigned char[size + 1]);
    std::size_t got = 0;
    while (got <= size) {
      const ssize_t n = ::read(fd, copy.get() + got, size + 1 - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(OSError("read", path, errno).Wrap("decoding search index"));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != size) return Fail(decodeError("file changed while it was read"));
    bytes_ = std::shared_ptr<const unsigned char>(copy, copy.get());
    return {};
  }
  const unsigned char* data() const { return bytes_.get(); }
  const std::shared_ptr<const unsigned char>& shared() const { return bytes_; }
  bool mapped() const { return mapped_; }

 private:
  std::shared_ptr<const unsigned char> bytes_;
  bool mapped_ = false;
};

// Enters every conversation of the store with its signature and documents, as a
// built index has them.
void groupDocuments(IndexData& d, StoreDigests& digests) {
  const std::vector<IndexedMessage>& docs = d.documents;
  const std::size_t n = digests.keys.size();
  std::vector<std::uint64_t> begin(n + 1, 0);
  for (const IndexedMessage& m : docs) ++begin[m.conversation + 1];
  for (std::size_t p = 0; p < n; ++p) begin[p + 1] += begin[p];
  d.conversationDocs.resize(docs.size());
  std::vector<std::uint64_t> next(begin.begin(), begin.end() - 1);
  for (std::size_t doc = 0; doc < docs.size(); ++doc) {
    d.conversationDocs[next[docs[doc].conversation]++] = static_cast<std::uint32_t>(doc);
  }
  d.conversations.reserve(n);
  for (std::size_t p = 0; p < n; ++p) {
    auto [it, added] = d.conversations.try_emplace(std::move(digests.keys[p]));
    ConversationEntry& e = it->second;
    e.signature = digests.signatures[p];
    if (added) {
      e.docsBegin = begin[p];
      e.docsCount = static_cast<std::uint32_t>(begin[p + 1] - begin[p]);
      continue;
    }
    e.mixed = true;
    for (std::uint64_t k = begin[p]; k < begin[p + 1]; ++k) {
      IndexData::appendDocument(d.conversationDocs, e, d.conversationDocs[k]);
    }
  }
}

// Hands one block's part of the checksum stream from the thread that lays it out
// to the thread that digests it, in pieces small enough to stay in the caches the
// two share: a few popular terms make blocks of tens of megabytes, and hashing
// those from memory costs half as much again as the hash itself. The ring holds
// a whole block of the usual size (some 65,000 postings, 1.6 MB of the stream), so
// its decoder lays it out without waiting: a busy machine may take a while to
// wake a decoder that waits, and the digest would wait for it meanwhile. A single
// producer and a single consumer; the counters only grow, so one ring serves
// block after block.
class PieceRing {
 public:
  static constexpr std::size_t kPieces = 16;
  static constexpr std::size_t kPieceBytes = 192 * 1024;

  static constexpr std::size_t kBytes = kPieces * kPieceBytes;

  // One piece: up to kPieceBytes, or a single term longer than that.
  struct Piece {
    char* bytes = nullptr;  // the ring's memory, or own's
    std::unique_ptr<char[]> own;
    std::size_t capacity = 0;
    std::size_t size = 0;
    char* grow(std::size_t n) {  // room for n more bytes
      if (size + n > capacity) {
        const std::size_t wanted = std::max(size + n, kPieceBytes);
        std::unique_ptr<char[]> bigger(new char[wanted]);
        if (size > 0) std::memcpy(bigger.get(), bytes, size);
        own = std::move(bigger);
        bytes = own.get();
        capacity = wanted;
      }
      char* at = bytes + size;
      size += n;
      return at;
    }
  };

  // Puts the pieces in memory, of kBytes, that the caller keeps while the ring
  // lives; before the first piece is filled.
  void useMemory(char* memory) {
    for (std::size_t i = 0; i < kPieces; ++i) {
      pieces_[i].bytes = memory + i * kPieceBytes;
      pieces_[i].capacity = kPieceBytes;
    }
  }

  // The next piece to fill, once the consumer has freed one; null once the
  // consumer has given up (abandon).
  Piece* startPiece() {
    for (std::uint64_t c = consumed_.load(); produced_ - c >= kPieces; c = consumed_.load()) {
      if (abandoned_.load()) return nullptr;
      consumed_.wait(c);
    }
    Piece* piece = &pieces_[produced_ % kPieces];
    piece->size = 0;
    return piece;
  }
  // Publishes the piece startPiece gave; last marks the block's final piece.
  void finishPiece(bool last) {
    last_[produced_ % kPieces] = last;
    published_.store(++produced_);
    // The consumer can be waiting only for this piece, once it has taken every
    // piece before it. A wake is a system call, so it is made only then: the
    // counters are sequentially consistent, so either this load sees the
    // consumer's last step or the consumer sees this piece before it waits.
    if (consumed_.load() + 1 >= produced_) published_.notify_all();
  }

  // Gives the pieces of one block in order to fn, until the final one.
  template <typename Fn>
  void consumeBlock(Fn&& fn) {
    for (;;) {
      const std::uint64_t next = consumed_.load(std::memory_order_relaxed);
      for (std::uint64_t p = published_.load(); p <= next; p = published_.load()) {
        published_.wait(p);
      }
      const std::size_t slot = next % kPieces;
      fn(std::string_view(pieces_[slot].bytes, pieces_[slot].size));
      const bool last = last_[slot];
      consumed_.store(next + 1);
      // The producer waits only while the ring is full, as it was before this
      // piece was taken; the same reasoning as finishPiece's.
      if (published_.load() >= next + kPieces) consumed_.notify_all();
      if (last) return;
    }
  }
  // The consumer takes no more pieces: a producer waiting for room gives up.
  void abandon() {
    abandoned_.store(true);
    consumed_.store(UINT64_MAX / 2);
    consumed_.notify_all();
  }

 private:
  std::array<Piece, kPieces> pieces_;
  std::array<bool, kPieces> last_{};
  std::uint64_t produced_ = 0;  // producer only
  std::atomic<std::uint64_t> published_{0};
  std::atomic<std::uint64_t> consumed_{0};
  std::atomic<bool> abandoned_{false};
};

// Decodes a cache file, which needs nothing of the store: what would make it
// invalid for a store is only noted, for bindCache to report in the rules' order.
class Loader {
 public:
  // file: the cache file; its pages can be let go once decoded when it is
  // mapped (they would be read again from the file if touched).
  // keepCoded: leave the postings coded in file (CodedPostings) rather than
  // decoding them into the index's array.
  // maxTermBytes: what the rebuilt terms may add up to at most.
  // data: the index's tables, filled here. tablesFilled: told, from another
  // thread, once the tables of one entry a document are (documents, and active
  // and conversationDocs sized), with whether a document's position is one no
  // store can have; the load does not touch them again.
  Loader(const CacheBytes& file, bool keepCoded, const Header& h, unsigned decoders,
         std::uint64_t maxTermBytes, const std::atomic<bool>& cancel, IndexData& data,
         std::function<void(bool outOfRange)> tablesFilled)
      : file_(file), keepCoded_(keepCoded), h_(h), decoders_(decoders),
        maxTermBytes_(maxTermBytes), cancel_(cancel), data_(&data), tablesFilled_(std::move(tablesFilled)) {}
  ~Loader() { stopDecoders(); }
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  // Decodes the file and computes its checksum; decoding errors only.
  Result<std::string> decode();

  // A posting of a document the file does not have.
  bool invalidPosting() const { return invalidPosting_.load(); }

 private:
  // Decodes the documents into feed: their part of the checksum's stream, and
  // every fault of theirs.
  Status digestDocuments(ChecksumFeed& feed);
  // Lays out the documents' part of the checksum's stream in out's pieces (as
  // serializeBlock does), up to a fault, which it returns (null for none). It
  // allocates nothing, so the helper that runs it cannot fail on its own.
  template <typename Out>
  const char* layOutDocuments(Out& out) const;
  // Decodes the documents into the index's table, up to a fault (which
  // digestDocuments reports).
  void fillDocuments();
  Status decodeTerms();
  Status decodeBlockTable();
  // Where block b's postings are decoded to: their place in the index's array, or
  // scratch, sized for them, when they are left coded.
  Posting* blockPostings(std::size_t b, RawVector<Posting>& scratch);
  // Decodes block b's postings into out (from blockPostings).
  bool decodeBlock(std::size_t b, Posting* out);
  // Lays out block b's part of the checksum stream in pieces: each term's bytes and
  // a NUL, then its postings (decoded by decodeBlock) as three 64-bit integers
  // each. out gives a piece to fill (start(), null once the digest gave up) and
  // takes it back filled (finish(last)). False when the digest gave up meanwhile.
  template <typename Out>
  bool serializeBlock(std::size_t b, const Posting* postings, Out& out) const;
  // Digests the documents as digestDocuments does, with their layout on a thread
  // of its own; meanwhile starts the work that goes on beside.
  Status digestDocumentsBeside(ChecksumFeed& feed, const std::function<void()>& meanwhile);
  // Makes the terms the dictionary's and starts the blocks' decoders, once the
  // terms and the block table are decoded: the digest is still on the documents
  // then, and finds the first blocks laid out when it comes to them.
  void startDecoders();
  // A decoder's work: blocks in ascending order, each decoded and laid out through
  // the ring of its window slot, at most kWindow blocks ahead of the digest.
  void decodeBlocks();
  // The digest takes no more: the decoders give up and are waited for.
  void stopDecoders();
  // Digests the blocks' part of the stream, as the decoders lay it out.
  Result<std::string> digestBlocks(ChecksumFeed& feed);
  // Decodes and digests the blocks one after another on the calling thread.
  Status decodeInline(ChecksumFeed& feed);
  Error blockError();

  const unsigned char* section(int s) const {
    std::uint64_t off = kIndexHeaderBytes;
    for (int i = 0; i < s; ++i) off += h_.sectionBytes[i];
    return file_.data() + off;
  }

  // Lets go of the mapped file's pages before end, in steps of a few megabytes.
  void releaseBefore(const unsigned char* end);

  const CacheBytes& file_;
  bool keepCoded_;
  std::mutex releaseMu_;  // guards released_
  const unsigned char* released_ = nullptr;
  const Header& h_;
  unsigned decoders_;
  std::uint64_t maxTermBytes_;
  const std::atomic<bool>& cancel_;
  IndexData* data_;
  std::function<void(bool outOfRange)> tablesFilled_;

  std::string termBytes_;
  std::vector<std::uint64_t> termStarts_;
  std::vector<std::uint64_t> postingStarts_;  // per term and one more, when kept coded
  std::vector<std::uint64_t> blockFirst_;              // blocks + 1 entries
  std::vector<std::uint64_t> blockOffset_;             // blocks + 1 entries
  std::vector<std::atomic<std::uint8_t>> blockState_;  // 0 pending, 1 decoded, 2 failed
  std::atomic<bool> invalidPosting_{false};
  std::mutex blockErrorMu_;
  std::string blockError_;
  bool outOfRange_ = false;

  // The decoders run at most this many blocks ahead of the digest. The window is
  // wide enough that a block of a term found in most documents, which takes a
  // decoder several blocks' time, is decoded before the digest comes to it.
  static constexpr std::size_t kWindow = 16;
  std::unique_ptr<char[]> ringMemory_;        // the rings', in one piece
  std::unique_ptr<PieceRing[]> rings_;        // one a window slot
  std::atomic<std::size_t> nextBlock_{0};     // the next block a decoder takes
  std::atomic<std::size_t> hashed_{0};        // blocks digested so far
  // Per window slot, one past the last block of the slot digested so far. The
  // decoder of a block waits on its own slot, so the digest wakes at most one
  // thread a block and only the one that can go on: a wake costs a system call
  // and often an interrupt of another core. 32 bits (a file has far fewer
  // blocks), the size the kernel waits on directly: a wider atomic waits on a
  // word it shares with others, and a wake would wake them all.
  std::unique_ptr<std::atomic<std::uint32_t>[]> slotDigested_;
  std::atomic<bool> stopDecoding_{false};
  FirstException decoderFailure_;  // what a decoder threw
  std::vector<std::jthread> decoderThreads_;  // last: joined before the rest goes
};

// One document's values from [p, end); false when they are cut off.
bool readDocument(const unsigned char*& p, const unsigned char* end, std::uint64_t& conversation,
                  std::uint64_t& message, std::uint64_t& length) {
  std::uint64_t zz;
  if (!readVarint(p, end, zz) || !readVarint(p, end, message) || !readVarint(p, end, length)) {
    return false;
  }
  conversation += (zz >> 1) ^ (~(zz & 1) + 1);  // zigzag, wrapping like the writer's int64
  return true;
}

template <typename Out>
const char* Loader::layOutDocuments(Out& out) const {
  const unsigned char* p = section(0);
  const unsigned char* end = p + h_.sectionBytes[0];
  std::uint64_t conversation = 0;
  PieceRing::Piece* piece = out.start();
  if (piece == nullptr) return nullptr;  // the digest gave up
  const char* fault = nullptr;
  for (std::uint64_t i = 0; i < h_.documents; ++i) {
    std::uint64_t message, length;
    if (!readDocument(p, end, conversation, message, length)) {
      fault = "documents are cut off";
      break;
    }
    if (length > UINT32_MAX) {
      fault = "document length out of range";
      break;
    }
    if (piece->size + 24 > PieceRing::kPieceBytes) {
      out.finish(false);
      piece = out.start();
      if (piece == nullptr) return fault;
    }
    const std::uint64_t v[3] = {conversation, message, length};
    std::memcpy(piece->grow(24), v, 24);
  }
  if (fault == nullptr && p != end) fault = "documents section has extra bytes";
  out.finish(true);
  return fault;
}

void Loader::fillDocuments() {
  const unsigned char* p = section(0);
  const unsigned char* end = p + h_.sectionBytes[0];
  const std::size_t n = h_.documents;
  ResizeOnHugePages(data_->documents, n);
  std::uint64_t conversation = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t message, length;
    if (!readDocument(p, end, conversation, message, length)) return;
    if (conversation > UINT32_MAX || message > UINT32_MAX) {
      outOfRange_ = true;
      data_->documents[i] = {0, 0, static_cast<std::uint32_t>(length)};
      continue;
    }
    data_->documents[i] = {static_cast<std::uint32_t>(conversation),
                           static_cast<std::uint32_t>(message), static_cast<std::uint32_t>(length)};
  }
}

Status Loader::decodeTerms() {
  const unsigned char* p = section(1);
  const unsigned char* end = p + h_.sectionBytes[1];
  const std::size_t n = h_.terms;
  termStarts_.resize(n + 1);
  termStarts_[0] = 0;
  data_->baseOffsets.resize(n + 1);
  data_->baseOffsets[0] = 0;
  termBytes_.reserve(std::min<std::uint64_t>(h_.sectionBytes[1] * 2, maxTermBytes_));
  for (std::size_t t = 0; t < n; ++t) {
    std::uint64_t shared, added, postings;
    if (!readVarint(p, end, shared) || !readVarint(p, end, added))
      return Fail(decodeError("terms are cut off"));
    const std::uint64_t prevStart = t == 0 ? 0 : termStarts_[t - 1];
    const std::uint64_t prevLen = termStarts_[t] - prevStart;
    if (shared > prevLen || added > static_cast<std::uint64_t>(end - p)) {
      return Fail(decodeError("terms are cut off"));
    }
    if (shared + added > maxTermBytes_ - termBytes_.size()) {
      return Fail(decodeError("terms add up to more than the archive holds"));
    }
    if (termBytes_.capacity() < termBytes_.size() + shared + added) {
      termBytes_.reserve(
          std::max<std::size_t>(termBytes_.capacity() * 2, termBytes_.size() + shared + added));
    }
    termBytes_.append(termBytes_.data() + prevStart, shared);
    termBytes_.append(reinterpret_cast<const char*>(p), added);
    p += added;
    termStarts_[t + 1] = termBytes_.size();
    if (t > 0) {
      std::string_view prev(termBytes_.data() + prevStart, prevLen);
      std::string_view cur(termBytes_.data() + termStarts_[t], shared + added);
      if (!(prev < cur)) return Fail(decodeError("terms are out of order"));
    }
    if (!readVarint(p, end, postings)) return Fail(decodeError("terms are cut off"));
    if (postings > h_.postings - data_->baseOffsets[t]) {
      return Fail(decodeError("posting counts exceed the total"));
    }
    data_->baseOffsets[t + 1] = data_->baseOffsets[t] + postings;
  }
  if (p != end) return Fail(decodeError("terms section has extra bytes"));
  if (data_->baseOffsets[n] != h_.postings)
    return Fail(decodeError("posting counts do not add up"));
  return {};
}

Status Loader::decodeBlockTable() {
  const unsigned char* p = section(3);
  const std::size_t n = h_.blocks;
  blockFirst_.resize(n + 1);
  blockOffset_.resize(n + 1);
  for (std::size_t b = 0; b < n; ++b) {
    blockFirst_[b] = getU64(p + 16 * b);
    blockOffset_[b] = getU64(p + 16 * b + 8);
    const bool ok =
        b == 0 ? blockFirst_[0] == 0 && blockOffset_[0] == 0
               : blockFirst_[b] > blockFirst_[b - 1] && blockOffset_[b] >= blockOffset_[b - 1];
    if (!ok || blockFirst_[b] >= h_.terms || blockOffset_[b] > h_.sectionBytes[2]) {
      return Fail(decodeError("block table is inconsistent"));
    }
  }
  blockFirst_[n] = h_.terms;
  blockOffset_[n] = h_.sectionBytes[2];
  if (n == 0 && h_.sectionBytes[2] != 0) return Fail(decodeError("postings without terms"));
  blockState_ = std::vector<std::atomic<std::uint8_t>>(n);
  return {};
}

bool Loader::decodeBlock(std::size_t b, Posting* out) {
  const unsigned char* base = section(2);
  const unsigned char* p = base + blockOffset_[b];
  const unsigned char* end = base + blockOffset_[b + 1];
  const std::uint64_t first = data_->baseOffsets[blockFirst_[b]];
  bool invalid = false;
  auto fail = [&](std::string_view why) {
    std::lock_guard lock(blockErrorMu_);
    if (blockError_.empty()) blockError_ = why;
    return false;
  };
  for (std::uint64_t t = blockFirst_[b]; t < blockFirst_[b + 1]; ++t) {
    if (keepCoded_) postingStarts_[t] = static_cast<std::uint64_t>(p - base);
    const std::uint64_t count = data_->baseOffsets[t + 1] - data_->baseOffsets[t];
    const char* fault = nullptr;
    (void)decodeTermPostings(p, end, count, h_.documents, out + (data_->baseOffsets[t] - first),
                             fault, invalid);
    if (fault != nullptr) return fail(fault);
  }
  if (p != end) return fail("postings section has extra bytes");
  if (invalid) invalidPosting_.store(true, std::memory_order_relaxed);
  return true;
}

template <typename Out>
bool Loader::serializeBlock(std::size_t b, const Posting* postings, Out& out) const {
  const TermDictionary& terms = data_->terms;
  const std::uint32_t first = static_cast<std::uint32_t>(blockFirst_[b]);
  const std::uint32_t last = static_cast<std::uint32_t>(blockFirst_[b + 1]);
  const std::uint64_t firstPosting = data_->baseOffsets[first];
  PieceRing::Piece* piece = out.start();
  if (piece == nullptr) return false;
  // A piece is handed over once the next item would take it past kPieceBytes; a
  // term longer than that goes into a piece alone.
  auto room = [&](std::size_t bytes) -> bool {
    if (piece->size + bytes <= PieceRing::kPieceBytes || piece->size == 0) return true;
    out.finish(false);
    piece = out.start();
    return piece != nullptr;
  };
  for (std::uint32_t t = first; t < last; ++t) {
    const std::string_view term = terms.term(t);
    if (!room(term.size() + 1)) return false;
    char* w = piece->grow(term.size() + 1);
    std::memcpy(w, term.data(), term.size());
    w[term.size()] = '\0';
    std::uint64_t k = data_->baseOffsets[t] - firstPosting;
    const std::uint64_t end = data_->baseOffsets[t + 1] - firstPosting;
    while (k < end) {
      if (!room(24)) return false;
      // As many postings as fit, written straight into the piece.
      const std::size_t fit = std::max<std::size_t>(1, (PieceRing::kPieceBytes - std::min(piece->size, PieceRing::kPieceBytes)) / 24);
      const std::uint64_t n = std::min<std::uint64_t>(end - k, fit);
      w = piece->grow(24 * n);
      for (std::uint64_t i = 0; i < n; ++i, ++k) {
        const Posting p = postings[k];
        const std::uint64_t v[3] = {p.document, p.count(), p.inMessage() ? 1u : 0u};
        std::memcpy(w, v, 24);
        w += 24;
      }
    }
  }
  out.finish(true);
  return true;
}

// Where a decoding helper's pieces go: through the ring to the digest's thread.
struct RingOut {
  PieceRing& ring;
  PieceRing::Piece* start() { return ring.startPiece(); }
  void finish(bool last) { ring.finishPiece(last); }
};

// Where the pieces go when one thread both lays them out and digests them: into
// the digest at once, through one piece that is used again.
struct DirectOut {
  ChecksumFeed& feed;
  PieceRing::Piece piece;
  PieceRing::Piece* start() {
    piece.size = 0;
    return &piece;
  }
  void finish(bool) { feed.raw(std::string_view(piece.bytes, piece.size)); }
};

Status Loader::digestDocuments(ChecksumFeed& feed) {
  DirectOut out{feed, {}};
  if (const char* fault = layOutDocuments(out)) return Fail(decodeError(fault));
  return {};
}

Error Loader::blockError() {
  std::lock_guard lock(blockErrorMu_);
  return decodeError(blockError_);
}

Posting* Loader::blockPostings(std::size_t b, RawVector<Posting>& scratch) {
  const std::uint64_t first = data_->baseOffsets[blockFirst_[b]];
  if (!keepCoded_) return data_->basePostings.data() + first;
  scratch.resize(data_->baseOffsets[blockFirst_[b + 1]] - first);
  return scratch.data();
}

Status Loader::decodeInline(ChecksumFeed& feed) {
  DirectOut out{feed, {}};
  RawVector<Posting> scratch;
  for (std::size_t b = 0; b < h_.blocks; ++b) {
    if (cancel_.load(std::memory_order_relaxed)) return Fail("reading search index was stopped");
    Posting* postings = blockPostings(b, scratch);
    if (!decodeBlock(b, postings)) return Fail(blockError());
    (void)serializeBlock(b, postings, out);
    releaseBefore(section(2) + blockOffset_[b + 1]);
  }
  return {};
}

void Loader::releaseBefore(const unsigned char* end) {
  if (!file_.mapped()) return;
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  if (released_ == nullptr) released_ = file_.data();
  const auto upTo = reinterpret_cast<const unsigned char*>(reinterpret_cast<std::uintptr_t>(end) / page * page);
  if (upTo < released_ + (8u << 20)) return;
  (void)::madvise(const_cast<unsigned char*>(released_), static_cast<std::size_t>(upTo - released_), MADV_DONTNEED);
  released_ = upTo;
}

Result<std::string> Loader::decode() {
  // The documents' table is filled on a thread of its own: it is not needed before
  // the load is done, and its pages must not hold up the digest, which starts on
  // the documents at once. So are the other tables of one entry a document that
  // binding fills, and the first search's score table: a few pages of memory more
  // for a load that is never searched, while a first search would wait for all of
  // them.
  auto tables = [this] {
    fillDocuments();
    ResizeOnHugePages(data_->active, h_.documents);
    ResizeOnHugePages(data_->conversationDocs, h_.documents);
    auto scratch = std::make_unique<SearchScratch>();
    ResizeOnHugePages(scratch->acc, h_.documents);
    data_->preparedScratch = std::move(scratch);
    tablesFilled_(outOfRange_);
  };
  ChecksumFeed feed;
  // The documents come first in the stream and need nothing else of the file:
  // they are digested while the terms and the block table decode beside, and the
  // blocks' decoders start as soon as those are done. When the documents fail,
  // the decoders are stopped and waited for as the loader goes.
  Status terms;
  Status documents;
  std::optional<SideTask> documentTable;
  {
    std::optional<SideTask> termTable;
    documents = digestDocumentsBeside(feed, [&] {
      termTable.emplace([this, &terms] {
        terms = decodeTerms();
        if (terms) terms = decodeBlockTable();
        if (terms) startDecoders();
      });
      documentTable.emplace(tables);
    });
    // What the work beside threw (an allocation that failed) is this load's.
    if (termTable) termTable->wait();
  }
  // A fault of the documents is reported first, as they come first in the file.
  if (!documents) return Fail(documents.error());
  if (!terms) return Fail(terms.error());

  // The dictionary's look-up table is built on a thread of its own while the
  // blocks are digested: laying them out reads only the terms' bytes.
  SideTask table([this] { data_->terms.buildTable(); });
  Result<std::string> checksum = digestBlocks(feed);
  table.wait();
  if (documentTable) documentTable->wait();
  if (checksum && keepCoded_) {
    data_->codedBase = std::make_unique<CodedPostings>(file_.shared(), section(2),
                                                       std::move(postingStarts_), h_.documents);
  }
  return checksum;
}

Status Loader::digestDocumentsBeside(ChecksumFeed& feed, const std::function<void()>& meanwhile) {
  // A helper lays the documents out through a ring while this thread digests them;
  // when no helper can be had, this thread does both. The helper is started first,
  // as the digest waits for it and for nothing else.
  std::unique_ptr<char[]> memory(new char[PieceRing::kBytes]);
  AdviseHugePages(memory.get(), PieceRing::kBytes);
  PieceRing ring;
  ring.useMemory(memory.get());
  const char* fault = nullptr;
  std::jthread helper;
  try {
    helper = std::jthread([this, &ring, &fault] {
      RingOut out{ring};
      fault = layOutDocuments(out);
    });
  } catch (const std::system_error&) {
    meanwhile();
    return digestDocuments(feed);
  }
  // Should the work beside throw (an allocation that failed), the helper may be
  // waiting for room in the ring: it is told that no more pieces are taken.
  struct Abandon {
    PieceRing& ring;
    std::jthread& helper;
    ~Abandon() {
      if (!helper.joinable()) return;
      ring.abandon();
      helper.join();
    }
  } abandon{ring, helper};
  meanwhile();
  ring.consumeBlock([&](std::string_view piece) { feed.raw(piece); });
  helper.join();
  if (fault != nullptr) return Fail(decodeError(fault));
  return {};
}

void Loader::startDecoders() {
  data_->terms = TermDictionary::withoutTable(std::move(termBytes_), std::move(termStarts_));
  if (keepCoded_) {
    postingStarts_.resize(h_.terms + 1);
    postingStarts_[h_.terms] = h_.sectionBytes[2];
  } else {
    data_->basePostings.resize(h_.postings);
    AdviseHugePages(data_->basePostings.data(), data_->basePostings.size() * sizeof(Posting));
  }
  // One block is decoded and digested on the digest's thread, with no thread to
  // start: the digest must then take the pieces as they are laid out, for a block
  // can need more of them than the ring holds. The same when no decoder can be had.
  if (h_.blocks <= 1) return;
  // The rings' memory in one piece, on 2 MiB pages: it is all written once.
  ringMemory_.reset(new char[kWindow * PieceRing::kBytes]);
  AdviseHugePages(ringMemory_.get(), kWindow * PieceRing::kBytes);
  rings_ = std::make_unique<PieceRing[]>(kWindow);
  slotDigested_ = std::make_unique<std::atomic<std::uint32_t>[]>(kWindow);
  for (std::size_t i = 0; i < kWindow; ++i) rings_[i].useMemory(ringMemory_.get() + i * PieceRing::kBytes);
  try {
    for (unsigned i = 0; i < decoders_; ++i) decoderThreads_.emplace_back([this] { decodeBlocks(); });
  } catch (const std::system_error&) {
    // The decoders already started are enough.
  }
}

void Loader::decodeBlocks() {
  const std::size_t blocks = h_.blocks;
  RawVector<Posting> scratch;  // the block's postings when they are left coded
  for (std::size_t b = nextBlock_.fetch_add(1);
       b < blocks && !stopDecoding_.load(std::memory_order_relaxed); b = nextBlock_.fetch_add(1)) {
    // An exception (an allocation that failed) fails the block as a fault does:
    // the digest stops at it, and the load throws it once the decoders are back.
    Posting* postings = nullptr;
    bool ok = false;
    decoderFailure_.Catch([&] {
      postings = blockPostings(b, scratch);
      ok = decodeBlock(b, postings);
    });
    if (ok) {
      // The slot's ring is free once the block kWindow before this one is digested.
      std::atomic<std::uint32_t>& slot = slotDigested_[b % kWindow];
      for (std::uint32_t d = slot.load(); d + kWindow <= b && !stopDecoding_.load(); d = slot.load()) slot.wait(d);
      ok = !stopDecoding_.load();
    }
    blockState_[b].store(ok ? 1 : 2, std::memory_order_release);
    blockState_[b].notify_all();
    RingOut out{rings_[b % kWindow]};
    bool laidOut = false;
    if (ok && !decoderFailure_.Catch([&] { laidOut = serializeBlock(b, postings, out); })) {
      // Only a piece that could not grow throws, with that piece taken and not yet
      // handed over: it goes as the block's last, and the digest, finding the
      // failure kept before, takes no further block.
      out.finish(true);
    }
    if (!laidOut) stopDecoding_.store(true, std::memory_order_relaxed);
    // The file's bytes of the blocks digested so far are not needed again; one
    // decoder at a time lets them go, off the digest's thread.
    if (std::unique_lock lock(releaseMu_, std::try_to_lock); lock) {
      releaseBefore(section(2) + blockOffset_[std::min(hashed_.load(), blocks)]);
    }
  }
}

void Loader::stopDecoders() {
  if (decoderThreads_.empty()) return;
  stopDecoding_.store(true);
  hashed_.store(SIZE_MAX / 2);
  for (std::size_t i = 0; i < kWindow; ++i) {
    slotDigested_[i].store(UINT32_MAX / 2);
    slotDigested_[i].notify_all();
    rings_[i].abandon();
  }
  decoderThreads_.clear();  // joins them
}

Result<std::string> Loader::digestBlocks(ChecksumFeed& feed) {
  // The digest runs on this thread and does nothing else. Blocks are taken by the
  // decoders in ascending order, so when one fails every block before it has been
  // taken and finishes, and the block the digest waits for is always within the
  // window: nobody waits for a block that is never done.
  if (decoderThreads_.empty()) {
    if (auto s = decodeInline(feed); !s) return Fail(s.error());
    return feed.hex();
  }
  bool decoded = true;
  bool cancelled = false;
  for (std::size_t b = 0; b < h_.blocks && decoded; ++b) {
    if (cancel_.load(std::memory_order_relaxed)) {
      decoded = false;
      cancelled = true;
      break;
    }
    blockState_[b].wait(0, std::memory_order_acquire);
    if (blockState_[b].load(std::memory_order_acquire) == 2) {
      decoded = false;
    } else {
      rings_[b % kWindow].consumeBlock([&](std::string_view piece) { feed.raw(piece); });
      if (decoderFailure_.Failed()) {
        decoded = false;
        break;
      }
      hashed_.store(b + 1, std::memory_order_relaxed);
      slotDigested_[b % kWindow].store(static_cast<std::uint32_t>(b + 1));
      slotDigested_[b % kWindow].notify_all();
    }
  }
  stopDecoders();
  decoderFailure_.Rethrow();
  if (cancelled) return Fail("reading search index was stopped");
  if (!decoded) return Fail(blockError());
  return feed.hex();
}

// Threads that decode blocks beside the digest: up to four, leaving a core.
unsigned decoderThreads() {
  const unsigned cores = workerCount();
  return std::clamp(cores > 2 ? cores - 2 : 1, 1u, 4u);
}

// A decoded cache file, before it meets a store: the header's signature and
// checksum, the checksum recomputed over the decoded values, and a fault found on
// the way that only counts once the stale and checksum rules passed. The tables
// are in the IndexData that the load filled.
struct DecodedCache {
  Header header;
  std::string checksum;
  bool invalidPosting = false;
};

// What the terms of a cache may add up to once rebuilt. They are words of the
// archive, lower-cased, so a real cache's terms never add up to more than 3/2 of
// the archive's size (lower-casing lengthens no character by more than that: U+023A
// and U+023E take 2 bytes, their lower-case forms 3), plus the synonym table's
// concepts, which may be longer than the words they stand for; front coding,
// though, lets a damaged count of shared bytes rebuild each term from the whole
// one before it, and a cache of a few hundred kilobytes then asks for gigabytes.
// Past the larger of that and 64 times the terms' coded size (for a cache read
// with no archive beside it) the cache is damaged.
std::uint64_t termBytesLimit(const std::string& archivePath, const Header& h) {
  // More than the concepts add up to (a little over 100 bytes).
  constexpr std::uint64_t kConceptBytes = 1024;
  struct stat st {};
  const std::uint64_t archive = ::stat(archivePath.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return std::max(archive + archive / 2 + kConceptBytes, 64 * h.sectionBytes[1]);
}

// The file's half of a load: open, size limit, decoding and checksum. Errors: the
// file system's, "search index is too large", "decoding search index: ...", and
// "search index is stale" for another version. cancel stops the decoding early.
// data and tablesFilled: as Loader takes them.
Result<DecodedCache> readCache(const std::string& archivePath, CachePostings postings,
                               const std::atomic<bool>& cancel, IndexData& data,
                               std::function<void(bool outOfRange)> tablesFilled) {
  const std::string path = SearchIndexPath(archivePath);
  // Only a regular file: a FIFO at the path must not hang the search.
  auto fd = kestfs::OpenRegular(path);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(OSError("stat", path, errno));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSearchIndexBytes) return Fail("search index is too large");
  CacheBytes file;
  Status mapped = file.open(fd->get(), path, static_cast<std::size_t>(st.st_size));
  fd->reset();
  if (!mapped) return Fail(mapped.error());
  auto header = readHeader(file.data(), static_cast<std::size_t>(st.st_size));
  if (!header) return Fail(header.error());
  if (header->version != kSearchIndexVersion) return Fail("search index is stale");

  // This thread digests the checksum's stream; up to four others decode blocks
  // just ahead of it.
  const unsigned decoders = decoderThreads();
  Loader loader(file, postings == CachePostings::kOnDemand, *header, decoders,
                termBytesLimit(archivePath, *header), cancel, data, std::move(tablesFilled));
  Result<std::string> checksum = loader.decode();
  if (!checksum) return Fail(checksum.error());
  DecodedCache out;
  out.checksum = std::move(*checksum);
  out.invalidPosting = loader.invalidPosting();
  out.header = std::move(*header);
  return out;
}

// The part of binding that needs only the documents' table and the store: false
// when a document's position is not in the store (or, outOfRange, in none);
// otherwise every document active and grouped by conversation. digests are those
// of store (empty for a null store); their keys move into d.
bool groupStore(IndexData& d, bool outOfRange, const Store* store, StoreDigests& digests) {
  const std::size_t conversations = store ? store->Conversations.size() : 0;
  // Digests are left out for a read that had failed: nothing to bind then.
  if (outOfRange || digests.keys.size() != conversations) return false;
  for (const IndexedMessage& m : d.documents) {
    if (m.conversation >= conversations || m.message >= store->Conversations[m.conversation].Messages.size())
      return false;
  }
  d.active.assign(d.documents.size(), 1);
  groupDocuments(d, digests);
  return true;
}

// The store's half: the remaining rules in their order, then the index.
// signature: the store's; referencesValid: what groupStore gave for data.
Result<std::unique_ptr<SearchIndex>> bindCache(const DecodedCache& cache, std::unique_ptr<IndexData> data,
                                               std::shared_ptr<const Store> store, const std::string& signature,
                                               bool referencesValid) {
  if (signature != cache.header.signature) return Fail("search index is stale");
  if (cache.header.checksum.empty() || cache.checksum != cache.header.checksum)
    return Fail("search index checksum is invalid");
  if (!referencesValid) return Fail("search index contains an invalid document reference");
  if (cache.invalidPosting) return Fail("search index contains an invalid posting");
  data->store = std::move(store);
  data->baseTerms = static_cast<std::uint32_t>(cache.header.terms);
  return makeSearchIndex(std::move(data));
}

}  // namespace

std::string storeSignature(const Store* store) {
  if (store == nullptr) return storeSignature(StoreDigests{});
  return storeSignature(digestStore(*store));
}

struct PendingSearchIndex::State {
  CachePostings postings = CachePostings::kDecoded;
  std::atomic<bool> cancel{false};
  std::unique_ptr<IndexData> data = std::make_unique<IndexData>();  // filled by the read
  std::mutex mu;
  std::condition_variable changed;  // tablesFilled or done was set
  bool tablesFilled = false;        // guarded by mu
  bool outOfRange = false;          // guarded by mu
  std::atomic<bool> done{false};    // set under mu
  std::optional<Result<DecodedCache>> read;  // set once done
  std::optional<SideTask> reader;            // last: waited for before the rest goes
};

PendingSearchIndex::PendingSearchIndex(std::string archivePath, CachePostings postings)
    : state_(std::make_unique<State>()) {
  State* s = state_.get();
  s->postings = postings;
  auto run = [s, postings, path = std::move(archivePath)] {
    auto filled = [s](bool outOfRange) {
      std::lock_guard lock(s->mu);
      s->tablesFilled = true;
      s->outOfRange = outOfRange;
      s->changed.notify_all();
    };
    // Set however the read ends, a thrown exception (which Bind throws again)
    // included: Bind waits for it.
    struct Done {
      State* s;
      ~Done() {
        std::lock_guard lock(s->mu);
        s->done.store(true, std::memory_order_release);
        s->changed.notify_all();
      }
    } done{s};
    s->read.emplace(readCache(path, postings, s->cancel, *s->data, filled));
  };
  s->reader.emplace(run);
}

int PendingSearchIndex::ThreadsBeside(CachePostings postings) {
  const unsigned cores = workerCount();
  // Coded postings: two cores' worth of decoders, and two for the threads that fill
  // the documents' tables and the dictionary's look-up table meanwhile. A parse on
  // more cores than are left takes turns with the digest, which then ends later,
  // while the parse on the cores left still ends well before it.
  const unsigned busy = 1 + (postings == CachePostings::kOnDemand ? 4 : decoderThreads());
  return static_cast<int>(cores > busy ? cores - busy : 1);
}

PendingSearchIndex::~PendingSearchIndex() {
  if (state_) state_->cancel.store(true, std::memory_order_relaxed);
}

Result<std::unique_ptr<SearchIndex>> PendingSearchIndex::Bind(std::shared_ptr<const Store> store) {
  if (!state_) return Fail("search index is already bound");
  const std::unique_ptr<State> s = std::move(state_);
  // The conversation signatures take the cores the read leaves, while it goes on,
  // and every core once it is done; a read that has already failed needs none.
  const bool reading = !s->done.load(std::memory_order_acquire);
  StoreDigests digests;
  if (store && (reading || s->read->has_value())) {
    const Widening widen{s->done, workerCount()};
    digests = reading ? digestStore(*store, static_cast<unsigned>(ThreadsBeside(s->postings)), &widen)
                      : digestStore(*store);
  }
  const std::string signature = storeSignature(digests);
  // The documents are checked against the store and grouped here as soon as their
  // table is filled, while the digest goes on; its verdict counts only once the
  // rules before it have passed.
  bool filled = false;
  bool outOfRange = false;
  {
    std::unique_lock lock(s->mu);
    s->changed.wait(lock, [&] { return s->tablesFilled || s->done.load(std::memory_order_relaxed); });
    filled = s->tablesFilled;
    outOfRange = s->outOfRange;
  }
  const bool referencesValid = filled && groupStore(*s->data, outOfRange, store.get(), digests);
  s->reader->wait();
  Result<DecodedCache>& read = *s->read;
  if (!read) return Fail(read.error());
  return bindCache(*read, std::move(s->data), std::move(store), signature, referencesValid);
}

Result<std::unique_ptr<SearchIndex>> LoadSearchIndex(const std::string& archivePath,
                                                     std::shared_ptr<const Store> store) {
  PendingSearchIndex pending(archivePath);
  return pending.Bind(std::move(store));
}

}  // namespace kest::search
