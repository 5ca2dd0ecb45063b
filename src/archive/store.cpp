/*
 * Reads and writes the archive as one whole file. Reading goes through a padded buffer to a fast
 * decoder, with a lenient decoder as second attempt, then a version check. Writing sorts the
 * records, encodes them in chunks to a temporary file and renames that into place. Update runs
 * both halves under one lock, so code that changes the archive hands it a function and does not
 * pair Load with Save itself.
 */
#include "archive/store.h"

#include <algorithm>

#include "archive/codec.h"
#include "archive/input.h"
#include "archive/lock.h"
#include "base/paths.h"
#include "kestfs/kestfs.h"
#include "kestfs/replace.h"

namespace kest::archive {
namespace {

Store emptyStore() {
  Store s;
  s.Version = 1;
  return s;
}

}  // namespace

std::string ConversationKey(std::string_view provider, std::string_view collection,
                            std::string_view workspaceID, std::string_view id) {
  std::string key;
  // The 3 counts the NUL separators. An empty workspace keeps its separators, so "codex",
  // "default", "" and "id1" give 5+1+7+1+0+1+3 = 18 bytes.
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
    // Not an error, so the first Update on a new path starts from an empty store and creates the
    // file.
    if (Is(input.error(), std::errc::no_such_file_or_directory)) return emptyStore();
    return Fail(input.error().Wrap("reading memory store"));
  }
  Store store;
  auto release = [&](std::size_t consumed) { input->release(consumed); };
  if (!decodeStoreFast(input->view(), store, release, maxThreads)) {
    // Drop whatever the failed fast attempt left behind. That attempt reports only true or false,
    // so the error text callers see comes from the lenient decoder.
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
  // Version and order change in the caller's store before any file work, and stay changed if a
  // later step fails.
  store->Version = 1;
  SortConversations(store->Conversations);
  if (auto s = kestfs::MkdirPrivate(DirName(path)); !s) {
    return Fail(s.error().Wrap("creating memory directory"));
  }
  // The temporary is path + ".tmp" (a file or link left there is removed first,
  // never followed), private, forced to storage before the rename; errors name it.
  kestfs::ReplaceOptions options;
  const std::string tmpName = BaseName(path) + ".tmp";
  options.fixedTmpName = tmpName;
  options.asideSuffix = ".bak";
  options.errorsNameTemp = true;
  auto file = kestfs::PendingFile::Create(path, options);
  if (!file) return Fail(file.error().Wrap("writing temporary memory store"));
  if (auto s = encodeStore(*store, [&](std::string_view chunk) { return file->Write(chunk); }); !s) {
    return Fail(s.error().Wrap("writing temporary memory store"));
  }
  // The archive is replaced only here; a failed encode above leaves the previous one in place.
  if (auto s = file->Commit(); !s) return Fail(s.error().Wrap("replacing memory store"));
  return {};
}

Status Update(const std::string& path, const ChangeFunc& change) {
  // Locked before loading: otherwise two updaters could load the same state and the later save
  // would lose the earlier change.
  auto lock = acquireLock(path + ".lock");
  if (!lock) return Fail(lock.error());
  auto store = Load(path);
  if (!store) return Fail(store.error());
  if (auto s = change(*store); !s) return s;
  return Save(path, &*store);
  // The lock is released when it goes out of scope, on every way out.
}

}  // namespace kest::archive
