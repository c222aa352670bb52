// A program window: one Chromium-family browser in app mode (chrome.h) seen as a window that
// loads pages, evaluates script, exposes program operations to the page ("bindings"), reads and
// sets its bounds, reads the browser's cookies and closes. The typed way to bind a C++ callable
// is in bind.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/chrome.h"

namespace velmora::bridge {

// A window's place and state, JSON {"left","top","width","height","windowState"}.
struct Bounds {
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;
  // The browser's window states: "normal", "minimized", "maximized", "fullscreen"; empty means normal.
  std::string WindowState;

  friend bool operator==(const Bounds&, const Bounds&) = default;
};

// The result of an evaluation: the raw JSON text of the value (empty for undefined or after a
// failure) and the evaluation's error. The conversions never look at the error: each yields its
// zero value when the text does not hold that JSON type. Immutable; thread-safe.
class Value {
 public:
  Value() = default;
  Value(std::string raw, std::optional<std::string> err) : raw_(std::move(raw)), err_(std::move(err)) {}

  const std::optional<std::string>& Err() const { return err_; }
  const std::string& Bytes() const { return raw_; }
  int64_t Int() const;      // an integral JSON number in range, else 0
  float Float() const;      // any JSON number, else 0
  std::string String() const;
  bool Bool() const;
  std::vector<Value> Array() const;              // one Value per element, else empty
  std::map<std::string, Value> Object() const;   // one Value per member, else empty

 private:
  std::string raw_;
  std::optional<std::string> err_;
};

// A window-bounds answer: whatever decoded, together with the first error (a failed command, an
// answer without bounds, or a member of the wrong type; the other members still decode).
struct BoundsReply {
  Bounds bounds;
  std::optional<std::string> err;
};
// Decodes the protocol's answer {"bounds": {...}} of Browser.getWindowBounds.
BoundsReply DecodeBounds(std::string_view reply);

struct WindowOptions {
  std::string url;          // empty: a blank page
  std::string profile_dir;  // empty: a new "velmora<digits>" folder in the temporary folder, removed by Close
  int width = 0;
  int height = 0;
  std::vector<std::string> args;  // extra browser arguments, in order (the settings' browser_args go here)
  std::string browser;            // the browser to start; empty: platform::LocateChrome()
  // Origins ("scheme://host:port") whose documents may call the window's bindings; empty: any.
  std::vector<std::string> allowed_origins;
  // Only the top document of an allowed origin may call them, never a frame inside a page.
  bool top_frame_only = false;
};

// A window. Thread-safe: every operation may be called from any thread, and each waits for its
// own reply. Do not destroy a window from one of its own binding calls.
class UI {
 public:
  virtual ~UI() = default;

  // Exposes `fn` to the page as the asynchronous function window[name] (see Chrome::Bind).
  virtual std::expected<void, std::string> Bind(const std::string& name, BindingFunc fn) = 0;
  virtual BoundsReply GetBounds() = 0;
  // Stops the browser, waits until it has ended and removes a temporary profile folder (never one
  // the caller supplied). The removal's error, if any.
  virtual std::expected<void, std::string> Close() = 0;
  // Every cookie of the browser profile as the protocol's JSON {"cookies":[...]}.
  virtual std::expected<std::string, std::string> Cookie() = 0;
  // Requested once the browser process has ended, for whatever reason.
  virtual std::stop_token Done() const = 0;
  // Waits at most `timeout` for Done; true when it came.
  virtual bool WaitDone(std::chrono::milliseconds timeout) const = 0;
  virtual Value Eval(std::string_view script) = 0;
  // Navigates; only the command's own error is returned.
  virtual std::expected<void, std::string> Load(std::string_view url) = 0;
  virtual std::expected<void, std::string> SetBounds(const Bounds& bounds) = 0;

  // For diagnostics and tests: the browser's process id and its profile folder.
  virtual int BrowserPid() const = 0;
  virtual const std::string& ProfileDir() const = 0;
};

// Opens a window: makes the temporary profile when none is given, starts and attaches to the
// browser, writes "subPid:<pid>" to standard output and, once the browser has ended,
// "exitSubPid:<pid>". A temporary profile made before a failure stays in place.
std::expected<std::unique_ptr<UI>, std::string> NewUI(const WindowOptions& options);

// The origin of an http(s) address as the browser names it: "scheme://host[:port]" (everything
// before the path). Empty when `url` has no "://".
std::string OriginOf(std::string_view url);

// A new folder "velmora" + random digits inside `parent` (owner-only).
std::expected<std::string, std::string> MakeTempProfileDir(const std::string& parent);

}  // namespace velmora::bridge
