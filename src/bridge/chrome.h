// One browser process driven over the DevTools protocol in non-flattened session mode: every
// command for the page travels inside "Target.sendMessageToTarget", every reply and page event comes
// back inside "Target.receivedMessageFromTarget". The window operations (window.h) build on it.
//
// Thread-safe: any thread may Send, Eval, Bind or Kill. One read-loop thread is the only receiver
// once connected; every page call of a binding runs on a thread of its own. All of them are joined
// by the destructor, which must not run on one of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/chrome_args.h"
#include "platform/child_process.h"

namespace velmora::bridge {

class PipeConnection;
class CallThreads;
struct ReplySlot;

// The raw JSON text of a reply (may be empty, as for an undefined result), or the error text.
using Reply = std::expected<std::string, std::string>;

// A bound program operation: gets the page call's arguments as raw JSON texts and returns the JSON
// text of its result (empty for no value) or an error message for the page.
using BindingFunc = std::function<std::expected<std::string, std::string>(const std::vector<std::string>& args)>;

inline constexpr std::string_view kBlankPage = "data:text/html,<html></html>";
// The page-call rejection for a document whose origin may not use the window's bindings.
inline constexpr std::string_view kOriginRefused = "binding refused for this page's origin";

class Chrome {
 public:
  // Starts the browser at `path` with `args` and its DevTools pipe, attaches to the first page
  // target and enables the domains the windows use. On any failure after the start the browser is
  // stopped and the error returned.
  static std::expected<std::unique_ptr<Chrome>, std::string> Start(const std::string& path,
                                                                   const std::vector<std::string>& args);
  ~Chrome();  // closes the connection, joins every thread, stops a browser still running
  Chrome(const Chrome&) = delete;
  Chrome& operator=(const Chrome&) = delete;

  // One command to the page, waiting for its reply; `params_json` is a JSON text ("null" for none).
  // Protocol errors come back as their message; evaluation exceptions as the thrown value's JSON or
  // the error object's description. When the connection ends first, the call fails instead of
  // waiting forever.
  Reply Send(std::string_view method, std::string_view params_json);
  // "Runtime.evaluate" of `expression`, awaiting a promise, the result returned by value.
  Reply Eval(std::string_view expression);

  // Makes `fn` callable from the page as the asynchronous function window[name], in this document
  // and every later one. Binding a name again replaces the function without any protocol traffic.
  // `name` must be a plain identifier.
  std::expected<void, std::string> Bind(const std::string& name, BindingFunc fn);
  // From now on a binding call is served only from a document whose origin ("scheme://host:port")
  // is one of `origins` and, with `top_frame_only`, that is the page's top document rather than a
  // frame inside it; other calls are rejected with kOriginRefused. Empty (the start): any.
  void SetAllowedOrigins(std::vector<std::string> origins, bool top_frame_only = false);

  // Drops the DevTools connection, then ends the process forcibly unless it has been waited for.
  std::expected<void, std::string> Kill();

  platform::ChildProcess& Process() { return *process_; }
  const std::string& TargetId() const { return target_; }
  // The browser window of the page; 0 when started with "--headless".
  int64_t WindowId() const { return window_; }
  // True once the read loop has ended (the connection closed or the page target was destroyed).
  bool LoopEnded() const;

 private:
  Chrome();
  std::expected<void, std::string> FindTarget();
  std::expected<void, std::string> StartSession();
  void ReadLoop();
  void Route(const std::string& text);
  void Dispatch(const std::string& message);
  void StartBindingCall(const std::string& name, const std::string& payload, int64_t context_id);
  void EndLoop();

  std::unique_ptr<platform::ChildProcess> process_;
  std::unique_ptr<PipeConnection> ws_;
  std::atomic<int32_t> id_{2};
  std::string target_;   // set before the read loop starts, then read-only
  std::string session_;  // set before the read loop starts, then read-only
  int64_t window_ = 0;

  mutable std::mutex mu_;
  std::map<int32_t, std::shared_ptr<ReplySlot>> pending_;  // guarded by mu_
  std::map<std::string, BindingFunc> bindings_;            // guarded by mu_
  bool loop_ended_ = false;                                // guarded by mu_
  std::set<std::string> allowed_origins_;                  // guarded by mu_; empty: any
  bool top_frame_only_ = false;                            // guarded by mu_
  struct ContextInfo {
    std::string origin;
    bool top_frame = false;  // the page's main frame (whose id is the target's)
  };
  std::map<int64_t, ContextInfo> contexts_;  // guarded by mu_; execution context -> where it runs

  std::unique_ptr<CallThreads> calls_;
  std::jthread read_loop_;
};

}  // namespace velmora::bridge
