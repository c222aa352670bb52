/*
 * Formats and stores log lines; cutting and time-stamping happen before the lock is taken, so it
 * covers only the deque.
 */
#include "plugin/plugin_log.h"

#include <string>

namespace velmora::plugin {

std::string PluginLog::Line(std::time_t when, std::string_view message) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line(stamp, n);
  line += ' ';
  line += message;
  return line;
}

void PluginLog::Add(std::string_view message) {
  std::string cut;
  if (message.size() > max_message_bytes_) {
    // With a bound of 4, "abcé" has 5 bytes and byte 4 continues the é, so keep drops to 3.
    size_t keep = max_message_bytes_;
    // Not inside a UTF-8 sequence: back up over its continuation bytes.
    while (keep > 0 && (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80) --keep;
    // The note comes on top of the bound. `cut` lives outside this block because message views it
    // until Line has copied it.
    cut = std::string(message.substr(0, keep)) + " …(cut, " + std::to_string(message.size()) + " bytes)";
    message = cut;
  }
  std::string line = Line(std::time(nullptr), message);
  std::lock_guard lock(mu_);
  lines_.push_front(std::move(line));
  if (lines_.size() > kMaxLines) lines_.pop_back();
}

std::vector<std::string> PluginLog::Lines() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

}  // namespace velmora::plugin
