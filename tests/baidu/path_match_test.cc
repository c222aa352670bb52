/*
 * Checks how remote paths holding shell patterns resolve for the active user, using the folder
 * tree of the shared listing fixture. The single form rewrites one path in place and wants exactly
 * one hit, while the list form expands every pattern and gathers the results. Both read the
 * working folder from the configuration, so a case signs in and sets that folder before it
 * resolves a relative path.
 */
#include "baidu/path_match.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "baidu/config.h"
#include "baidu/forum.h"
#include "listing_fixture.h"
#include "testkit/testkit.h"

namespace velmora::baidu {
namespace {

using testing::ListingTest;

class PathMatchTest : public ListingTest {
 protected:
  void SetUp() override {
    ListingTest::SetUp();
    // HOME points into the temporary folder before the configuration is built, so a lookup of it
    // during Init() ends there.
    home_.emplace("HOME", dir_.path().c_str());
    config_ = std::make_unique<PCSConfig>(dir_.path() / kConfigFileName, requester_, settings_, forum_);
    ASSERT_TRUE(config_->Init());
  }
  void SignIn() { ASSERT_TRUE(config_->SetupUserByBDUSS(alice_.bduss, "", "", "")); }

  testkit::TempDir dir_;
  std::optional<testkit::ScopedEnv> home_;
  ForumClient forum_{requester_.DefaultClient(), settings_};
  std::unique_ptr<PCSConfig> config_;
};

TEST_F(PathMatchTest, ResolvesAgainstTheWorkingFolder) {
  SignIn();
  config_->SetActiveWorkdir("/browse/a");
  struct Case {
    std::string in;
    std::string out;  // empty: an error
    std::string error;
  };
  std::vector<Case> cases = {
      {"sub", "/browse/a/sub", ""},
      {"../other", "/browse/other", ""},
      {"", "/browse/a", ""},
      {".", "/browse/a", ""},
      {"/资料", "/资料", ""},
      {"th*", "/browse/a/three.md", ""},
      {"*.txt", "", kErrShellPatternMultiRes},
      {"*.zip", "", kErrShellPatternNoHit},
      // Pattern characters in an existing name: the literal path wins.
      {"../star*name", "/browse/star*name", ""},
      {"/browse/q?.txt", "/browse/q?.txt", ""},
      {"../[draft]", "/browse/[draft]", ""},
  };
  for (const auto& c : cases) {
    std::string p = c.in;
    ErrorPtr err = matchPathByShellPatternOnce(*config_, &p);
    if (c.out.empty()) {
      ASSERT_TRUE(err) << c.in;
      EXPECT_EQ(err->Error(), c.error) << c.in;
      EXPECT_EQ(p, c.in);  // unchanged on failure
    } else {
      ASSERT_FALSE(err) << c.in << ": " << err->Error();
      EXPECT_EQ(p, c.out) << c.in;
    }
  }
  // Repeated calls hand out the same error object, so a caller can recognise it by pointer.
  EXPECT_EQ(ErrShellPatternMultiRes().get(), ErrShellPatternMultiRes().get());

  // Results keep the order of the arguments, and `*.txt`, refused above for its two hits,
  // contributes both files here.
  auto many = matchPathByShellPattern(*config_, {"*.txt", "/browse/file.txt", "th*"});
  ASSERT_TRUE(many);
  EXPECT_EQ(*many, (std::vector<std::string>{"/browse/a/one.txt", "/browse/a/two.txt", "/browse/file.txt",
                                             "/browse/a/three.md"}));
  // One failing pattern fails the whole call: the two hits of `*.txt` are not returned.
  auto failing = matchPathByShellPattern(*config_, {"*.txt", "/nope/*"});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error()->GetRemoteErrCode(), 31066);
}

// With nobody signed in there is no working folder to join, so "docs" stays relative and is
// refused.
TEST_F(PathMatchTest, WithoutAUserRelativePathsAreNotAbsolute) {
  std::string p = "docs";
  ErrorPtr err = matchPathByShellPatternOnce(*config_, &p);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Error(), "通配符匹配文件路径, 遇到错误, not absolute path");
}

}  // namespace
}  // namespace velmora::baidu
