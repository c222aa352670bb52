/*
 * Checks the small file helpers against a real folder, and MD5 against a known digest and Md5Hex.
 */
#include "store/file_util.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/testkit.h"
#include "util/md5.h"

namespace velmora::testing {
namespace {

TEST(FileUtilTest, ExistsIsDirMd5) {
  testkit::TempDir dir;
  testkit::WriteFile(dir / "f", "x");
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");
  EXPECT_TRUE(Exists(dir / "f"));
  EXPECT_TRUE(Exists(dir.path()));
  EXPECT_FALSE(Exists(dir / "missing"));
  // The link itself is there, but Exists follows it and its target is missing.
  EXPECT_FALSE(Exists(dir / "dangling"));
  EXPECT_TRUE(IsDir(dir.path()));
  EXPECT_FALSE(IsDir(dir / "f"));
  EXPECT_FALSE(IsDir(dir / "missing"));
  EXPECT_EQ(MD5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(MD5("任务"), Md5Hex("任务"));
}

}  // namespace
}  // namespace velmora::testing
