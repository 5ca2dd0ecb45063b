/*
 * Pins the exact wording of OS errors, with and without op or path, and checks that the root code
 * survives Wrap.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kest {
namespace {

TEST(Error, WrapKeepsRootCode) {
  Error e = OSError("open", "/x", ENOENT).Wrap("reading memory store");
  EXPECT_EQ(e.message(), "reading memory store: open /x: no such file or directory");
  EXPECT_TRUE(Is(e, std::errc::no_such_file_or_directory));
  EXPECT_FALSE(Is(e, std::errc::permission_denied));
  // An error built from text alone has an empty code, so it matches no condition.
  EXPECT_FALSE(Is(Error("plain"), std::errc::no_such_file_or_directory));
}

TEST(Error, OSErrorShapes) {
  EXPECT_EQ(OSError("rename", "", EACCES).message(), "rename: permission denied");
  EXPECT_EQ(OSError("", "/p", EEXIST).message(), "/p: file exists");
  Status s = Fail(OSError("open", "/p", EEXIST));
  EXPECT_TRUE(Is(s, std::errc::file_exists));
}

}  // namespace
}  // namespace kest
