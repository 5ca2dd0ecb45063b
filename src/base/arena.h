// Memory for the millions of small pieces of one big job (the archive parse), taken
// from the system in large blocks instead of the allocator's page-at-a-time growth.
//
// A thread that parses a big archive allocates a string or a vector for every
// field of every record. The allocator grows each thread's heap a page at a time
// (an mprotect per 4 KiB) and every fresh page costs a fault: hundreds of
// thousands of system calls and faults for a large archive. While an ArenaScope is
// alive on a thread, that thread's operator new instead cuts pieces from its
// Arena's current block: 8 MiB, backed by 2 MiB pages where the system grants them,
// one system call each.
//
// What the pieces are used for does not change. The types stay std::string and
// std::vector with the standard allocator, and a piece is an ordinary allocation
// to everyone else: it can be moved, kept anywhere, outlive the Arena and its
// thread, and is released with delete like any other (operator delete tells arena
// pieces by their address). A block goes back to the system when the Arena has
// moved past it and every piece cut from it has been deleted, so memory that is
// never freed piece by piece (a store kept until exit) costs nothing at exit, and
// a store that is dropped returns its blocks. Memory freed inside a block is not
// reused until the whole block is free, so an arena suits records that are built
// once and live together; a piece that outlives its neighbours keeps their block.
//
// When the address range for blocks cannot be reserved, or is used up, pieces come
// from malloc as usual. Pieces above kArenaMaxPiece always do.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kest {

inline constexpr std::size_t kArenaBlockBytes = std::size_t{8} << 20;
// Larger pieces would waste too much of a block's end when they do not fit.
inline constexpr std::size_t kArenaMaxPiece = std::size_t{256} << 10;

// One thread's current block. Used by one thread at a time (the one whose
// ArenaScope names it); copying is forbidden.
class Arena {
 public:
  Arena() = default;
  // Lets go of the current block: it returns once its pieces are all deleted.
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // A piece of at least bytes bytes aligned for any type, or nullptr when the
  // arena cannot give one (too large, or no block to be had).
  void* Allocate(std::size_t bytes);

 private:
  void seal();

  char* next_ = nullptr;
  char* end_ = nullptr;
  char* block_ = nullptr;
  std::int64_t pieces_ = 0;  // cut from block_ so far
};

// While alive, operator new on this thread takes its pieces from arena. Scopes
// nest; the innermost wins, and its end restores the one before. The arena must
// outlive the scope.
class ArenaScope {
 public:
  explicit ArenaScope(Arena& arena);
  ~ArenaScope();
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;

 private:
  Arena* previous_;
};

// True when p was cut from an arena block.
bool InArena(const void* p);

// Blocks currently mapped for arenas (taken and not yet returned), for tests.
std::size_t ArenaBlocksInUse();

// For tests: the program's operator new asks fails(bytes) before each allocation
// it takes from the heap, and a true answer fails it as a malloc that found no
// memory does (std::bad_alloc). Null (the start) asks nothing.
void SetHeapFailureForTesting(bool (*fails)(std::size_t bytes));

}  // namespace kest
