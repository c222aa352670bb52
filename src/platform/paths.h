// Where things live on this system.
#pragma once

#include <filesystem>

namespace velmora::platform {

// The folder holding the running executable; empty when the system cannot tell.
std::filesystem::path ExecutableDir();

// The per-user configuration folder of the system (POSIX: $XDG_CONFIG_HOME, else ~/.config;
// Windows: %APPDATA%). Empty when neither is known.
std::filesystem::path UserConfigDir();

// The user's home folder; empty when unknown.
std::filesystem::path HomeDir();

}  // namespace velmora::platform
