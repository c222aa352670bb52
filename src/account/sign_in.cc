#include "account/sign_in.h"

#include <ctime>

#include "account/bd_account.h"
#include "bridge/bind.h"
#include "util/json_text.h"
#include "util/log.h"
#include "util/stop_wait.h"

namespace velmora::account {
namespace {

double NowSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The service's home page: the configured address with the path "/".
std::string HomePage(const std::string& base) { return base.ends_with("/") ? base : base + "/"; }

// A sign-in window with what its bindings may share. The bindings run on the bridge's threads;
// once `closing` is set under `mu` they leave the window alone, so it can be destroyed safely.
struct SignInWindow {
  std::mutex mu;
  bool closing = false;  // guarded by mu
  // Last, so that it goes first: its destructor joins the binding calls while `mu` still exists.
  std::unique_ptr<bridge::UI> ui;

  // Closes the browser (the bindings' calls then fail fast) and bars further use of the window.
  void Close() {
    (void)ui->Close();
    std::lock_guard lock(mu);
    closing = true;
  }
};

}  // namespace

std::string HvCaptureScript(const std::string& origin) {
  return "location.origin === " + GoJsonString(origin) + " && upateCookie(JSON.stringify(localStorage))";
}

SignIn::SignIn(SignInContext ctx) : ctx_(std::move(ctx)) {}

SignIn::~SignIn() {
  std::list<Flow> flows;
  {
    std::lock_guard lock(mu_);
    flows.swap(flows_);
  }
  for (auto& f : flows) f.thread.request_stop();
  for (auto& f : flows) f.thread.join();
}

size_t SignIn::Running() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& f : flows_) n += f.done->load() ? 0 : 1;
  return n;
}

bool SignIn::WaitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return ended_.wait_for(lock, timeout, [&] {
    for (const auto& f : flows_)
      if (!f.done->load()) return false;
    return true;
  });
}

void SignIn::Start(std::function<void(std::stop_token)> body) {
  std::lock_guard lock(mu_);
  // Flows that have ended are joined here, so finished threads do not pile up.
  for (auto it = flows_.begin(); it != flows_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = flows_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  flows_.push_back(Flow{std::jthread([this, body = std::move(body), done](std::stop_token stop) {
                          body(stop);
                          {
                            std::lock_guard lock(mu_);
                            done->store(true);
                          }
                          ended_.notify_all();
                        }),
                        done});
}

bridge::WindowOptions SignIn::WindowFor(const char* profile, std::vector<std::string> origins) const {
  bridge::WindowOptions options;
  // A page that gets into the window (a link, a frame) must not hand over cookies or tokens of its own.
  options.allowed_origins = std::move(origins);
  options.top_frame_only = true;
  options.profile_dir = (ConfigDirOf(ctx_.config) / profile).string();
  options.width = 1200;
  options.height = 680;
  options.args = ctx_.settings.browser_args;
  return options;
}

void SignIn::BdLogin(bridge::UI& main_window) {
  Start([this, &main_window](std::stop_token stop) { RunBdLogin(main_window, stop); });
}

void SignIn::HvLogin(bridge::UI& main_window) {
  Start([this, &main_window](std::stop_token stop) { RunHvLogin(main_window, stop); });
}

void SignIn::RunBdLogin(bridge::UI& main_window, std::stop_token stop) {
  auto opened = ctx_.new_window(WindowFor(
      kBdLoginProfile, {bridge::OriginOf(ctx_.settings.baidu_pan_url), bridge::OriginOf(ctx_.settings.baidu_passport_url)}));
  if (!opened) {
    VLOG_ERROR("{}", opened.error());
    return;
  }
  SignInWindow window;
  window.ui = std::move(*opened);
  bridge::UI& ui = *window.ui;
  // A stop (the program's own end) closes the browser, which also ends a read in progress.
  std::stop_callback on_stop(stop, [&ui] { (void)ui.Close(); });

  (void)bridge::Bind(ui, "start", [] { VLOG_INFO("UI is ready"); });
  (void)bridge::Bind(ui, "upateCookie", [w = &window](std::string) {
    // The text is the page's cookie string; like every cookie value it stays out of the log.
    VLOG_INFO("cookie:");
    std::lock_guard lock(w->mu);
    if (w->closing) return;
    auto text = w->ui->Cookie();
    VLOG_INFO("cookieStr");
    (void)ParseCookies(text ? *text : "");
    VLOG_INFO("cookies");
  });
  if (auto loaded = ui.Load(HomePage(ctx_.settings.baidu_pan_url)); !loaded) VLOG_WARN("load {}", loaded.error());

  Cookies cookies;
  for (;;) {
    if (!PauseFor(stop, ctx_.poll)) {
      window.Close();
      return;
    }
    // A window that has gone answers with an error and an empty text, which does not decode.
    auto text = ui.Cookie();
    VLOG_INFO("cookieStr");
    auto parsed = ParseCookies(text ? *text : "");
    if (!parsed) {
      VLOG_ERROR("err {}", parsed.error());
      // Until the user closes the window; an interrupt ends the whole program, a stop this flow.
      while (!stop.stop_requested() && !ui.WaitDone(std::chrono::milliseconds(200))) {
      }
      window.Close();
      return;
    }
    VLOG_INFO("cookies");
    if (parsed->CheckBDUSS()) {
      cookies = std::move(*parsed);
      break;
    }
  }

  const std::string cookie_text = cookies.ToCookie();
  VLOG_INFO("cookie:");
  (void)BDLoginByCookie(ctx_.config, cookies.BDUSS(), cookies.PTOKEN(), cookies.STOKEN(), cookie_text);
  (void)main_window.Eval(kRefreshBdLoginScript);
  window.Close();
}

void SignIn::RunHvLogin(bridge::UI& main_window, std::stop_token stop) {
  auto opened = ctx_.new_window(WindowFor(kHvLoginProfile, {bridge::OriginOf(ctx_.settings.hovana_web_url)}));
  if (!opened) {
    if (ctx_.file_log) ctx_.file_log->Error(opened.error(), {{"HvLogin", "Hovana登录页面"}});
    return;
  }
  SignInWindow window;
  window.ui = std::move(*opened);
  bridge::UI& ui = *window.ui;
  std::stop_callback on_stop(stop, [&ui] { (void)ui.Close(); });

  // Written by the capture step, read by the polling loop.
  auto wait = std::make_shared<std::atomic<bool>>(true);
  // Captures of one window run one at a time, so one sign-in is taken over once.
  auto capture_mu = std::make_shared<std::mutex>();
  const std::string client_id = ctx_.settings.hovana_client_id;
  const bool debug = ctx_.debug;
  HvLoginFunc hv_login = ctx_.hv_login;
  (void)bridge::Bind(ui, "upateCookie", [=, &main_window](std::string s) {
    std::lock_guard lock(*capture_mu);
    if (!wait->load()) return;
    // The storage text holds the tokens: it never reaches a log, nor do the records below.
    VLOG_INFO("cookie:");
    auto storage = ParseLocalStorage(s, client_id);
    if (!storage) {
      VLOG_ERROR("err {}", storage.error());
      return;
    }
    VLOG_INFO("localstorage");
    Captcha captcha;
    if (!storage->Captcha.empty()) {
      auto parsed = ParseCaptcha(storage->Captcha);
      if (!parsed) {
        VLOG_ERROR("err {}", parsed.error());
        return;
      }
      captcha = std::move(*parsed);
      VLOG_INFO("captcha");
    }
    WebCredentials cred;
    if (!storage->Credentials.empty()) {
      auto parsed = ParseWebCredentials(storage->Credentials);
      if (!parsed) {
        VLOG_ERROR("err {}", parsed.error());
        return;
      }
      cred = std::move(*parsed);
      VLOG_INFO("cred");
    }
    if (!CredentialsUsable(cred, captcha.Token, debug, NowSeconds())) return;
    const std::string device_id = PaserDeviceID(*storage);
    if (hv_login) (void)hv_login(cred, captcha.Token, device_id);
    VLOG_INFO("HvLogin");
    (void)main_window.Eval(kRefreshHvLoginScript);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    wait->store(false);
  });
  if (auto loaded = ui.Load(HomePage(ctx_.settings.hovana_web_url)); !loaded) VLOG_WARN("load {}", loaded.error());

  const std::string capture_script = HvCaptureScript(bridge::OriginOf(ctx_.settings.hovana_web_url));
  while (wait->load()) {
    if (!PauseFor(stop, ctx_.poll)) break;
    // A window the user has closed can never sign in; polling it would go on for ever.
    if (ui.Done().stop_requested()) {
      VLOG_INFO("hvlogin window closed");
      break;
    }
    (void)ui.Eval(capture_script);
  }
  window.Close();
}

}  // namespace velmora::account
