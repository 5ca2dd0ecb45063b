#include "tui/spinner.h"

#include <gtest/gtest.h>

namespace kest::tui {
namespace {

TEST(Spinner, AdvancesOnItsOwnCurrentTickOnly) {
  Spinner sp({"a", "b", "c"}, 1000);
  Spinner other({"x", "y"}, 1000);
  EXPECT_EQ(sp.View(), "a");

  Msg first = sp.Tick()();  // the command sleeps one frame, then gives the tick
  Commands out;
  sp.Update(other.Tick()(), out);  // another spinner's tick
  sp.Update(Msg(42), out);         // not a tick at all
  EXPECT_EQ(sp.View(), "a");
  EXPECT_TRUE(out.Effects().empty());

  sp.Update(first, out);
  EXPECT_EQ(sp.View(), "b");
  ASSERT_EQ(out.Effects().size(), 1u);  // the next tick was asked for
  EXPECT_EQ(out.Effects()[0].kind, Commands::Effect::RunCmd);

  sp.Update(first, out);  // the same tick again is stale
  EXPECT_EQ(sp.View(), "b");
  Msg next = out.Effects()[0].cmd();
  sp.Update(next, out);
  sp.Update(out.Effects().back().cmd(), out);
  EXPECT_EQ(sp.View(), "a");  // wrapped around
}

}  // namespace
}  // namespace kest::tui
