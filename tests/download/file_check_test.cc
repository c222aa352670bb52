/*
 * Checks three decisions about a download target: whether a path counts as complete, whether its
 * bytes match an expected MD5, and whether a failure deserves another attempt and after what wait.
 * The file cases rewrite one path in a temporary directory step by step, so each assertion depends
 * on the state left by the step before it.
 */
#include "download/file_check.h"

#include <gtest/gtest.h>

#include "testkit/testkit.h"
#include "util/md5.h"

namespace velmora::download {
namespace {

using namespace std::chrono_literals;

TEST(FileCheckTest, CompleteFilesAreThoseWithBytesAndNoStateFile) {
  testkit::TempDir dir;
  auto f = (dir / "a").string();
  EXPECT_FALSE(FileExist(f));
  // An empty file is reported just like an absent one; a single byte flips the answer.
  testkit::WriteFile(f, "");
  EXPECT_FALSE(FileExist(f));
  testkit::WriteFile(f, "x");
  EXPECT_TRUE(FileExist(f));
  // The state file is empty too: its presence alone turns the result back to false, whatever the
  // target holds.
  testkit::WriteFile(InstanceStatePathOf(f), "");
  EXPECT_EQ(InstanceStatePathOf(f), f + ".Velmora-downloading");
  EXPECT_FALSE(FileExist(f));  // an unfinished download, to be resumed
}

TEST(FileCheckTest, Md5AgainstTheServiceAndThePlaceholderContents) {
  testkit::TempDir dir;
  auto f = (dir / "f").string();
  testkit::WriteFile(f, "hello");
  EXPECT_EQ(CheckFileValid(f, Md5Hex("hello"), 1).value(), FileCheck::kPass);
  EXPECT_EQ(CheckFileValid(f, Md5Hex("other"), 1).value(), FileCheck::kChecksumFailed);
  // The same mismatch that fails under 1 yields kNotSupported when the last argument is 2 or 0.
  EXPECT_EQ(CheckFileValid(f, Md5Hex("other"), 2).value(), FileCheck::kNotSupported);
  EXPECT_EQ(CheckFileValid(f, Md5Hex("other"), 0).value(), FileCheck::kNotSupported);
  testkit::WriteFile(f, "");
  EXPECT_EQ(CheckFileValid(f, Md5Hex(""), 1).value(), FileCheck::kPass);
  auto missing = CheckFileValid((dir / "none").string(), "x", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Error::Kind::kPath);
  // A 120-byte file with the second placeholder's digest cannot be built here; a file of another
  // content with the right length is a plain mismatch, not a ban.
  testkit::WriteFile(f, std::string(120, 'a'));
  EXPECT_EQ(CheckFileValid(f, Md5Hex("x"), 1).value(), FileCheck::kChecksumFailed);
}

TEST(FileCheckTest, RetryDecisionAndWait) {
  const std::pair<Error, bool> cases[] = {
      {Error::Baidu("e", 2), false},     {Error::Baidu("e", 31045), false}, {Error::Baidu("e", 31066), false},
      {Error::Baidu("e", 31297), false}, {Error::Baidu("e", 31326), true},  {Error::Baidu("e", 0), true},
      {Error::Path("p"), false},         {Error::Other("net"), true},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(NeedRetryFor(err), want) << err.remote_code << " " << err.text;
  // The wait grows by two seconds per attempt, so the third waits 6s, not the 8s that doubling
  // would give.
  EXPECT_EQ(UnitRetryWait(1), 2s);
  EXPECT_EQ(UnitRetryWait(2), 4s);
  EXPECT_EQ(UnitRetryWait(3), 6s);
}

}  // namespace
}  // namespace velmora::download
