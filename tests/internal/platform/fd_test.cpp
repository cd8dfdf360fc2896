#include "internal/platform/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/scratch.hpp"

namespace wyrl::platform {
namespace {

TEST(Fd, WritesAndReadsWholeContentsThroughAPipe) {
  auto p = MakePipe();
  ASSERT_TRUE(p.has_value()) << p.error().message();
  // More than a pipe buffer in both directions would block; stay below it
  // but past one read chunk's worth of small writes.
  std::string data;
  for (int i = 0; i < 4000; ++i) data += std::to_string(i) + ",";
  ASSERT_TRUE(p->write.WriteAll(data).has_value());
  ASSERT_TRUE(p->write.Close().has_value());
  EXPECT_FALSE(p->write.valid());
  auto got = p->read.ReadAll();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, data);
}

TEST(Fd, OwnershipMovesAndFailuresNameTheFile) {
  testing::ScratchDir dir;
  const std::string path = dir.write("f.txt", "abc");
  auto opened = Fd::Open(path, O_RDONLY);
  ASSERT_TRUE(opened.has_value());
  Fd moved = std::move(*opened);
  EXPECT_FALSE(opened->valid());  // the moved-from object owns nothing
  EXPECT_EQ(moved.ReadAll().value(), "abc");
  EXPECT_EQ(::fcntl(moved.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  auto missing = Fd::Open(dir.file("nope"), O_RDONLY);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + dir.file("nope") + ": No such file or directory");
  EXPECT_TRUE(is(missing.error(), kFileNotFound));

  // A write to a read-only descriptor fails with the file's name.
  auto w = moved.WriteAll("x");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "write " + path + ": Bad file descriptor");

  // Close reports what close(2) says: here the number was closed behind the
  // owner's back.
  const int raw = moved.get();
  ASSERT_EQ(::close(raw), 0);
  auto closed = moved.Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "close " + path + ": Bad file descriptor");
  EXPECT_TRUE(moved.Close().has_value());  // nothing left to close
}

}  // namespace
}  // namespace wyrl::platform
