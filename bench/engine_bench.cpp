// Provider engine benchmark, over loopback. Prints ratios against reference runs
// made in the same process; nothing is asserted.
//   1. readSSE over recorded streams (200,000 text deltas; a tool call in 100,000
//      fragments; 4 MiB data lines) against a plain read of the same response
//      through the same HTTP layer. Target: >= 50% of the plain read's speed.
//   2. A whole Anthropic Stream to a draining consumer against the bare 64-slot
//      queue between two threads. Target: >= 1/3 of the queue's events per second.
//   3. One event every 20 ms after a 2 MiB request body: the delay from the
//      server's write to the consumer's receive, against a raw libcurl client
//      reading the same bytes. Target: median <= 2x, p99 <= 4x (first event included).
//
//   engine_bench [--rounds N] [--events N] [--only 1|2|3]
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/test_socket.h"
#include "engine/anthropic.h"
#include "engine/http.h"
#include "engine/sse.h"
#include "fakeprovider/fake_provider.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fp = kest::fakeprovider;
namespace eng = kest::engine;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---- 1. readSSE against a plain read ---------------------------------------------

struct Shape {
  const char* name;
  std::string bytes;
};

// Each shape puts its load in a different place: very many small events, one tool call whose
// argument is spread over many events, and a few events with very long data lines.
std::vector<Shape> shapes() {
  std::vector<Shape> out;
  fp::Turn text;
  for (int i = 0; i < 200000; ++i) text.AddText("tok" + std::to_string(i % 1000) + " ");
  out.push_back({"200,000 text deltas", fp::StreamBytes(fp::Dialect::Anthropic, text)});
  std::vector<std::string> frags;
  // The pieces are valid JSON only once joined: the first opens the object and its string, the
  // next 99,999 add 8 characters each, and the piece pushed after the loop closes both.
  for (int i = 0; i < 100000; ++i) frags.push_back(i == 0 ? "{\"content\":\"" : "abcdefgh");
  frags.push_back("\"}");
  out.push_back({"tool call in 100,000 fragments",
                 fp::StreamBytes(fp::Dialect::Anthropic, fp::Turn().AddTool("t1", "write_file", frags))});
  std::string big;
  // Written by hand rather than through StreamBytes, so there are no start or stop events around
  // the deltas; that is enough here because the readers only count bytes or events. 4 << 20 is
  // 4,194,304 characters per line, about 32 MiB for the eight.
  for (int i = 0; i < 8; ++i) {
    big += "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"";
    big += std::string(4 << 20, 'x');
    big += "\"}}\n\n";
  }
  out.push_back({"4 MiB data lines (x8)", big});
  return out;
}

// Returns seconds from before the request until the body ends, so connection and server time are
// included. sseRead times the same span, which leaves the parsing as the difference between the
// two.
double plainRead(eng::HttpClient& client, const std::string& url) {
  eng::HttpRequest req{"POST", url, {}, "{}"};
  auto t = Clock::now();
  auto resp = client.Do(kest::Context::Background(), req);
  std::vector<char> buf(64 << 10);
  std::size_t total = 0;
  while (true) {
    auto n = (*resp)->Read(buf.data(), buf.size());
    // A failed read and the end of the body (0 bytes) both end the loop.
    if (!n || *n == 0) break;
    total += *n;
  }
  (void)total;
  return secondsSince(t);
}

double sseRead(eng::HttpClient& client, const std::string& url, std::size_t& events) {
  eng::HttpRequest req{"POST", url, {}, "{}"};
  auto t = Clock::now();
  auto resp = client.Do(kest::Context::Background(), req);
  events = 0;
  // The second callback only counts, so the figure holds the splitting into events but none of the
  // provider's work on them.
  auto st = eng::readSSE([&](char* b, std::size_t n) { return (*resp)->Read(b, n); },
                         [&](std::string_view, std::string_view) {
                           ++events;
                           return true;
                         });
  (void)st;
  return secondsSince(t);
}

void benchReadSSE(int rounds) {
  std::printf("1. readSSE vs plain read through the same HTTP layer (best of %d)\n", rounds);
  auto server = fp::FakeProvider::Start();
  eng::HttpClient client({});
  for (const auto& s : shapes()) {
    double plain = 1e9, sse = 1e9;
    std::size_t events = 0;
    // Both reads run in every round, each with its own queued response, so slow drift of the
    // machine touches both; keeping the minimum drops disturbed rounds.
    for (int r = 0; r < rounds; ++r) {
      (*server)->Enqueue(fp::RawResponse(s.bytes));
      plain = std::min(plain, plainRead(client, (*server)->URL()));
      (*server)->Enqueue(fp::RawResponse(s.bytes));
      sse = std::min(sse, sseRead(client, (*server)->URL(), events));
    }
    double mb = s.bytes.size() / 1048576.0;
    // The speed ratio is the inverse of the time ratio: a plain read of 0.02 s against 0.04 s
    // through readSSE gives 0.02 / 0.04 = 0.50.
    std::printf("   %-32s %7.1f MiB  plain %8.1f MiB/s  readSSE %8.1f MiB/s  (%zu events)  ratio %.2f  [target >= 0.50]\n",
                s.name, mb, mb / plain, mb / sse, events, plain / sse);
  }
}

// ---- 2. Whole stream vs the bare queue ----------------------------------------------

void benchStream(int rounds) {
  std::printf("2. Anthropic Stream to a draining consumer vs the bare 64-slot queue (best of %d)\n", rounds);
  const int n = 200000;
  fp::Turn text;
  for (int i = 0; i < n; ++i) text.AddText("tok" + std::to_string(i % 1000) + " ");
  std::string bytes = fp::StreamBytes(fp::Dialect::Anthropic, text);
  auto server = fp::FakeProvider::Start();
  auto provider = eng::NewAnthropicProvider((*server)->URL(), "k", "m");
  eng::Request req;
  req.Messages = {eng::UserText("go")};
  double best = 1e9, bestQueue = 1e9;
  std::size_t got = 0;
  for (int r = 0; r < rounds; ++r) {
    (*server)->Enqueue(fp::RawResponse(bytes));
    auto t = Clock::now();
    auto q = provider->Stream(kest::Context::Background(), req);
    // Reset each round, so it ends up as the last round's count. It counts whatever events Stream
    // delivers, not just the text ones, which is why the rate below uses got rather than n.
    got = 0;
    while (auto ev = q->Receive()) ++got;
    best = std::min(best, secondsSince(t));

    // A new channel each round, because the producer closes it when done. It takes the engine's
    // own capacity constant, so both sides wait on a queue of the same depth.
    kest::Chan<eng::Event> chan(eng::kEventQueueCapacity);
    // The clock starts before the thread does, so the queue's time includes starting the thread,
    // building the events and joining.
    t = Clock::now();
    std::thread producer([&] {
      for (int i = 0; i < n; ++i) {
        eng::Event ev;
        ev.Type = eng::kEventText;
        ev.Text = "tok" + std::to_string(i % 1000) + " ";
        chan.Send(std::move(ev));
      }
      // Closing is what lets the draining loop below finish; without it the join would never be
      // reached.
      chan.Close();
    });
    std::size_t drained = 0;
    while (auto ev = chan.Receive()) ++drained;
    // The producer holds references to chan and n, so it must end before this round's scope does;
    // destroying a joinable std::thread would also terminate the program.
    producer.join();
    bestQueue = std::min(bestQueue, secondsSince(t));
  }
  // With 200,000 events in 0.1 s against 0.04 s for the queue, the rates are 2,000,000 and
  // 5,000,000 per second, a ratio of 0.40.
  double streamRate = got / best, queueRate = n / bestQueue;
  std::printf("   stream %10.0f events/s  queue %10.0f events/s  ratio %.2f  [target >= 0.33]\n", streamRate,
              queueRate, streamRate / queueRate);
}

// ---- 3. Latency per event ---------------------------------------------------------

// A bare server: reads one request (headers + Content-Length body), then writes
// `events` SSE events 20 ms apart, each carrying its write time in steady-clock
// nanoseconds, and closes.
class TickServer {
 public:
  explicit TickServer(int events) : listener_(8), port_(listener_.port()), events_(events) {}
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/messages"; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Serves one connection on a thread.
  std::thread ServeOne() {
    // The thread uses this object through `this`, so the caller must join it before the TickServer
    // is destroyed.
    return std::thread([this] {
      int c = accept(listener_.fd(), nullptr, nullptr);
      int one = 1;
      // Turns off Nagle's algorithm, so a small chunk leaves at once instead of waiting for
      // earlier data to be acknowledged, which would show up as latency.
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string in;
      char buf[65536];
      std::size_t want = std::string::npos;
      while (true) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, n);
        auto hdr = in.find("\r\n\r\n");
        if (hdr == std::string::npos) continue;
        if (want == std::string::npos) {
          auto cl = in.find("Content-Length: ");
          if (cl == std::string::npos) cl = in.find("content-length: ");
          // The request's full size: header end, 4 bytes of blank line, then the body length; 16
          // is the length of "Content-Length: ". With the header end at 150 and a 2,097,152-byte
          // body, want is 2,097,306.
          want = hdr + 4 + std::strtoull(in.c_str() + cl + 16, nullptr, 10);
        }
        if (in.size() >= want) break;
      }
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
      (void)!write(c, head.data(), head.size());
      // Frames one HTTP chunk: size in hex, CRLF, data, CRLF. A 26-byte string is sent as "1a",
      // CRLF, the data and CRLF, all in a single write.
      auto chunk = [&](const std::string& s) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", s.size());
        std::string out = size + s + "\r\n";
        (void)!write(c, out.data(), out.size());
      };
      chunk("data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":1}}}\n\n"
            "data: {\"type\":\"content_block_start\",\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n");
      for (int i = 0; i < events_; ++i) {
        // The first event goes out without a pause, so 150 events span 149 x 20 ms, about 3 s.
        if (i > 0) std::this_thread::sleep_for(20ms);
        // Stamped just before the write and sent as the delta's text. Server and clients share one
        // process, so their steady-clock readings can be subtracted directly.
        long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        chunk("data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"" +
              std::to_string(ns) + "\"}}\n\n");
      }
      chunk("data: {\"type\":\"content_block_stop\"}\n\ndata: {\"type\":\"message_stop\"}\n\n");
      // An empty chunk comes out as "0" and two CRLFs, which is the end marker of a chunked body.
      chunk("");
      close(c);
    });
  }

 private:
  // Must stay declared before port_: members are initialised in declaration order, and port_ is
  // read from the listener.
  kest::testing::LoopbackListener listener_;
  int port_;
  int events_;
};

double nowNs() {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Latencies (µs) seen by the engine's Stream.
std::vector<double> engineLatencies(int events, const std::string& body) {
  TickServer server(events);
  auto t = server.ServeOne();
  eng::AnthropicOptions o;
  auto provider = eng::NewAnthropicProvider(server.Base(), "k", "m", o);
  eng::Request req;
  req.Messages = {eng::UserText(body)};
  std::vector<double> out;
  auto q = provider->Stream(kest::Context::Background(), req);
  while (auto ev = q->Receive()) {
    // The text is the server's time stamp in nanoseconds; the difference divided by 1000 gives
    // microseconds.
    if (ev->Type == eng::kEventText) out.push_back((nowNs() - std::strtod(ev->Text.c_str(), nullptr)) / 1000.0);
  }
  t.join();
  return out;
}

struct RawState {
  // Bytes of an event whose closing blank line has not arrived yet; libcurl may split an event
  // over several callbacks.
  std::string pending;
  std::vector<double> lat;
};

std::size_t rawWrite(char* data, std::size_t size, std::size_t n, void* user) {
  // Taken once on entry, so every event in this delivery gets the same arrival time and the
  // parsing below is not counted.
  double now = nowNs();
  auto* s = static_cast<RawState*>(user);
  s->pending.append(data, size * n);
  std::size_t pos;
  while ((pos = s->pending.find("\n\n")) != std::string::npos) {
    std::string ev = s->pending.substr(0, pos);
    s->pending.erase(0, pos + 2);
    auto k = ev.find("\"text\":\"");
    // The content_block_start event also carries a "text" field, an empty one, so the field alone
    // is not enough; without the text_delta test it would add a bogus sample.
    if (ev.find("text_delta") != std::string::npos && k != std::string::npos) {
      s->lat.push_back((now - std::strtod(ev.c_str() + k + 8, nullptr)) / 1000.0);
    }
  }
  // libcurl treats any count other than the bytes it passed as a write error and aborts the
  // transfer.
  return size * n;
}

// Latencies (µs) seen by a plain libcurl easy client reading the same bytes.
std::vector<double> rawLatencies(int events, const std::string& body) {
  TickServer server(events);
  auto t = server.ServeOne();
  RawState st;
  CURL* e = curl_easy_init();
  curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
  // An empty value removes the "Expect: 100-continue" header libcurl may add for a large body.
  // TickServer never sends a 100 reply, so libcurl would hold the body back until its timeout.
  h = curl_slist_append(h, "Expect:");
  curl_easy_setopt(e, CURLOPT_URL, server.URL().c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
  // libcurl keeps only the pointer, so body must stay alive until the transfer is done.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, rawWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_perform(e);
  curl_slist_free_all(h);
  curl_easy_cleanup(e);
  t.join();
  return st.lat;
}

// Takes a copy, so sorting leaves the caller's samples in arrival order; benchLatency still prints
// element 0 as the first event.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Rounds to the nearest rank: for 150 samples and p = 0.99, 0.99 x 149 + 0.5 = 148.01 gives
  // index 148, the second largest.
  std::size_t i = static_cast<std::size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void benchLatency(int events) {
  std::printf("3. delay from the server's write to the consumer's receive, %d events 20 ms apart, 2 MiB body\n",
              events);
  std::string body(2 << 20, 'b');
  auto raw = rawLatencies(events, body);
  auto engine = engineLatencies(events, body);
  double rm = percentile(raw, 0.5), r99 = percentile(raw, 0.99);
  double em = percentile(engine, 0.5), e99 = percentile(engine, 0.99);
  std::printf("   raw libcurl: median %7.1f us  p99 %7.1f us  first %7.1f us  (%zu events)\n", rm, r99,
              raw.empty() ? 0 : raw[0], raw.size());
  std::printf("   engine:      median %7.1f us  p99 %7.1f us  first %7.1f us  (%zu events)\n", em, e99,
              engine.empty() ? 0 : engine[0], engine.size());
  std::printf("   ratio median %.2f [target <= 2]  p99 %.2f [target <= 4]\n", em / rm, e99 / r99);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3, events = 150, only = 0;
  // Options are read as name and value pairs; a last argument without a value is ignored, and so
  // is a pair with an unknown name.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (a == "--events") events = std::atoi(argv[i + 1]);
    else if (a == "--only") only = std::atoi(argv[i + 1]);
  }
  // Line buffering makes each result appear as soon as it is printed, even into a pipe or file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Done before any benchmark starts a thread, since libcurl's global set-up is not thread-safe in
  // every build.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (only == 0 || only == 1) benchReadSSE(rounds);
  if (only == 0 || only == 2) benchStream(rounds);
  if (only == 0 || only == 3) benchLatency(events);
  return 0;
}
