// The text of "pcs_config.json": the serialised fields in file order, how they are written (one-
// space indentation, Go's escapes) and read (absent or null keys keep the value they had; a key of
// the wrong type is an error), and the limits a saved file always holds. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "baidu/pcs.h"

namespace velmora::baidu {

struct BaiduBase {
  uint64_t UID = 0;
  std::string Name;
};

// One signed-in user.
struct Baidu : BaiduBase {
  std::string Sex;  // "♂", "♀", "unknown", or "default" for a forced login
  double Age = 0;
  std::string BDUSS;
  std::string PTOKEN;
  std::string STOKEN;
  std::string SBOXTKN;
  std::string COOKIES;  // the sign-in window's whole cookie text
  std::string Workdir;  // "/" after sign-in
};

// The serialised fields, in file order.
struct PCSConfigData {
  uint64_t BaiduActiveUID = 0;
  std::vector<Baidu> BaiduUserList;
  int AppID = 266719;
  int CacheSize = 65536;
  int MaxParallel = 1;
  int MaxUploadParallel = 4;
  int MaxDownloadLoad = 1;
  int MaxUploadLoad = 4;
  int64_t MaxDownloadRate = 0;
  int64_t MaxUploadRate = 0;
  std::string UserAgent;
  std::string PCSUA;
  std::string PCSAddr;
  std::string PanUA = kDefaultPanUA;
  std::string SaveDir;
  bool EnableHTTPS = true;
  std::string ForceLogin;
  std::string Proxy;
  std::string LocalAddrs;
  bool NoCheck = true;
  bool IgnoreIllegal = false;
  std::string UPolicy = "fail";
};

// The file text of `data`: one-space indentation, keys in file order, Go's escapes.
std::string RenderConfig(const PCSConfigData& data);
// Reads `text` over `data`: present keys replace fields, others stay. On an error (not JSON, not
// an object, a key of the wrong type) `data` may be half-changed: read into a copy.
std::expected<void, std::string> ReadConfig(std::string_view text, PCSConfigData& data);
// Brings the limits back into range before a save: a cache of at least 1 KiB, at least one of
// each parallel count and load, a known upload policy ("fail" otherwise).
void FixConfig(PCSConfigData& data);

}  // namespace velmora::baidu
