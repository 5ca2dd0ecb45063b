// The archive file's byte format: a streaming encoder for the one layout Save
// writes, a fast decoder that accepts only that layout, and the lenient decoder
// that reads anything else.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "archive/store.h"
#include "base/error.h"

namespace kest::archive {

// Appends the archive's file form of store, including the final newline. The layout
// is the program's indented JSON (two spaces, `"key": value`) with the keys of each
// record in declaration order, workspace_id and tombstones left out when empty.
void encodeStore(const Store& store, std::string& out);

// Streams the same bytes through sink in pieces of about chunkBytes; encoding stops
// at the first error of the sink, which is returned.
using EncodeSink = std::function<Status(std::string_view)>;
Status encodeStore(const Store& store, const EncodeSink& sink, std::size_t chunkBytes = 1 << 20);

// Decodes a file that looks exactly as encodeStore writes it: keys in this order and
// case, no duplicates, no unknown members, no nulls, version 1, well-formed UTF-8 and
// escapes. Returns false for anything else, so that the caller reads it with
// decodeStoreLenient instead; out is then unspecified. input must be followed by at
// least kDecodePadding readable bytes. consumed, when set, is told from time to time
// how far into input the decoder has read for good, so the caller can let go of
// those bytes.
// maxThreads, unless 0, caps the threads it uses.
// The records' strings and message lists are cut from the decoding threads'
// arenas (base/arena.h), yet are ordinary values: a record may be changed, moved
// or kept past the store like any other, and each arena block goes back to the
// system when the last record in it is freed; a store kept until exit is never
// freed piece by piece.
inline constexpr std::size_t kDecodePadding = 64;
bool decodeStoreFast(std::string_view input, Store& out,
                     const std::function<void(std::size_t)>& consumed = {}, int maxThreads = 0);

// The same with a fixed number of threads; with more than one, only our exact
// layout is accepted (its conversations are decoded in parallel), cut into
// stretches of stretchBytes when that is not 0. For tests.
bool decodeStoreFastWith(std::string_view input, Store& out, int threads, std::size_t stretchBytes = 0);

// Decodes any JSON form of a store: member names matched exactly first, then
// without regard to case; null for an empty list, string or unset time; unknown
// members ignored; invalid UTF-8 and lone surrogates as U+FFFD. A missing version
// reads as 0. Errors carry no "decoding memory store" context.
Result<Store> decodeStoreLenient(std::string_view input);

}  // namespace kest::archive
