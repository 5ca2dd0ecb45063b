#include "base/arena.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kest {
namespace {

// Pieces of each size around the largest an arena serves: in an arena up to it,
// from the heap above it, and outside a scope never from an arena.
TEST(Arena, ServesPiecesUpToItsLimitInScope) {
  struct Case {
    std::size_t bytes;
    bool inArena;
  };
  const std::vector<Case> cases = {
      {0, true},
      {1, true},
      {kArenaMaxPiece - 64, true},
      {kArenaMaxPiece - 16, true},
      {kArenaMaxPiece + 1, false},
      {kArenaBlockBytes, false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<char[]> outside(new char[c.bytes]);
    EXPECT_FALSE(InArena(outside.get())) << c.bytes;
    Arena arena;
    char* p;
    {
      ArenaScope scope(arena);
      p = new char[c.bytes];
    }
    EXPECT_EQ(InArena(p), c.inArena) << c.bytes;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % __STDCPP_DEFAULT_NEW_ALIGNMENT__, 0u) << c.bytes;
    if (c.bytes > 0) {
      p[0] = 'a';
      p[c.bytes - 1] = 'z';
    }
    delete[] p;
  }
}

// Records built in a scope are ordinary records: moved out, kept past their arena
// and its thread, changed and freed on another thread. A block goes back once the
// arena moved past it and the last of its pieces is gone, and not before.
TEST(Arena, BlocksReturnWhenTheirLastPieceIsFreed) {
  const std::size_t before = ArenaBlocksInUse();
  std::vector<std::string> kept;
  std::thread builder([&] {
    Arena arena;
    ArenaScope scope(arena);
    // Three blocks' worth of texts, each longer than a short string holds.
    const std::size_t count = 3 * kArenaBlockBytes / 1000;
    std::vector<std::string> texts;
    texts.reserve(count);
    for (std::size_t i = 0; i < count; ++i) texts.push_back(std::string(900, 'a' + i % 26) + std::to_string(i));
    for (auto& t : texts) kept.push_back(std::move(t));
  });
  builder.join();
  ASSERT_GE(ArenaBlocksInUse(), before + 3);
  for (const std::string& t : kept) ASSERT_TRUE(InArena(t.data()));
  EXPECT_EQ(kept[12345], std::string(900, 'a' + 12345 % 26) + "12345");

  // Growing a text moves it to the heap and frees its piece.
  kept[0] += std::string(4000, '!');
  EXPECT_FALSE(InArena(kept[0].data()));
  EXPECT_EQ(kept[0].substr(0, 3), "aaa");

  std::thread freer([&] {
    for (std::size_t i = 1; i < kept.size(); ++i) {
      if (i + 1 == kept.size()) {
        EXPECT_GE(ArenaBlocksInUse(), before + 1);  // the last piece still holds its block
      }
      std::string().swap(kept[i]);  // frees the text (assigning an empty one would keep it)
    }
  });
  freer.join();
  EXPECT_EQ(ArenaBlocksInUse(), before);

  // A returned block serves a later arena.
  Arena again;
  std::string s;
  {
    ArenaScope scope(again);
    s.assign(100, 'x');
  }
  EXPECT_TRUE(InArena(s.data()));
  EXPECT_EQ(s, std::string(100, 'x'));
}

// Scopes nest, and the end of one restores the arena before it.
TEST(Arena, ScopesNest) {
  Arena outer;
  Arena inner;
  ArenaScope a(outer);
  auto first = std::make_unique<std::string>(64, 'o');
  {
    ArenaScope b(inner);
    auto second = std::make_unique<std::string>(64, 'i');
    EXPECT_TRUE(InArena(second->data()));
  }
  auto third = std::make_unique<std::string>(64, 'o');
  EXPECT_TRUE(InArena(first->data()));
  EXPECT_TRUE(InArena(third->data()));
}

}  // namespace
}  // namespace kest
