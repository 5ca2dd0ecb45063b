// kest models and kest model through the built binary, against the fake model
// service on loopback and a bare HTTP server for answers the fake does not give.
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "e2e/settings_fixture.h"
#include "fakeprovider/fake_provider.h"

namespace kest::e2e {
namespace {

namespace fs = std::filesystem;
using fakeprovider::FakeProvider;

// Closes the list in the tests that compare the whole output of `kest models`. A filter that
// matches nothing ends with "no models matched" and leaves this line out.
const char kHint[] = "Use `kest model <id>` to set this project, or `kest config model <id>` for the global default.\n";

// A server that answers every GET with one status and body, recording what it got.
class BareServer {
 public:
  // Returns only once the server is running, so a test can hand URL() to kest at once and the
  // destructor's stop() has a running server to end.
  BareServer(int status, std::string body) {
    // The handler runs long after the constructor has returned, so it takes status and body by
    // value; references to the parameters would dangle.
    server_.Get(".*", [this, status, body](const httplib::Request& req, httplib::Response& res) {
      {
        // Handlers run on the server's own threads while the test reads Targets(), so both sides
        // lock. The target is stored before the response goes out, so a kest that got its answer
        // has already been recorded.
        std::lock_guard<std::mutex> lock(mu_);
        // The target is the request line's form, query included, and the full URL when the client
        // speaks to a proxy. Tests below rely on both.
        targets_.push_back(req.target);
      }
      res.status = status;
      res.set_content(body, "application/json");
    });
    // The port must be bound before the thread starts: the system picks a free one, and
    // listen_after_bind() serves on that socket.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~BareServer() {
    // stop() makes listen_after_bind() return, which lets join() finish. Without the join,
    // destroying the running thread object would end the test program.
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Targets() {
    std::lock_guard<std::mutex> lock(mu_);
    return targets_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Declared after the thread and so destroyed before it; that is harmless because the
  // destructor's body joins the thread before any member goes.
  std::mutex mu_;
  std::vector<std::string> targets_;
};

using ModelsCliTest = SettingsTest;

TEST_F(ModelsCliTest, LiveListMergesIntoTheCuratedOne) {
  fakeprovider::Options options;
  // Each entry tries one merge rule: "GPT-5" matches the curated gpt-5 despite its case, " o3 " is
  // trimmed and gets "-" for want of a name, the blank id is dropped, and gpt-4o turns live but
  // keeps its curated name over "ignored".
  options.ModelsBody = R"({"object":"list","data":[{"id":"GPT-5","name":""},{"id":" o3 "},{"id":"  "},)"
                       R"({"id":"gpt-4o","name":"ignored","owned_by":"x"}]})";
  auto server = FakeProvider::Start(options);
  ASSERT_TRUE(server) << server.error().message();
  ProcessResult r = kest({"models"}, Store::NoBus, {},
                         {"KEST_PROVIDER=openai", "KEST_BASE_URL=" + (*server)->URL() + "/v1//",
                          "OPENAI_API_KEY=sk-live-list-key", "KEST_MODEL=gpt-4.1"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The * sits on gpt-4.1 because KEST_MODEL names it. Rows that matched a live entry stay in
  // their curated place, and the unknown o3 comes last.
  EXPECT_EQ(r.out,
            "models for OpenAI (openai)\n"
            "+ gpt-5                                   GPT-5                     live\n"
            "+ gpt-5-mini                              GPT-5 mini                curated\n"
            "* gpt-4.1                                 GPT-4.1                   curated\n"
            "  gpt-4.1-mini                            GPT-4.1 mini              curated\n"
            "  gpt-4o                                  GPT-4o                    live\n"
            "  o3                                      -                         live\n" +
                std::string(kHint));
  auto requests = (*server)->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Method, "GET");
  EXPECT_EQ(requests[0].Path, "/v1/models");
  EXPECT_EQ(requests[0].Header("authorization"), "Bearer sk-live-list-key");
  EXPECT_EQ(requests[0].Header("accept"), "application/json");

  // Filter, limit and --all.
  r = kest({"models", "Mini", "--limit", "1"}, Store::NoBus, {},
           {"KEST_PROVIDER=openai", "KEST_BASE_URL=" + (*server)->URL() + "/v1", "OPENAI_API_KEY=k"});
  // The filter ignores case but is echoed as typed. "Mini" matches gpt-5-mini and gpt-4.1-mini,
  // and the limit of 1 keeps the first.
  EXPECT_EQ(r.out, "models for OpenAI (openai)\nfilter: Mini\n"
                   "+ gpt-5-mini                              GPT-5 mini                curated\n" +
                       std::string(kHint));
  r = kest({"models", "Mini", "--limit", "1", "--all"}, Store::NoBus, {},
           {"KEST_PROVIDER=openai", "KEST_BASE_URL=" + (*server)->URL() + "/v1/", "OPENAI_API_KEY=k"});
  // --all overrides --limit 1, so the second match is back.
  EXPECT_NE(r.out.find("gpt-4.1-mini"), std::string::npos) << r.out;
  r = kest({"models", "zzz"}, Store::NoBus, {},
           {"KEST_PROVIDER=openai", "KEST_BASE_URL=" + (*server)->URL() + "/v1", "OPENAI_API_KEY=k"});
  EXPECT_EQ(r.out, "models for OpenAI (openai)\nfilter: zzz\nno models matched\n");
  // The runs spelled the base URL with "/v1//", "/v1" and "/v1/"; all must come to the same path,
  // with no doubled slash.
  for (const auto& req : (*server)->Requests()) EXPECT_EQ(req.Path, "/v1/models");
}

TEST_F(ModelsCliTest, NoRequestForAnthropicOrOffline) {
  auto server = FakeProvider::Start();
  ASSERT_TRUE(server);
  // The base URL points at the fake server and a key is set, so a live fetch would be seen there
  // if one were made.
  ProcessResult r = kest({"models"}, Store::NoBus, {},
                         {"KEST_PROVIDER=anthropic", "KEST_BASE_URL=" + (*server)->URL(), "ANTHROPIC_API_KEY=k"});
  EXPECT_EQ(r.out,
            "models for Anthropic (anthropic)\n"
            "* claude-sonnet-4-6                       Claude Sonnet             curated\n"
            "+ claude-opus-4-1                         Claude Opus               curated\n"
            "  claude-haiku-4-5                        Claude Haiku              curated\n" +
                std::string(kHint));
  r = kest({"models", "--offline", "--provider", "custom", "--base-url", (*server)->URL()});
  EXPECT_EQ(r.out, "models for Custom OpenAI-compatible endpoint (custom)\n"
                   "  model-id                                Custom model              curated\n" +
                       std::string(kHint));
  // Checked after both runs, so it covers the Anthropic list and the --offline one.
  EXPECT_TRUE((*server)->Requests().empty());

  // Neither flags nor variables name a provider here, which is an error rather than an empty list.
  r = kest({"models"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "no provider configured - run `kest config set` first\n");
}

TEST_F(ModelsCliTest, RefusedFetchShowsTheCuratedList) {
  // The refusal repeats the key in its body. The exact comparison of the output below lets only
  // the HTTP status through, so the key must not be printed.
  BareServer server(401, R"({"error":"bad key sk-refused-key-1234"})");
  ProcessResult r = kest({"models"}, Store::NoBus, {},
                         {"KEST_PROVIDER=deepseek", "KEST_BASE_URL=" + server.URL() + "/v1/?tenant=a&x=1",
                          "DEEPSEEK_API_KEY=sk-refused-key-1234"});
  // A failed fetch is not a failed command: the curated rows still answer the question.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "models for DeepSeek (deepseek)\n"
            "live model fetch failed; showing curated list: live model fetch returned HTTP 401\n"
            "* deepseek-chat                           DeepSeek Chat             curated\n"
            "+ deepseek-reasoner                       DeepSeek Reasoner         curated\n" +
                std::string(kHint));
  auto targets = server.Targets();
  ASSERT_EQ(targets.size(), 1u);
  // The base URL carries a query, so models has to go into the path before it: "/v1/?tenant=a&x=1"
  // becomes "/v1/models?tenant=a&x=1", not a path glued to the query's end.
  EXPECT_TRUE(targets[0].starts_with("/v1/models?tenant=a&x=1")) << targets[0];
}

// Bodies that hold no entries list the curated rows without a failure line; bodies
// of the wrong shape are shown as a failed fetch.
TEST_F(ModelsCliTest, EmptyAndMisshapenLists) {
  // Both rows have + and neither has *, since KEST_MODEL is set to "other", which is in no row and
  // gets none of its own.
  const std::string curated =
      "+ deepseek-chat                           DeepSeek Chat             curated\n"
      "+ deepseek-reasoner                       DeepSeek Reasoner         curated\n";
  struct Case {
    std::string body;
    std::string failure;  // the dim line after "showing curated list: ", "" for none
  };
  // A null entry or a blank id is passed over, but an id of the wrong type, such as 7, fails the
  // whole fetch.
  const Case cases[] = {
      {"null", ""},
      {R"({"data":null})", ""},
      {R"({"object":"list"})", ""},
      {R"({"DATA":[null,{"ID":" "}]})", ""},
      {"[]", "decoding model list: expected an object, found array"},
      {R"({"data":[{"id":7}]})", "decoding model list: id is number, not a string"},
  };
  for (const Case& c : cases) {
    BareServer server(200, c.body);
    ProcessResult r = kest({"models"}, Store::NoBus, {},
                           {"KEST_PROVIDER=deepseek", "KEST_BASE_URL=" + server.URL() + "/v1", "DEEPSEEK_API_KEY=k",
                            "KEST_MODEL=other"});
    EXPECT_EQ(r.status, 0) << c.body << r.err;
    const std::string failure =
        c.failure.empty() ? "" : "live model fetch failed; showing curated list: " + c.failure + "\n";
    EXPECT_EQ(r.out, "models for DeepSeek (deepseek)\n" + failure + curated + kHint) << c.body;
  }
}

TEST_F(ModelsCliTest, SilentServerGivesUpAfterEightSeconds) {
  auto silent = fakeprovider::FullBacklog::Start();
  ASSERT_TRUE(silent) << silent.error().message();
  // The steady clock keeps a change of the system time from upsetting the bounds below.
  auto start = std::chrono::steady_clock::now();
  ProcessResult r = kest({"models", "--limit", "2"}, Store::NoBus, {},
                         {"KEST_PROVIDER=ollama", "KEST_BASE_URL=" + (*silent)->URL() + "/v1"});
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the start is compared; the reason that follows is left open.
  EXPECT_TRUE(r.out.starts_with("models for Ollama (local) (ollama)\nlive model fetch failed; showing curated list: "))
      << r.out;
  EXPECT_NE(r.out.find("+ qwen3:4b "), std::string::npos) << r.out;
  // The lower bound shows that kest waited for its time limit instead of failing at once, with
  // half a second of slack under eight. The upper one leaves room for a slow machine.
  EXPECT_GE(elapsed, std::chrono::milliseconds(7500));
  EXPECT_LT(elapsed, std::chrono::seconds(20));
}

// The steps build on one another in one project: no pin, then a pin, then refused ids, then a
// .kest that cannot be written. Their order matters.
TEST_F(ModelsCliTest, ModelPinsTheProjectAndMakesTheWiki) {
  const std::vector<std::string> openai = {"KEST_PROVIDER=openai", "OPENAI_API_KEY=sk-x"};
  writeFile(configFile(), "[engine]\nmodel = \"gpt-4o\"\n");
  ProcessResult r = kest({"model"}, Store::NoBus, {}, openai);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "effective model: gpt-4o\nproject model:   —\nglobal model:    gpt-4o\n"
            "Use `kest models` to list candidates, then `kest model <id>` to switch this project.\n");
  // Showing the model must not create the project's folder; only setting one does.
  EXPECT_FALSE(fs::exists(project_ + "/.kest"));

  r = kest({"model", " gpt-5 "}, Store::NoBus, {}, openai);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Project model set to gpt-5.\n");
  EXPECT_TRUE(fs::exists(project_ + "/.kest/schema.md"));
  EXPECT_EQ(readFile(project_ + "/.kest/config.json"), R"({"baseline_passed":false,"model":"gpt-5"})");
  r = kest({"model"}, Store::NoBus, {}, openai);
  // Cuts off the closing advice, which starts with "Use", and compares the three model lines. The
  // pin now outranks the global gpt-4o.
  EXPECT_EQ(r.out.substr(0, r.out.find("Use")),
            "effective model: gpt-5\nproject model:   gpt-5\nglobal model:    gpt-4o\n");
  // KEST_MODEL outranks the pin.
  std::vector<std::string> withModel = openai;
  withModel.push_back("KEST_MODEL=o3");
  EXPECT_TRUE(kest({"model"}, Store::NoBus, {}, withModel).out.starts_with("effective model: o3\n"));

  // An id of blanks is trimmed like " gpt-5 " above, which leaves nothing to set.
  r = kest({"model", "  "}, Store::NoBus, {}, openai);
  EXPECT_EQ(r.err, "model id cannot be empty\n");
  // Setting a model needs a usable provider: with the key gone, even the id accepted before is
  // refused.
  r = kest({"model", "gpt-5"}, Store::NoBus, {}, {"KEST_PROVIDER=openai"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "invalid model: no API key for OpenAI — set OPENAI_API_KEY, pass --api-key, or run `kest config set`\n");
  r = kest({"model", "gpt-5"});
  EXPECT_EQ(r.err, "no provider configured - run `kest config set` first\n");

  // A write that fails is reported, not announced as done.
  fs::remove(project_ + "/.kest/config.json");
  // A folder in the file's place makes the final rename fail whatever rights the test runs with,
  // which taking away write permission would not do for root.
  fs::create_directories(project_ + "/.kest/config.json");
  r = kest({"model", "gpt-4.1"}, Store::NoBus, {}, openai);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("saving project model: rename ")) << r.err;

  // A symlinked .kest is refused before anything is written.
  fs::remove_all(project_ + "/.kest");
  const std::string elsewhere = home_ + "/elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, project_ + "/.kest");
  r = kest({"model", "gpt-4.1"}, Store::NoBus, {}, openai);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "initializing .kest wiki: checking .kest directory: open " + project_ +
                       "/.kest: is a symbolic link\n");
  // An empty target proves that nothing was written through the link.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// Unlike the providers' streams, the model list goes through the user's proxy.
TEST_F(ModelsCliTest, LiveListHonoursTheProxy) {
  BareServer proxy(200, R"({"data":[{"id":"via-proxy","name":"Proxied"}]})");
  // Names under .invalid never resolve, so the row can only have come by way of the proxy.
  ProcessResult r = kest({"models", "via"}, Store::NoBus, {},
                         {"KEST_PROVIDER=openai", "KEST_BASE_URL=http://models.example.invalid/v1",
                          "OPENAI_API_KEY=k", "http_proxy=" + proxy.URL()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  via-proxy                               Proxied                   live\n"), std::string::npos)
      << r.out;
  auto targets = proxy.Targets();
  ASSERT_EQ(targets.size(), 1u);
  // A client sends a proxy the full URL; a direct request would have shown only "/v1/models".
  EXPECT_EQ(targets[0], "http://models.example.invalid/v1/models");
}

}  // namespace
}  // namespace kest::e2e
