// ReadAnswer against the providers over loopback: one recorded body gives the
// same events either way, with or without the in-place payload reader.
#include "engine/answer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "engine/anthropic.h"
#include "engine/compat.h"
#include "engine/test_helpers.h"
#include "fakeprovider/fake_provider.h"

namespace kest::engine {
namespace {

using namespace std::chrono_literals;
using namespace kest::engine::testing;
namespace fp = kest::fakeprovider;

// Hands out text step bytes at a time.
ByteReader over(const std::string& text, std::size_t step) {
  // The position is held by a shared pointer, so copies of the reader continue from the same
  // place. The text is captured by reference and must outlive the reader.
  auto pos = std::make_shared<std::size_t>(0);
  return [&text, step, pos](char* buf, std::size_t n) -> Result<std::size_t> {
    // The smallest of buffer, step and remainder wins: 16 bytes with step 7 come out as 7, 7, 2
    // and then 0, which marks the end.
    std::size_t k = std::min({n, step, text.size() - *pos});
    std::copy_n(text.data() + *pos, k, buf);
    *pos += k;
    return k;
  };
}

// Every field of an event, for comparing whole sequences.
std::string describe(const Event& e) {
  // The bars keep neighbouring fields apart, so text that moved from one field to the next still
  // shows as a difference.
  std::string s = e.Type + "|" + e.Text + "|" + e.ToolID + "|" + e.ToolName + "|" + e.Delta + "|";
  if (e.Message) {
    s += e.Message->Role + "[";
    // Blocks are written out in order, so a message joined from the wrong pieces fails even when
    // the events before it match.
    for (const auto& b : e.Message->Blocks) s += b.Type + ":" + b.Text + ":" + b.ID + ":" + b.Name + ":" + b.Input + ";";
    s += "]";
  }
  const Usage& u = e.Usage;
  s += "|" + std::to_string(u.InputTokens) + "," + std::to_string(u.OutputTokens) + "," +
       std::to_string(u.CacheReadTokens) + "," + std::to_string(u.CacheWriteTokens) + "|" + e.StopReason;
  if (e.Err) s += "|err:" + e.Err->message();
  return s;
}

// The events ReadAnswer gives, its failure appended as an "error" event the way
// the attempt loop reports it.
std::vector<std::string> readAll(WireFormat f, const std::string& body, bool inPlace) {
  std::vector<std::string> out;
  AnswerOptions o;
  o.InPlacePayloads = inPlace;
  // Seven-byte reads cut through lines, JSON escapes and multi-byte characters, so the decoder has
  // to join them again.
  auto failure = ReadAnswer(f, over(body, 7), [&](Event&& e) { out.push_back(describe(e)); }, o);
  if (failure) {
    Event e;
    e.Type = kEventError;
    e.Err = *failure;
    out.push_back(describe(e));
  }
  return out;
}

std::shared_ptr<Provider> provider(fp::Dialect d, const std::string& url) {
  if (d == fp::Dialect::Anthropic) {
    AnthropicOptions o;
    o.RetryDelays = {};
    return NewAnthropicProvider(url, "k", "m", o);
  }
  CompatOptions o;
  o.RetryDelays = {};
  return NewCompatProvider("x", url, "k", "m", o);
}

TEST(ReadAnswer, SameEventsAsOverHTTP) {
  // Covers text on both sides of a tool call, arguments that arrive in two fragments, and
  // characters that JSON escapes or UTF-8 spreads over several bytes.
  fp::Turn rich = fp::Turn()
                      .AddText("na\u00efve <b> & \"q\"\n")
                      .AddTool("t1", "write_file", {"{\"path\": \"a<1>\",", " \"content\": \"\u2028\"}"})
                      .AddText("after")
                      .Usage(12, 7, 3, 1)
                      .Stop("tool_use");
  // Member names the in-place reader leaves to the full parser (an escape) or
  // matches without regard to case.
  const std::string oddNames =
      "data: {\"ch\\u006fices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n"
      "data: {\"CHOICES\":[{\"Delta\":{\"Content\":\"y\"},\"finish_reason\":\"length\"}]}\n\n"
      "data: {\"usage\":{\"prompt_tokens\":-4,\"completion_tokens\":9}}\n\ndata: [DONE]\n\n";
  // Each dialect gets a complete answer, an error after some text, and a page that holds no
  // events. The text before the error must come out the same way too.
  struct Case {
    const char* what;
    fp::Dialect dialect;
    std::string body;
  } cases[] = {
      {"anthropic answer", fp::Dialect::Anthropic, fp::StreamBytes(fp::Dialect::Anthropic, rich)},
      {"compat answer", fp::Dialect::Compat, fp::StreamBytes(fp::Dialect::Compat, rich)},
      {"anthropic stream error", fp::Dialect::Anthropic,
       fp::StreamBytes(fp::Dialect::Anthropic, fp::Turn().AddText("so far").Error("overloaded"))},
      {"compat stream error", fp::Dialect::Compat,
       fp::StreamBytes(fp::Dialect::Compat, fp::Turn().AddText("so far").Error("overloaded"))},
      {"compat member names", fp::Dialect::Compat, oddNames},
      {"anthropic web page", fp::Dialect::Anthropic, "<html><body>hello</body></html>\n"},
      {"compat web page", fp::Dialect::Compat, "<html><body>hello</body></html>\n"},
  };
  auto server = fp::FakeProvider::Start();
  ASSERT_TRUE(server.has_value());
  for (const auto& c : cases) {
    (*server)->Enqueue(fp::RawResponse(c.body));
    // A new provider is made for each case, and its one queued response is the same body that
    // readAll decodes below.
    auto d = drain(provider(c.dialect, (*server)->URL())->Stream(Context::Background(), Request{}));
    std::vector<std::string> viaHTTP;
    for (const auto& e : d.events) viaHTTP.push_back(describe(e));
    // Without this, two empty sequences would compare equal and the case would prove nothing.
    ASSERT_FALSE(viaHTTP.empty()) << c.what;

    WireFormat f = c.dialect == fp::Dialect::Anthropic ? WireFormat::Anthropic : WireFormat::Compat;
    // Both payload readers are held against the same HTTP sequence, so they are also proved equal
    // to each other.
    EXPECT_EQ(readAll(f, c.body, true), viaHTTP) << c.what;
    EXPECT_EQ(readAll(f, c.body, false), viaHTTP) << c.what;
  }
}

// The default bound, at its real size: an answer of exactly 32 MiB is whole, one
// byte more fails. Pieces stay under the reader's longest line.
TEST(ReadAnswer, DefaultLimitAtRealSize) {
  // At 4 MiB a piece, eight of them make exactly the 32 MiB bound, with no remainder to allow for.
  const std::string piece(4 << 20, 'a');
  for (auto [dialect, format] : {std::pair{fp::Dialect::Anthropic, WireFormat::Anthropic},
                                 std::pair{fp::Dialect::Compat, WireFormat::Compat}}) {
    for (bool past : {false, true}) {
      fp::Turn t;
      // Keep-alives are left out, so the body carries the answer alone.
      t.KeepAlives = false;
      for (std::size_t n = 0; n < kMaxAnswerBytes; n += piece.size()) t.AddText(piece);
      // A single extra byte is the smallest overrun, which pins the comparison to "more than", not
      // "at least".
      if (past) t.AddText("b");
      const std::string body = fp::StreamBytes(dialect, t);
      std::size_t delivered = 0;
      bool done = false;
      // Reads of at most 1 MiB make each 4 MiB piece span several reads.
      auto failure = ReadAnswer(format, over(body, 1 << 20),
                                [&](Event&& e) {
                                  // Sums what the callback receives, apart from what the decoder
                                  // keeps for the final message.
                                  delivered += e.Text.size();
                                  done = done || e.Type == kEventDone;
                                });
      if (!past) {
        // The message is streamed only when the check fails, so failure holds a value when it is
        // read.
        EXPECT_FALSE(failure.has_value()) << failure->message();
        EXPECT_TRUE(done);
        EXPECT_EQ(delivered, kMaxAnswerBytes);
        continue;
      }
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(failure->message(), "answer longer than 32 MiB of text and tool arguments");
      EXPECT_FALSE(done);
      // The piece that crosses the bound is refused whole before it is passed on, so the count
      // stops at the bound, and no "done" follows.
      EXPECT_EQ(delivered, kMaxAnswerBytes);
    }
  }
}

}  // namespace
}  // namespace kest::engine
