/*
 * Turns one browser process into a window: requests go through Chrome as protocol commands, and
 * the JSON replies are decoded into values, bounds or errors. NewUI settles the profile folder and
 * the browser, starts it and wraps it in a Window, whose waiter thread follows the process to its
 * end. That thread requests done_ and sets ended_ under mu_; WaitDone waits for ended_, and Close
 * relies on it so that a temporary profile is removed only after the browser has gone. The
 * conversions of Value each parse the raw text anew and share no state.
 */
#include "bridge/window.h"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/browser_path.h"

namespace velmora::bridge {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Exceptions are turned off, so bad or empty text is parsed to a discarded value. Made null here,
// it fails the type tests of the callers, which then yield their zero value.
json ParseOrNull(std::string_view raw) {
  json v = json::parse(raw, nullptr, false);
  return v.is_discarded() ? json() : v;
}

// A plain dump throws on text that is not valid UTF-8; the replace handler writes the replacement
// character instead.
std::string Dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

class Window final : public UI {
 public:
  Window(std::unique_ptr<Chrome> chrome, std::string profile_dir, bool temporary)
      : chrome_(std::move(chrome)), profile_dir_(std::move(profile_dir)), temporary_(temporary) {
    const int pid = chrome_->Process().Pid();
    waiter_ = std::jthread([this, pid](std::stop_token stop) {
      std::printf("subPid:%d\n", pid);
      std::fflush(stdout);
      // On false the thread leaves with done_ and ended_ untouched and prints no exit line.
      if (!chrome_->Process().Wait(stop)) return;
      std::printf("exitSubPid:%d\n", pid);
      std::fflush(stdout);
      // Requested before ended_ is set, so whoever sees WaitDone return true also finds the token
      // stopped. Callbacks on the token run on this thread, outside mu_.
      done_.request_stop();
      {
        std::lock_guard lock(mu_);
        ended_ = true;
      }
      ended_cv_.notify_all();
    });
  }

  ~Window() override {
    chrome_->Kill();
    // A killed browser ends promptly and the waiter reports it; the stop is for a kill that failed.
    WaitDone(std::chrono::seconds(10));
    waiter_.request_stop();
    waiter_.join();
    // Only after the join, because the waiter uses chrome_ until it returns.
    chrome_.reset();
  }

  std::expected<void, std::string> Bind(const std::string& name, BindingFunc fn) override {
    return chrome_->Bind(name, std::move(fn));
  }

  BoundsReply GetBounds() override {
    auto r = chrome_->Send("Browser.getWindowBounds", json{{"windowId", chrome_->WindowId()}}.dump());
    if (!r) return BoundsReply{{}, r.error()};
    return DecodeBounds(*r);
  }

  std::expected<void, std::string> Close() override {
    chrome_->Kill();
    // No limit here: the folder must not be removed while the browser may still write to it.
    WaitDone(std::chrono::milliseconds::max());
    if (!temporary_) return {};
    // Held through the removal, so of two concurrent Close calls the second waits and then finds
    // removed_ set. A failed removal leaves it false, and a later Close tries again.
    std::lock_guard lock(mu_);
    if (removed_) return {};
    std::error_code ec;
    fs::remove_all(profile_dir_, ec);
    if (ec) return std::unexpected("remove " + profile_dir_ + ": " + ec.message());
    removed_ = true;
    return {};
  }

  std::expected<std::string, std::string> Cookie() override { return chrome_->Send("Storage.getCookies", "{}"); }

  std::stop_token Done() const override { return done_.get_token(); }

  bool WaitDone(std::chrono::milliseconds timeout) const override {
    std::unique_lock lock(mu_);
    // wait_for adds the timeout to the current time, which would overflow for max(), so that value
    // means no limit.
    if (timeout == std::chrono::milliseconds::max()) {
      ended_cv_.wait(lock, [&] { return ended_; });
      return true;
    }
    return ended_cv_.wait_for(lock, timeout, [&] { return ended_; });
  }

  Value Eval(std::string_view script) override {
    auto r = chrome_->Eval(script);
    if (!r) return Value("", r.error());
    return Value(std::move(*r), std::nullopt);
  }

  std::expected<void, std::string> Load(std::string_view url) override {
    auto r = chrome_->Send("Page.navigate", Dump(json{{"url", url}}));
    if (!r) return std::unexpected(r.error());
    return {};
  }

  std::expected<void, std::string> SetBounds(const Bounds& bounds) override {
    const std::string state = bounds.WindowState.empty() ? "normal" : bounds.WindowState;
    json b = {{"left", bounds.Left},
              {"top", bounds.Top},
              {"width", bounds.Width},
              {"height", bounds.Height},
              {"windowState", state}};
    // The browser accepts a size only in the normal state.
    if (state != "normal") b = {{"windowState", state}};
    auto r = chrome_->Send("Browser.setWindowBounds", Dump(json{{"windowId", chrome_->WindowId()}, {"bounds", b}}));
    if (!r) return std::unexpected(r.error());
    return {};
  }

  int BrowserPid() const override { return chrome_->Process().Pid(); }
  const std::string& ProfileDir() const override { return profile_dir_; }

 private:
  std::unique_ptr<Chrome> chrome_;
  const std::string profile_dir_;
  const bool temporary_;
  std::stop_source done_;

  mutable std::mutex mu_;
  mutable std::condition_variable ended_cv_;
  bool ended_ = false;    // guarded by mu_
  bool removed_ = false;  // guarded by mu_

  std::jthread waiter_;  // last: it uses everything above
};

}  // namespace

int64_t Value::Int() const {
  json v = ParseOrNull(raw_);
  if (v.is_number_integer()) {
    // Numbers above the int64_t range are stored unsigned and get would wrap them:
    // 9223372036854775808 would come out negative. They give 0 instead.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return 0;
    return v.get<int64_t>();
  }
  return 0;
}

float Value::Float() const {
  json v = ParseOrNull(raw_);
  return v.is_number() ? v.get<float>() : 0.0f;
}

std::string Value::String() const {
  json v = ParseOrNull(raw_);
  return v.is_string() ? v.get<std::string>() : std::string();
}

bool Value::Bool() const {
  json v = ParseOrNull(raw_);
  return v.is_boolean() && v.get<bool>();
}

std::vector<Value> Value::Array() const {
  json v = ParseOrNull(raw_);
  std::vector<Value> out;
  if (!v.is_array()) return out;
  // Each element becomes JSON text again, so nested values convert the same way: [1,"a"] gives the
  // texts 1 and "a", quotes included.
  for (const auto& e : v) out.emplace_back(Dump(e), std::nullopt);
  return out;
}

std::map<std::string, Value> Value::Object() const {
  json v = ParseOrNull(raw_);
  std::map<std::string, Value> out;
  if (!v.is_object()) return out;
  for (auto it = v.begin(); it != v.end(); ++it) out.emplace(it.key(), Value(Dump(it.value()), std::nullopt));
  return out;
}

std::expected<std::string, std::string> MakeTempProfileDir(const std::string& parent) {
  std::random_device seed;
  std::mt19937 rng(seed());
  std::uniform_int_distribution<uint32_t> digits;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    fs::path dir = fs::path(parent) / ("velmora" + std::to_string(digits(rng)));
    std::error_code ec;
    if (fs::create_directory(dir, ec)) {
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
      return dir.string();
    }
    // A name already in use leads to another try; another error, such as a missing parent, would
    // not go away with a new name and ends the search.
    if (ec && ec != std::errc::file_exists) return std::unexpected("mkdir " + dir.string() + ": " + ec.message());
  }
  return std::unexpected("mkdir " + parent + "/velmora*: too many attempts");
}

BoundsReply DecodeBounds(std::string_view text) {
  BoundsReply out;
  json reply = ParseOrNull(text);
  // contains comes first because operator[] would insert a null member for a missing key.
  const json* b = reply.is_object() && reply.contains("bounds") ? &reply["bounds"] : nullptr;
  if (b == nullptr || !b->is_object()) {
    out.err = "bounds: unexpected reply " + std::string(text);
    return out;
  }
  auto member = [&](const char* key, auto& field, bool is_text) {
    auto it = b->find(key);
    // An absent or null member keeps the field's default and is no error.
    if (it == b->end() || it->is_null()) return;
    using Field = std::remove_reference_t<decltype(field)>;
    bool fits = is_text ? it->is_string() : it->is_number_integer();
    if constexpr (std::is_same_v<Field, int>)
      fits = fits && it->template get<int64_t>() >= INT32_MIN && it->template get<int64_t>() <= INT32_MAX;
    if (!fits) {
      // With {"left":"x","top":5} the error names left, Left stays 0 and Top still becomes 5.
      if (!out.err) out.err = fmt::format("bounds: {} cannot be {}", it->dump(), key);
      return;
    }
    field = it->template get<Field>();
  };
  member("left", out.bounds.Left, false);
  member("top", out.bounds.Top, false);
  member("width", out.bounds.Width, false);
  member("height", out.bounds.Height, false);
  member("windowState", out.bounds.WindowState, true);
  return out;
}

std::string OriginOf(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  size_t path = url.find_first_of("/?#", scheme_end + 3);
  return std::string(url.substr(0, path));
}

std::expected<std::unique_ptr<UI>, std::string> NewUI(const WindowOptions& options) {
  std::string profile = options.profile_dir;
  bool temporary = false;
  if (profile.empty()) {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) return std::unexpected("temporary folder: " + ec.message());
    auto made = MakeTempProfileDir(tmp.string());
    if (!made) return std::unexpected(made.error());
    profile = *made;
    // Set only for a folder made here; it is what allows Close to delete the folder.
    temporary = true;
  }
  const std::string url = options.url.empty() ? std::string(kBlankPage) : options.url;
  const std::string browser = options.browser.empty() ? platform::LocateChrome() : options.browser;
  if (browser.empty()) return std::unexpected("no Chrome, Chromium or Edge found; set VELMORA_CHROME to the browser");
  auto chrome = Chrome::Start(browser, ChromeArgs(url, profile, options.width, options.height, options.args));
  if (!chrome) return std::unexpected(chrome.error());
  (*chrome)->SetAllowedOrigins(options.allowed_origins, options.top_frame_only);
  return std::make_unique<Window>(std::move(*chrome), profile, temporary);
}

}  // namespace velmora::bridge
