// The plugin log: time-stamped lines, newest first, at most kMaxLines of them. Scripts write it
// while the page reads it, so one lock serialises every add, trim and read. Thread-safe.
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

  // Puts "<local time> <message>" in front ("2024-01-31 08:05:09 message"); the oldest line goes
  // once there are more than kMaxLines.
  void Add(std::string_view message);
  // Every line, newest first; empty before anything was added.
  std::vector<std::string> Lines() const;

  // The line Add makes of a message at `when`.
  static std::string Line(std::time_t when, std::string_view message);

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;  // guarded by mu_; newest first
};

}  // namespace velmora::plugin
