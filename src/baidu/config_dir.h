// Where the configuration lives and where downloads go by default. Reads the environment and the
// executable's folder; thread-safe as long as nothing changes the environment meanwhile.
#pragma once

#include <filesystem>
#include <string>

namespace velmora::baidu {

inline constexpr const char* kConfigFileName = "pcs_config.json";

// The configuration folder: VELMORA_CONFIG_DIR (absolute as is, else under the executable's
// folder); else the executable's folder when it holds pcs_config.json; else APPDATA/Velmora; else
// (systems without APPDATA) the user's configuration folder /Velmora, the store's folder too.
std::filesystem::path GetConfigDir();
// The save folder used when the configuration names none: <home>/Downloads/Velmora.
std::string DefaultSaveDir();

}  // namespace velmora::baidu
