// A small HTTP server for the verification tests, started by a check's own
// start_command. It answers every path the same way, as its flags say:
//   --port N            listen on 127.0.0.1:N (required)
//   --status N          response status (200)
//   --header Name:Value a response header; repeatable
//   --body TEXT         response body ("ok")
//   --body-size N       a body of N bytes of 'x' instead, streamed
//   --redirect URL      answer 301 with this Location
//   --late-listen MS    wait this long before listening
//   --stall-after TEXT  send the headers and TEXT, then nothing more for 30 s
// Paths beginning with /echo answer "method=M content-type=T body=B" instead.
// Each request is logged on stdout as "request M P".
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

int main(int argc, char** argv) {
  int port = 0;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body = "ok";
  long long bodySize = -1;
  std::string redirect;
  int lateMs = 0;
  std::string stallAfter;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--port") {
      port = std::atoi(value.c_str());
    } else if (flag == "--status") {
      status = std::atoi(value.c_str());
    } else if (flag == "--header") {
      auto colon = value.find(':');
      headers.emplace_back(value.substr(0, colon), colon == std::string::npos ? "" : value.substr(colon + 1));
    } else if (flag == "--body") {
      body = value;
    } else if (flag == "--body-size") {
      bodySize = std::atoll(value.c_str());
    } else if (flag == "--redirect") {
      redirect = value;
    } else if (flag == "--stall-after") {
      stallAfter = value;
    } else if (flag == "--late-listen") {
      lateMs = std::atoi(value.c_str());
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  if (port <= 0) {
    std::fprintf(stderr, "--port is required\n");
    return 2;
  }
  std::printf("test server starting on %d\n", port);
  std::fflush(stdout);
  if (lateMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(lateMs));

  httplib::Server srv;
  auto handler = [&](const httplib::Request& req, httplib::Response& res) {
    std::printf("request %s %s\n", req.method.c_str(), req.path.c_str());
    std::fflush(stdout);
    if (req.path.rfind("/echo", 0) == 0) {
      res.set_content("method=" + req.method + " content-type=" + req.get_header_value("Content-Type") +
                          " body=" + req.body,
                      "text/plain");
      return;
    }
    for (const auto& [k, v] : headers) res.set_header(k, v);
    if (!redirect.empty()) {
      res.status = 301;
      res.set_header("Location", redirect);
      res.set_content("moved", "text/plain");
      return;
    }
    res.status = status;
    if (!stallAfter.empty()) {
      res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write(stallAfter.data(), stallAfter.size());
        std::this_thread::sleep_for(std::chrono::seconds(30));
        return false;
      });
      return;
    }
    if (bodySize >= 0) {
      res.set_content_provider(static_cast<size_t>(bodySize), "text/plain",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 (void)offset;
                                 std::string chunk(std::min<size_t>(length, 16384), 'x');
                                 return sink.write(chunk.data(), chunk.size());
                               });
      return;
    }
    res.set_content(body, "text/plain");
  };
  for (auto* route : {"/.*"}) {
    srv.Get(route, handler);
    srv.Post(route, handler);
    srv.Put(route, handler);
    srv.Delete(route, handler);
    srv.Patch(route, handler);
    srv.Options(route, handler);
  }
  if (!srv.bind_to_port("127.0.0.1", port)) {
    std::fprintf(stderr, "cannot listen on %d\n", port);
    return 3;
  }
  srv.listen_after_bind();
  return 0;
}
