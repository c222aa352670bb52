/*
 * Builds an ordered list of browser paths and returns the first one a file-system lookup does not
 * rule out. LocateChrome tries the VELMORA_CHROME override first, then walks ChromeCandidates,
 * where Env supplies the folder prefixes and Absent does the ruling out. Nothing is cached, so
 * each call reads the environment and the disk again.
 */
#include "platform/browser_path.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace velmora::platform {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // Constructing a string from a null pointer is undefined, so an unset variable becomes empty,
  // the same as one set to nothing.
  return v ? v : "";
}

// A lookup that fails for another reason than absence (access denied, say) still counts: the
// browser may well start anyway, and its own error then says more than "not found".
bool Absent(const std::string& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

}  // namespace

std::vector<std::string> ChromeCandidates() {
  const std::string local = Env("LocalAppData");
  const std::string program_files = Env("ProgramFiles");
  const std::string program_files_x86 = Env("ProgramFiles(x86)");
  std::vector<std::string> out = {
      local + "/Google/Chrome/Application/chrome.exe",
      program_files + "/Google/Chrome/Application/chrome.exe",
      program_files_x86 + "/Google/Chrome/Application/chrome.exe",
      local + "/Chromium/Application/chrome.exe",
      program_files + "/Chromium/Application/chrome.exe",
      program_files_x86 + "/Chromium/Application/chrome.exe",
      program_files_x86 + "/Microsoft/Edge/Application/msedge.exe",
      program_files + "/Microsoft/Edge/Application/msedge.exe",
  };
#ifndef _WIN32
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome",
                        "/usr/bin/google-chrome-stable", "/usr/bin/microsoft-edge",
                        "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                        "/Applications/Chromium.app/Contents/MacOS/Chromium",
                        "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge"})
    out.emplace_back(p);
#endif
  return out;
}

std::string LocateChrome() {
  if (std::string env = Env("VELMORA_CHROME"); !env.empty()) {
    std::error_code ec;
    (void)std::filesystem::status(env, ec);
    // Stricter than Absent: any lookup error, even access denied, drops the override and moves on
    // to the candidates.
    if (!ec) return env;
  }
  // List order is preference: a candidate with access denied still wins over a readable one
  // further down.
  for (auto& candidate : ChromeCandidates())
    if (!Absent(candidate)) return candidate;
  return "";
}

}  // namespace velmora::platform
