/*
 * Derives folders from /proc, the environment and the user database, with an empty path meaning
 * unknown; UserConfigDir falls back on HomeDir.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/paths.h"

namespace velmora::platform {

std::filesystem::path ExecutableDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

std::filesystem::path HomeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  // getpwuid may return static storage that a later call overwrites; the returned path holds its
  // own copy.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

std::filesystem::path UserConfigDir() {
  // A relative value such as "conf" is ignored, giving ~/.config instead.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && std::filesystem::path(xdg).is_absolute())
    return xdg;
  auto home = HomeDir();
  if (home.empty()) return {};
  return home / ".config";
}

}  // namespace velmora::platform
