#include <gtest/gtest.h>

#include "app/flags.h"

namespace velmora {
namespace {

TEST(FlagsTest, GoFlagRules) {
  struct Case {
    std::vector<std::string> args;
    bool debug, worker;
    std::optional<int> exit;
    std::vector<std::string> rest;
    const char* output_has;
  } cases[] = {
      {{}, false, false, {}, {}, ""},
      {{"-debug"}, true, false, {}, {}, ""},
      {{"--debug"}, true, false, {}, {}, ""},
      {{"-debug=true"}, true, false, {}, {}, ""},
      {{"-debug=1"}, true, false, {}, {}, ""},
      {{"-debug", "-debug=false"}, false, false, {}, {}, ""},
      {{"-worker"}, false, true, {}, {}, ""},
      {{"-debug", "x", "-worker"}, true, false, {}, {"x", "-worker"}, ""},
      {{"-debug", "--", "-worker"}, true, false, {}, {"-worker"}, ""},
      {{"-", "-debug"}, false, false, {}, {"-", "-debug"}, ""},
      {{"-debug", "true"}, true, false, {}, {"true"}, ""},
      {{"-h"}, false, false, 0, {}, "Usage of velmora:\n  -debug\n    \tdebug mod\n  -worker\n    \tworker\n"},
      {{"--help"}, false, false, 0, {}, "Usage of velmora:"},
      {{"-nope"}, false, false, 2, {}, "flag provided but not defined: -nope\nUsage of velmora:"},
      {{"--nope=1"}, false, false, 2, {}, "flag provided but not defined: -nope\n"},
      {{"-debug=maybe"}, false, false, 2, {}, "invalid boolean value \"maybe\" for -debug: parse error\n"},
      {{"---debug"}, false, false, 2, {}, "bad flag syntax: ---debug\n"},
      {{"-=x"}, false, false, 2, {}, "bad flag syntax: -=x\n"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    FlagParse p = ParseFlags("velmora", c.args);
    EXPECT_EQ(p.exit_status, c.exit) << label;
    if (!c.exit) {
      EXPECT_EQ(p.flags.debug, c.debug) << label;
      EXPECT_EQ(p.flags.worker, c.worker) << label;
      EXPECT_EQ(p.rest, c.rest) << label;
    }
    EXPECT_NE(p.output.find(c.output_has), std::string::npos) << label << " -> " << p.output;
  }
}

}  // namespace
}  // namespace velmora
