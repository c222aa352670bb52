// Share links on the Baidu netdisk web host of velmora-sim: the share page in its short-link form
// (/s/1<surl>) and its code-entry form (/share/init?surl=<surl>), the extraction-code check that
// hands out the share's access cookie, and the transfer that copies shared items into the user's
// own tree (where the PCS routes list them and locatedownload serves their bytes).
//
// What a genuine client must send, checked as the service does: the BDUSS and STOKEN cookies of a
// signed-in user (without them the page carries no share data), the user's bdstoken, the four
// fixed share pairs (app_id 250528, channel chunlei, clienttype 0, web 1) on verify and transfer,
// a form body with its content type, the Referer of each step, and for a share with a code the
// "BDCLND" cookie that the verification set. A share with a code is reached without that cookie
// only through a redirect to its code-entry page, which carries no file list.
//
// Transfer replies: errno 0 with "info" (one entry per item, the item's path in the sharer's
// tree); errno 12 with "target_file_nums" and "target_file_nums_limit" when the items hold more
// files than the user may save at once, or with the clashing items (their "errno" -30) when the
// destination folder already holds an item of the same name; errno 2 (with "show_msg") for a
// request the service does not accept, -6 without a signed-in user, -9 without access.
//
// Seeded shares (sharer not among the users):
//   "vmThreeItems" code "vm42": folder "分享 资料" {"a,b.txt", "子目录/深 层.bin"}, "说明.md",
//                               "逗号,名字.txt" (three items, four files)
//   "vmOpenFile"   no code:     "公开 文件.txt"
//   "vmExpired"    expired (the page says the link is gone)
//
// Control API (netdisk web host, JSON bodies):
//   POST /__sim/baidu/shares       {"surl", "pwd"?, "expired"?, "items": [{"path", "isdir"?, "size"?}]}
//                                  adds or replaces a share (item paths relative to the share,
//                                  missing parent folders added) -> {"link"}
//   POST /__sim/baidu/share/limit  {"uid", "limit"}  files one transfer may save (default 500)
//   GET  /__sim/state              key "baidu_share": shares, limits, request counts
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace httplib {
class Server;
}

namespace velmora::sim {

class Sim;

struct SimShareItem {
  std::string path;  // relative to the share: "dir/file"
  bool isdir = false;
  int64_t size = 0;
  uint64_t fs_id = 0;  // filled in by ShareStore::Put
};

struct SimShare {
  std::string surl;  // the short code; the share key is "1" + surl
  std::string pwd;   // 4 characters; empty: no code
  bool expired = false;
  uint64_t shareid = 0;  // filled in by ShareStore::Put
  uint64_t share_uk = 0;
  std::vector<SimShareItem> items;
};

inline constexpr int kDefaultShareTransferLimit = 500;

// Shares, per-user transfer limits and request counts. Thread-safe.
class ShareStore {
 public:
  ShareStore();

  // Adds or replaces the share with this surl; fills ids and missing parent folders.
  void Put(SimShare share);
  std::optional<SimShare> BySurl(const std::string& surl) const;
  std::optional<SimShare> ByShareId(uint64_t shareid) const;

  void SetLimit(uint64_t uid, int limit);
  int Limit(uint64_t uid) const;

  // Counts by route: "page", "init", "verify", "transfer".
  void Count(const std::string& what);
  int Requests(const std::string& what) const;
  nlohmann::json State() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, SimShare> shares_;   // guarded by mu_
  std::map<uint64_t, int> limits_;           // guarded by mu_
  std::map<std::string, int> counts_;        // guarded by mu_
  uint64_t next_fs_id_ = 700000000001;       // guarded by mu_
};

// The share store of `sim`, fresh at each start of its netdisk web host.
ShareStore& ShareStoreOf(Sim& sim);

// The path of a shared item in the sharer's tree, as the page and the transfer reply name it.
std::string SharerPath(const std::string& item_path);

// Installs the share routes and their control API on the netdisk web host.
void InstallBaiduShare(Sim& sim, httplib::Server& server);

}  // namespace velmora::sim
