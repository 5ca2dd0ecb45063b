// Reading an import's bytes from a file, a directory or a ZIP archive. The input is
// whatever path the user or an AI client named, so it is opened without blocking
// (a FIFO must not hang us), must turn out to be a regular file once opened, and is
// read with a hard cap: its size is only a hint, since a file may grow while read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "base/lazy_library.h"
#include "base/paths.h"
#include "base/text.h"
#include "imports/import.h"

namespace kest::imports {
namespace {

// libzip, opened by the first ZIP export a command reads (readZip opens it first).
constinit LazyLibrary libzip{KEST_LIBZIP};
KEST_LAZY_FUNCTION(libzip, zip_discard);
KEST_LAZY_FUNCTION(libzip, zip_error_fini);
KEST_LAZY_FUNCTION(libzip, zip_error_init_with_code);
KEST_LAZY_FUNCTION(libzip, zip_error_strerror);
KEST_LAZY_FUNCTION(libzip, zip_fclose);
KEST_LAZY_FUNCTION(libzip, zip_fdopen);
KEST_LAZY_FUNCTION(libzip, zip_file_get_error);
KEST_LAZY_FUNCTION(libzip, zip_fopen_index);
KEST_LAZY_FUNCTION(libzip, zip_fread);
KEST_LAZY_FUNCTION(libzip, zip_get_error);
KEST_LAZY_FUNCTION(libzip, zip_get_name);
KEST_LAZY_FUNCTION(libzip, zip_get_num_entries);
KEST_LAZY_FUNCTION(libzip, zip_stat_index);
KEST_LAZY_FUNCTION(libzip, zip_stat_init);

constexpr std::string_view kZipTooLarge = "conversations.json in export zip is larger than 512 MiB";

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The last element of a path, where both '/' and '\' end an element.
std::string_view lastElement(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool hasZipExtension(std::string_view path) {
  const std::string_view base = lastElement(path);
  const std::size_t dot = base.rfind('.');
  return dot != std::string_view::npos && EqualFoldASCII(base.substr(dot), ".zip");
}

// Opens a file named by the user for reading. Never blocks (a FIFO without a writer
// would), and refuses anything that is not a regular file once it is open, so the
// check cannot be raced by swapping the path. The cause of every failure is
// returned bare; callers add their context.
Result<int> openRegular(const std::string& path, struct stat& st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(OSError("open", path, errno));
  FileDescriptor guard(fd);
  if (::fstat(fd, &st) != 0) return Fail(OSError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error(path + " is not a regular file"));
  // Regular files do not block; reads after this are ordinary.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return guard.release();
}

// Reads at most limit + 1 bytes; more than limit fails with tooLarge.
Result<std::string> readCapped(int fd, const std::string& path, std::size_t limit, std::size_t hint,
                               std::string_view tooLarge) {
  std::string data;
  int readErrno = 0;
  const bool read = readCappedFrom(
      [&](char* buf, std::size_t size) -> std::int64_t {
        for (;;) {
          const ssize_t n = ::read(fd, buf, size);
          if (n >= 0) return n;
          if (errno != EINTR) {
            readErrno = errno;
            return -1;
          }
        }
      },
      limit, hint, data);
  if (!read) return Fail(OSError("read", path, readErrno).Wrap("reading import"));
  if (data.size() > limit) return Fail(std::string(tooLarge));
  return data;
}

// libzip's own message for an error code, starting lower-case like our other causes.
std::string zipErrorText(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string zipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zipErrorText(&error);
  zip_error_fini(&error);
  return text;
}

struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};

Result<ImportInput> readZip(const std::string& path, std::size_t limit) {
  struct stat st;
  auto fd = openRegular(path, st);
  if (!fd) {
    // A path that is there but is no regular file is refused like any unreadable
    // import; one that cannot be opened is a ZIP that cannot be opened.
    if (fd.error().code()) return Fail(fd.error().Wrap("opening export zip"));
    return Fail(fd.error().Wrap("reading import"));
  }
  // Without libzip here the archive cannot be read: that import fails, nothing more.
  if (auto opened = libzip.Open(); !opened) {
    ::close(*fd);
    return Fail(opened.error().Wrap("opening export zip"));
  }
  int err = 0;
  zip_t* raw = zip_fdopen(*fd, ZIP_RDONLY, &err);
  if (raw == nullptr) {
    ::close(*fd);
    return Fail(Error(zipErrorText(err)).Wrap("opening export zip"));
  }
  std::unique_ptr<zip_t, ZipCloser> za(raw);

  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const zip_uint64_t index = static_cast<zip_uint64_t>(i);
    const char* rawName = zip_get_name(za.get(), index, ZIP_FL_ENC_RAW);
    if (rawName == nullptr) continue;
    const std::string name = rawName;
    if (ToLower(lastElement(name)) != "conversations.json") continue;

    zip_stat_t zs;
    zip_stat_init(&zs);
    if (zip_stat_index(za.get(), index, ZIP_FL_ENC_RAW, &zs) == 0 && (zs.valid & ZIP_STAT_SIZE) &&
        zs.size > limit) {
      return Fail(std::string(kZipTooLarge));
    }
    zip_file_t* file = zip_fopen_index(za.get(), index, 0);
    if (file == nullptr) {
      return Fail(Error(zipErrorText(zip_get_error(za.get()))).Wrap("opening " + name + " in export zip"));
    }
    std::string data;
    const std::size_t hint = (zs.valid & ZIP_STAT_SIZE) ? static_cast<std::size_t>(zs.size) : 0;
    const bool readOK = readCappedFrom(
        [&](char* buf, std::size_t size) -> std::int64_t { return zip_fread(file, buf, size); }, limit, hint, data);
    const bool readFailed = !readOK;
    std::string readError;
    if (readFailed) readError = zipErrorText(zip_file_get_error(file));
    const int closeErr = zip_fclose(file);
    if (readFailed) return Fail(Error(readError).Wrap("reading " + name + " in export zip"));
    if (closeErr != 0) {
      return Fail(Error(zipErrorText(closeErr)).Wrap("closing " + name + " in export zip"));
    }
    if (data.size() > limit) return Fail(std::string(kZipTooLarge));
    return ImportInput{std::move(data), path + "!" + name};
  }
  return Fail("export zip does not contain conversations.json");
}

}  // namespace

bool readCappedFrom(const ReadSource& source, std::size_t limit, std::size_t hint, std::string& out) {
  const std::size_t cap = limit + 1;
  // Start from the size the input claims (bounded: it is only a hint) and grow as
  // the data comes, each time into a buffer of exactly the new size. A string's own
  // growth would double its room, which near the cap means twice the cap in memory.
  std::size_t size = std::min(std::max<std::size_t>(hint + 1, 4096), cap);
  std::string data;
  data.reserve(size);
  data.resize(size);
  std::size_t have = 0;
  bool ok = true;
  for (;;) {
    if (have == data.size()) {
      if (data.size() >= cap) break;
      const std::size_t grown = std::min(cap, data.size() * 2);
      std::string bigger;
      bigger.reserve(grown);
      bigger.append(data);
      bigger.resize(grown);
      data.swap(bigger);
    }
    const std::int64_t n = source(data.data() + have, data.size() - have);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  data.resize(have);
  out = std::move(data);
  return ok;
}

Result<ImportInput> readImport(const std::string& path, std::size_t limit) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(OSError("stat", path, errno).Wrap("reading import"));
  std::string file = path;
  if (S_ISDIR(st.st_mode)) file = JoinPath(path, "conversations.json");

  if (hasZipExtension(file)) return readZip(file, limit);

  auto fd = openRegular(file, st);
  if (!fd) return Fail(fd.error().Wrap("reading import"));
  FileDescriptor guard(*fd);
  if (static_cast<std::uint64_t>(st.st_size) > limit) return Fail("import is larger than 512 MiB");
  auto data = readCapped(guard.get(), file, limit, static_cast<std::size_t>(st.st_size),
                         "import is larger than 512 MiB");
  if (!data) return Fail(data.error());
  return ImportInput{std::move(*data), file};
}

}  // namespace kest::imports
