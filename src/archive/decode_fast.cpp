// The fast reader for archives this program wrote. It walks the document with
// simdjson's on-demand API straight into the records (no DOM), unescapes strings
// itself into their final std::string, and gives up on anything that the lenient
// reader might read differently: keys in another case or order, duplicates, unknown
// members, nulls, bad UTF-8, lone surrogates, trailing bytes.
//
// A big file in Save's exact layout is split at the raw line breaks between its
// conversations and the pieces are decoded on several threads, each piece checked
// as a complete document of its own.
//
// The records' strings and message lists are cut from an arena per decoding thread
// (base/arena.h): ordinary std::string and std::vector memory that the rest of the
// program uses, keeps and frees like any other, taken from the system in large
// blocks. Only the records go there; the parser's own buffers do not.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "archive/codec.h"
#include "base/arena.h"
#include "base/first_exception.h"

namespace kest::archive {
namespace {

namespace od = simdjson::ondemand;

// The first byte at or after p that is '"', '\\' or a control byte. Strings in a
// document that passed simdjson's first stage are always closed, and the input is
// padded, so reading whole 16-byte blocks past the closing quote is safe.
inline const char* findSpecial(const char* p) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (;;) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    // v < 0x20 (unsigned) exactly when max(v, 0x20) != v.
    __m128i notControl = _mm_cmpeq_epi8(_mm_max_epu8(v, space), v);
    int mask = _mm_movemask_epi8(hit) | (~_mm_movemask_epi8(notControl) & 0xFFFF);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#else
  for (;; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
  }
#endif
}

inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool read4(const char* p, unsigned& out) {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    int d = hexDigit(p[i]);
    if (d < 0) return false;
    v = v * 16 + static_cast<unsigned>(d);
  }
  out = v;
  return true;
}

// Decodes JSON string contents into the final strings. Plain strings are found with
// one vector scan and copied once; strings with escapes are decoded in a single pass
// into a reusable scratch buffer (16 bytes copied per step, escapes handled where
// the scan stops) and then copied once into their exact-size string.
class Unescaper {
 public:
  // Decodes the string whose content starts at p (just after the opening quote) into
  // out and sets end just past the closing quote. False for anything the lenient
  // reader would not read identically: raw control bytes, unknown escapes and lone
  // surrogates (which it turns into U+FFFD).
  bool decode(const char* p, std::string& out, const char*& end) {
    const char* q = findSpecial(p);
    if (*q == '"') {
      out.assign(p, static_cast<std::size_t>(q - p));
      end = q + 1;
      return true;
    }
    if (*q != '\\') return false;
    std::size_t n = static_cast<std::size_t>(q - p);
    reserve(n + kSlack);
    std::memcpy(buf_.get(), p, n);
    char* dst = buf_.get() + n;
    const char* src = q;
    for (;;) {
      // src is at a backslash.
      if (!escape(src, dst)) return false;
      // Copy plain bytes 16 at a time until the next special byte.
      for (;;) {
        const std::size_t used = static_cast<std::size_t>(dst - buf_.get());
        if (used + kSlack > cap_) {
          reserve(used + kSlack);
          dst = buf_.get() + used;
        }
        const int i = firstSpecial16(src, dst);
        if (i < 0) {
          src += 16;
          dst += 16;
          continue;
        }
        src += i;
        dst += i;
        break;
      }
      if (*src == '"') break;
      if (*src != '\\') return false;
    }
    out.assign(buf_.get(), static_cast<std::size_t>(dst - buf_.get()));
    end = src + 1;
    return true;
  }

 private:
  static constexpr std::size_t kSlack = 64;

  void reserve(std::size_t need) {
    if (need <= cap_) return;
    std::size_t cap = std::max<std::size_t>(need, cap_ * 2);
    std::unique_ptr<char[]> nbuf(new char[cap]);
    if (cap_ > 0) std::memcpy(nbuf.get(), buf_.get(), cap_);
    buf_ = std::move(nbuf);
    cap_ = cap;
  }

  // Copies the 16 bytes at src to dst and returns the index of the first special
  // byte among them, or -1.
  static int firstSpecial16(const char* src, char* dst) {
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
    const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                     _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    const __m128i notControl = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x20)), v);
    const int mask = _mm_movemask_epi8(hit) | (~_mm_movemask_epi8(notControl) & 0xFFFF);
    return mask == 0 ? -1 : __builtin_ctz(static_cast<unsigned>(mask));
#else
    std::memcpy(dst, src, 16);
    for (int i = 0; i < 16; ++i) {
      const unsigned char c = static_cast<unsigned char>(src[i]);
      if (c == '"' || c == '\\' || c < 0x20) return i;
    }
    return -1;
#endif
  }

  // Decodes the escape at src (a backslash), advancing both pointers.
  static bool escape(const char*& src, char*& dst) {
    const char e = src[1];
    src += 2;
    switch (e) {
      case '"': *dst++ = '"'; return true;
      case '\\': *dst++ = '\\'; return true;
      case '/': *dst++ = '/'; return true;
      case 'b': *dst++ = '\b'; return true;
      case 'f': *dst++ = '\f'; return true;
      case 'n': *dst++ = '\n'; return true;
      case 'r': *dst++ = '\r'; return true;
      case 't': *dst++ = '\t'; return true;
      case 'u': break;
      default: return false;
    }
    unsigned cp;
    if (!read4(src, cp)) return false;
    src += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      unsigned lo;
      if (src[0] != '\\' || src[1] != 'u' || !read4(src + 2, lo) || lo < 0xDC00 || lo > 0xDFFF) {
        return false;
      }
      src += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    if (cp < 0x80) {
      *dst++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
      *dst++ = static_cast<char>(0xC0 | (cp >> 6));
      *dst++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *dst++ = static_cast<char>(0xE0 | (cp >> 12));
      *dst++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *dst++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *dst++ = static_cast<char>(0xF0 | (cp >> 18));
      *dst++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *dst++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *dst++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return true;
  }

  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
};

// Runs f(0) .. f(threads - 1), each on its own thread (f(0) on the caller's). When
// no thread can be started the work runs on the caller's thread. What a helper
// throws (an allocation that failed) is thrown here once all are done; f stops
// early by its own means.
template <typename F>
void forEachThread(int threads, F&& f) {
  FirstException failure;
  {
    std::vector<std::jthread> pool;
    int t = 1;
    try {
      for (; t < threads; ++t) pool.emplace_back([&f, &failure, t] { failure.Catch([&] { f(t); }); });
    } catch (const std::system_error&) {
      for (; t < threads && failure.Catch([&] { f(t); }); ++t) {
      }
    }
    if (!failure.Failed()) failure.Catch([&] { f(0); });
  }
  failure.Rethrow();
}

// Threads worth using for an input of this size: one below 8 MiB, then one per
// 4 MiB, at most 8 and at most the machine's cores less one. A big archive is
// parsed while another thread digests the index cache (or the archive's bytes),
// the one job that cannot be split; it keeps a core of its own.
int decodeThreads(std::size_t bytes) {
  constexpr std::size_t kMinParallel = 8u << 20;
  if (bytes < kMinParallel) return 1;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned hw = cores > 2 ? cores - 1 : cores;
  const std::size_t byBytes = bytes / (4u << 20);
  return static_cast<int>(std::min<std::size_t>({hw, byBytes, 8}));
}

// Reads records out of on-demand values with the strict rules: keys in the order
// and case the encoder writes them, nothing else, no nulls. One per thread.
class RecordReader {
 public:
  // Just past the last string read: how far into the input the reader got.
  const char* last() const { return last_; }

  bool string(od::value& v, std::string& out) {
    od::raw_json_string raw;
    if (v.get_raw_json_string().get(raw)) return false;
    return unescaper_.decode(raw.raw(), out, last_);
  }

  bool time(od::value& v, Time& out) {
    od::raw_json_string raw;
    if (v.get_raw_json_string().get(raw)) return false;
    const char* p = raw.raw();
    const char* q = findSpecial(p);
    if (*q != '"') return false;
    last_ = q + 1;
    auto t = ParseRFC3339(std::string_view(p, static_cast<std::size_t>(q - p)));
    if (!t) return false;
    out = *t;
    return true;
  }

  bool tombstones(od::array& arr, std::vector<std::string>& out) {
    for (auto element : arr) {
      od::value ev;
      if (element.get(ev)) return false;
      if (!string(ev, out.emplace_back())) return false;
    }
    return true;
  }

  bool conversation(od::object& obj, Conversation& c) {
    // id provider collection [workspace_id] title created_at updated_at source_file
    // source_id messages, in this order and nothing else.
    int next = 0;
    for (auto field : obj) {
      od::raw_json_string key;
      if (field.key().get(key)) return false;
      od::value value;
      if (field.value().get(value)) return false;
      if (next == 3 && !key.unsafe_is_equal("workspace_id")) next = 4;
      bool ok = false;
      switch (next) {
        case 0: ok = key.unsafe_is_equal("id") && string(value, c.ID); break;
        case 1: ok = key.unsafe_is_equal("provider") && string(value, c.Provider); break;
        case 2: ok = key.unsafe_is_equal("collection") && string(value, c.Collection); break;
        case 3: ok = string(value, c.WorkspaceID); break;
        case 4: ok = key.unsafe_is_equal("title") && string(value, c.Title); break;
        case 5: ok = key.unsafe_is_equal("created_at") && time(value, c.CreatedAt); break;
        case 6: ok = key.unsafe_is_equal("updated_at") && time(value, c.UpdatedAt); break;
        case 7: ok = key.unsafe_is_equal("source_file") && string(value, c.SourceFile); break;
        case 8: ok = key.unsafe_is_equal("source_id") && string(value, c.SourceID); break;
        case 9: ok = key.unsafe_is_equal("messages") && messages(value, c.Messages); break;
        default: break;
      }
      if (!ok) return false;
      ++next;
    }
    return next == 10;
  }

 private:
  // The messages are read into a list kept from one conversation to the next and
  // then moved into one of exactly their number: a list grown by doubling would
  // leave its outgrown copies behind in the arena.
  bool messages(od::value& v, std::vector<Message>& out) {
    scratch_.clear();
    if (!readMessages(v, scratch_)) return false;
    out.reserve(scratch_.size());
    std::move(scratch_.begin(), scratch_.end(), std::back_inserter(out));
    return true;
  }

  bool readMessages(od::value& v, std::vector<Message>& out) {
    od::array arr;
    if (v.get_array().get(arr)) return false;
    for (auto element : arr) {
      od::object obj;
      if (element.get_object().get(obj)) return false;
      Message& m = out.emplace_back();
      int next = 0;
      for (auto field : obj) {
        od::raw_json_string key;
        if (field.key().get(key)) return false;
        od::value value;
        if (field.value().get(value)) return false;
        bool ok = false;
        switch (next) {
          case 0: ok = key.unsafe_is_equal("id") && string(value, m.ID); break;
          case 1: ok = key.unsafe_is_equal("role") && string(value, m.Role); break;
          case 2: ok = key.unsafe_is_equal("text") && string(value, m.Text); break;
          case 3: ok = key.unsafe_is_equal("created_at") && time(value, m.CreatedAt); break;
          default: break;
        }
        if (!ok) return false;
        ++next;
      }
      if (next != 4) return false;
    }
    return true;
  }

  const char* last_ = nullptr;
  Unescaper unescaper_;
  std::vector<Message> scratch_;
};

// Decodes one conversation with its strings cut from arena.
bool decodeConversation(RecordReader& reader, Arena& arena, od::object& obj, Conversation& c) {
  ArenaScope scope(arena);
  return reader.conversation(obj, c);
}

// True when nothing is left in the document after what was read.
bool atEnd(od::document& doc) {
  const char* rest;
  return doc.current_location().get(rest) == simdjson::OUT_OF_BOUNDS;
}

// The whole document in one pass, any white space.
bool decodeSequential(std::string_view input, Store& out,
                      const std::function<void(std::size_t)>& consumed) {
  od::parser parser;
  od::document doc;
  if (parser.iterate(input.data(), input.size(), input.size() + kDecodePadding).get(doc)) {
    return false;
  }
  RecordReader reader;
  Arena arena;
  od::object root;
  if (doc.get_object().get(root)) return false;
  int next = 0;  // 0 version, 1 conversations, 2 tombstones, 3 done
  for (auto field : root) {
    od::raw_json_string key;
    if (field.key().get(key)) return false;
    od::value value;
    if (field.value().get(value)) return false;
    if (next == 0 && key.unsafe_is_equal("version")) {
      uint64_t v;
      if (value.get_uint64().get(v) || v != 1) return false;
      out.Version = 1;
      next = 1;
    } else if (next == 1 && key.unsafe_is_equal("conversations")) {
      od::array arr;
      if (value.get_array().get(arr)) return false;
      for (auto element : arr) {
        od::object obj;
        if (element.get_object().get(obj)) return false;
        if (!decodeConversation(reader, arena, obj, out.Conversations.emplace_back())) return false;
        if (consumed && reader.last() != nullptr) {
          consumed(static_cast<std::size_t>(reader.last() - input.data()));
        }
      }
      next = 2;
    } else if (next == 2 && key.unsafe_is_equal("tombstones")) {
      od::array arr;
      if (value.get_array().get(arr) || !reader.tombstones(arr, out.Tombstones)) return false;
      next = 3;
    } else {
      return false;
    }
  }
  return next >= 2 && atEnd(doc);
}

// The layout Save writes, around the conversations. Raw line breaks occur only
// between tokens (never inside strings), so these byte patterns can only be white
// space between values; still, every piece found with them is parsed as a complete
// document of its own, so a file that merely looks like this fails and is read by
// the sequential path's reader of last resort, the lenient one.
constexpr std::string_view kHead = "{\n  \"version\": 1,\n  \"conversations\": [\n    {";
constexpr std::string_view kBetween = "\n    },\n    {";
constexpr std::string_view kLast = "\n    }\n  ]";
constexpr std::string_view kTombstones = ",\n  \"tombstones\": [";

bool isJsonSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The first kBetween in [p, limit), or null. It runs over every byte of a big
// archive, so it must go at memory speed: sixteen positions at a time are kept
// only when they hold the pattern's first and last bytes, which in Save's layout
// leaves almost nothing but the matches to compare.
const char* findBetween(const char* p, const char* limit) {
  constexpr std::size_t n = kBetween.size();
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(kBetween.front());
  const __m128i last = _mm_set1_epi8(kBetween.back());
  for (; limit - p >= static_cast<std::ptrdiff_t>(n + 15); p += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 1));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    for (; mask != 0; mask &= mask - 1) {
      const char* at = p + __builtin_ctz(mask);
      if (std::memcmp(at + 1, kBetween.data() + 1, n - 2) == 0) return at;
    }
  }
#endif
  if (p >= limit) return nullptr;
  return static_cast<const char*>(::memmem(p, static_cast<std::size_t>(limit - p), kBetween.data(), n));
}

// Decodes the conversation in input[begin, end) into c; false when it is not one
// complete object in the strict form.
bool decodeSlice(std::string_view input, std::size_t begin, std::size_t end, od::parser& parser,
                 RecordReader& reader, Arena& arena, Conversation& c) {
  const char* p = input.data() + begin;
  const std::size_t room = input.size() - begin + kDecodePadding;
  od::document doc;
  od::object obj;
  return !parser.iterate(p, end - begin, room).get(doc) && !doc.get_object().get(obj) &&
         decodeConversation(reader, arena, obj, c) && atEnd(doc);
}

// What follows the conversations, from the kLast that ends them: nothing, or the
// tombstones.
bool decodeTail(std::string_view input, std::size_t lastEnd, Store& out) {
  std::string_view tail = input.substr(lastEnd + kLast.size());
  if (tail.starts_with(kTombstones)) {
    std::size_t close = tail.size();
    while (close > 0 && isJsonSpace(tail[close - 1])) --close;
    if (close < 2 || tail[close - 1] != '}') return false;
    const std::size_t arrayBegin = kTombstones.size() - 1;
    std::string_view array = tail.substr(arrayBegin, close - 1 - arrayBegin);
    while (!array.empty() && isJsonSpace(array.back())) array.remove_suffix(1);
    od::parser parser;
    od::document doc;
    const std::size_t room = static_cast<std::size_t>(input.data() + input.size() - array.data());
    if (parser.iterate(array.data(), array.size(), room + kDecodePadding).get(doc)) return false;
    od::array arr;
    RecordReader reader;
    return !doc.get_array().get(arr) && reader.tombstones(arr, out.Tombstones) && atEnd(doc);
  }
  // "\n}" and white space.
  std::size_t i = 0;
  while (i < tail.size() && isJsonSpace(tail[i])) ++i;
  if (i == tail.size() || tail[i] != '}') return false;
  for (++i; i < tail.size(); ++i) {
    if (!isJsonSpace(tail[i])) return false;
  }
  return true;
}

// Our own layout, with the conversations decoded on several threads: each one is
// its own small document, ended by one of the patterns above. The file is cut into
// stretches that the threads take in turn; a stretch holds the conversations that
// begin in it (after a kBetween that starts there; the first one also the very
// first conversation). Its thread finds each conversation's end just before
// decoding it, so the bytes are read from memory once and parsed while they are
// still in the cache; a conversation may run on past its stretch's end.
// The largest stretch: the input can then be let go in steps of a few megabytes.
constexpr std::size_t kMaxStretch = std::size_t{4} << 20;

// stretchBytes, when not 0, is the stretches' size instead of the one chosen here.
bool decodeParallel(std::string_view input, Store& out, int threads,
                    const std::function<void(std::size_t)>& consumed, std::size_t stretchBytes = 0) {
  if (!input.starts_with(kHead)) return false;
  constexpr std::size_t n = kBetween.size();
  const std::size_t firstStart = kHead.size() - 1;
  // The tombstones after the conversations are strings, so the last kLast ends them.
  const std::size_t lastEnd = input.rfind(kLast);
  if (lastEnd == std::string_view::npos || lastEnd < firstStart || !decodeTail(input, lastEnd, out)) {
    return false;
  }
  // Several stretches a thread, so that uneven ones even out.
  const std::size_t stretch =
      stretchBytes > 0 ? stretchBytes
                       : std::clamp<std::size_t>(lastEnd / (8 * static_cast<std::size_t>(threads)), 1, kMaxStretch);
  const std::size_t stretches = (lastEnd + stretch - 1) / stretch;
  std::vector<std::vector<Conversation>> parts(stretches);
  std::atomic<std::size_t> nextStretch{0};
  std::atomic<bool> failed{false};
  // Input below the first unfinished stretch can be let go.
  std::mutex doneMu;
  std::vector<bool> done(stretches, false);
  std::size_t lowWater = 0;
  const char* const limit = input.data() + lastEnd;

  auto decodeStretches = [&] {
    od::parser parser;
    RecordReader reader;
    Arena arena;
    for (;;) {
      const std::size_t k = nextStretch.fetch_add(1);
      if (k >= stretches || failed.load(std::memory_order_relaxed)) return;
      const std::size_t begin = k * stretch;
      const std::size_t end = std::min(lastEnd, begin + stretch);
      const char* between = nullptr;  // the kBetween before the next conversation
      if (k > 0) {
        between = findBetween(input.data() + begin, std::min(limit, input.data() + end + n - 1));
      }
      if (k == 0 || between != nullptr) {
        std::vector<Conversation>& part = parts[k];
        std::size_t at = between == nullptr ? firstStart : static_cast<std::size_t>(between - input.data()) + n - 1;
        for (;;) {
          between = findBetween(input.data() + at, limit);
          // "\n    }" closes the object.
          const std::size_t close = (between == nullptr ? lastEnd : static_cast<std::size_t>(between - input.data())) + 6;
          if (!decodeSlice(input, at, close, parser, reader, arena, part.emplace_back())) {
            failed = true;
            return;
          }
          // The conversation after this kBetween begins in a later stretch.
          if (between == nullptr || static_cast<std::size_t>(between - input.data()) >= end) break;
          at = static_cast<std::size_t>(between - input.data()) + n - 1;
        }
      }
      if (consumed) {
        std::lock_guard<std::mutex> lock(doneMu);
        done[k] = true;
        const std::size_t before = lowWater;
        while (lowWater < stretches && done[lowWater]) ++lowWater;
        if (lowWater != before) consumed(lowWater < stretches ? lowWater * stretch : input.size());
      }
    }
  };
  auto work = [&](int) {
    try {
      decodeStretches();
    } catch (...) {
      failed = true;  // an allocation that failed: the others stop too
      throw;
    }
  };
  forEachThread(threads, work);
  if (failed) return false;

  out.Version = 1;
  std::size_t count = 0;
  for (const auto& part : parts) count += part.size();
  out.Conversations.reserve(count);
  for (auto& part : parts) {
    std::move(part.begin(), part.end(), std::back_inserter(out.Conversations));
    std::vector<Conversation>().swap(part);
  }
  return true;
}

}  // namespace

bool decodeStoreFast(std::string_view input, Store& out,
                     const std::function<void(std::size_t)>& consumed, int maxThreads) {
  out = Store{};
  out.Version = 0;
  int threads = decodeThreads(input.size());
  if (maxThreads > 0) threads = std::min(threads, maxThreads);
  if (threads > 1 && input.starts_with(kHead)) {
    if (decodeParallel(input, out, threads, consumed)) return true;
    // Not our layout after all: the one-pass reader decides.
    out = Store{};
    out.Version = 0;
  }
  return decodeSequential(input, out, consumed);
}

bool decodeStoreFastWith(std::string_view input, Store& out, int threads, std::size_t stretchBytes) {
  out = Store{};
  out.Version = 0;
  return threads > 1 ? decodeParallel(input, out, threads, {}, stretchBytes) : decodeSequential(input, out, {});
}

}  // namespace kest::archive
