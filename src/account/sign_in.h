// The sign-in windows: each service's own web sign-in page in a browser window of its own, with a
// persistent profile inside the configuration folder ("bdlogin", "hvlogin"), so that a later
// sign-in may complete without typing.
//
//   Baidu: the window's cookies are read once a second until a BDUSS cookie has a value, then the
//   owner becomes the active Baidu user (BDLoginByCookie) and the main window hears "refresh".
//   Hovana: once a second the page hands its local storage to the capture step; usable
//   credentials go to the engine's HvLogin and the main window hears "refresh".
//
// SignIn is thread-safe. Every flow runs on a thread of its own that the object owns: the
// destructor stops the running flows (closing their windows) and joins them. The main window
// passed to a flow must outlive the SignIn object.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "account/sign_in_data.h"
#include "baidu/config.h"
#include "bridge/window.h"
#include "store/file_log.h"
#include "util/page_api.h"
#include "util/settings.h"

namespace velmora::account {

inline constexpr const char* kHvLoginProfile = "hvlogin";
// What the Hovana window evaluates each second: the page hands its storage to the capture step,
// but only while the window shows the sign-in site (`origin`), never a page it was led to.
std::string HvCaptureScript(const std::string& origin);

using WindowFactory = std::function<std::expected<std::unique_ptr<bridge::UI>, std::string>(const bridge::WindowOptions&)>;
// The engine's HvLogin: takes over usable web credentials and answers with the envelope.
using HvLoginFunc = std::function<ApiResp(const WebCredentials& cred, const std::string& captcha_token,
                                          const std::string& device_id)>;

struct SignInContext {
  baidu::PCSConfig& config;  // the Baidu sign-in lands here; its folder holds the profiles
  const Settings& settings;  // the two services' web addresses, the client id, browser arguments
  bool debug = false;        // the Hovana capture step skips its expiry test
  HvLoginFunc hv_login;
  FileLog* file_log = nullptr;         // may be null
  WindowFactory new_window = bridge::NewUI;
  std::chrono::milliseconds poll = std::chrono::seconds(1);
};

class SignIn {
 public:
  explicit SignIn(SignInContext ctx);
  ~SignIn();
  SignIn(const SignIn&) = delete;
  SignIn& operator=(const SignIn&) = delete;

  // Start a flow and return at once; the flow sends its "refresh" event into `main_window`.
  void BdLogin(bridge::UI& main_window);
  void HvLogin(bridge::UI& main_window);

  // Flows still running.
  size_t Running() const;
  // Waits until no flow runs; false on time-out.
  bool WaitIdle(std::chrono::milliseconds timeout) const;

 private:
  struct Flow {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void Start(std::function<void(std::stop_token)> body);
  void RunBdLogin(bridge::UI& main_window, std::stop_token stop);
  void RunHvLogin(bridge::UI& main_window, std::stop_token stop);
  // The window of a sign-in flow; its bindings answer only the top document of `origins`.
  bridge::WindowOptions WindowFor(const char* profile, std::vector<std::string> origins) const;

  SignInContext ctx_;
  mutable std::mutex mu_;
  mutable std::condition_variable ended_;
  std::list<Flow> flows_;  // guarded by mu_
};

}  // namespace velmora::account
