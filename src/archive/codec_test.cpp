// The fast reader may only ever accept a file when it reads it exactly as the
// lenient reader does; everything else must fall back. These tests run both readers
// over the same inputs: files we write, targeted variations of them, and random
// mutations.
#include <gtest/gtest.h>

#include <mutex>
#include <new>
#include <random>
#include <thread>

#include "archive/codec.h"
#include "allocfail/alloc_fail.h"
#include "archive/test_util.h"
#include "base/arena.h"

namespace kest::archive {
namespace {

using testing::at;

struct Outcome {
  bool fastAccepted = false;
  Store fast;
  Result<Store> lenient = Store{};
};

// threads 1 is the one-pass reader; more take the parallel reader of our own layout.
Outcome decodeBoth(const std::string& input, int threads = 1) {
  std::string padded = input;
  padded.append(kDecodePadding, '\0');
  Outcome o;
  o.fastAccepted = decodeStoreFastWith(std::string_view(padded.data(), input.size()), o.fast, threads);
  o.lenient = decodeStoreLenient(input);
  return o;
}

// The property every input must satisfy, with both fast readers.
void expectAgreement(const std::string& input) {
  for (int threads : {1, 3}) {
    Outcome o = decodeBoth(input, threads);
    if (!o.fastAccepted) continue;
    ASSERT_TRUE(o.lenient) << "fast path (" << threads << " threads) accepted what the lenient "
                           << "reader rejects (" << o.lenient.error().message() << "):\n" << input;
    EXPECT_TRUE(testing::sameStore(o.fast, *o.lenient))
        << "readers disagree (" << threads << " threads) on:\n" << input;
  }
}

Store richStore() {
  Store s;
  Conversation a;
  a.ID = "conv-1";
  a.Provider = "codex";
  a.Collection = "proj";
  a.WorkspaceID = "0123456789abcdef01234567";
  a.Title = "Quotes \" and \\ and <tags> & \u00e9\u4e2d\U0001F600";
  a.CreatedAt = at("2024-05-01T10:20:30Z");
  a.UpdatedAt = at("2024-05-01T10:20:30.5+02:00");
  a.SourceFile = "C:\\Users\\me\\x.jsonl";
  a.SourceID = "abc";
  a.Messages.push_back(Message{"m1", "user", "line1\nline2\ttab\r\u2028\u2029\b\f\x01\x1f", at("2024-05-01T10:20:30.123456789Z")});
  a.Messages.push_back(Message{"m2", "assistant", std::string("nul\0inside", 10), Time()});
  Conversation b;
  b.ID = "conv-2";
  b.Provider = "kest";
  s.Conversations = {a, b};
  s.Tombstones = {std::string("codex\0p\0\0x", 10), "plain"};
  return s;
}

std::string encoded(const Store& s) {
  std::string out;
  encodeStore(s, out);
  return out;
}

void replaceOnce(std::string& s, std::string_view from, std::string_view to) {
  auto pos = s.find(from);
  ASSERT_NE(pos, std::string::npos) << from;
  s.replace(pos, from.size(), to);
}

Store manyConversations(int n) {
  Store s;
  for (int i = 0; i < n; ++i) {
    Conversation c = richStore().Conversations[static_cast<std::size_t>(i % 2)];
    c.ID = "c" + std::to_string(i);
    if (i % 3 == 0) c.Messages.clear();
    s.Conversations.push_back(c);
  }
  return s;
}

TEST(FastDecode, AcceptsWhatWeWrite) {
  Store noTombstones = manyConversations(70);
  // One conversation far longer than the rest: the parallel reader's share of the
  // file that holds it then ends inside it, and several shares hold no start.
  Store uneven = manyConversations(20);
  uneven.Conversations[7].Messages.push_back(Message{"long", "user", std::string(40000, 'x'), Time()});
  for (const Store& s : {Store{}, richStore(), manyConversations(70), noTombstones, uneven}) {
    const std::string text = encoded(s);
    for (int threads : {1, 2, 5}) {
      Outcome o = decodeBoth(text, threads);
      if (s.Conversations.empty() && threads > 1) {
        EXPECT_FALSE(o.fastAccepted);  // not the layout the parallel reader splits
        continue;
      }
      ASSERT_TRUE(o.fastAccepted) << threads << " threads:\n" << text;
      ASSERT_TRUE(o.lenient);
      EXPECT_TRUE(testing::sameStore(o.fast, s));
      EXPECT_TRUE(testing::sameStore(*o.lenient, s));
    }
  }
  // Compact layout and other white space are the same document.
  std::string compact = R"({"version":1,"conversations":[{"id":"x","provider":"p","collection":"c","title":"t","created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z","source_file":"","source_id":"","messages":[{"id":"m","role":"user","text":"a\u003cb","created_at":"0001-01-01T00:00:00Z"}]}]})";
  Outcome o = decodeBoth(compact);
  EXPECT_TRUE(o.fastAccepted);
  expectAgreement(compact);
}

// The decoded records' strings come from the decoding threads' arenas, yet they
// are plain values: changed, moved into a store that outlives the decoded one,
// copied and freed on other threads like any others (the sanitizer build checks
// every step).
TEST(FastDecode, DecodedRecordsAreOrdinaryValues) {
  Store want = manyConversations(70);
  for (Conversation& c : want.Conversations) {
    for (Message& m : c.Messages) m.Text += std::string(200, 'x');
  }
  const std::string text = encoded(want);
  for (int threads : {1, 4}) {
    Store kept;
    {
      Outcome o = decodeBoth(text, threads);
      ASSERT_TRUE(o.fastAccepted) << threads;
      ASSERT_TRUE(testing::sameStore(o.fast, want));
      Conversation& third = o.fast.Conversations[2];  // one with two messages
      ASSERT_TRUE(InArena(third.Messages[0].Text.data())) << threads;
      third.Messages[0].Text += "!";
      third.Title.clear();
      o.fast.Conversations.erase(o.fast.Conversations.begin());
      kept.Conversations = std::move(o.fast.Conversations);
      kept.Conversations.push_back(kept.Conversations[0]);
    }
    std::thread([&] {
      kept.Conversations[1].Messages[1].Text.assign("replaced");
      kept.Conversations.pop_back();
    }).join();

    Store expect = want;
    expect.Conversations.erase(expect.Conversations.begin());
    expect.Conversations[1].Messages[0].Text += "!";
    expect.Conversations[1].Title.clear();
    expect.Conversations[1].Messages[1].Text.assign("replaced");
    EXPECT_EQ(kept.Conversations, expect.Conversations) << threads;
  }
}

// Each variation must leave the fast path: the lenient reader may read it
// differently (or not at all), and only the lenient reader decides.
TEST(FastDecode, RejectsEverythingItDoesNotOwn) {
  const std::string base = encoded(richStore());
  struct Variation {
    const char* name;
    std::string_view from;
    std::string_view to;
  };
  const Variation variations[] = {
      {"key in another case", "\"title\"", "\"Title\""},
      {"root key in another case", "\"version\"", "\"Version\""},
      {"escaped key", "\"role\"", "\"r\\u006fle\""},
      {"duplicate key", "\"id\": \"m1\",", "\"id\": \"m0\", \"id\": \"m1\","},
      {"duplicate root key", "\"version\": 1,", "\"version\": 1, \"version\": 1,"},
      {"unknown member", "\"source_id\": \"abc\",", "\"source_id\": \"abc\", \"extra\": 1,"},
      {"unknown root member", "\"version\": 1,", "\"version\": 1, \"x\": [],"},
      {"null string", "\"source_id\": \"abc\"", "\"source_id\": null"},
      {"null time", "\"created_at\": \"2024-05-01T10:20:30Z\"", "\"created_at\": null"},
      {"null list", "\"messages\": []", "\"messages\": null"},
      {"null tombstones", "\"tombstones\": [", "\"tombstones\": null, \"t\": ["},
      {"keys reordered", "\"id\": \"conv-2\",\n      \"provider\": \"kest\",",
       "\"provider\": \"kest\",\n      \"id\": \"conv-2\","},
      {"missing member", "\"source_file\": \"\",", ""},
      {"version 2", "\"version\": 1", "\"version\": 2"},
      {"version 1.0", "\"version\": 1", "\"version\": 1.0"},
      {"version 1e0", "\"version\": 1", "\"version\": 1e0"},
      {"version string", "\"version\": 1", "\"version\": \"1\""},
      {"number as string", "\"title\": \"\"", "\"title\": 5"},
      {"lone high surrogate", "\"id\": \"m1\"", "\"id\": \"m\\ud800\""},
      {"lone low surrogate", "\"id\": \"m1\"", "\"id\": \"m\\udc00x\""},
      {"reversed surrogates", "\"id\": \"m1\"", "\"id\": \"\\ude00\\ud83d\""},
      {"invalid UTF-8", "\"id\": \"m1\"", "\"id\": \"m\xff\""},
      {"overlong UTF-8", "\"id\": \"m1\"", "\"id\": \"\xc0\xaf\""},
      {"encoded surrogate", "\"id\": \"m1\"", "\"id\": \"\xed\xa0\x80\""},
      {"raw control byte", "\"id\": \"m1\"", "\"id\": \"m\x01\""},
      {"raw tab", "\"id\": \"m1\"", "\"id\": \"m\t\""},
      {"bad escape", "\"id\": \"m1\"", "\"id\": \"m\\x\""},
      {"short unicode escape", "\"id\": \"m1\"", "\"id\": \"m\\u12\""},
      {"escaped time", "\"2024-05-01T10:20:30Z\"", "\"2024-05-01T10:20:30\\u005a\""},
      {"bad time", "\"2024-05-01T10:20:30Z\"", "\"2024-05-01 10:20:30\""},
      {"trailing garbage", "\n}\n", "\n}\nx"},
      {"second value", "\n}\n", "\n}\n{}"},
      {"trailing comma", "\"plain\"\n", "\"plain\",\n"},
      {"byte order mark", "{\n  \"version\"", "\xEF\xBB\xBF{\n  \"version\""},
      {"conversation not an object", "\"conversations\": [", "\"conversations\": [1, "},
      {"message not an object", "\"messages\": [", "\"messages\": [null, "},
      {"tombstone not a string", "\"tombstones\": [", "\"tombstones\": [7, "},
      {"cut short", "\n}\n", "\n"},
  };
  for (const Variation& v : variations) {
    std::string input = base;
    replaceOnce(input, v.from, v.to);
    Outcome o = decodeBoth(input);
    EXPECT_FALSE(o.fastAccepted) << v.name;
    expectAgreement(input);
  }
}

// Random edits of a small archive: whatever the fast path accepts, the lenient
// reader must read identically.
TEST(FastDecode, AgreesWithLenientReaderOnMutations) {
  const std::string base = encoded(richStore());
  const std::string alphabet = std::string("{}[]\":,\\ \t\n0123456789.-+eEuUnltrfaxdIT") +
                               std::string("\x00\x01\x1f\x7f\x80\xbf\xc3\xe2\xed\xf0\xff", 11);
  std::mt19937 rng(20240501);
  int accepted = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string s = base;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const std::size_t pos = rng() % s.size();
      switch (rng() % 6) {
        case 0: s.erase(pos, 1); break;
        case 1: s.insert(pos, 1, alphabet[rng() % alphabet.size()]); break;
        case 2: s[pos] = alphabet[rng() % alphabet.size()]; break;
        case 3:  // flip the case of a letter (keys and values alike)
          if (std::isalpha(static_cast<unsigned char>(s[pos]))) s[pos] ^= 0x20;
          break;
        case 4: {  // duplicate a slice
          const std::size_t len = 1 + rng() % 40;
          s.insert(pos, s.substr(pos, len));
          break;
        }
        case 5: {  // drop a slice
          s.erase(pos, 1 + rng() % 40);
          break;
        }
      }
    }
    expectAgreement(s);
    if (HasFailure()) return;
    accepted += decodeBoth(s).fastAccepted ? 1 : 0;
  }
  // Enough harmless edits (inside texts, white space) pass the fast path for the
  // comparison to mean something.
  EXPECT_GT(accepted, 150);
}

// Whatever the size of the stretches the parallel reader cuts the file into, a
// boundary between conversations lands just before, on or past every stretch's end
// somewhere in this sweep, and the records read are the same.
TEST(FastDecode, ParallelReaderAgreesForEveryStretchSize) {
  Store s = manyConversations(6);
  s.Tombstones = {"t1"};
  const std::string text = encoded(s);
  std::string padded = text + std::string(kDecodePadding, ' ');
  const std::string_view input(padded.data(), text.size());
  for (std::size_t stretch = 1; stretch <= text.size() / 2; ++stretch) {
    Store got;
    ASSERT_TRUE(decodeStoreFastWith(input, got, 3, stretch)) << stretch;
    ASSERT_TRUE(testing::sameStore(got, s)) << stretch;
  }
}

// An allocation that fails on one of the parallel reader's helpers leaves the
// read on the calling thread, once the others are back, wherever it happens;
// one with a way around it (a buffer asked for without exceptions) may leave the
// read to go on, giving the same records. The calling thread takes stretches too
// and may read them all before a helper starts on a loaded machine, so each read
// is tried again until helpers took part.
TEST(FastDecode, ParallelReaderThrowsAHelpersFailedAllocation) {
  Store s = manyConversations(40);
  const std::string text = encoded(s);
  std::string padded = text + std::string(kDecodePadding, ' ');
  const std::string_view input(padded.data(), text.size());
  constexpr int kTries = 200;
  long helperAllocations = 0;
  for (int i = 0; i < kTries && helperAllocations <= 10; ++i) {
    kest::testing::HelperAllocationFailure none(-1);
    Store got;
    ASSERT_TRUE(decodeStoreFastWith(input, got, 4, 64));
    helperAllocations = none.allocations();
  }
  if (helperAllocations <= 10) GTEST_SKIP() << "the helpers never took a stretch";
  // Whether the read with the allocation after the first k on helpers failing
  // threw; a read that did not reach it gives the same records.
  auto threwAt = [&](long k) {
    kest::testing::HelperAllocationFailure limit(k);
    Store got;
    try {
      if (decodeStoreFastWith(input, got, 4, 64)) EXPECT_TRUE(testing::sameStore(got, s)) << k;
    } catch (const std::bad_alloc&) {
      EXPECT_TRUE(limit.failed()) << k;
      return true;
    }
    return false;
  };
  int threw = 0;
  for (long k = 0; k < helperAllocations; k += 3) threw += threwAt(k) ? 1 : 0;
  for (int i = 0; i < kTries && threw == 0; ++i) threw += threwAt(0) ? 1 : 0;
  EXPECT_GT(threw, 0);
}

// The parallel reader splits our layout at raw line breaks; every way of faking or
// breaking that layout must either read the same as the lenient reader or fall back.
TEST(FastDecode, ParallelReaderAgreesOnMutations) {
  Store s = manyConversations(12);
  s.Tombstones = {"t1", "t2"};
  const std::string base = encoded(s);
  const std::string layout[] = {"\n    },\n    {", "\n    }\n  ]", ",\n  \"tombstones\": [",
                                "\n}\n", "    ", "\n", "},", "{"};
  std::mt19937 rng(99);
  for (int round = 0; round < 1000; ++round) {
    std::string t = base;
    const std::size_t pos = rng() % t.size();
    switch (rng() % 4) {
      case 0: t.insert(pos, layout[rng() % std::size(layout)]); break;
      case 1: t.erase(pos, 1 + rng() % 12); break;
      case 2: {  // move a piece of layout elsewhere
        const std::string& piece = layout[rng() % std::size(layout)];
        const std::size_t at = t.find(piece, pos);
        if (at != std::string::npos) t.erase(at, piece.size());
        t.insert(rng() % t.size(), piece);
        break;
      }
      case 3: t[pos] = " \n{}[],\"x"[rng() % 10]; break;
    }
    expectAgreement(t);
    if (HasFailure()) return;
  }
  // Messages laid out at the conversations' depth: the pieces found are not
  // conversations, and the parallel reader must not take them for any.
  std::string crafted = R"({
  "version": 1,
  "conversations": [
    {"id": "a", "provider": "p", "collection": "c", "title": "t",
     "created_at": "0001-01-01T00:00:00Z", "updated_at": "0001-01-01T00:00:00Z",
     "source_file": "", "source_id": "", "messages": [
    {"id": "m", "role": "user", "text": "x", "created_at": "0001-01-01T00:00:00Z"
    },
    {"id": "n", "role": "user", "text": "y", "created_at": "0001-01-01T00:00:00Z"}]
    }
  ]
}
)";
  expectAgreement(crafted);
  EXPECT_TRUE(decodeBoth(crafted, 1).fastAccepted);
  EXPECT_FALSE(decodeBoth(crafted, 3).fastAccepted);
}

TEST(FastDecode, ReportsProgress) {
  Store s;
  for (int i = 0; i < 50; ++i) {
    Conversation c;
    c.ID = "c" + std::to_string(i);
    c.Messages.push_back(Message{"m", "user", std::string(1000, 'x'), Time()});
    s.Conversations.push_back(c);
  }
  std::string text = encoded(s);
  text.append(kDecodePadding, '\0');
  std::vector<std::size_t> marks;
  Store out;
  ASSERT_TRUE(decodeStoreFast(std::string_view(text.data(), text.size() - kDecodePadding), out,
                              [&](std::size_t n) { marks.push_back(n); }));
  ASSERT_EQ(marks.size(), 50u);
  EXPECT_TRUE(std::is_sorted(marks.begin(), marks.end()));
  EXPECT_LE(marks.back(), text.size() - kDecodePadding);
  EXPECT_EQ(out, s);

  // The parallel reader reports how far all conversations before it are done.
  marks.clear();
  const Store small = s;
  for (int i = 0; i < 200; ++i) {
    for (Conversation c : small.Conversations) {
      c.ID += "-" + std::to_string(i);
      s.Conversations.push_back(std::move(c));
    }
  }
  std::string big = encoded(s);
  ASSERT_GT(big.size(), std::size_t{8} << 20);  // large enough for the parallel reader
  big.append(kDecodePadding, '\0');
  std::mutex mu;
  ASSERT_TRUE(decodeStoreFast(std::string_view(big.data(), big.size() - kDecodePadding), out,
                              [&](std::size_t n) {
                                std::lock_guard<std::mutex> lock(mu);
                                marks.push_back(n);
                              }));
  EXPECT_EQ(out, s);
  ASSERT_FALSE(marks.empty());
  EXPECT_TRUE(std::is_sorted(marks.begin(), marks.end()));
  EXPECT_EQ(marks.back(), big.size() - kDecodePadding);
}

}  // namespace
}  // namespace kest::archive
