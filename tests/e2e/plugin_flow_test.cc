// Scripts run from the page through the whole program: velmora against velmora-sim, its page
// driven over the main window's DevTools port; a script that never ends goes when velmora goes.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "testkit/devtools_page.h"
#include "plugin/process_watch.h"
#include "testkit/testkit.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPage = "http://127.0.0.1:7216/www/dist/";

class PluginFlowTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(tmp_); }
  void TearDown() override {
    if (velmora_) {
      velmora_->Signal(SIGINT);
      velmora_->Wait(30s);
      // After an interrupt the program leaves its browsers to themselves.
      static const std::regex started(R"((?:^|\n)subPid:(\d+)\n)");
      const std::string out = velmora_->Stdout();
      for (std::sregex_iterator it(out.begin(), out.end(), started), end; it != end; ++it) {
        std::string pid = (*it)[1];
        if (out.find("exitSubPid:" + pid + "\n") == std::string::npos) ::kill(-std::stoi(pid), SIGKILL);
      }
    }
  }

  void StartVelmora() {
    std::vector<std::string> args = {(testkit::BinDir() / "src" / "app" / "velmora").string()};
    std::map<std::string, std::string> env = {{"VELMORA_SETTINGS", sim_.settings_path().string()},
                                              {"VELMORA_CONFIG_DIR", (work_ / "config").string()},
                                              {"TMPDIR", tmp_.string()}};
    velmora_ = std::make_unique<testkit::Subprocess>(testkit::Subprocess::Options{args, env, {}, work_.path()});
  }

  fs::path MainProfile() {
    for (int i = 0; i < 600; ++i) {
      if (fs::exists(tmp_))
        for (const auto& e : fs::directory_iterator(tmp_))
          if (std::regex_match(e.path().filename().string(), std::regex("velmora[0-9]+"))) return e.path();
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }

  json Call(testing::DevToolsPage& page, const std::string& call) {
    auto v = page.Eval(call + ".then(r => JSON.stringify(r === undefined ? null : r))");
    EXPECT_TRUE(v.has_value()) << call;
    return v && v->is_string() ? json::parse(v->get<std::string>(), nullptr, false) : json();
  }

  // Polls the plugin log until its newest line ends with `text`; the log, newest first.
  json WaitForNewest(testing::DevToolsPage& page, const std::string& text) {
    json logs;
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      logs = Call(page, "goPluginLogs()");
      if (logs.is_array() && !logs.empty() && logs[0].get<std::string>().ends_with(" " + text)) break;
      std::this_thread::sleep_for(20ms);
    }
    return logs;
  }

  testkit::SimProcess sim_;
  testkit::TempDir work_;
  fs::path tmp_ = work_ / "tmp";
  std::unique_ptr<testkit::Subprocess> velmora_;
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
