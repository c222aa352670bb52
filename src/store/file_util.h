// Small file helpers of the engine.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora {

// True when the path can be looked up (links followed).
bool Exists(const std::filesystem::path& path);
// True when the path can be looked up and is a folder.
bool IsDir(const std::filesystem::path& path);
// 32 lower-case hex digits of the MD5 of the text's bytes.
std::string MD5(std::string_view text);

}  // namespace velmora
