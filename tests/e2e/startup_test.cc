// The whole program as a user starts it: velmora against velmora-sim, with its window in headless
// Chromium (the simulator's settings add "--headless" and "--no-sandbox" to every window), reached
// over HTTP and over the window's DevTools port.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "testkit/serving.h"
#include "testkit/testkit.h"

namespace velmora {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a whole program may take to start: a sanitizer build on a loaded 2-core machine starts
// velmora and its Chromium window many times slower than a release build on an idle one.
constexpr auto kStartBound = 180s;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(tmp_); }

  // A browser left running on purpose (after an interrupt the program does not stop it) ends here.
  void TearDown() override {
    for (auto& p : started_)
      for (int pid : testkit::RunningBrowsers(p->Stdout())) ::kill(-pid, SIGKILL);
    started_.clear();
  }

  // Every velmora gets the simulator's settings (browser_args included) and a temporary folder of
  // its own, where its window's profile "velmora<digits>" appears. The fixture owns the process.
  testkit::Subprocess* StartVelmora(std::vector<std::string> flags = {}, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args = {(testkit::BinDir() / "src" / "app" / "velmora").string()};
    args.insert(args.end(), flags.begin(), flags.end());
    env.emplace("VELMORA_SETTINGS", sim_.settings_path().string());
    env.emplace("VELMORA_CONFIG_DIR", (work_ / "config").string());
    env.emplace("TMPDIR", tmp_.string());
    started_.push_back(std::make_unique<testkit::Subprocess>(testkit::Subprocess::Options{args, env, {}, work_.path()}));
    return started_.back().get();
  }

  std::vector<fs::path> Profiles() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp_))
      if (std::regex_match(e.path().filename().string(), std::regex("velmora[0-9]+"))) out.push_back(e.path());
    return out;
  }

  // The window's DevTools HTTP port, from the profile of the only window; 0 when none came.
  int DevToolsPort() const {
    int port = 0;
    testkit::WaitUntil(kStartBound, [&] {
      auto profiles = Profiles();
      if (profiles.size() != 1) return false;
      std::string text = testkit::ReadFile(profiles[0] / "DevToolsActivePort");
      if (text.find('\n') == std::string::npos) return false;
      port = std::stoi(text.substr(0, text.find('\n')));
      return true;
    });
    return port;
  }

  // Waits until the window's page target shows `url` with its document title; the target's id.
  std::string WaitForWindowPage(const std::string& url, const std::string& title) {
    int port = DevToolsPort();
    if (port == 0) return "";
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(2);
    std::string id;
    testkit::WaitUntil(kStartBound, [&] {
      auto r = c.Get("/json/list");
      if (!r || r->status != 200) return false;
      for (const auto& t : nlohmann::json::parse(r->body, nullptr, false))
        if (t.value("type", "") == "page" && t.value("url", "") == url && t.value("title", "") == title)
          id = t.value("id", "");
      return !id.empty();
    });
    return id;
  }

  // Closes the window's page the way a user closing the window does. Closing the last page ends
  // the program, which ends its browser, so the browser's answer may never come: a request whose
  // connection breaks counts as sent; only a refusal or a non-200 answer is a failure.
  bool CloseWindowPage(const std::string& id) {
    httplib::Client c("127.0.0.1", DevToolsPort());
    c.set_connection_timeout(2);
    auto r = c.Get("/json/close/" + id);
    if (r) return r->status == 200;
    return r.error() != httplib::Error::Connection;
  }

  // Polls the page address until it answers, then returns its answer.
  httplib::Result WaitForPage() {
    httplib::Client c("127.0.0.1", 7216);
    c.set_connection_timeout(1);
    testkit::WaitUntil(kStartBound, [&] { return static_cast<bool>(c.Get("/www/dist/")); });
    return c.Get("/www/dist/");
  }

  testkit::SimProcess sim_;
  testkit::TempDir work_;
  fs::path tmp_ = work_ / "tmp";
  std::vector<std::unique_ptr<testkit::Subprocess>> started_;
};

// An interrupt while start-up waits on an account service that never answers its discovery ends
// the program at once, as an interrupt with the window open does.
TEST_F(StartupTest, InterruptDuringAHangingStartEndsWithStatusOne) {
  // A listener that takes connections into its backlog and never answers them.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string silent_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  auto settings = nlohmann::json::parse(testkit::ReadFile(sim_.settings_path()));
  settings["hovana_account_url"] = silent_url;
  settings["hovana_account_dev_url"] = silent_url;
  const fs::path hanging = work_ / "hanging-settings.json";
  testkit::WriteFile(hanging, settings.dump());
  auto velmora = StartVelmora({}, {{"VELMORA_SETTINGS", hanging.string()}});

  // The discovery request has arrived (a connection waits in the backlog): start-up hangs there.
  pollfd p{silent, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kStartBound).count())), 1) << velmora->Stdout() << velmora->Stderr();
  velmora->Signal(SIGINT);
  auto status = velmora->Wait(kStartBound);
  ::close(silent);
  ASSERT_TRUE(status) << velmora->Stdout();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(velmora->Stdout().find("interrupt"), std::string::npos) << velmora->Stdout();
  EXPECT_TRUE(testkit::RunningBrowsers(velmora->Stdout()).empty()) << "no window was opened yet";
}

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

  // The window shows the embedded page, reached through the folder's redirect.
  EXPECT_NE(WaitForWindowPage("http://127.0.0.1:7216/www/dist/", "Velmora"), "") << velmora->Stdout();
  auto browsers = testkit::RunningBrowsers(velmora->Stdout());
  ASSERT_EQ(browsers.size(), 1u) << velmora->Stdout();
  auto profiles = Profiles();

  // A second instance opens its window, cannot bind the address, closes the window (removing its
  // temporary profile) and stops with an error line.
  auto second = StartVelmora();
  auto second_status = second->Wait(kStartBound);
  ASSERT_TRUE(second_status);
  EXPECT_EQ(*second_status, 2);
  std::string second_out = second->Stdout();
  EXPECT_NE(second_out.find("listen tcp 127.0.0.1:7216: bind: Address already in use"), std::string::npos)
      << second_out;
  std::smatch sub;
  ASSERT_TRUE(std::regex_search(second_out, sub, std::regex(R"(subPid:(\d+)\n)"))) << second_out;
  EXPECT_NE(second_out.find("exitSubPid:" + sub[1].str() + "\n"), std::string::npos) << second_out;
  EXPECT_EQ(Profiles(), profiles);

  velmora->Signal(SIGINT);
  auto status = velmora->Wait(kStartBound);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(velmora->Stdout().find("[E]"), std::string::npos);
  EXPECT_NE(velmora->Stdout().find("interrupt"), std::string::npos) << velmora->Stdout();
  // Without -debug informational lines stay hidden.
  EXPECT_EQ(velmora->Stdout().find("exiting..."), std::string::npos) << velmora->Stdout();
  // The process ends at once: the browser is left to itself (TearDown ends it).
  EXPECT_EQ(::kill(browsers[0], 0), 0);

  // The file log of the run lies under logs/ of the working directory.
  bool found = false;
  for (const auto& e : fs::directory_iterator(work_ / "logs")) {
    found = found || e.path().filename().string().ends_with("_app.log");
    EXPECT_NE(testkit::ReadFile(e.path()).find("文件日志初始化完成"), std::string::npos);
  }
  EXPECT_TRUE(found);
}

TEST_F(StartupTest, ClosingTheWindowEndsWithStatusZero) {
  auto velmora = StartVelmora();
  std::string id = WaitForWindowPage("http://127.0.0.1:7216/www/dist/", "Velmora");
  ASSERT_NE(id, "") << velmora->Stdout() << velmora->Stderr();
  ASSERT_TRUE(CloseWindowPage(id));
  ASSERT_EQ(velmora->Wait(kStartBound), std::optional<int>(0)) << velmora->Stdout();
  std::string out = velmora->Stdout();
  EXPECT_TRUE(testkit::RunningBrowsers(out).empty()) << out;
  EXPECT_NE(out.find("exitSubPid:"), std::string::npos) << out;
  EXPECT_EQ(out.find("[E]"), std::string::npos) << out;
  // The process ends without clean-up: the temporary profile stays.
  EXPECT_EQ(Profiles().size(), 1u);
}

TEST_F(StartupTest, DebugShowsInformationalLinesAndLoadsTheDevelopmentPage) {
  // The development page server is one of the test's own.
  httplib::Server dev;
  std::atomic<int> dev_hits{0};
  dev.Get("/dev/", [&](const httplib::Request&, httplib::Response& res) {
    ++dev_hits;
    res.set_content("<html><head><title>dev page</title></head></html>", "text/html");
  });
  dev.set_keep_alive_max_count(1);
  testkit::Serving serving(dev);
  const int dev_port = serving.port();
  Settings settings = sim_.settings();
  settings.dev_page_url = "http://127.0.0.1:" + std::to_string(dev_port) + "/dev/";
  testkit::WriteFile(work_ / "dev_settings.json", settings.ToJsonText());

  auto velmora = StartVelmora({"-debug"}, {{"VELMORA_SETTINGS", (work_ / "dev_settings.json").string()}});
  ASSERT_TRUE(WaitForPage());
  std::string id = WaitForWindowPage(settings.dev_page_url, "dev page");
  EXPECT_NE(id, "") << velmora->Stdout();
  EXPECT_GE(dev_hits.load(), 1);
  ASSERT_TRUE(CloseWindowPage(id));
  ASSERT_EQ(velmora->Wait(kStartBound), std::optional<int>(0));
  std::string out = velmora->Stdout();
  EXPECT_NE(out.find("debug true"), std::string::npos) << out;
  EXPECT_NE(out.find("ui.done"), std::string::npos) << out;
  EXPECT_NE(out.find("exiting..."), std::string::npos) << out;
  // Caller position: file and line.
  EXPECT_NE(out.find("main.cc:"), std::string::npos) << out;
}

TEST_F(StartupTest, DebugInterruptEndsWithStatusOne) {
  auto velmora = StartVelmora({"-debug"});
  ASSERT_TRUE(WaitForPage());
  ASSERT_TRUE(velmora->WaitForOutput("subPid:", kStartBound));
  velmora->Signal(SIGINT);
  ASSERT_EQ(velmora->Wait(kStartBound), std::optional<int>(1));
  std::string out = velmora->Stdout();
  EXPECT_NE(out.find("interrupt"), std::string::npos) << out;
  EXPECT_NE(out.find("exiting..."), std::string::npos) << out;
  EXPECT_EQ(out.find("ui.done"), std::string::npos) << out;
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
    auto status = p->Wait(kStartBound);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.status);
    EXPECT_NE(p->Stderr().find(c.stderr_has), std::string::npos) << p->Stderr();
  }
}

}  // namespace
}  // namespace velmora
