#include "memorymcp/cache.h"

#include <cerrno>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "kestfs/kestfs.h"
#include "search/index_disk.h"
#include "search/parallel.h"

namespace kest::memorymcp {

namespace {

// Hands the allocator's free pages back to the system. The archive is parsed and
// encoded whole by every reload and write, in buffers a little larger each time
// as it grows: each one fits none of the holes the last one left, and freed pages
// between live blocks stay resident, so a long-lived server would grow with every
// write.
void releaseFreedPages() { ::malloc_trim(0); }

std::int64_t nanos(const struct timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

Result<FileIdentity> statArchive(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileIdentity{};
    return Fail(OSError("stat", path, errno));
  }
  FileIdentity id;
  id.exists = true;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::int64_t>(st.st_size);
  id.modNS = nanos(st.st_mtim);
  id.changeNS = nanos(st.st_ctim);
  return id;
}

Result<Sha256Digest> hashFile(const std::string& path) {
  auto fd = kestfs::OpenRegular(path);
  if (!fd) return Fail(fd.error());
  (void)::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 h;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OSError("read", path, errno));
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  if (::close(fd->release()) != 0) return Fail(OSError("close", path, errno));
  return h.Final();
}

archiveCache::archiveCache(std::string path, bool watchChanges)
    : path_(std::move(path)), watch_(path_, watchChanges) {}

std::unique_ptr<archiveCache> newArchiveCache(std::string path) {
  return std::make_unique<archiveCache>(std::move(path));
}

CacheStats archiveCache::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

void archiveCache::installIndex(const std::shared_ptr<const archive::Store>& store,
                                std::unique_ptr<search::PendingSearchIndex> diskCache) {
  if (index_) {
    index_->Refresh(store);
    ++stats_.refreshes;
    (void)index_->Save(path_);
    return;
  }
  auto disk = diskCache ? diskCache->Bind(store) : search::LoadSearchIndex(path_, store);
  if (disk) {
    ++stats_.diskIndexReads;
    index_ = std::move(*disk);
    return;
  }
  index_ = search::NewSearchIndex(store);
  ++stats_.builds;
  (void)index_->Save(path_);
}

Result<LoadedArchive> archiveCache::load() {
  std::lock_guard lock(mu_);
  auto id = statArchive(path_);
  if (!id) return std::unexpected(id.error());
  // Consume the change events first, so that whatever happens from here on is
  // noticed by the next load.
  bool unchanged = id->exists && watch_.Unchanged(*id);

  if (store_ && !id->exists && !exists_) return LoadedArchive{store_, index_};

  Sha256Digest digest{};
  bool hashed = false;
  if (id->exists && store_) {
    if (unchanged && exists_) {
      digest = digest_;
    } else {
      auto h = hashFile(path_);
      if (!h) return std::unexpected(h.error());
      ++stats_.hashes;
      digest = *h;
      hashed = true;
    }
    if (exists_ && size_ == id->size && modNS_ == id->modNS && digest_ == digest) {
      if (hashed) watch_.Mark(*id);
      return LoadedArchive{store_, index_};
    }
  }

  // Without an index yet, its cache file is read and checksummed on other cores
  // while the archive is parsed; only its signatures wait for the parsed archive.
  std::unique_ptr<search::PendingSearchIndex> diskCache;
  if (!index_) diskCache = std::make_unique<search::PendingSearchIndex>(path_);
  // The digests beside the parse keep their cores.
  const int parseThreads = diskCache ? search::PendingSearchIndex::ThreadsBeside() : 0;
  Result<archive::Store> loaded = Fail("not loaded");
  if (id->exists && !hashed) {
    // Nothing cached to compare with: hash and parse at the same time, or one
    // after the other when no thread can be started.
    Result<Sha256Digest> h = Fail("not hashed");
    {
      search::SideTask hashing([this, &h] { h = hashFile(path_); });
      loaded = archive::Load(path_, parseThreads > 1 ? parseThreads - 1 : parseThreads);
      hashing.wait();
    }
    if (!h) return std::unexpected(h.error());
    ++stats_.hashes;
    digest = *h;
    hashed = true;
  } else {
    loaded = archive::Load(path_, parseThreads);
  }
  ++stats_.parses;
  if (!loaded) return std::unexpected(loaded.error());

  if (hashed) {
    // A change while the file was being read leaves the digest unreliable; zero
    // makes the next load read the archive again.
    auto after = statArchive(path_);
    if (after && *after == *id) {
      watch_.Mark(*id);
    } else {
      digest = Sha256Digest{};
      watch_.Reset();
    }
  }

  auto store = std::make_shared<const archive::Store>(std::move(*loaded));
  installIndex(store, std::move(diskCache));
  store_ = std::move(store);
  exists_ = id->exists;
  size_ = id->size;
  modNS_ = id->modNS;
  digest_ = digest;
  // The previous archive is gone now (unless a call still holds it), and so are
  // the parse's buffers and the index's outgrown tables.
  releaseFreedPages();
  return LoadedArchive{store_, index_};
}

void archiveCache::invalidate() {
  {
    std::lock_guard lock(mu_);
    store_.reset();
    size_ = 0;
    modNS_ = 0;
    exists_ = false;
    digest_ = Sha256Digest{};
    watch_.Reset();
    ++stats_.invalidations;
  }
  // Every write invalidates once it is done: what it read and encoded of the
  // whole archive is free now, as is the archive it replaced, also for a client
  // that writes and never searches.
  releaseFreedPages();
}

}  // namespace kest::memorymcp
