// The Baidu side of velmora-sim's world: signed-in users (BDUSS, uid, name, profile) and each
// user's netdisk tree with awkward names, derived from the seed; and the routes of the forum,
// forum client, passport and PCS hosts that serve it. Wire details are checked the way the real
// hosts do: the forum login's form signature, the profile's raw-query signature, the BDUSS cookie.
//
// Control API (any Baidu service):
//   POST /__sim/baidu/users  {"uid", "name", "bduss", "sex"?, "age"?}  adds or replaces a user
//   GET  /__sim/state        key "baidu": users (with their BDUSS, test data only) and request counts
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace httplib {
class Server;
}

namespace velmora::sim {

class Sim;

struct BaiduSimUser {
  uint64_t uid = 0;
  std::string name;
  std::string bduss;
  int sex = 0;          // 1 male, 2 female, 0 unknown
  std::string age;      // years as the forum gives them ("5.5")
};

struct BaiduSimEntry {
  std::string path;  // absolute Baidu path
  bool isdir = false;
  int64_t size = 0;
  uint64_t fs_id = 0;
  std::string md5;  // a file's: of the bytes the content service serves for it, unless given
  int64_t mtime = 0;
  std::string listed_name;  // what listings call it instead of the path's last part (hostile names)
};

// Users and trees. Thread-safe.
class BaiduWorld {
 public:
  explicit BaiduWorld(uint64_t seed);

  void PutUser(BaiduSimUser user);
  std::optional<BaiduSimUser> UserByBduss(const std::string& bduss) const;
  std::optional<BaiduSimUser> UserByUid(uint64_t uid) const;
  std::optional<BaiduSimUser> UserByName(const std::string& name) const;
  std::vector<BaiduSimUser> Users() const;

  // The entry at `path` of the user's tree, and the children of a folder. A file's MD5 is worked
  // out on first read (outside the lock: a large file takes a while) and kept.
  std::optional<BaiduSimEntry> Meta(uint64_t uid, const std::string& path) const;
  std::vector<BaiduSimEntry> List(uint64_t uid, const std::string& dir) const;
  // Whether a folder holds a folder, without copying its entries (or hashing its files).
  bool HasSubfolder(uint64_t uid, const std::string& dir) const;
  // Adds an entry (absolute, cleaned path) to the user's tree, creating missing parent folders.
  // A zero fs_id or mtime are filled in (a file's empty md5 on first read). False when the path is taken,
  // a parent is a file, or the user has no tree.
  bool AddEntry(uint64_t uid, BaiduSimEntry entry);

  void Count(const std::string& what);
  nlohmann::json State() const;

 private:
  void SeedTree(uint64_t uid);
  // Fills the empty MD5s of files in `entries` and keeps them in the tree.
  void FillMd5(uint64_t uid, std::vector<BaiduSimEntry>& entries) const;
  bool AddEntryLocked(uint64_t uid, BaiduSimEntry entry);
  const uint64_t seed_;
  mutable std::mutex mu_;
  std::vector<BaiduSimUser> users_;                              // guarded by mu_
  mutable std::map<uint64_t, std::vector<BaiduSimEntry>> trees_;  // guarded by mu_
  // Per user: path -> position in the tree, folder -> positions of its children (large trees).
  std::map<uint64_t, std::unordered_map<std::string, size_t>> by_path_;                // guarded by mu_
  std::map<uint64_t, std::unordered_map<std::string, std::vector<size_t>>> by_parent_;  // guarded by mu_
  uint64_t next_added_id_ = 900000000000;                                              // guarded by mu_
  std::map<std::string, int> counts_;                             // guarded by mu_
};

// The world of `sim`, created on first use.
BaiduWorld& BaiduWorldOf(Sim& sim);

// Install hooks of the Baidu services this file simulates.
void InstallBaiduForum(Sim& sim, httplib::Server& server);
void InstallBaiduForumClient(Sim& sim, httplib::Server& server);
void InstallBaiduPassport(Sim& sim, httplib::Server& server);
void InstallBaiduPcs(Sim& sim, httplib::Server& server);

}  // namespace velmora::sim
