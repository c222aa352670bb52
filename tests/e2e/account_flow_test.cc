// Signing in and out of both services through the whole program: velmora against velmora-sim, its
// page driven over the main window's DevTools port, the sign-in windows over their own, pressing
// the buttons a person would press.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "e2e/whole_program.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class AccountFlowTest : public testing::WholeProgramTest {
 protected:
  // Everything velmora wrote: its standard output and error, and its log folder.
  std::string AllLogs() {
    std::string text = Output();
    if (fs::exists(cwd_ / "logs"))
      for (const auto& e : fs::recursive_directory_iterator(cwd_ / "logs"))
        if (e.is_regular_file()) text += testkit::ReadFile(e.path());
    return text;
  }
};

TEST_F(AccountFlowTest, SignInToBothServicesFromThePageAndOutAgain) {
  // Debug mode shows every informational console line, the likeliest place for a secret to
  // leak; its page address is the embedded page and its issuer the development account service.
  Settings settings = sim_.settings();
  settings.dev_page_url = kPage;
  testkit::WriteFile(root_ / "settings.json", settings.ToJsonText());
  SimPost(settings.hovana_web_url, "/__sim/hovana/web/config", {{"account", "hovana_account_dev"}});
  StartVelmora({"-debug"}, {{"VELMORA_SETTINGS", (root_ / "settings.json").string()}});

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
