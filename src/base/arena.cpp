// Arena blocks come from one address range reserved at the first use (inaccessible
// until a block is taken, so the reservation costs no memory) and advised for
// 2 MiB pages once. Taking a block makes it accessible (one mprotect); returning
// it gives its memory back and makes it inaccessible again, so a stale pointer
// into it faults instead of reading another record. Each block starts with a count
// of its live pieces: the owning Arena cuts pieces without touching it, and adds
// its own count when it moves on; every delete takes one off, and whoever takes
// the last one off returns the block.
//
// This file also holds the program's operator new and delete: they serve the
// arena in scope on the calling thread and pass everything else to malloc and
// free, exactly like the standard ones.
#include "base/arena.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include "base/huge_pages.h"

#if defined(__SANITIZE_ADDRESS__)
#define KEST_ARENA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEST_ARENA_ASAN 1
#endif
#endif

#if defined(KEST_ARENA_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace kest {
namespace {

constexpr std::size_t kAlign = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
// The block's header: its count of live pieces, alone on its cache line.
constexpr std::size_t kHeaderBytes = 64;
// Address space only: far more than any archive needs, and nothing until used.
constexpr std::size_t kRegionBytes = std::size_t{64} << 30;
constexpr std::size_t kBlocks = kRegionBytes / kArenaBlockBytes;
// Added to a block's count while an Arena still cuts from it, so that deletes of
// its first pieces never bring the count to zero meanwhile.
constexpr std::int64_t kOpen = std::int64_t{1} << 62;
#if defined(KEST_ARENA_ASAN)
// Under the address sanitizer every piece is followed by bytes it reports when
// touched, as it does for the heap's.
constexpr std::size_t kRedzone = 16;
#else
constexpr std::size_t kRedzone = 0;
#endif

struct BlockHeader {
  std::atomic<std::int64_t> pieces;
};

// [begin, end) once reserved; both zero before.
std::atomic<std::uintptr_t> gBegin{0};
std::atomic<std::uintptr_t> gEnd{0};

// The block bookkeeping. Nothing here allocates: it runs inside operator new.
std::mutex gMu;
bool gReserveTried = false;        // guarded by gMu
std::size_t gNextFresh = 0;        // blocks [0, gNextFresh) have been taken once
std::uint32_t gFree[kBlocks];      // returned blocks, a stack
std::size_t gFreeCount = 0;
std::size_t gInUse = 0;

thread_local Arena* tCurrent = nullptr;

void poison(const void* p, std::size_t n) {
#if defined(KEST_ARENA_ASAN)
  ASAN_POISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}

void unpoison(const void* p, std::size_t n) {
#if defined(KEST_ARENA_ASAN)
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}

// Under gMu.
bool reserve() {
  if (gReserveTried) return gBegin.load(std::memory_order_relaxed) != 0;
  gReserveTried = true;
  void* m = ::mmap(nullptr, kRegionBytes + kArenaBlockBytes, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) return false;
  // Blocks aligned to their size, so a piece finds its block's header by masking.
  const auto raw = reinterpret_cast<std::uintptr_t>(m);
  const std::uintptr_t begin = (raw + kArenaBlockBytes - 1) & ~(kArenaBlockBytes - 1);
  AdviseHugePages(reinterpret_cast<void*>(begin), kRegionBytes);
  gEnd.store(begin + kRegionBytes, std::memory_order_relaxed);
  gBegin.store(begin, std::memory_order_release);
  return true;
}

char* blockAt(std::size_t index) {
  return reinterpret_cast<char*>(gBegin.load(std::memory_order_relaxed) + index * kArenaBlockBytes);
}

char* takeBlock() {
  std::lock_guard<std::mutex> lock(gMu);
  if (!reserve()) return nullptr;
  std::size_t index;
  bool fresh = false;
  if (gFreeCount > 0) {
    index = gFree[--gFreeCount];
  } else if (gNextFresh < kBlocks) {
    index = gNextFresh;
    fresh = true;
  } else {
    return nullptr;
  }
  char* block = blockAt(index);
  if (::mprotect(block, kArenaBlockBytes, PROT_READ | PROT_WRITE) != 0) {
    if (!fresh) gFree[gFreeCount++] = static_cast<std::uint32_t>(index);
    return nullptr;
  }
  if (fresh) ++gNextFresh;
  ++gInUse;
#if defined(KEST_ARENA_ASAN)
  // Pieces hold pointers to heap memory (a long text's buffer): the leak checker
  // has to see them.
  __lsan_register_root_region(block, kArenaBlockBytes);
#endif
  poison(block + kHeaderBytes, kArenaBlockBytes - kHeaderBytes);
  new (block) BlockHeader{kOpen};
  return block;
}

void returnBlock(char* block) {
  std::lock_guard<std::mutex> lock(gMu);
#if defined(KEST_ARENA_ASAN)
  __lsan_unregister_root_region(block, kArenaBlockBytes);
#endif
  (void)::madvise(block, kArenaBlockBytes, MADV_DONTNEED);
  (void)::mprotect(block, kArenaBlockBytes, PROT_NONE);
  unpoison(block, kArenaBlockBytes);
  gFree[gFreeCount++] = static_cast<std::uint32_t>(
      (reinterpret_cast<std::uintptr_t>(block) - gBegin.load(std::memory_order_relaxed)) / kArenaBlockBytes);
  --gInUse;
}

BlockHeader& headerOf(const void* p) {
  return *reinterpret_cast<BlockHeader*>(reinterpret_cast<std::uintptr_t>(p) & ~(kArenaBlockBytes - 1));
}

// Takes n pieces off the block's count; the one who takes the last returns it.
void release(char* block, std::int64_t n) {
  BlockHeader& h = headerOf(block);
  if (h.pieces.fetch_sub(n, std::memory_order_acq_rel) == n) {
    h.~BlockHeader();
    returnBlock(block);
  }
}

std::atomic<bool (*)(std::size_t)> gHeapFails{nullptr};

void* heapAllocate(std::size_t n) {
  for (;;) {
    auto fails = gHeapFails.load(std::memory_order_relaxed);
    if (fails == nullptr || !fails(n)) {
      if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocate(std::size_t n) {
  if (Arena* arena = tCurrent) {
    if (void* p = arena->Allocate(n)) return p;
  }
  return heapAllocate(n);
}

void deallocate(void* p) {
  if (p == nullptr) return;
  if (InArena(p)) {
    release(reinterpret_cast<char*>(&headerOf(p)), 1);
  } else {
    std::free(p);
  }
}

void deallocateSized(void* p, std::size_t n) {
  if (p != nullptr && InArena(p)) poison(p, n);
  deallocate(p);
}

}  // namespace

Arena::~Arena() { seal(); }

void Arena::seal() {
  if (block_ == nullptr) return;
  char* block = block_;
  block_ = next_ = end_ = nullptr;
  release(block, kOpen - pieces_);
}

void* Arena::Allocate(std::size_t bytes) {
  const std::size_t size = ((bytes == 0 ? 1 : bytes) + kRedzone + kAlign - 1) & ~(kAlign - 1);
  if (size > kArenaMaxPiece) return nullptr;
  if (static_cast<std::size_t>(end_ - next_) < size) {
    seal();
    block_ = takeBlock();
    if (block_ == nullptr) return nullptr;
    next_ = block_ + kHeaderBytes;
    end_ = block_ + kArenaBlockBytes;
    pieces_ = 0;
  }
  char* p = next_;
  next_ += size;
  ++pieces_;
  unpoison(p, bytes);
  return p;
}

ArenaScope::ArenaScope(Arena& arena) : previous_(tCurrent) { tCurrent = &arena; }

ArenaScope::~ArenaScope() { tCurrent = previous_; }

bool InArena(const void* p) {
  const auto u = reinterpret_cast<std::uintptr_t>(p);
  return u >= gBegin.load(std::memory_order_relaxed) && u < gEnd.load(std::memory_order_relaxed);
}

void SetHeapFailureForTesting(bool (*fails)(std::size_t)) { gHeapFails.store(fails); }

std::size_t ArenaBlocksInUse() {
  std::lock_guard<std::mutex> lock(gMu);
  return gInUse;
}

}  // namespace kest

// The program's allocation functions. The aligned forms are left to the library:
// arenas never serve them, so their pointers never reach these.
void* operator new(std::size_t n) { return kest::allocate(n); }
void* operator new[](std::size_t n) { return kest::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return kest::allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return kest::allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { kest::deallocate(p); }
void operator delete[](void* p) noexcept { kest::deallocate(p); }
void operator delete(void* p, std::size_t n) noexcept { kest::deallocateSized(p, n); }
void operator delete[](void* p, std::size_t n) noexcept { kest::deallocateSized(p, n); }
void operator delete(void* p, const std::nothrow_t&) noexcept { kest::deallocate(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { kest::deallocate(p); }
