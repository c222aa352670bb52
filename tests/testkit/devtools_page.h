// Drives a page of a browser the program started, the way an outside tool does: the browser's
// DevTools port from the DevToolsActivePort file of the window's profile folder, the page target
// from /json/list, then Runtime.evaluate over the page's own WebSocket. Loopback only; every wait
// is bounded. Not thread-safe: one test thread per driver.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bridge/chrome.h"
#include "bridge/websocket.h"
#include "testkit/testkit.h"

namespace velmora::testing {

class DevToolsPage {
 public:
  // Waits up to `timeout` for a page target of the browser whose profile is `profile_dir` and
  // whose address begins with `url_prefix`, and connects to it.
  static std::unique_ptr<DevToolsPage> Attach(const std::filesystem::path& profile_dir, const std::string& url_prefix,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (int port = Port(profile_dir); port != 0) {
        httplib::Client c("127.0.0.1", port);
        c.set_connection_timeout(1);
        c.set_read_timeout(2);
        if (auto r = c.Get("/json/list"); r && r->status == 200) {
          for (const auto& t : nlohmann::json::parse(r->body, nullptr, false)) {
            if (!t.is_object() || t.value("type", "") != "page" || !t.value("url", "").starts_with(url_prefix))
              continue;
            auto ws = bridge::WebSocketClient::Connect(t.value("webSocketDebuggerUrl", ""), "");
            if (ws) return std::unique_ptr<DevToolsPage>(new DevToolsPage(port, t.value("id", ""), std::move(*ws)));
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nullptr;
  }

  ~DevToolsPage() {
    if (ws_) (void)ws_->Close();
  }

  // Evaluates `expression` (awaiting a promise) and returns the result's value, or none when the
  // evaluation threw or the connection failed.
  std::optional<nlohmann::json> Eval(const std::string& expression) {
    const int id = ++id_;
    nlohmann::json cmd = {{"id", id},
                          {"method", "Runtime.evaluate"},
                          {"params", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}}};
    if (!ws_->Send(cmd.dump())) return std::nullopt;
    for (;;) {
      auto msg = ws_->Receive();
      if (!msg) return std::nullopt;
      auto j = nlohmann::json::parse(*msg, nullptr, false);
      if (!j.is_object() || j.value("id", -1) != id) continue;  // events and other replies
      if (!j.contains("result") || j["result"].contains("exceptionDetails")) return std::nullopt;
      const auto& result = j["result"]["result"];
      return result.contains("value") ? result["value"] : nlohmann::json();
    }
  }

  // Polls `expression` until it yields true.
  bool WaitTrue(const std::string& expression, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto v = Eval(expression); v && *v == true) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Closes the page the way a user closes the window.
  bool ClosePage() {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(2);
    auto r = c.Get("/json/close/" + target_);
    return r && r->status == 200;
  }

  static int Port(const std::filesystem::path& profile_dir) {
    std::string text;
    try {
      text = testkit::ReadFile(profile_dir / "DevToolsActivePort");
    } catch (...) {
      return 0;
    }
    size_t nl = text.find('\n');
    if (nl == std::string::npos) return 0;
    try {
      return std::stoi(text.substr(0, nl));
    } catch (...) {
      return 0;
    }
  }

 private:
  DevToolsPage(int port, std::string target, std::unique_ptr<bridge::WebSocketClient> ws)
      : port_(port), target_(std::move(target)), ws_(std::move(ws)) {}

  int port_;
  std::string target_;
  std::unique_ptr<bridge::WebSocketClient> ws_;
  int id_ = 0;
};

}  // namespace velmora::testing
