// The sign-in windows in real headless Chromium against velmora-sim's sign-in pages, driven the
// way a person would: through the sign-in window's own DevTools port, pressing the site's button.
#include "account/sign_in.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "account/account_fixture.h"
#include "testkit/serving.h"
#include "account/bd_account.h"
#include "testkit/devtools_page.h"
#include "account/hv_account.h"
#include "bridge/chrome.h"
#include "bridge/window.h"
#include "net/url.h"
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

// A site the sign-in windows must not trust, on a loopback port of its own: a page that calls a
// binding of the window it is shown in (window[fn](arg), arg given as JSON) and posts the outcome
// to its parent, and a page that puts a storage record into its own local storage.
class ForeignSite {
 public:
  ForeignSite() {
    server_.Get("/caller", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("<html><body><script>window[" + json(req.get_param_value("fn")).dump() + "](" +
                          req.get_param_value("arg") + ").then(() => parent.postMessage('ok', '*'),"
                          " e => parent.postMessage('err:' + e, '*'));</script></body></html>",
                      "text/html");
    });
    server_.Get("/plant", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("<html><body><script>const s = " + req.get_param_value("storage") +
                          "; for (const k in s) localStorage.setItem(k, s[k]); document.title = 'planted';"
                          "</script></body></html>",
                      "text/html");
    });
    server_.set_keep_alive_max_count(1);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(serving_.port()) + path; }

 private:
  httplib::Server server_;
  testkit::Serving serving_{server_};
};

// The parent page collects what its frames post; `frame_src` goes into a new frame.
const char* kAddFrame = R"(new Promise(done => {
  window.addEventListener('message', e => done(e.data), {once: true});
  const f = document.createElement('iframe');
  f.src = %s;
  document.body.appendChild(f);
}))";

std::string AddFrame(const std::string& src) {
  std::string script = kAddFrame;
  return script.replace(script.find("%s"), 2, json(src).dump());
}

TEST_F(SignInTest, HovanaWindowTakesStorageOnlyFromTheSignInSiteTopDocument) {
  // Usable credentials of the service, as a page that got into the window would plant them.
  json answer = HvWeb("/web/signin", json::object());
  ASSERT_TRUE(answer.contains("credentials"));
  const std::string cid = settings_.hovana_client_id;
  json storage = {{"credentials_" + cid, answer["credentials"].dump()},
                  {"captcha_" + cid, answer["captcha"].dump()},
                  {"deviceid", answer["deviceid"]}};
  const std::string planted = json(storage.dump()).dump();  // the argument: a JSON string literal

  ForeignSite foreign;
  auto sign_in = NewSignIn();
  sign_in->HvLogin(*main_);
  auto page = Attach(kHvLoginProfile, settings_.hovana_web_url);
  ASSERT_NE(page, nullptr);
  const std::string refused = "err:" + std::string(bridge::kOriginRefused);
  // A frame of another site inside the sign-in page.
  auto posted = page->Eval(AddFrame(foreign.Url("/caller?fn=upateCookie&arg=" + net::QueryEscape(planted))));
  ASSERT_TRUE(posted);
  EXPECT_EQ(*posted, refused);
  // A frame of the sign-in site itself: still not the top document.
  auto framed = page->Eval(R"(new Promise(done => {
    const f = document.createElement('iframe');
    f.onload = () => f.contentWindow.upateCookie()" + planted + R"().then(() => done('ok'), e => done('err:' + e));
    f.src = '/';
    document.body.appendChild(f);
  }))");
  ASSERT_TRUE(framed);
  EXPECT_EQ(*framed, refused);
  EXPECT_FALSE(storage_->GetActivedCred().has_value());

  // The window led to another site: that site's own storage is neither collected nor accepted.
  ASSERT_TRUE(page->Eval("location.href = " + json(foreign.Url("/plant?storage=" + net::QueryEscape(storage.dump()))).dump()));
  ASSERT_TRUE(page->WaitTrue("document.title === 'planted'"));
  auto direct = page->Eval("upateCookie(" + planted + ").then(() => 'ok', e => 'err:' + e)");
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, refused);
  // Several polls later nothing was taken over and the flow still waits.
  EXPECT_FALSE(sign_in->WaitIdle(2s));
  EXPECT_FALSE(storage_->GetActivedCred().has_value());
  EXPECT_EQ(Refreshes(), json::array());

  // Back on the sign-in site, the user's own sign-in goes through as always.
  ASSERT_TRUE(page->Eval("location.href = " + json(settings_.hovana_web_url).dump()));
  ASSERT_TRUE(page->WaitTrue("location.href.startsWith(" + json(settings_.hovana_web_url).dump() +
                             ") && document.readyState === 'complete' && !!document.getElementById('signin')"));
  ASSERT_TRUE(page->Eval("document.getElementById('signin').click()"));
  ASSERT_TRUE(sign_in->WaitIdle(30s));
  EXPECT_TRUE(storage_->GetActivedCred().has_value());
  EXPECT_EQ(Refreshes(), json::parse(R"([{"biz":"login","client":"hv"}])"));
}

TEST_F(SignInTest, BaiduWindowBindingsAnswerOnlyTheTopDocumentOfItsSites) {
  ForeignSite foreign;
  auto sign_in = NewSignIn();
  sign_in->BdLogin(*main_);
  auto page = Attach(kBdLoginProfile, settings_.baidu_pan_url);
  ASSERT_NE(page, nullptr);
  const std::string refused = "err:" + std::string(bridge::kOriginRefused);
  EXPECT_EQ(page->Eval("start().then(() => 'ok', e => 'err:' + e)"), json("ok"));
  for (const char* fn : {"start", "upateCookie"}) {
    SCOPED_TRACE(fn);
    const std::string arg = std::string_view(fn) == "start" ? "" : "&arg=%22x%22";
    auto posted = page->Eval(AddFrame(foreign.Url(std::string("/caller?fn=") + fn + arg)));
    ASSERT_TRUE(posted);
    EXPECT_EQ(*posted, refused);
  }
  // Nobody signed in: the flow goes on until the window closes.
  EXPECT_EQ(sign_in->Running(), 1u);
  ASSERT_TRUE(page->ClosePage());
  ASSERT_TRUE(sign_in->WaitIdle(30s));
  EXPECT_EQ(config_->ActiveUser().UID, 0u);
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
