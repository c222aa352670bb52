/*
 * Picks the one message worth logging out of an interpreter's standard error, trying the most
 * specific form first and falling back to the exit status, so the result is never empty.
 */
#include "plugin/script_error.h"

namespace velmora::plugin {
namespace {

constexpr std::string_view kRunPrefix = "run: ";
constexpr std::string_view kFatal = "fatal error: ";
constexpr std::string_view kTrace = "\ngoroutine ";
constexpr std::string_view kSpace = " \t\r\n";

std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

std::string ScriptError(std::string_view text, int status) {
  // The last match wins, since the script's own output may hold the same prefix earlier. "hi\nrun:
  // 3:2: undefined: x\n" gives "3:2: undefined: x".
  size_t at = text.rfind(std::string("\n").append(kRunPrefix));
  if (at != std::string_view::npos) ++at;
  else if (text.starts_with(kRunPrefix)) at = 0;
  if (at != std::string_view::npos) {
    std::string_view rest = text.substr(at + kRunPrefix.size());
    // Drops the goroutine trace that follows the message.
    if (size_t trace = rest.find(kTrace); trace != std::string_view::npos) rest = rest.substr(0, trace);
    if (std::string_view message = Trim(rest); !message.empty()) return std::string(message);
  }
  // The Go runtime's own end (a stack overflow, concurrent map writes) comes without "run: ".
  size_t fatal = text.starts_with(kFatal) ? 0 : text.find(std::string("\n").append(kFatal));
  if (fatal != std::string_view::npos) {
    // Skips the newline that was part of the match; only this first line is kept.
    std::string_view line = text.substr(fatal == 0 ? 0 : fatal + 1);
    if (std::string_view message = Trim(line.substr(0, line.find('\n'))); !message.empty()) return std::string(message);
  }
  return "exit status " + std::to_string(status);
}

}  // namespace velmora::plugin
