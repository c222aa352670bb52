/*
 * Checks shell-style matching of path names and the lexical path helpers that go with it. The
 * match rows run through ShellMatch, whose result holds either a bool or an error text, so "does
 * not match" and "the pattern is malformed" stay separate outcomes. The second test feeds fixed
 * strings to the cleaning, joining and escaping functions and compares the text they return.
 */
#include "baidu/shell_pattern.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::baidu {
namespace {

TEST(ShellPatternTest, MatchesOnePathElementTheWayGoDoes) {
  struct Case {
    std::string pattern, name;
    bool match;
    // Rows with three values leave this false. When it is true, `match` is not looked at.
    bool bad = false;
  };
  std::vector<Case> cases = {
      {"abc", "abc", true},
      {"*", "abc", true},
      {"*c", "abc", true},
      {"a*", "a", true},
      {"a*", "ab/c", false},
      {"a*/b", "abc/b", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true},
      {"a*b?c*x", "abxbbxdbxebxczzy", false},
      {"ab[c]", "abc", true},
      {"ab[b-d]", "abc", true},
      {"ab[e-g]", "abc", false},
      {"ab[^c]", "abc", false},
      {"ab[^b-d]", "abe", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "ab", false},
      {"a?b", "a☺b", true},
      {"a[^a]b", "a☺b", true},
      {"a???b", "a☺b", false},
      {"[a-ζ]*", "α", true},
      {"*[a-ζ]", "A", false},
      {"a?b", "a/b", false},
      {"a*b", "a/b", false},
      {"[\\]a]", "]", true},
      {"[\\-]", "-", true},
      {"[x\\-]", "z", false},
      {"[\\-x]", "a", false},
      {"*x", "xxx", true},
      {"q?.txt", "q?.txt", true},
      {"q?.txt", "qa.txt", true},
      {"\\[draft]", "[draft]", true},
      {"\\[draft]", "d", false},
      {"[]a]", "]", false, true},
      {"[-]", "-", false, true},
      {"[x-]", "x", false, true},
      {"[a-b-c]", "a", false, true},
      {"[", "a", false, true},
      {"[^", "a", false, true},
      {"[^bc", "a", false, true},
      {"a[", "a", false, true},
      {"a[", "ab", false, true},
      {"a[", "x", false, true},
      {"a/b[", "x", false, true},
      {"*x\\", "xxx", false, true},
      {"a\\", "a", false, true},
  };
  for (const auto& c : cases) {
    auto got = ShellMatch(c.pattern, c.name);
    // A malformed pattern is an error even where the name already differs before the broken part:
    // "a[" against "x" must fail, not report a mismatch.
    if (c.bad) {
      ASSERT_FALSE(got) << c.pattern << " / " << c.name;
      EXPECT_EQ(got.error(), "syntax error in pattern");
    } else {
      ASSERT_TRUE(got) << c.pattern << " / " << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.match) << c.pattern << " / " << c.name;
    }
  }
}

TEST(ShellPatternTest, CleansJoinsAndEscapes) {
  // Cleaning works on the text alone: in "a/b/../../c" each ".." removes the element before it,
  // which leaves "c".
  std::vector<std::pair<std::string, std::string>> clean = {
      {"", "."},        {"/", "/"},          {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},  {"a/../..", ".."},   {"./", "."},         {"/资料/子目录/..", "/资料"},
      {"a/b/../../c", "c"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(PathClean(in), want) << in;
  EXPECT_EQ(PathBase("/a/b/"), "b");
  EXPECT_EQ(PathBase("/"), "/");
  EXPECT_EQ(PathBase("name"), "name");
  EXPECT_EQ(PathJoin("/", "x"), "/x");
  EXPECT_EQ(PathJoin("wide", "sub01"), "wide/sub01");
  EXPECT_EQ(PathJoin("/work/a", "../other"), "/work/other");
  // Unescaped, the input is /a[1]/\[b]/[[ and the result /a\[1]/\[b]/\[\[, so a bracket that
  // already has a backslash gets no second one.
  EXPECT_EQ(EscapeOpenBrackets("/a[1]/\\[b]/[["), "/a\\[1]/\\[b]/\\[\\[");
  EXPECT_TRUE(HasShellMeta("x]"));
  EXPECT_FALSE(HasShellMeta("a b\\c"));
}

}  // namespace
}  // namespace velmora::baidu
