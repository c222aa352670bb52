/*
 * Checks that PreAlloc sets an open file's size both upwards and downwards while keeping the bytes
 * that still fit, and that its error renders as text.
 */
#include "platform/prealloc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace velmora {
namespace {

TEST(PreAllocTest, SetsTheSizeKeepsTheHeadAndShrinksLongerFiles) {
  testkit::TempDir dir;
  auto path = (dir / "f").string();
  testkit::WriteFile(path, "hello world");
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(platform::PreAlloc(fd, 1 << 20));
  struct stat st {};
  fstat(fd, &st);
  EXPECT_EQ(st.st_size, 1 << 20);
  ASSERT_TRUE(platform::PreAlloc(fd, 5));
  fstat(fd, &st);
  EXPECT_EQ(st.st_size, 5);
  ::close(fd);
  EXPECT_EQ(testkit::ReadFile(path), "hello");
  // No open file has descriptor -1, so this must fail on any file system.
  auto bad = platform::PreAlloc(-1, 10);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().ends_with("\n"));
  EXPECT_EQ(platform::PreAllocError{}.Text(), "<nil>");
}

}  // namespace
}  // namespace velmora
