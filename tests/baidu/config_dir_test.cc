#include "baidu/config_dir.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/paths.h"

namespace velmora::baidu {
namespace {

namespace fs = std::filesystem;

TEST(ConfigDirTest, EnvironmentRules) {
  const char* old = std::getenv("VELMORA_CONFIG_DIR");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("VELMORA_CONFIG_DIR", "/abs/dir", 1);
  EXPECT_EQ(GetConfigDir(), fs::path("/abs/dir"));
  setenv("VELMORA_CONFIG_DIR", "rel/dir", 1);
  EXPECT_EQ(GetConfigDir(), (platform::ExecutableDir() / "rel" / "dir").lexically_normal());
  unsetenv("VELMORA_CONFIG_DIR");
  unsetenv("APPDATA");
  EXPECT_EQ(GetConfigDir(), platform::UserConfigDir() / "Velmora");
  if (saved) setenv("VELMORA_CONFIG_DIR", saved->c_str(), 1);
}

}  // namespace
}  // namespace velmora::baidu
