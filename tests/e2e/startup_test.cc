// The whole program as a user starts it: velmora against velmora-sim, reached over HTTP.
#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "testkit/testkit.h"

namespace velmora {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StartupTest : public ::testing::Test {
 protected:
  std::unique_ptr<testkit::Subprocess> StartVelmora(std::vector<std::string> flags = {},
                                                    std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args = {(testkit::BinDir() / "src" / "app" / "velmora").string()};
    args.insert(args.end(), flags.begin(), flags.end());
    env.emplace("VELMORA_SETTINGS", sim_.settings_path().string());
    env.emplace("VELMORA_CONFIG_DIR", (work_ / "config").string());
    return std::make_unique<testkit::Subprocess>(testkit::Subprocess::Options{args, env, {}, work_.path()});
  }

  // Polls the page address until it answers (start-up takes a moment).
  httplib::Result WaitForPage() {
    httplib::Client c("127.0.0.1", 7216);
    c.set_connection_timeout(1);
    for (int i = 0; i < 200; ++i) {
      if (auto r = c.Get("/www/dist/")) return r;
      std::this_thread::sleep_for(50ms);
    }
    return c.Get("/www/dist/");
  }

  testkit::SimProcess sim_;
  testkit::TempDir work_;
};

TEST_F(StartupTest, ServesThePageAndEndsWithStatusOneOnInterrupt) {
  auto velmora = StartVelmora();
  auto page = WaitForPage();
  ASSERT_TRUE(page) << velmora->Stdout() << velmora->Stderr();
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<div id=\"app\">"), std::string::npos);

  httplib::Client c("127.0.0.1", 7216);
  auto redirect = c.Get("/www/dist");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->get_header_value("Location"), "/www/dist/");

  // A second instance cannot bind the address and stops with an error line.
  auto second = StartVelmora();
  auto second_status = second->Wait(30s);
  ASSERT_TRUE(second_status);
  EXPECT_EQ(*second_status, 2);
  EXPECT_NE(second->Stdout().find("listen tcp 127.0.0.1:7216: bind: Address already in use"), std::string::npos)
      << second->Stdout();

  velmora->Signal(SIGINT);
  auto status = velmora->Wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(velmora->Stdout().find("[E]"), std::string::npos);
  EXPECT_NE(velmora->Stdout().find("interrupt"), std::string::npos) << velmora->Stdout();
  // Without -debug informational lines stay hidden.
  EXPECT_EQ(velmora->Stdout().find("exiting..."), std::string::npos) << velmora->Stdout();

  // The file log of the run lies under logs/ of the working directory.
  bool found = false;
  for (const auto& e : fs::directory_iterator(work_ / "logs")) {
    found = found || e.path().filename().string().ends_with("_app.log");
    EXPECT_NE(testkit::ReadFile(e.path()).find("文件日志初始化完成"), std::string::npos);
  }
  EXPECT_TRUE(found);
}

TEST_F(StartupTest, DebugShowsInformationalLines) {
  auto velmora = StartVelmora({"-debug"});
  ASSERT_TRUE(WaitForPage());
  velmora->Signal(SIGINT);
  ASSERT_EQ(velmora->Wait(30s), std::optional<int>(1));
  std::string out = velmora->Stdout();
  EXPECT_NE(out.find("debug true"), std::string::npos) << out;
  EXPECT_NE(out.find("interrupt"), std::string::npos) << out;
  EXPECT_NE(out.find("exiting..."), std::string::npos) << out;
  // Caller position: file and line.
  EXPECT_NE(out.find("main.cc:"), std::string::npos) << out;
}

TEST_F(StartupTest, FlagsAndSettingsErrorsEndBeforeListening) {
  struct Case {
    std::vector<std::string> flags;
    std::map<std::string, std::string> env;
    int status;
    const char* stderr_has;
  };
  auto bad = work_ / "bad.json";
  testkit::WriteFile(bad, "{not json");
  Case cases[] = {
      {{"-h"}, {}, 0, "  -debug\n    \tdebug mod\n"},
      {{"-bogus"}, {}, 2, "flag provided but not defined: -bogus"},
      {{}, {{"VELMORA_SETTINGS", bad.string()}}, 1, "not valid JSON"},
      {{}, {{"VELMORA_SETTINGS", (work_ / "missing.json").string()}}, 1, "missing.json"},
  };
  for (auto& c : cases) {
    auto p = StartVelmora(c.flags, c.env);
    auto status = p->Wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.status);
    EXPECT_NE(p->Stderr().find(c.stderr_has), std::string::npos) << p->Stderr();
  }
}

}  // namespace
}  // namespace velmora
