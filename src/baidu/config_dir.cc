/*
 * Picks the configuration folder and the default download folder by trying candidates in a fixed
 * order; neither function creates the folder it returns.
 */
#include "baidu/config_dir.h"

#include <cstdlib>

#include "net/trace.h"
#include "platform/paths.h"

namespace velmora::baidu {
namespace fs = std::filesystem;

fs::path GetConfigDir() {
  fs::path exe_dir = platform::ExecutableDir();
  if (const char* dir = std::getenv("VELMORA_CONFIG_DIR")) {
    fs::path p(dir);
    if (p.is_absolute()) return p;
    // With the program in /opt/app, "../conf" gives /opt/conf, whatever the working directory is.
    return (exe_dir / p).lexically_normal();
  }
  std::error_code ec;
  // With `ec`, a failed check counts as "not there" instead of throwing.
  if (!exe_dir.empty() && fs::exists(exe_dir / kConfigFileName, ec)) return exe_dir;
  if (const char* appdata = std::getenv("APPDATA")) return fs::path(appdata) / "Velmora";
  // No APPDATA outside Windows: the per-user configuration folder, where the store lives too.
  if (auto user = platform::UserConfigDir(); !user.empty()) return user / "Velmora";
  net::TraceWarn("BDCONFIG", "Environment APPDATA not set");
  return exe_dir;
}

std::string DefaultSaveDir() {
  fs::path home = platform::HomeDir();
  if (home.empty()) home = fs::temp_directory_path();
  return (home / "Downloads" / "Velmora").string();
}

}  // namespace velmora::baidu
