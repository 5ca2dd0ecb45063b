#include "config/secret_store.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/lazy_library.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "shell/process_group.h"
#include "shell/spawn.h"

namespace kest::config {

namespace {

// libsecret and the GLib it runs on, opened by the first look-up of a stored key
// (openStore).
constinit LazyLibrary libsecret{KEST_LIBSECRET_1};
constinit LazyLibrary libglib{KEST_LIBGLIB_2_0};
constinit LazyLibrary libgio{KEST_LIBGIO_2_0};
KEST_LAZY_FUNCTION(libsecret, secret_password_clear_sync);
KEST_LAZY_FUNCTION(libsecret, secret_password_free);
KEST_LAZY_FUNCTION(libsecret, secret_password_lookup_sync);
KEST_LAZY_FUNCTION(libsecret, secret_password_store_sync);
KEST_LAZY_FUNCTION(libglib, g_error_free);
KEST_LAZY_FUNCTION(libglib, g_getenv);
KEST_LAZY_FUNCTION(libgio, g_dbus_error_quark);  // G_DBUS_ERROR
KEST_LAZY_FUNCTION(libgio, g_io_error_quark);    // G_IO_ERROR

// Where the key can live instead of the store; every write failure names them.
constexpr std::string_view kKeyVariablesHint =
    "set the key in KEST_API_KEY, ANTHROPIC_API_KEY, OPENAI_API_KEY, OPENROUTER_API_KEY or "
    "DEEPSEEK_API_KEY instead";

const SecretSchema* keySchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "dev.kest.ApiKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Owns a GError and frees it on every way out.
struct ErrorHolder {
  GError* err = nullptr;
  ~ErrorHolder() {
    if (err) g_error_free(err);
  }
  std::string text() const { return err && err->message ? err->message : "unknown error"; }
};

// True when the failure only says that no Secret Service can be reached: no session
// bus at all (no address and nothing to autolaunch, or a socket nobody listens on),
// or a bus on which nothing owns the service's name.
bool serviceUnreachable(const GError* err) {
  if (err == nullptr) return false;
  if (err->domain == G_DBUS_ERROR) {
    return err->code == G_DBUS_ERROR_SERVICE_UNKNOWN || err->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
           err->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || err->code == G_DBUS_ERROR_NO_SERVER;
  }
  if (err->domain == G_IO_ERROR) {
    // Without an address GLib tries to autolaunch a bus and fails with a generic
    // error; with one, the socket is missing or refuses the connection.
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') return true;
    return err->code == G_IO_ERROR_NOT_FOUND || err->code == G_IO_ERROR_CONNECTION_REFUSED;
  }
  return false;
}

// libsecret and GLib, opened before any call of theirs.
Status openStore() {
  for (LazyLibrary* library : {&libsecret, &libglib, &libgio}) {
    if (auto opened = library->Open(); !opened) return opened;
  }
  return {};
}

// What a call made in a child process answered: a tag saying how it went, and a
// text (a key, or what went wrong).
struct Answer {
  char tag = 0;
  std::string text;
};

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The last thing a process said on its standard error, without GLib's prefix
// ("(process:1234): GLib-ERROR **: 12:00:00.000: ").
std::string lastWords(std::string_view said) {
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' ')) said.remove_suffix(1);
  if (const std::size_t nl = said.rfind('\n'); nl != std::string_view::npos) said.remove_prefix(nl + 1);
  if (const std::size_t stars = said.find("**: "); stars != std::string_view::npos) said.remove_prefix(stars + 4);
  const std::size_t colon = said.find(": ");
  if (colon != std::string_view::npos && colon > 0 &&
      said.substr(0, colon).find_first_not_of("0123456789:.") == std::string_view::npos) {
    said.remove_prefix(colon + 2);  // the time of day
  }
  return std::string(said);
}

// The program each call starts (set for programs that are not kest).
std::string& callProgram() {
  static std::string program = "/proc/self/exe";
  return program;
}

// Writes input to fd and closes it. A child that ended before reading it makes
// the write fail (EPIPE) rather than end this process, and its end says why.
void handOver(UniqueFd fd, std::string_view input) {
  sigset_t pipeSignal, previous;
  ::sigemptyset(&pipeSignal);
  ::sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  const bool broken = !writeAll(fd.get(), input) && errno == EPIPE;
  fd.reset();
  if (broken && ::sigismember(&previous, SIGPIPE) == 0) {
    const timespec now{0, 0};
    while (::sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Makes the call op in a program of its own (kest again, serving it through
// ServeSecretCall) and gives its answer. GLib starts threads of its own for the
// Secret Service (its worker and D-Bus threads) and ends the whole process when
// one cannot start, as under a limit on the user's processes; in a child that
// ends only the child, and here it is the operation's error, with what the child
// said last. Nor does kest keep GLib's threads for the rest of its run. The child
// is a new program, not a copy of this one: a fork would inherit the locks other
// threads hold at that moment, and the child's first allocation could wait on
// them for ever.
Result<Answer> callInChild(std::string_view op, std::string_view input = {}) {
  shell::SpawnRequest req;
  req.Argv = {callProgram(), std::string(kSecretCallArgument), std::string(op)};
  req.PipeStdin = true;
  auto spawned = shell::Spawn(req);
  if (!spawned) return Fail(spawned.error());
  const std::shared_ptr<shell::ProcessGroup> group = spawned->Group;
  handOver(std::move(spawned->Stdin), input);
  UniqueFd answerIn = std::move(spawned->Stdout);
  UniqueFd errorIn = std::move(spawned->Stderr);

  // The answer is read to its end while what the child says is read along, so
  // that neither pipe can fill up. Only the answer's end counts: a program GLib
  // starts (a bus it launches) may hold the other pipe for as long as it runs.
  std::string answer, said;
  const int saidFlags = ::fcntl(errorIn.get(), F_GETFL);
  if (saidFlags >= 0) (void)::fcntl(errorIn.get(), F_SETFL, saidFlags | O_NONBLOCK);
  auto readSaid = [&] {
    char chunk[4096];
    for (ssize_t n; (n = ::read(errorIn.get(), chunk, sizeof chunk)) > 0;) {
      said.append(chunk, static_cast<std::size_t>(n));
      // Of what it says only the end counts.
      if (said.size() > 16384) said.erase(0, said.size() - 8192);
    }
  };
  pollfd fds[2] = {{answerIn.get(), POLLIN, 0}, {errorIn.get(), POLLIN, 0}};
  for (bool open = true; open;) {
    if (::poll(fds, fds[1].fd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) {
      readSaid();
      // Its writers gone, the pipe polls ready for ever: stop watching it.
      if ((fds[1].revents & (POLLHUP | POLLERR)) != 0 && (fds[1].revents & POLLIN) == 0) fds[1].fd = -1;
    }
    if (fds[0].revents != 0) {
      char chunk[4096];
      const ssize_t n = ::read(answerIn.get(), chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        open = false;
      } else {
        answer.append(chunk, static_cast<std::size_t>(n));
      }
    }
  }
  const int status = group->Wait();
  readSaid();  // what it said last, before it ended
  // A bus GLib launched may live on in the child's group, as it would have beside
  // kest itself.
  (void)shell::RunningGroups().Release(group);

  if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && !answer.empty()) {
    // What GLib warned of on the way, as it would have said it in kest itself.
    (void)writeAll(STDERR_FILENO, said);
    return Answer{answer.front(), answer.substr(1)};
  }
  std::string why = lastWords(said);
  if (why.empty()) {
    why = status >= 0 && WIFSIGNALED(status) ? "the call was ended by signal " + std::to_string(WTERMSIG(status))
                                             : "the call ended without an answer";
  }
  return Fail(why);
}

// The tags of the answers.
constexpr char kFound = 'K';        // the text is the stored key
constexpr char kDone = 'D';         // done, or nothing stored
constexpr char kUnreachable = 'U';  // no Secret Service can be reached; the text says why
constexpr char kFailed = 'F';       // the service failed; the text says how

// The calls themselves, made in this process: in the child that serves them.
Answer readHere() {
  ErrorHolder e;
  gchar* secret = secret_password_lookup_sync(keySchema(), nullptr, &e.err, "target",
                                              std::string(kKeyTarget).c_str(), nullptr);
  if (e.err != nullptr) return serviceUnreachable(e.err) ? Answer{kUnreachable, e.text()} : Answer{kFailed, e.text()};
  if (secret == nullptr) return Answer{kDone, ""};
  Answer found{kFound, secret};
  secret_password_free(secret);
  return found;
}

Answer writeHere(const std::string& key) {
  const std::string target(kKeyTarget);
  ErrorHolder e;
  gboolean ok = secret_password_store_sync(keySchema(), SECRET_COLLECTION_DEFAULT, target.c_str(), key.c_str(),
                                           nullptr, &e.err, "target", target.c_str(), nullptr);
  if (ok && e.err == nullptr) return Answer{kDone, ""};
  return serviceUnreachable(e.err) ? Answer{kUnreachable, e.text()} : Answer{kFailed, e.text()};
}

Answer reachableHere() {
  ErrorHolder e;
  gchar* secret = secret_password_lookup_sync(keySchema(), nullptr, &e.err, "target",
                                              std::string(kKeyTarget).c_str(), nullptr);
  if (secret != nullptr) secret_password_free(secret);
  return serviceUnreachable(e.err) ? Answer{kUnreachable, e.text()} : Answer{kDone, ""};
}

Answer deleteHere() {
  ErrorHolder e;
  (void)secret_password_clear_sync(keySchema(), nullptr, &e.err, "target", std::string(kKeyTarget).c_str(), nullptr);
  if (e.err == nullptr || serviceUnreachable(e.err)) return Answer{kDone, ""};
  return Answer{kFailed, e.text()};
}

constexpr std::string_view kRead = "read", kWrite = "write", kReachable = "reachable", kDelete = "delete";

}  // namespace

Result<std::optional<std::string>> ReadStoredKey() {
  const std::string failed = "reading API key from the Secret Service: ";
  if (auto opened = openStore(); !opened) {
    return Fail(failed + opened.error().message() + "; " + std::string(kKeyVariablesHint));
  }
  auto answer = callInChild(kRead);
  if (!answer) return Fail(failed + answer.error().message() + "; " + std::string(kKeyVariablesHint));
  if (answer->tag == kFound) return std::optional<std::string>(std::move(answer->text));
  if (answer->tag == kFailed) return Fail(failed + answer->text);
  return std::optional<std::string>();
}

Status WriteStoredKey(std::string_view key) {
  if (!ValidUTF8(key)) return Fail("storing API key in the Secret Service: the key is not valid UTF-8");
  if (auto opened = openStore(); !opened) {
    return Fail("storing API key in the Secret Service: " + opened.error().message() + "; " +
                std::string(kKeyVariablesHint));
  }
  const std::string text(key);
  auto answer = callInChild(kWrite, text);
  if (!answer) {
    return Fail("storing API key in the Secret Service: " + answer.error().message() + "; " +
                std::string(kKeyVariablesHint));
  }
  if (answer->tag == kDone) return {};
  if (answer->tag == kUnreachable) {
    return Fail("storing API key: no Secret Service is available (" + answer->text + "); " +
                std::string(kKeyVariablesHint));
  }
  return Fail("storing API key in the Secret Service: " + answer->text + "; " + std::string(kKeyVariablesHint));
}

bool KeyStoreReachable() {
  if (!openStore()) return false;
  auto answer = callInChild(kReachable);
  // A look-up that could not be made says nothing of the service: storing will
  // say what is wrong.
  return !answer || answer->tag != kUnreachable;
}

Status DeleteStoredKey() {
  // Without libsecret no store can be reached, so none holds a key of ours.
  if (!openStore()) return {};
  auto answer = callInChild(kDelete);
  if (!answer) return Fail("removing API key from the Secret Service: " + answer.error().message());
  if (answer->tag == kFailed) return Fail("removing API key from the Secret Service: " + answer->text);
  return {};
}

int ServeSecretCall(std::string_view op) {
  if (!openStore()) return 1;
  Answer a;
  if (op == kRead) {
    a = readHere();
  } else if (op == kWrite) {
    std::string key;
    char chunk[4096];
    for (ssize_t n; (n = ::read(STDIN_FILENO, chunk, sizeof chunk)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return 1;
      key.append(chunk, static_cast<std::size_t>(n));
    }
    a = writeHere(key);
  } else if (op == kReachable) {
    a = reachableHere();
  } else if (op == kDelete) {
    a = deleteHere();
  } else {
    return 2;
  }
  std::string bytes(1, a.tag);
  bytes += a.text;
  return writeAll(STDOUT_FILENO, bytes) ? 0 : 1;
}

void SetSecretCallProgram(std::string program) { callProgram() = std::move(program); }

}  // namespace kest::config
