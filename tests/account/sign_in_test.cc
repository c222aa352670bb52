// The sign-in windows in real headless Chromium against velmora-sim's sign-in pages, driven the
// way a person would: through the sign-in window's own DevTools port, pressing the site's button.
#include "account/sign_in.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "account/account_fixture.h"
#include "account/bd_account.h"
#include "testkit/devtools_page.h"
#include "account/hv_account.h"
#include "bridge/window.h"
#include "util/md5.h"

namespace velmora::account {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

class SignInTest : public testing::AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    if (HasFatalFailure()) return;
    bridge::WindowOptions options;
    options.width = 800;
    options.height = 600;
    options.args = settings_.browser_args;
    options.args.push_back("--disable-gpu");
    auto ui = bridge::NewUI(options);
    ASSERT_TRUE(ui) << ui.error();
    main_ = std::move(*ui);
    // The main window records every "refresh" event it hears.
    // The blank page replaces the browser's first document; the recorder goes into the blank page.
    ASSERT_TRUE(WaitMain("document.readyState === 'complete' && location.href.startsWith('data:')"));
    main_->Eval("window.__refresh = []; window.addEventListener('refresh', e => window.__refresh.push(e.detail));");
    ASSERT_EQ(Refreshes(), json::array());
  }
  void TearDown() override {
    if (main_) (void)main_->Close();
  }

  bool WaitMain(const std::string& expr) {
    for (int i = 0; i < 200; ++i) {
      if (main_->Eval(expr).Bool()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  json Refreshes() { return json::parse(main_->Eval("JSON.stringify(window.__refresh)").String(), nullptr, false); }

  std::unique_ptr<SignIn> NewSignIn(bool debug = false) {
    return std::make_unique<SignIn>(SignInContext{
        .config = *config_,
        .settings = settings_,
        .debug = debug,
        .hv_login =
            [this](const WebCredentials& cred, const std::string& captcha, const std::string& device) {
              return HvLogin(*auth_, *storage_, cred, captcha, device);
            },
        .poll = 300ms});
  }

  std::unique_ptr<testing::DevToolsPage> Attach(const char* profile, const std::string& url) {
    auto page = testing::DevToolsPage::Attach(config_dir() / profile, url);
    EXPECT_NE(page, nullptr) << "no sign-in window at " << url;
    if (page) {
      EXPECT_TRUE(page->WaitTrue("document.readyState === 'complete' && !!document.querySelector('button')"));
    }
    return page;
  }

  json HvWeb(const std::string& path, const json& body) { return Control(settings_.hovana_web_url, path, body); }

  std::unique_ptr<bridge::UI> main_;
};

TEST_F(SignInTest, BaiduWindowSignsInAndTellsTheMainWindow) {
  auto sign_in = NewSignIn();
  auto alice = Alice();
  sign_in->BdLogin(*main_);
  auto page = Attach(kBdLoginProfile, settings_.baidu_pan_url);
  ASSERT_NE(page, nullptr);
  // Nobody signed in yet: the window stays and keeps polling.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(sign_in->Running(), 1u);
  EXPECT_EQ(config_->ActiveUser().UID, 0u);

  ASSERT_TRUE(page->Eval("document.querySelector('button[data-uid=\"" + std::to_string(alice.uid) + "\"]').click()"));
  ASSERT_TRUE(sign_in->WaitIdle(30s));
  baidu::Baidu user = config_->ActiveUser();
  EXPECT_EQ(user.UID, alice.uid);
  EXPECT_EQ(user.BDUSS, alice.bduss);
  EXPECT_EQ(user.STOKEN.size(), 32u);
  EXPECT_EQ(user.PTOKEN.size(), 32u);
  EXPECT_NE(user.COOKIES.find("BDUSS=" + alice.bduss + ";"), std::string::npos);
  EXPECT_NE(user.COOKIES.find("STOKEN=" + user.STOKEN + ";"), std::string::npos);
  EXPECT_EQ(Refreshes(), json::parse(R"([{"biz":"login","client":"bd"}])"));
  // Sign-out empties the profile, so the next window starts without the cookies.
  EXPECT_TRUE(fs::is_directory(config_dir() / kBdLoginProfile));
  ASSERT_TRUE(BdLogout(*config_));
  EXPECT_EQ(BdWho(*config_).Data["uid"], 0);
  EXPECT_FALSE(fs::exists(config_dir() / kBdLoginProfile));
}

TEST_F(SignInTest, BaiduWindowClosedByTheUserEndsWithoutSignIn) {
  auto sign_in = NewSignIn();
  sign_in->BdLogin(*main_);
  auto page = Attach(kBdLoginProfile, settings_.baidu_pan_url);
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(page->ClosePage());
  ASSERT_TRUE(sign_in->WaitIdle(30s));
  EXPECT_EQ(config_->ActiveUser().UID, 0u);
  EXPECT_EQ(Refreshes(), json::array());
}

TEST_F(SignInTest, HovanaWindowStoresUsableCredentials) {
  auto sign_in = NewSignIn();
  sign_in->HvLogin(*main_);
  auto page = Attach(kHvLoginProfile, settings_.hovana_web_url);
  ASSERT_NE(page, nullptr);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(sign_in->Running(), 1u);
  ASSERT_TRUE(page->Eval("document.getElementById('signin').click()"));
  ASSERT_TRUE(sign_in->WaitIdle(30s));

  auto cred = storage_->GetActivedCred();
  ASSERT_TRUE(cred.has_value());
  json state = sim_.State()["hovana_web"];
  EXPECT_EQ(state["signins"], 1);
  EXPECT_EQ(cred->user_id, state["last_sub"]);
  EXPECT_EQ(cred->device_id, Md5Hex("device:" + cred->user_id));
  EXPECT_TRUE(cred->captcha_token.starts_with("ck0."));
  EXPECT_EQ(cred->client_id, settings_.hovana_client_id);
  EXPECT_TRUE(cred->actived);
  EXPECT_EQ(Refreshes(), json::parse(R"([{"biz":"login","client":"hv"}])"));
  EXPECT_EQ(sim_.State()["hovana_web"]["signins"], 1);
}

TEST_F(SignInTest, HovanaExpiresAtOutOfLayoutIsTakenOnlyInDebugMode) {
  HvWeb("/__sim/hovana/web/config", {{"expires_at", "2099-01-31 08:00:00"}});
  {
    auto sign_in = NewSignIn();
    sign_in->HvLogin(*main_);
    auto page = Attach(kHvLoginProfile, settings_.hovana_web_url);
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(page->Eval("document.getElementById('signin').click()"));
    ASSERT_TRUE(page->WaitTrue("document.getElementById('state').textContent.startsWith('已登录')"));
    // Several polls later the window is still open and nothing is stored.
    EXPECT_FALSE(sign_in->WaitIdle(2s));
    EXPECT_EQ(sign_in->Running(), 1u);
    EXPECT_FALSE(storage_->GetActivedCred().has_value());
    EXPECT_EQ(Refreshes(), json::array());
  }  // the flow stops with its owner and closes its window
  auto sign_in = NewSignIn(/*debug=*/true);
  sign_in->HvLogin(*main_);
  auto page = Attach(kHvLoginProfile, settings_.hovana_web_url);
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(page->Eval("document.getElementById('signin').click()"));
  ASSERT_TRUE(sign_in->WaitIdle(30s));
  EXPECT_TRUE(storage_->GetActivedCred().has_value());
}

TEST_F(SignInTest, HovanaExpiredTokenIsNeverStored) {
  HvWeb("/__sim/hovana/web/config", {{"token_exp_in", -60}});
  auto sign_in = NewSignIn();
  sign_in->HvLogin(*main_);
  auto page = Attach(kHvLoginProfile, settings_.hovana_web_url);
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(page->Eval("document.getElementById('signin').click()"));
  // The capture takes the record, the token check refuses it; the window closes all the same.
  ASSERT_TRUE(sign_in->WaitIdle(30s));
  EXPECT_FALSE(storage_->GetActivedCred().has_value());
  EXPECT_EQ(Refreshes(), json::parse(R"([{"biz":"login","client":"hv"}])"));
}

TEST_F(SignInTest, HovanaWindowClosedByTheUserEndsTheFlow) {
  auto sign_in = NewSignIn();
  sign_in->HvLogin(*main_);
  auto page = Attach(kHvLoginProfile, settings_.hovana_web_url);
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(page->ClosePage());
  ASSERT_TRUE(sign_in->WaitIdle(30s));
  EXPECT_FALSE(storage_->GetActivedCred().has_value());
  EXPECT_EQ(Refreshes(), json::array());
}

TEST_F(SignInTest, AWindowThatCannotOpenEndsTheFlow) {
  SignInContext ctx{.config = *config_, .settings = settings_, .hv_login = {}};
  ctx.new_window = [](const bridge::WindowOptions&) -> std::expected<std::unique_ptr<bridge::UI>, std::string> {
    return std::unexpected("no browser");
  };
  SignIn sign_in(std::move(ctx));
  sign_in.BdLogin(*main_);
  sign_in.HvLogin(*main_);
  EXPECT_TRUE(sign_in.WaitIdle(10s));
  EXPECT_EQ(Refreshes(), json::array());
}

}  // namespace
}  // namespace velmora::account
