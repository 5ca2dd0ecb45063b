// The browser commands and the native-messaging start, run as the browser and the
// user would: the built kest binary with HOME pointed at an empty temporary folder
// and binary frames on its standard input.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "e2e/kest_home.h"

namespace kest::e2e {
namespace {

namespace fs = std::filesystem;

// Names the manifest file (dev.kest.memory.json). expectedManifest spells the same name out in its
// literal text, so a change here needs one there too.
constexpr const char* kHostName = "dev.kest.memory";
// The letters a to p twice over, which makes the 32 letters an extension ID needs and uses each
// allowed letter.
constexpr const char* kExtensionID = "abcdefghijklmnopabcdefghijklmnop";
// Compared with the whole standard output of an install, so the wording and the final newline both
// count.
constexpr const char* kConnected =
    "Kest browser connected. Open the extension, select a project, and enable capture. Updates replacing this "
    "installed executable are used automatically.\n";

// Puts the body's length in front of it as four bytes, lowest first, the form native messaging
// uses on a little-endian machine. The length leaves out the four bytes themselves: a body of 300
// bytes (0x12c) starts with 2c 01 00 00.
std::string frame(std::string_view body) {
  auto n = static_cast<std::uint32_t>(body.size());
  // The braces build the string from four separate chars, so zero bytes survive. A body shorter
  // than 256 bytes has three of them, and a C string would end at the first.
  std::string out{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                  static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
  out.append(body);
  return out;
}

// Joined without anything between them; the length prefixes alone tell the host where one request
// ends and the next begins.
std::string frames(const std::vector<std::string>& bodies) {
  std::string out;
  for (const auto& b : bodies) out += frame(b);
  return out;
}

// The frame bodies of a host's standard output.
std::vector<std::string> unframe(std::string_view out) {
  // Takes whole frames off the front until fewer than four bytes remain or a length promises more
  // than there is. Whatever is left then fails the test, but the frames found so far are still
  // returned.
  std::vector<std::string> bodies;
  while (out.size() >= 4) {
    // Each char goes through uint8_t first, since char may be signed: a length of 200 is the byte
    // c8, which would otherwise widen to -56 and spoil the upper bits.
    std::uint32_t n = std::uint8_t(out[0]) | std::uint32_t(std::uint8_t(out[1])) << 8 |
                      std::uint32_t(std::uint8_t(out[2])) << 16 | std::uint32_t(std::uint8_t(out[3])) << 24;
    // The loop condition guarantees at least four bytes, so the subtraction cannot wrap. Written
    // as 4 + n the sum would be taken in 32 bits, and a length of 0xffffffff would wrap to 3 and
    // pass as a whole frame.
    if (out.size() - 4 < n) break;
    bodies.emplace_back(out.substr(4, n));
    out.remove_prefix(4 + n);
  }
  // EXPECT rather than ASSERT, because GoogleTest's fatal assertions need a function that returns
  // void.
  EXPECT_TRUE(out.empty()) << "standard output holds more than whole frames";
  return bodies;
}

// Text that is not JSON fails the test and yields a default value, so the caller can go on reading
// without a check of its own.
JsonValue parse(const std::string& body) {
  auto v = ParseJson(body);
  EXPECT_TRUE(v.has_value()) << body;
  return v ? *v : JsonValue();
}

using testing::readFile;

// A path that cannot be read gives 0, which matches none of the expected modes, so a missing file
// fails the comparison. The mask keeps the setuid, setgid and sticky bits, so one of those set by
// mistake shows up as well.
unsigned mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Pastes its arguments in without escaping, so they must hold no quotes or backslashes. The extra
// text is raw JSON members without a leading comma: request("1", "status") gives
// {"id":"1","protocol":1,"action":"status"}.
std::string request(std::string_view id, std::string_view action, std::string_view extra = "") {
  std::string r = R"({"id":")" + std::string(id) + R"(","protocol":1,"action":")" + std::string(action) + "\"";
  if (!extra.empty()) r += "," + std::string(extra);
  return r + "}";
}

// URL, title and the user's question are fixed, so two calls with the same project describe the
// same conversation. The forget test depends on that. The text goes into the assistant's message,
// the second of two.
std::string captureBody(std::string_view id, std::string_view project, std::string_view text) {
  return request(id, "capture",
                 R"("project":{"name":")" + std::string(project) +
                     R"(","workspace_id":""},"url":"https://claude.ai/chat/e2e-conv-1?x=1","title":"Deploy notes",)"
                     R"("messages":[{"id":"t1","role":"user","text":"How do we roll out the canary release?"},)"
                     R"({"id":"t2","role":"assistant","text":")" +
                     std::string(text) + R"("}])");
}

// Names the project exactly as captureBody does, with an empty workspace_id, so that a recall
// looks where the capture was filed.
std::string recallBody(std::string_view id, std::string_view project, std::string_view query) {
  return request(id, "recall",
                 R"("project":{"name":")" + std::string(project) + R"(","workspace_id":""},"query":")" +
                     std::string(query) + "\"");
}

// GoogleTest builds a new fixture for each test, so each gets a KestHome of its own and sees
// nothing that another test installed.
class BrowserCliTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test tries to start an empty
  // path.
  void SetUp() override { ASSERT_FALSE(binary_.empty()) << "KEST_BINARY is not set (run through ctest)"; }

  ProcessResult kest(std::vector<std::string> args, std::string_view input = {},
                     std::vector<std::string> extraEnv = {}) const {
    return h_.kest(std::move(args), input, extraEnv);
  }

  // kest browser host on the given archive, fed these request bodies.
  ProcessResult host(const fs::path& store, const std::vector<std::string>& bodies) const {
    // Naming the store on the command line lets these tests use the host without an install or an
    // approved origin.
    return kest({"browser", "host", "--store", store.string()}, frames(bodies));
  }

  fs::path browserDir() const { return home_ / ".kest" / "browser"; }
  fs::path manifestPath() const { return browserDir() / (std::string(kHostName) + ".json"); }
  // The slash at the end belongs to the origin; without it the host refuses the start.
  std::string origin(std::string_view id = kExtensionID) const {
    return "chrome-extension://" + std::string(id) + "/";
  }

  // The complete file text, compared byte for byte: member order, two-space indent and the missing
  // final newline all matter. It lists a single origin, so one left over from an earlier install
  // would be noticed.
  std::string expectedManifest(std::string_view id) const {
    return "{\n  \"name\": \"dev.kest.memory\",\n  \"description\": \"Kest local project memory\",\n  \"path\": \"" +
           binary_ + "\",\n  \"type\": \"stdio\",\n  \"allowed_origins\": [\n    \"chrome-extension://" +
           std::string(id) + "/\"\n  ]\n}";
  }

  // Must stay above home_, which is initialised from it: members are initialised in the order of
  // their declaration.
  KestHome h_;
  const std::string binary_ = KestBinary();
  const fs::path home_ = h_.path();
};

TEST_F(BrowserCliTest, InstallWritesManifestSettingsAndBrowserCopies) {
  fs::path store = home_ / "data" / "mem.json";
  ProcessResult r = kest({"browser", "install", "--extension-id", kExtensionID, "--store", store.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kConnected);
  EXPECT_EQ(r.err, "");

  EXPECT_EQ(readFile(manifestPath()), expectedManifest(kExtensionID));
  EXPECT_EQ(readFile(browserDir() / "settings.json"), R"({"store":")" + store.string() + R"("})");
  EXPECT_EQ(mode(browserDir()), 0700u);
  EXPECT_EQ(mode(manifestPath()), 0600u);
  EXPECT_EQ(mode(browserDir() / "settings.json"), 0600u);

  // The environment sets no config folder here, so the copies belong under ~/.config, with the
  // same text as the manifest in ~/.kest/browser.
  for (const char* browser : {"google-chrome", "chromium", "microsoft-edge"}) {
    fs::path copy = home_ / ".config" / browser / "NativeMessagingHosts" / (std::string(kHostName) + ".json");
    EXPECT_EQ(readFile(copy), expectedManifest(kExtensionID)) << browser;
  }
}

TEST_F(BrowserCliTest, InstallDefaultsAndConfigFolders) {
  fs::path chromeHome = home_ / "chrome-config";
  fs::path xdg = home_ / "xdg";
  ProcessResult r = kest({"browser", "install"}, {},
                         {"CHROME_CONFIG_HOME=" + chromeHome.string(), "XDG_CONFIG_HOME=" + xdg.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The published extension and the default archive.
  EXPECT_EQ(readFile(manifestPath()), expectedManifest("mdecpphfongendicbampfplllgbmeokj"));
  EXPECT_EQ(readFile(browserDir() / "settings.json"),
            R"({"store":")" + (home_ / ".kest" / "archive.json").string() + R"("})");
  const std::string file = std::string(kHostName) + ".json";
  // CHROME_CONFIG_HOME moves the folders of google-chrome and chromium, while microsoft-edge
  // follows XDG_CONFIG_HOME.
  EXPECT_TRUE(fs::exists(chromeHome / "google-chrome" / "NativeMessagingHosts" / file));
  EXPECT_TRUE(fs::exists(chromeHome / "chromium" / "NativeMessagingHosts" / file));
  EXPECT_TRUE(fs::exists(xdg / "microsoft-edge" / "NativeMessagingHosts" / file));
  // Has to be checked before the next install, which does create ~/.config.
  EXPECT_FALSE(fs::exists(home_ / ".config"));

  // A relative XDG_CONFIG_HOME is not used.
  r = kest({"browser", "install"}, {}, {"XDG_CONFIG_HOME=relative"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The copy lands in ~/.config, the same place as with the variable unset.
  EXPECT_TRUE(fs::exists(home_ / ".config" / "microsoft-edge" / "NativeMessagingHosts" / file));
}

TEST_F(BrowserCliTest, InstallRefusesBadExtensionIDsBeforeWritingAnything) {
  // The first two miss the length of 32 by one on either side. The next two have the right length
  // and a single wrong letter: q, the first one past p, and a capital.
  for (std::string id : {std::string(31, 'a'), std::string(33, 'a'), "q" + std::string(31, 'a'),
                         "A" + std::string(31, 'a'), std::string("")}) {
    ProcessResult r = kest({"browser", "install", "--extension-id", id});
    EXPECT_EQ(r.status, 1) << id;
    EXPECT_EQ(r.err, "--extension-id must be the 32-letter ID shown by the Kest extension\n") << id;
    EXPECT_EQ(r.out, "") << id;
    // The home is shared by all rounds, so these checks also show that no earlier ID left anything
    // behind.
    EXPECT_FALSE(fs::exists(home_ / ".kest")) << id;
    EXPECT_FALSE(fs::exists(home_ / ".config")) << id;
  }
}

TEST_F(BrowserCliTest, ReinstallWithAnotherIDAdmitsOnlyTheNewOrigin) {
  // The first ID reversed: just as valid, but different from the first letter on.
  const std::string second = "ponmlkjihgfedcbaponmlkjihgfedcba";
  ASSERT_EQ(kest({"browser", "install", "--extension-id", kExtensionID}).status, 0);
  ASSERT_EQ(kest({"browser", "install", "--extension-id", second}).status, 0);
  EXPECT_EQ(readFile(manifestPath()), expectedManifest(second));
  // The copy a browser reads must be replaced too, or that browser would go on admitting the old
  // extension.
  EXPECT_EQ(readFile(home_ / ".config" / "chromium" / "NativeMessagingHosts" / (std::string(kHostName) + ".json")),
            expectedManifest(second));

  // Started as a browser does it, with the origin as first argument. The frame is a valid request,
  // so the empty output shows that the refusal comes before any answer.
  ProcessResult old = kest({origin(kExtensionID)}, frame(request("1", "status")));
  EXPECT_EQ(old.status, 1);
  EXPECT_EQ(old.err, "Unapproved extension origin\n");
  EXPECT_EQ(old.out, "");
  ProcessResult current = kest({origin(second)}, frame(request("1", "status")));
  EXPECT_EQ(current.status, 0) << current.err;
  EXPECT_EQ(unframe(current.out).size(), 1u);
}

// The first browser that cannot be registered stops the command; the files in
// ~/.kest/browser stay.
TEST_F(BrowserCliTest, FailedRegistrationStopsAtTheFirstBrowser) {
  fs::create_directories(home_ / ".config");
  // A regular file where a folder is needed makes the registration fail even for root, whom
  // permission bits would not stop.
  std::ofstream(home_ / ".config" / "google-chrome") << "not a folder";
  ProcessResult r = kest({"browser", "install", "--extension-id", kExtensionID});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("registering browser host: ")) << r.err;
  // Both files are written before the first browser is registered, so they exist although the
  // command failed.
  EXPECT_TRUE(fs::exists(manifestPath()));
  EXPECT_TRUE(fs::exists(browserDir() / "settings.json"));
  // google-chrome comes first in the order, so missing folders for the other two show that the
  // command did not go on.
  EXPECT_FALSE(fs::exists(home_ / ".config" / "chromium"));
  EXPECT_FALSE(fs::exists(home_ / ".config" / "microsoft-edge"));
}

TEST_F(BrowserCliTest, HostEndsCleanlyOrWithStatusOneOnBrokenFrames) {
  fs::path store = home_ / "archive.json";
  struct Case {
    const char* name;
    std::string input;
    int status;
    std::string err;
  };
  // Makes a bare length prefix that need not match what follows it, which frame() cannot do.
  auto length = [](std::uint32_t n) {
    return std::string{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                       static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
  };
  // Input that ends between frames is a normal end; input that ends inside a prefix is an error.
  // 8388609 is 8 MiB (8388608) plus one. Only two bytes follow it, so the size message, and not an
  // EOF error, shows that the length is judged before the body is read.
  const Case cases[] = {
      {"empty input", "", 0, ""},
      {"two stray bytes", std::string("\x02\x00", 2), 1, "unexpected EOF\n"},
      {"zero length", length(0), 1, "native request exceeds size limit\n"},
      {"oversized length", length(8388609) + "{}", 1, "native request exceeds size limit\n"},
  };
  for (const auto& c : cases) {
    ProcessResult r = kest({"browser", "host", "--store", store.string()}, c.input);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

TEST_F(BrowserCliTest, HostAnswersBadRequestsAndGoesOn) {
  fs::path store = home_ / "archive.json";
  ProcessResult r = host(store, {
                                    "{oops",
                                    R"({"id":"1","protocol":2,"action":"status"})",
                                    request("2", "search"),
                                    request(std::string(129, 'x'), "status"),
                                    request("3", "status"),
                                });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto bodies = unframe(r.out);
  // One reply for each frame, in the order sent: a bad body does not cost the host its place in
  // the stream, because the prefix still says where the next frame starts.
  ASSERT_EQ(bodies.size(), 5u);
  // The id is empty since none could be read from the broken JSON. The next two replies carry the
  // id of their request.
  EXPECT_EQ(bodies[0], R"({"id":"","protocol":1,"ok":false,"error":"Invalid request JSON"})");
  EXPECT_EQ(bodies[1],
            R"({"id":"1","protocol":1,"ok":false,"error":"Unsupported protocol; update the Kest app and extension"})");
  EXPECT_EQ(bodies[2], R"({"id":"2","protocol":1,"ok":false,"error":"Unknown browser action"})");
  // The 129-letter id is not echoed, unlike those of the other refused requests that could be
  // parsed.
  EXPECT_EQ(bodies[3], R"({"id":"","protocol":1,"ok":false,"error":"Request identity too long"})");
  EXPECT_EQ(bodies[4],
            R"({"id":"3","protocol":1,"ok":true,"data":{"projects":[],"sync_warnings":null,"version":"0.10.0-alpha.7"}})");
}

// Capture, recall with and without evidence, forget, capture refused: one host
// process per step, as the browser starts one per message.
TEST_F(BrowserCliTest, CaptureRecallForgetThroughTheHost) {
  fs::path store = home_ / "archive.json";
  auto one = [&](const std::string& body) {
    ProcessResult r = host(store, {body});
    EXPECT_EQ(r.status, 0) << r.err;
    auto bodies = unframe(r.out);
    EXPECT_EQ(bodies.size(), 1u);
    return bodies.empty() ? JsonValue() : parse(bodies[0]);
  };

  // Nothing has been captured yet: a recall that finds nothing is a successful answer with
  // insufficient evidence, not an error.
  JsonValue before = one(recallBody("r0", "ops", "canary release"));
  EXPECT_TRUE(before.GetBool("ok"));
  EXPECT_FALSE(before.GetObject("data").GetBool("sufficient_evidence"));

  JsonValue captured = one(captureBody("c1", "ops", "Ship to 5% of hosts first, then widen."));
  ASSERT_TRUE(captured.GetBool("ok")) << WriteJson(captured);
  // The two messages of captureBody, the user's and the assistant's.
  EXPECT_EQ(captured.GetObject("data").GetInt("saved"), 2);
  const std::string id = captured.GetObject("data").GetString("conversation_id");

  JsonValue found = one(recallBody("r1", "ops", "canary release"));
  ASSERT_TRUE(found.GetBool("ok"));
  EXPECT_TRUE(found.GetObject("data").GetBool("sufficient_evidence"));
  // These words occur only in the assistant's message, so they must come from the archive and
  // cannot be an echo of the query.
  EXPECT_NE(found.GetObject("data").GetString("context").find("5% of hosts"), std::string::npos);

  JsonValue status = one(request("s", "status"));
  // No step created the project on its own; the capture brought it in.
  EXPECT_EQ(WriteJson(status.GetObject("data")),
            R"({"projects":[{"name":"ops","workspace_id":""}],"sync_warnings":null,"version":"0.10.0-alpha.7"})");

  // Forget it the way the memory tools do: remove it and record its tombstone.
  auto archive = parse(readFile(store));
  JsonValue* conversations = archive.Find("conversations");
  ASSERT_NE(conversations, nullptr);
  ASSERT_EQ(conversations->Size(), 1u);
  conversations->MutableItems()->clear();
  // The fields are parted by zero bytes: claude, ops, an empty one, then the conversation's id.
  // They are added as chars because the string literal "\0" would append nothing.
  archive.Set("tombstones", JsonValue::Array().Push(std::string("claude") + '\0' + "ops" + '\0' + '\0' + id));
  // The temporary stream closes at the end of this statement, so the next host process finds the
  // complete file.
  std::ofstream(store, std::ios::binary | std::ios::trunc) << WriteJson(archive);

  JsonValue gone = one(recallBody("r2", "ops", "canary release"));
  EXPECT_FALSE(gone.GetObject("data").GetBool("sufficient_evidence"));
  // The same conversation as c1 and so the same id, which the tombstone now blocks.
  JsonValue refused = one(captureBody("c2", "ops", "Ship to 5% of hosts first, then widen."));
  EXPECT_FALSE(refused.GetBool("ok"));
  EXPECT_EQ(refused.GetString("error"), "This conversation was forgotten; automatic capture will not restore it");
}

TEST_F(BrowserCliTest, BrowserStartChecksOriginAndSettings) {
  // Before any install.
  ProcessResult r = kest({origin()}, frame(request("1", "status")));
  // The manifest is what the start looks for first, and without an install there is none; the
  // message names its full path.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Kest browser is not connected: open " + manifestPath().string() +
                       ": no such file or directory\n");
  EXPECT_EQ(r.out, "");

  fs::path store = home_ / "mem" / "archive.json";
  ASSERT_EQ(kest({"browser", "install", "--extension-id", kExtensionID, "--store", store.string()}).status, 0);

  // The browser's start: served on the archive that settings.json names; later
  // arguments are ignored.
  r = kest({origin(), "--parent-window=0"}, frames({captureBody("c", "web", "Use a feature flag."),
                                                    request("s", "status")}));
  ASSERT_EQ(r.status, 0) << r.err;
  auto bodies = unframe(r.out);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_TRUE(parse(bodies[0]).GetBool("ok")) << bodies[0];
  // The capture came first in the same process, so the status already lists its project.
  EXPECT_EQ(bodies[1],
            R"({"id":"s","protocol":1,"ok":true,"data":{"projects":[{"name":"web","workspace_id":""}],)"
            R"("sync_warnings":null,"version":"0.10.0-alpha.7"}})");
  // Proves that the capture went to the store named at install, since this start had no --store
  // argument.
  EXPECT_TRUE(fs::exists(store));

  // Origins are compared byte for byte.
  for (std::string other : {origin("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"), origin().substr(0, origin().size() - 1),
                            "chrome-extension://" + std::string(kExtensionID) + "/x",
                            std::string("chrome-extension://ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP/")}) {
    // The four differ from the approved origin by another ID, a missing final slash, an extra path
    // and capital letters.
    r = kest({other}, frame(request("1", "status")));
    EXPECT_EQ(r.status, 1) << other;
    EXPECT_EQ(r.err, "Unapproved extension origin\n") << other;
    EXPECT_EQ(r.out, "") << other;
  }

  // A broken frame ends the browser's host with status 1 too.
  r = kest({origin()}, std::string("\x01\x00", 2));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "unexpected EOF\n");

  // A store of blanks is refused.
  std::ofstream(browserDir() / "settings.json", std::ios::trunc) << R"({"store":"   "})";
  // The manifest is still intact, so the origin is accepted and the start gets as far as the
  // settings.
  r = kest({origin()}, frame(request("1", "status")));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Missing browser memory store\n");
  EXPECT_EQ(r.out, "");
}

// A FIFO at a file the browser's start reads is unreadable, never a hang.
TEST_F(BrowserCliTest, FifoSettingsFailTheStart) {
  ASSERT_EQ(kest({"browser", "install", "--extension-id", kExtensionID}).status, 0);
  const fs::path settings = browserDir() / "settings.json";
  // mkfifo fails on a path that exists, so the real file has to go first.
  fs::remove(settings);
  ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
  // Opening a FIFO to read normally blocks until a writer comes, and none does here. Should kest
  // hang, timeout ends it and returns 124, which the check for status 1 tells apart from a proper
  // refusal.
  ProcessResult r = RunProcess({"timeout", "20", binary_, origin()}, h_.env(), frame(request("1", "status")));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "open " + settings.string() + ": not a regular file\n");
  EXPECT_EQ(r.out, "");

  // settings.json is still a FIFO at this point, so an error about the manifest also shows that
  // the manifest is read before the settings.
  fs::remove(manifestPath());
  ASSERT_EQ(::mkfifo(manifestPath().c_str(), 0600), 0);
  r = RunProcess({"timeout", "20", binary_, origin()}, h_.env(), frame(request("1", "status")));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Kest browser is not connected: open " + manifestPath().string() + ": not a regular file\n");
}

// The browser stops its host with SIGTERM, also in the middle of a capture: the
// capture is saved and answered, and the archive lock goes with it.
TEST_F(BrowserCliTest, SigtermDuringACaptureFinishesIt) {
  const std::string store = (home_ / "archive.json").string();
  // A large archive makes the capture take longer, which leaves time for the signal to arrive
  // while it is under way.
  WriteLargeArchive(store, 40);
  // The input stays open, so the host does not simply end at end of input; the signal has to end
  // it.
  auto hostProcess = StartedProcess::StartWithOpenInput({binary_, "browser", "host", "--store", store}, h_.env());
  hostProcess->Write(frame(captureBody("c1", "ops", "Ship to 5% of hosts first.")));
  // The lock file is the sign that the capture has begun. A signal sent sooner could reach a host
  // that has not yet read the request.
  ASSERT_TRUE(WaitForFile(store + ".lock")) << "the capture never took the lock";
  hostProcess->Signal(SIGTERM);
  ProcessResult r = hostProcess->Wait(std::chrono::seconds(30));
  EXPECT_EQ(r.status, 0) << r.err;
  auto bodies = unframe(r.out);
  // The reply must be a whole frame even though the signal came before it was written.
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_TRUE(parse(bodies[0]).GetBool("ok")) << bodies[0];
  EXPECT_FALSE(fs::exists(store + ".lock"));
  EXPECT_NE(readFile(store).find("Ship to 5% of hosts first."), std::string::npos);
}

// Only a first argument that begins with the exact prefix starts the host.
TEST_F(BrowserCliTest, OtherArgumentsGoToTheCommandLine) {
  // One differs only in the capital C, the other holds the right text but not at its start.
  for (std::string arg : {"Chrome-extension://" + std::string(kExtensionID) + "/",
                          "x-chrome-extension://" + std::string(kExtensionID) + "/"}) {
    ProcessResult r = kest({arg}, frame(request("1", "status")));
    EXPECT_EQ(r.status, 1) << arg;
    EXPECT_EQ(r.out, "") << arg;
    // A refused browser start also ends with status 1, so the status proves little. Nothing is
    // installed here, so a start as host would have printed "Kest browser is not connected".
    EXPECT_EQ(r.err.find("Kest browser"), std::string::npos) << arg;
  }
}

}  // namespace
}  // namespace kest::e2e
