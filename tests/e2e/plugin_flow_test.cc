// Scripts run from the page through the whole program: velmora against velmora-sim, its page
// driven over the main window's DevTools port; a script that never ends goes when velmora goes.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "e2e/whole_program.h"
#include "testkit/process_watch.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

class PluginFlowTest : public testing::WholeProgramTest {
 protected:
  // Polls the plugin log until its newest line ends with `text`; the log, newest first.
  json WaitForNewest(testing::DevToolsPage& page, const std::string& text) {
    json logs;
    testkit::WaitUntil(
        60s,
        [&] {
          logs = Call(page, "goPluginLogs()");
          return logs.is_array() && !logs.empty() && logs[0].get<std::string>().ends_with(" " + text);
        },
        20ms);
    return logs;
  }
};

TEST_F(PluginFlowTest, ScriptsRunFromThePageAndEndWithTheProgram) {
  StartVelmora();
  fs::path profile = MainProfile();
  ASSERT_FALSE(profile.empty()) << velmora_->Stdout() << velmora_->Stderr();
  auto page = testing::DevToolsPage::Attach(profile, kPage, 60s);
  ASSERT_NE(page, nullptr) << velmora_->Stdout() << velmora_->Stderr();
  ASSERT_TRUE(page->WaitTrue("typeof window.goPluginLogs === 'function'", 60s)) << velmora_->Stdout();

  EXPECT_EQ(Call(*page, "goPluginLogs()"), json());  // nothing has run yet

  const std::string endless = "package main\n\nimport (\n\t\"time\"\n\n\t\"drive/drive\"\n)\n\n"
                              "func main() {\n\tdrive.Logf(\"endless %d\", 1)\n\tfor {\n\t\ttime.Sleep(time.Second)\n\t}\n}\n";
  EXPECT_EQ(Call(*page, "goPluginRun(" + json(endless).dump() + ")"), json());
  WaitForNewest(*page, "endless 1");
  const std::string quick = "package main\n\nimport \"drive/drive\"\n\nfunc main() { drive.Logf(\"hello %s\", \"页面\") }\n";
  EXPECT_EQ(Call(*page, "goPluginRun(" + json(quick).dump() + ")"), json());
  json logs = WaitForNewest(*page, "Running success");
  ASSERT_TRUE(logs.is_array());
  ASSERT_GE(logs.size(), 3u);
  EXPECT_TRUE(logs[0].get<std::string>().ends_with(" Running success"));
  EXPECT_TRUE(logs[1].get<std::string>().ends_with(" hello 页面"));
  EXPECT_TRUE(std::regex_match(logs[0].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d .*)")));

  auto interpreters = testing::ChildrenNamed(velmora_->pid(), "yaegi");
  ASSERT_EQ(interpreters.size(), 1u);  // the endless one
  // velmora ends at an interrupt without unwinding; its orphaned interpreter comes to us.
  testing::SubreaperScope subreaper;
  velmora_->Signal(SIGINT);
  EXPECT_EQ(velmora_->Wait(30s), std::optional<int>(1));
  auto status = testing::ReapWithin(interpreters[0], 20s);
  ASSERT_TRUE(status.has_value()) << "the interpreter outlived velmora";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

}  // namespace
}  // namespace velmora
