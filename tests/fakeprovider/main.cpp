// fakeprovider: the fake model service as a process, for tests that run kest in
// a real terminal.
//
//   fakeprovider [--tls] [--log FILE] SCRIPT
//
// SCRIPT holds one response per line, as a JSON object, answered in order:
//   {"dialect":"anthropic"|"compat", "text":["Hel","lo"],
//    "tools":[{"id":"t1","name":"read_file","args":["{\"path\":","\"a\"}"]}],
//    "stop":"end_turn", "usage":[in,out,cacheRead,cacheWrite], "error":"message"}
//   {"status":503, "body":"{...}"}     a non-streamed answer
//   {"raw":"data: ...\n\n"}            a 200 answer with these bytes
//   {"fault":"reset"|"empty"|"silent"}
// Any line may add "delay_ms" (before the headers), "between_ms" (between events)
// and "cut_after" (bytes). Blank lines and lines starting with "#" are skipped.
//
// Prints the base URL (and, with --tls, the CA file) on standard output, then
// serves until standard input ends or SIGINT/SIGTERM. With --log every request is
// appended to FILE as one JSON line {"method","path","body"}.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "base/json.h"
#include "fakeprovider/fake_provider.h"

using namespace kest;
using namespace kest::fakeprovider;

namespace {

Result<Response> parseLine(const JsonValue& v) {
  Response r;
  if (const JsonValue* f = v.Get("fault")) {
    const std::string& name = f->AsString();
    if (name == "reset") r = FaultResponse(Fault::Reset);
    else if (name == "empty") r = FaultResponse(Fault::EmptyReply);
    else if (name == "silent") r = FaultResponse(Fault::SilentAccept);
    else return Fail("unknown fault " + name);
  } else if (v.Get("status")) {
    r = StatusResponse(static_cast<int>(v.GetInt("status")), v.GetString("body"));
  } else if (v.Get("raw")) {
    r = RawResponse(v.GetString("raw"));
  } else {
    Turn t;
    for (const auto& piece : v.GetArray("text")) t.AddText(piece.AsString());
    for (const auto& tool : v.GetArray("tools")) {
      std::vector<std::string> args;
      for (const auto& a : tool.GetArray("args")) args.push_back(a.AsString());
      t.AddTool(tool.GetString("id"), tool.GetString("name"), std::move(args));
    }
    if (const JsonValue* stop = v.Get("stop")) t.Stop(stop->AsString());
    const JsonArray& u = v.GetArray("usage");
    auto at = [&](std::size_t i) -> int64_t { return i < u.size() ? u[i].AsInt64().value_or(0) : 0; };
    t.Usage(at(0), at(1), at(2), at(3));
    if (const JsonValue* e = v.Get("error")) t.Error(e->AsString());
    const std::string& dialect = v.GetString("dialect");
    if (dialect != "anthropic" && dialect != "compat") return Fail("dialect must be anthropic or compat");
    r = Stream(dialect == "anthropic" ? Dialect::Anthropic : Dialect::Compat, t);
  }
  r.DelayBeforeHeaders = milliseconds(v.GetInt("delay_ms"));
  r.DelayBetweenChunks = milliseconds(v.GetInt("between_ms"));
  if (const JsonValue* c = v.Get("cut_after")) r.CutAfter = c->AsUint64().value_or(0);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string script, log;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--tls") {
      options.TLS = true;
    } else if (a == "--log" && i + 1 < argc) {
      log = argv[++i];
    } else if (!a.empty() && a[0] != '-' && script.empty()) {
      script = a;
    } else {
      std::cerr << "usage: fakeprovider [--tls] [--log FILE] SCRIPT\n";
      return 2;
    }
  }
  if (script.empty()) {
    std::cerr << "usage: fakeprovider [--tls] [--log FILE] SCRIPT\n";
    return 2;
  }
  std::vector<Response> responses;
  std::ifstream in(script);
  if (!in) {
    std::cerr << "fakeprovider: cannot read " << script << "\n";
    return 1;
  }
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    if (line.empty() || line[0] == '#') continue;
    auto v = ParseJson(line);
    if (!v || !v->IsObject()) {
      std::cerr << "fakeprovider: " << script << ":" << lineNo << ": not a JSON object\n";
      return 1;
    }
    auto r = parseLine(*v);
    if (!r) {
      std::cerr << "fakeprovider: " << script << ":" << lineNo << ": " << r.error().message() << "\n";
      return 1;
    }
    responses.push_back(std::move(*r));
  }

  // Wait for the end in one place: a blocked signal set read by sigwait, and a
  // thread that turns the end of standard input into SIGTERM.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto server = FakeProvider::Start(options);
  if (!server) {
    std::cerr << "fakeprovider: " << server.error().message() << "\n";
    return 1;
  }
  for (auto& r : responses) (*server)->Enqueue(std::move(r));
  std::cout << (*server)->URL() << "\n";
  if (options.TLS) std::cout << (*server)->CAFile() << "\n";
  std::cout.flush();

  std::thread([] {
    char buf[256];
    while (read(0, buf, sizeof buf) > 0) {
    }
    kill(getpid(), SIGTERM);
  }).detach();
  int sig = 0;
  sigwait(&set, &sig);

  if (!log.empty()) {
    std::ofstream out(log, std::ios::app);
    for (const auto& r : (*server)->Requests()) {
      out << WriteJson(JsonValue::Object().Set("method", r.Method).Set("path", r.Path).Set("body", r.Body)) << "\n";
    }
  }
  (*server)->Stop();
  return 0;
}
