/*
 * Feeds ScriptError a table of stderr samples with exit statuses and checks the one message it
 * makes of each: the text after the "run: " that reports the failure, the runtime's "fatal error"
 * line, or "exit status N" when stderr holds neither.
 */
#include "plugin/script_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::plugin {
namespace {

TEST(ScriptErrorTest, ReadsTheInterpretersReport) {
  // Appended to the panic and runtime samples, so a match also proves that the goroutine dump is
  // cut off. In the multi-line sample the text between "run: " and this trace has to survive
  // whole.
  const std::string trace =
      "goroutine 1 [running]:\nruntime/debug.Stack()\n\truntime/debug/stack.go:24 +0x65\n"
      "main.main()\n\tgithub.com/x/cmd/yaegi/yaegi.go:133 +0xcf\n\n";
  struct Case {
    std::string name;
    std::string stderr_text;
    int status;
    std::string want;
  };
  std::vector<Case> cases = {
      {"syntax", "run: main.go:2:20: expected operand, found '}'\n", 1, "main.go:2:20: expected operand, found '}'"},
      {"panic with trace", "main.go:3:15: panic\nrun: assignment to entry in nil map\n" + trace, 1,
       "assignment to entry in nil map"},
      {"script output first", "run: not this one\nto stderr\nmain.go:4:2: panic\nrun: boom\n" + trace, 1, "boom"},
      {"multi-line panic value", "main.go:3:2: panic\nrun: first\nsecond\n" + trace, 1, "first\nsecond"},
      {"runtime end", "runtime: goroutine stack exceeds 1000000000-byte limit\nfatal error: stack overflow\n\n" + trace, 2,
       "fatal error: stack overflow"},
      {"nothing said", "", 137, "exit status 137"},
      {"only script output", "just the script\n", 1, "exit status 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScriptError(c.stderr_text, c.status), c.want) << c.name;
}

}  // namespace
}  // namespace velmora::plugin
