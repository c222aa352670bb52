// Signing in and out of both services through the whole program: velmora against velmora-sim, its
// page driven over the main window's DevTools port, the sign-in windows over their own, pressing
// the buttons a person would press.
#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "testkit/devtools_page.h"
#include "testkit/testkit.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPage = "http://127.0.0.1:7216/www/dist/";
// How long a step of the whole program may take: a sanitizer build on a loaded 2-core machine runs
// velmora and its Chromium windows many times slower than a release build on an idle one.
constexpr auto kBound = std::chrono::seconds(180);

class AccountFlowTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(tmp_); }
  void TearDown() override {
    if (velmora_) {
      velmora_->Signal(SIGINT);
      velmora_->Wait(kBound);
      // After an interrupt the program leaves its browsers to themselves.
      for (int pid : testkit::RunningBrowsers(velmora_->Stdout())) ::kill(-pid, SIGKILL);
    }
  }

  void StartVelmora(std::vector<std::string> flags, const fs::path& settings_file) {
    std::vector<std::string> args = {(testkit::BinDir() / "src" / "app" / "velmora").string()};
    args.insert(args.end(), flags.begin(), flags.end());
    std::map<std::string, std::string> env = {{"VELMORA_SETTINGS", settings_file.string()},
                                              {"VELMORA_CONFIG_DIR", config_.string()},
                                              {"TMPDIR", tmp_.string()}};
    velmora_ = std::make_unique<testkit::Subprocess>(testkit::Subprocess::Options{args, env, {}, work_.path()});
  }

  fs::path MainProfile() {
    fs::path found;
    testkit::WaitUntil(kBound, [&] {
      if (fs::exists(tmp_))
        for (const auto& e : fs::directory_iterator(tmp_))
          if (std::regex_match(e.path().filename().string(), std::regex("velmora[0-9]+"))) found = e.path();
      return !found.empty();
    });
    return found;
  }

  // A binding's result as the page receives it.
  json Call(testing::DevToolsPage& page, const std::string& call) {
    auto v = page.Eval(call + ".then(r => JSON.stringify(r === undefined ? null : r))");
    EXPECT_TRUE(v.has_value()) << call;
    return v && v->is_string() ? json::parse(v->get<std::string>(), nullptr, false) : json();
  }

  json Control(const std::string& base, const std::string& path, const json& body) {
    httplib::Client c(base);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    auto r = c.Post(path, body.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200) << path;
    return r ? json::parse(r->body, nullptr, false) : json();
  }

  std::string AllLogs() {
    std::string text = velmora_->Stdout() + velmora_->Stderr();
    if (fs::exists(work_ / "logs"))
      for (const auto& e : fs::recursive_directory_iterator(work_ / "logs"))
        if (e.is_regular_file()) text += testkit::ReadFile(e.path());
    return text;
  }

  testkit::SimProcess sim_;
  testkit::TempDir work_;
  fs::path tmp_ = work_ / "tmp";
  fs::path config_ = work_ / "config";
  std::unique_ptr<testkit::Subprocess> velmora_;
};

TEST_F(AccountFlowTest, SignInToBothServicesFromThePageAndOutAgain) {
  // Debug mode shows every informational console line, the likeliest place for a secret to
  // leak; its page address is the embedded page and its issuer the development account service.
  Settings settings = sim_.settings();
  settings.dev_page_url = kPage;
  testkit::WriteFile(work_ / "settings.json", settings.ToJsonText());
  Control(settings.hovana_web_url, "/__sim/hovana/web/config", {{"account", "hovana_account_dev"}});
  StartVelmora({"-debug"}, work_ / "settings.json");

  fs::path profile = MainProfile();
  ASSERT_FALSE(profile.empty()) << velmora_->Stdout() << velmora_->Stderr();
  auto page = testing::DevToolsPage::Attach(profile, kPage, kBound);
  ASSERT_NE(page, nullptr) << velmora_->Stdout() << velmora_->Stderr();
  ASSERT_TRUE(page->WaitTrue("typeof window.goHvLogout === 'function' && "
                             "!!document.querySelector('[data-test=bd-login]')",
                             kBound))
      << velmora_->Stdout();

  // Nobody signed in.
  EXPECT_EQ(Call(*page, "goHvLogout()"), json::parse(R"({"message":"没有登录用户","data":null})"));
  EXPECT_EQ(Call(*page, "goHvWho()"), json::parse(R"({"message":"没有登录用户","data":null})"));
  EXPECT_EQ(Call(*page, "goBdWho()")["data"]["uid"], 0);
  EXPECT_EQ(Call(*page, "goBdLogout()"), json::parse(R"({"message":"","data":null})"));

  // Baidu: the page's button opens the sign-in window; the person presses the site's button.
  ASSERT_TRUE(page->Eval("document.querySelector('[data-test=bd-login]').click(), true"));
  auto bd = testing::DevToolsPage::Attach(config_ / "bdlogin", settings.baidu_pan_url, kBound);
  ASSERT_NE(bd, nullptr) << velmora_->Stdout();
  ASSERT_TRUE(bd->WaitTrue("!!document.querySelector('button[data-test=bd-signin]')", kBound));
  ASSERT_TRUE(bd->Eval("document.querySelector('button[data-test=bd-signin]').click(), true"));
  ASSERT_TRUE(page->WaitTrue("(document.querySelector('[data-test=bd-account]')?.textContent ?? '')"
                             ".includes('velmora_alice')",
                             kBound))
      << velmora_->Stdout();
  json bd_who = Call(*page, "goBdWho()");
  EXPECT_EQ(bd_who["message"], "");
  EXPECT_EQ(bd_who["data"]["name"], "velmora_alice");
  const std::string bduss = bd_who["data"]["bduss"];
  const std::string stoken = bd_who["data"]["stoken"];
  ASSERT_FALSE(bduss.empty());

  // Hovana, the same way.
  ASSERT_TRUE(page->Eval("document.querySelector('[data-test=hv-login]').click(), true"));
  auto hv = testing::DevToolsPage::Attach(config_ / "hvlogin", settings.hovana_web_url, kBound);
  ASSERT_NE(hv, nullptr) << velmora_->Stdout();
  ASSERT_TRUE(hv->WaitTrue("!!document.getElementById('signin')", kBound));
  ASSERT_TRUE(hv->Eval("document.getElementById('signin').click(), true"));
  ASSERT_TRUE(page->WaitTrue("!!document.querySelector('[data-test=hv-account]')", kBound)) << velmora_->Stdout();
  json hv_who = Call(*page, "goHvWho()");
  ASSERT_EQ(hv_who["message"], "") << hv_who;
  const std::string sub = hv_who["data"]["sub"];
  EXPECT_NE(page->Eval("document.querySelector('[data-test=hv-account]').textContent")->get<std::string>().find(sub),
            std::string::npos);
  const std::string access_token = hv_who["data"]["access_token"];
  const std::string refresh_token = hv_who["data"]["refresh_token"];
  const std::string captcha_token = hv_who["data"]["captcha_token"];

  // Sign out of both; each sign-in window's profile goes with it.
  EXPECT_EQ(Call(*page, "goBdLogout()"), json::parse(R"({"message":"","data":null})"));
  EXPECT_EQ(Call(*page, "goBdWho()")["data"]["uid"], 0);
  EXPECT_EQ(Call(*page, "goHvLogout()"), json::parse(R"({"message":"","data":null})"));
  EXPECT_EQ(Call(*page, "goHvLogout()"), json::parse(R"({"message":"没有登录用户","data":null})"));
  EXPECT_FALSE(fs::exists(config_ / "bdlogin"));
  EXPECT_FALSE(fs::exists(config_ / "hvlogin"));

  velmora_->Signal(SIGINT);
  ASSERT_EQ(velmora_->Wait(kBound), std::optional<int>(1));
  const std::string logs = AllLogs();
  EXPECT_NE(logs.find("百度帐号登录成功"), std::string::npos) << "the debug lines are there";
  for (const std::string& secret : {bduss, stoken, access_token, refresh_token, captcha_token}) {
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(logs.find(secret), std::string::npos) << "a secret reached a log";
  }
}

}  // namespace
}  // namespace velmora
