#include "archive/store.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/codec.h"
#include "archive/input.h"
#include "archive/lock.h"
#include "archive/replace.h"
#include "kestfs/kestfs.h"

namespace kest::archive {
namespace {

Store emptyStore() {
  Store s;
  s.Version = 1;
  return s;
}

// Writes the archive's next version to tmp: created afresh (a file or link left
// there is removed first, and a final symlink is never followed), private, and
// forced to storage before it is closed.
Status writeTemp(const std::string& tmp, const Store& store) {
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Fail(OSError("remove", tmp, errno));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(OSError("open", tmp, errno));
  (void)::fchmod(fd, 0600);
  auto sink = [&](std::string_view chunk) { return kestfs::WriteAll(fd, chunk, tmp); };
  Status s = encodeStore(store, sink);
  if (s) {
    int rc;
    do {
      rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) s = Fail(OSError("sync", tmp, errno));
  }
  if (::close(fd) != 0 && s) s = Fail(OSError("close", tmp, errno));
  if (!s) (void)::unlink(tmp.c_str());
  return s;
}

}  // namespace

std::string ConversationKey(std::string_view provider, std::string_view collection,
                            std::string_view workspaceID, std::string_view id) {
  std::string key;
  key.reserve(provider.size() + collection.size() + workspaceID.size() + id.size() + 3);
  key.append(provider);
  key.push_back('\0');
  key.append(collection);
  key.push_back('\0');
  key.append(workspaceID);
  key.push_back('\0');
  key.append(id);
  return key;
}

std::string ConversationKey(const Conversation& c) {
  return ConversationKey(c.Provider, c.Collection, c.WorkspaceID, c.ID);
}

void SortConversations(std::vector<Conversation>& conversations) {
  std::stable_sort(conversations.begin(), conversations.end(),
                   [](const Conversation& a, const Conversation& b) {
                     if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt < b.UpdatedAt;
                     return a.ID < b.ID;
                   });
}

Result<Store> Load(const std::string& path, int maxThreads) {
  auto input = FileInput::Read(path, kDecodePadding);
  if (!input) {
    if (Is(input.error(), std::errc::no_such_file_or_directory)) return emptyStore();
    return Fail(input.error().Wrap("reading memory store"));
  }
  Store store;
  auto release = [&](std::size_t consumed) { input->release(consumed); };
  if (!decodeStoreFast(input->view(), store, release, maxThreads)) {
    store = Store{};
    auto lenient = decodeStoreLenient(input->view());
    if (!lenient) return Fail(lenient.error().Wrap("decoding memory store"));
    store = std::move(*lenient);
  }
  if (store.Version != 1) {
    return Fail("memory store version " + std::to_string(store.Version) + " is not supported");
  }
  return store;
}

Status Save(const std::string& path, Store* store) {
  if (store == nullptr) return Fail("memory store is nil");
  store->Version = 1;
  SortConversations(store->Conversations);
  if (auto s = kestfs::MkdirPrivate(parentDir(path)); !s) {
    return Fail(s.error().Wrap("creating memory directory"));
  }
  const std::string tmp = path + ".tmp";
  if (auto s = writeTemp(tmp, *store); !s) {
    return Fail(s.error().Wrap("writing temporary memory store"));
  }
  if (auto s = replaceFile(tmp, path); !s) return Fail(s.error().Wrap("replacing memory store"));
  if (auto s = syncParentDir(path); !s) return Fail(s.error().Wrap("replacing memory store"));
  return {};
}

Status Update(const std::string& path, const ChangeFunc& change) {
  auto lock = acquireLock(path + ".lock");
  if (!lock) return Fail(lock.error());
  auto store = Load(path);
  if (!store) return Fail(store.error());
  if (auto s = change(*store); !s) return s;
  return Save(path, &*store);
  // The lock is released when it goes out of scope, on every way out.
}

}  // namespace kest::archive
