// The byte layout of the index cache file, and a plain in-memory form of its
// logical record for tools and tests. All integers are little-endian.
//
//   header, 256 bytes:
//     0    8  magic "KESTIDX\n"
//     8    4  version (3)
//     12   4  header size (256)
//     16   1  signature length (at most 64), then 64 bytes, zero-padded
//     81   1  checksum length (at most 64), then 64 bytes, zero-padded
//     152  8  documents      160  8  terms       168  8  postings   176  8  blocks
//     184  8  bytes of the documents, terms, postings and block sections (4 x 8)
//   documents: per document, varints zigzag(conversation - previous conversation),
//     message, length
//   terms, ascending by bytes: varints bytes shared with the previous term, number
//     of new bytes, the new bytes, then the term's number of postings
//   postings, term by term: varints document (the first of a term as is, then the
//     difference to the one before), count << 1 | inMessage
//   blocks: per block, u64 first term and u64 offset of its first posting in the
//     postings section. Blocks start at term boundaries, so they decode
//     independently, on as many cores as there are.
//
// About 2 to 4 bytes a posting, so a million-message archive stays far below the
// 512 MiB that a reader accepts.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/hash.h"

namespace kest::search {

inline constexpr char kIndexMagic[8] = {'K', 'E', 'S', 'T', 'I', 'D', 'X', '\n'};
inline constexpr std::size_t kIndexHeaderBytes = 256;
inline constexpr std::size_t kIndexDigestSlot = 64;

struct DiskDocument {
  std::uint64_t Conversation = 0;
  std::uint64_t Message = 0;
  std::uint64_t Length = 0;
};

struct DiskPosting {
  std::uint64_t Document = 0;
  std::uint64_t Count = 0;
  bool InMessage = false;
};

// The logical record. Postings are in ascending term order.
struct DiskSearchIndex {
  std::uint32_t Version = 3;
  std::string Signature;
  std::string Checksum;
  std::vector<DiskDocument> Documents;
  std::vector<std::pair<std::string, std::vector<DiskPosting>>> Postings;
};

static_assert(std::endian::native == std::endian::little,
              "the cache file and its checksum are written with native little-endian integers");

// Feeds the checksum's byte stream to SHA-256 in large pieces. The buffer is
// taken on the first value given one at a time: a load that hands over whole
// pieces (raw) never needs it, and its pages would be touched first on the
// digest's thread.
class ChecksumFeed {
 public:
  void u64(std::uint64_t v) {
    room(8);
    std::memcpy(buf_.data() + n_, &v, 8);
    n_ += 8;
  }
  // The three values of one posting.
  void posting(std::uint64_t document, std::uint64_t count, bool inMessage) {
    room(24);
    const std::uint64_t v[3] = {document, count, inMessage ? 1u : 0u};
    std::memcpy(buf_.data() + n_, v, 24);
    n_ += 24;
  }
  void term(std::string_view t) {
    room(t.size() + 1);
    if (t.size() + 1 > kBuffer) {
      h_.Update(t);
    } else {
      std::memcpy(buf_.data() + n_, t.data(), t.size());
      n_ += t.size();
    }
    buf_[n_++] = '\0';
  }
  // Bytes already laid out as the stream wants them, digested in place.
  void raw(std::string_view bytes) {
    flush();
    h_.Update(bytes);
  }
  std::string hex() {
    flush();
    return h_.HexFinal();
  }

 private:
  static constexpr std::size_t kBuffer = 256 * 1024;
  // Makes room for n more bytes, flushing what the buffer holds.
  void room(std::size_t n) {
    if (n_ + n <= buf_.size()) return;
    flush();
    if (buf_.empty()) buf_.resize(kBuffer);
  }
  void flush() {
    if (n_ > 0) h_.Update(std::string_view(buf_.data(), n_));
    n_ = 0;
  }
  Sha256 h_;
  std::vector<char> buf_;
  std::size_t n_ = 0;
};

// Writes the file form section by section through a buffer of 256 KiB that is
// handed to sink whenever it fills. The header is written as a placeholder first;
// header() gives its final bytes once everything else is written.
class IndexFileWriter {
 public:
  using Sink = std::function<Status(std::string_view)>;
  explicit IndexFileWriter(Sink sink);

  void document(std::uint64_t conversation, std::uint64_t message, std::uint64_t length);
  void term(std::string_view t, std::uint64_t postings);
  // Call before the postings of each term, in the order of term().
  void beginTermPostings();
  void posting(std::uint64_t document, std::uint64_t count, bool inMessage);
  // Writes the block table and flushes; the first error of the sink.
  Status finish();
  std::string header(std::uint32_t version, std::string_view signature,
                     std::string_view checksum) const;

  static constexpr std::size_t kBuffer = 256 * 1024;
  static constexpr std::uint64_t kBlockPostings = 1 << 16;

 private:
  enum Section { kDocuments, kTerms, kPostings, kBlocks };
  void put(Section s, const char* p, std::size_t n);
  void varint(Section s, std::uint64_t v);
  void flush();

  Sink sink_;
  Status status_;
  std::vector<char> buf_;
  std::size_t n_ = 0;
  std::uint64_t sectionBytes_[4] = {0, 0, 0, 0};
  std::uint64_t documents_ = 0;
  std::uint64_t terms_ = 0;
  std::uint64_t postings_ = 0;
  std::int64_t previousConversation_ = 0;
  std::string previousTerm_;
  std::uint64_t termsWithPostings_ = 0;  // beginTermPostings calls so far
  std::uint64_t previousDocument_ = 0;
  bool firstOfTerm_ = true;
  std::uint64_t blockPostings_ = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks_;  // first term, offset
};

// Decodes one LEB128 varint from [p, end); false when it is cut off or longer than
// 10 bytes.
inline bool readVarint(const unsigned char*& p, const unsigned char* end, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && p < end; shift += 7) {
    const unsigned char b = *p++;
    v |= std::uint64_t{b & 0x7Fu} << shift;
    if (b < 0x80) return shift < 63 || b <= 1;
  }
  return false;
}

// The checksum of a record: SHA-256, in hex, of every document's Conversation,
// Message and Length, then for every term its bytes, a NUL byte and every
// posting's Document, Count and InMessage (1 or 0), all as 64-bit little-endian
// integers. Signature and Checksum play no part.
std::string diskChecksum(const DiskSearchIndex& record);

// The file form of a record. Values the layout cannot hold (a signature or
// checksum longer than 64 bytes, terms out of order, postings out of document
// order) are the caller's mistake.
std::string encodeDiskSearchIndex(const DiskSearchIndex& record);

}  // namespace kest::search
