/*
 * Encodes documents, terms and postings into the cache file's bytes in one forward pass through a
 * fixed buffer. Sections carry no separators, so calls must come as all documents, all terms, the
 * postings term by term, then finish(). Every write also adds to its section's byte count, from
 * which the block offsets and the header are made. header() only builds bytes; the caller copies
 * them over the placeholder. The checksum is taken over the plain values, not over this encoding.
 */
#include "search/index_format.h"

#include <algorithm>

namespace kest::search {

namespace {

void putU32(std::string& out, std::size_t at, std::uint32_t v) {
  std::memcpy(out.data() + at, &v, 4);
}
void putU64(std::string& out, std::size_t at, std::uint64_t v) {
  std::memcpy(out.data() + at, &v, 8);
}

// Folds the sign into the lowest bit so that small negative differences stay short varints: 0, -1,
// 1, -2 become 0, 1, 2, 3.
std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

}  // namespace

IndexFileWriter::IndexFileWriter(Sink sink) : sink_(std::move(sink)), buf_(kBuffer) {
  // The header's place; its bytes are known only at the end.
  std::string placeholder(kIndexHeaderBytes, '\0');
  std::memcpy(buf_.data(), placeholder.data(), placeholder.size());
  n_ = kIndexHeaderBytes;
}

void IndexFileWriter::flush() {
  if (n_ == 0) return;
  // After the first error the sink is not called again, but the buffer is still emptied, so
  // callers may go on writing and learn of it from finish().
  if (status_) status_ = sink_(std::string_view(buf_.data(), n_));
  n_ = 0;
}

void IndexFileWriter::put(Section s, const char* p, std::size_t n) {
  sectionBytes_[s] += n;
  while (n > 0) {
    if (n_ == kBuffer) flush();
    const std::size_t take = std::min(n, kBuffer - n_);
    std::memcpy(buf_.data() + n_, p, take);
    n_ += take;
    p += take;
    n -= take;
  }
}

void IndexFileWriter::varint(Section s, std::uint64_t v) {
  // A 64-bit value takes at most 10 bytes of 7 bits, so the loop below needs no check for room.
  if (n_ + 10 > kBuffer) flush();
  std::size_t start = n_;
  while (v >= 0x80) {
    // The cast keeps the low 8 bits, with the top one set to say that more follow: 300 is written
    // as AC 02.
    buf_[n_++] = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  buf_[n_++] = static_cast<char>(v);
  sectionBytes_[s] += n_ - start;
}

void IndexFileWriter::document(std::uint64_t conversation, std::uint64_t message,
                               std::uint64_t length) {
  const auto c = static_cast<std::int64_t>(conversation);
  // Conversations 5, 5, 3 are stored as 10, 0, 3, as the first is taken against 0.
  varint(kDocuments, zigzag(c - previousConversation_));
  previousConversation_ = c;
  varint(kDocuments, message);
  varint(kDocuments, length);
  ++documents_;
}

void IndexFileWriter::term(std::string_view t, std::uint64_t postings) {
  std::size_t shared = 0;
  const std::size_t limit = std::min(t.size(), previousTerm_.size());
  while (shared < limit && t[shared] == previousTerm_[shared]) ++shared;
  // After "car", "cart" is stored as 3 shared, 1 new, "t".
  varint(kTerms, shared);
  varint(kTerms, t.size() - shared);
  put(kTerms, t.data() + shared, t.size() - shared);
  varint(kTerms, postings);
  previousTerm_.assign(t);
  ++terms_;
}

void IndexFileWriter::beginTermPostings() {
  // Checked only between terms, so a term is never split: one with 100,000 postings stays whole,
  // and the next term opens a new block.
  if (blocks_.empty() || blockPostings_ >= kBlockPostings) {
    blocks_.emplace_back(termsWithPostings_, sectionBytes_[kPostings]);
    blockPostings_ = 0;
  }
  ++termsWithPostings_;
  firstOfTerm_ = true;
}

void IndexFileWriter::posting(std::uint64_t document, std::uint64_t count, bool inMessage) {
  // Documents 7, 9, 12 of one term are stored as 7, 2, 3.
  varint(kPostings, firstOfTerm_ ? document : document - previousDocument_);
  varint(kPostings, count << 1 | (inMessage ? 1 : 0));
  previousDocument_ = document;
  firstOfTerm_ = false;
  ++blockPostings_;
  ++postings_;
}

Status IndexFileWriter::finish() {
  // The table goes last because offsets are known only once the postings are written.
  for (const auto& [first, offset] : blocks_) {
    const std::uint64_t v[2] = {first, offset};
    put(kBlocks, reinterpret_cast<const char*>(v), sizeof v);
  }
  flush();
  return status_;
}

std::string IndexFileWriter::header(std::uint32_t version, std::string_view signature,
                                    std::string_view checksum) const {
  std::string h(kIndexHeaderBytes, '\0');
  std::memcpy(h.data(), kIndexMagic, sizeof kIndexMagic);
  putU32(h, 8, version);
  putU32(h, 12, static_cast<std::uint32_t>(kIndexHeaderBytes));
  signature = signature.substr(0, std::min(signature.size(), kIndexDigestSlot));
  checksum = checksum.substr(0, std::min(checksum.size(), kIndexDigestSlot));
  h[16] = static_cast<char>(signature.size());
  std::memcpy(h.data() + 17, signature.data(), signature.size());
  h[81] = static_cast<char>(checksum.size());
  std::memcpy(h.data() + 82, checksum.data(), checksum.size());
  putU64(h, 152, documents_);
  putU64(h, 160, terms_);
  putU64(h, 168, postings_);
  putU64(h, 176, blocks_.size());
  for (int s = 0; s < 4; ++s) putU64(h, 184 + 8 * static_cast<std::size_t>(s), sectionBytes_[s]);
  return h;
}

std::string diskChecksum(const DiskSearchIndex& record) {
  ChecksumFeed feed;
  for (const DiskDocument& d : record.Documents) {
    feed.u64(d.Conversation);
    feed.u64(d.Message);
    feed.u64(d.Length);
  }
  for (const auto& [term, postings] : record.Postings) {
    feed.term(term);
    for (const DiskPosting& p : postings) feed.posting(p.Document, p.Count, p.InMessage);
  }
  return feed.hex();
}

std::string encodeDiskSearchIndex(const DiskSearchIndex& record) {
  std::string out;
  IndexFileWriter w([&](std::string_view piece) -> Status {
    out.append(piece);
    return {};
  });
  for (const DiskDocument& d : record.Documents) w.document(d.Conversation, d.Message, d.Length);
  for (const auto& [term, postings] : record.Postings) w.term(term, postings.size());
  for (const auto& [term, postings] : record.Postings) {
    w.beginTermPostings();
    for (const DiskPosting& p : postings) w.posting(p.Document, p.Count, p.InMessage);
  }
  (void)w.finish();
  // Must follow finish(), which adds the block table's bytes to the counts.
  const std::string header = w.header(record.Version, record.Signature, record.Checksum);
  std::memcpy(out.data(), header.data(), header.size());
  return out;
}

}  // namespace kest::search
