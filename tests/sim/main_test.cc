/*
 * Runs the velmora-sim program as a child process and checks what it shows to the outside: the
 * settings it hands out, the state it reports and its exit codes. The first test goes through
 * testkit::SimProcess and ends the program with SIGTERM; the second starts the binary itself with
 * different arguments.
 */
#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "testkit/testkit.h"

namespace velmora {
namespace {
using namespace std::chrono_literals;

TEST(SimTest, WritesSettingsPointingAtItselfAndReportsState) {
  testkit::SimProcess sim({"--seed", "42"});
  const Settings& s = sim.settings();
  // Each service address must report the state of this one simulator, which the seed 42 given
  // above identifies.
  for (const std::string* url : {&s.baidu_pan_url, &s.baidu_pcs_url, &s.baidu_forum_url, &s.baidu_forum_client_url,
                                 &s.baidu_passport_url, &s.hovana_account_url, &s.hovana_account_dev_url,
                                 &s.hovana_drive_url, &s.hovana_web_url}) {
    ASSERT_TRUE(url->starts_with("http://127.0.0.1:")) << *url;
    httplib::Client c(*url);
    auto r = c.Get("/__sim/state");
    ASSERT_TRUE(r) << *url;
    auto state = nlohmann::json::parse(r->body);
    EXPECT_EQ(state["seed"], 42);
  }
  EXPECT_EQ(s.browser_args, (std::vector<std::string>{"--headless", "--no-sandbox", "--remote-debugging-port=0"}));
  sim.process().Signal(SIGTERM);
  EXPECT_EQ(sim.process().Wait(20s), std::optional<int>(0));
}

TEST(SimTest, EndsByItselfAndRejectsBadArguments) {
  auto bin = (testkit::BinDir() / "sim" / "velmora-sim").string();
  testkit::Subprocess timed({{bin, "--max-seconds", "1"}, {}, {}, {}});
  EXPECT_EQ(timed.Wait(20s), std::optional<int>(0));
  testkit::Subprocess help({{bin, "--help"}, {}, {}, {}});
  EXPECT_EQ(help.Wait(20s), std::optional<int>(0));
  EXPECT_NE(help.Stdout().find("--settings FILE"), std::string::npos);
  // "x" is not a number; exit code 2 sets a rejected argument apart from the 0 of a normal end.
  testkit::Subprocess bad({{bin, "--port-base", "x"}, {}, {}, {}});
  EXPECT_EQ(bad.Wait(20s), std::optional<int>(2));
}

}  // namespace
}  // namespace velmora
