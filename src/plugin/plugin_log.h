// The plugin log: time-stamped lines, newest first, at most kMaxLines of them, each message cut
// to a bound (the page copies the whole log every few seconds). Scripts write it while the page
// reads it, so one lock serialises every add, trim and read. Thread-safe.
#pragma once

#include <cstddef>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::plugin {

class PluginLog {
 public:
  static constexpr size_t kMaxLines = 1024;
  static constexpr size_t kMaxMessageBytes = 4096;

  explicit PluginLog(size_t max_message_bytes = kMaxMessageBytes) : max_message_bytes_(max_message_bytes) {}

  // Puts "<local time> <message>" in front ("2024-01-31 08:05:09 message"); the oldest line goes
  // once there are more than kMaxLines. A longer message keeps its first bytes, up to a whole
  // character, and says how long it was.
  void Add(std::string_view message);
  // Every line, newest first; empty before anything was added.
  std::vector<std::string> Lines() const;

  // The line Add makes of a message at `when`.
  static std::string Line(std::time_t when, std::string_view message);

 private:
  const size_t max_message_bytes_;
  mutable std::mutex mu_;
  std::deque<std::string> lines_;  // guarded by mu_; newest first
};

}  // namespace velmora::plugin
