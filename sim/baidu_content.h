// The Baidu content servers of velmora-sim: files served with exact Range semantics and the
// "x-bs-file-size" header, a per-connection throttle, and faults switched on through the control
// API. File bytes are a pure function of a 64-bit key, so a 1 GiB file costs no memory and any
// client can check what it received.
//
// Control API on the content service (JSON bodies):
//   POST /__sim/content/files     {"name", "size", "key"?, "data"?, "uid"?, "baidu_path"?}
//                                 -> {"url", "md5", "size"}; with uid and baidu_path the file is
//                                 also what locatedownload answers for that user's path
//   POST /__sim/content/faults    {"faults": [fault, ...]}            replaces the fault list
//   POST /__sim/content/throttle  {"bytes_per_second": N}             0: unthrottled
//   GET  /__sim/content/stats                                         bytes served, request log
//   POST /__sim/content/reset     clears faults, throttle and stats (files stay)
// A fault: {"kind": "drop_after" | "status" | "stall" | "wrong_length" | "short_body" | "ignore_range" | "slow"
//                   | "file_size",
//           "bytes": K (drop_after; stall: quiet after K body bytes, default 0; file_size: the
//           "x-bs-file-size" announced instead of the file's size, the body staying the file's),
//           "status": code (status), "stall_ms": ms (stall, default 3000),
//           "bytes_per_second": N (slow: this answer's pace), "count": requests it applies to
//           (-1: all, default 1), "skip": matching requests let through first (default 0),
//           "file": only this file name (default: any)}
// The request log names a request's fault only when the fault changed that answer (a drop after
// more bytes than the answer holds, for one, changes nothing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// The bytes of a generated file at `offset`; the same (key, offset) always gives the same bytes.
void FillContent(uint64_t key, int64_t offset, char* out, size_t n);
// MD5 (lower-case hex) of the generated file of `size` bytes.
std::string GeneratedContentMd5(uint64_t key, int64_t size);
// A key for a name, so that every simulated world gives a path the same bytes.
uint64_t ContentKeyOf(const std::string& name, uint64_t seed);
// The content file that serves a file of a user's tree when no file was registered for its path.
std::string TreeContentName(uint64_t uid, uint64_t fs_id);

struct ContentFault {
  enum class Kind { kDropAfter, kStatus, kStall, kWrongLength, kShortBody, kIgnoreRange, kSlow, kFileSize };
  Kind kind = Kind::kStatus;
  int64_t bytes = 0;
  int64_t bytes_per_second = 0;
  int status = 500;
  int stall_ms = 3000;
  int count = 1;
  int skip = 0;
  std::string file;
};

// Files, faults, throttle and statistics of one simulator's content service. Thread-safe.
class ContentStore {
 public:
  struct File {
    std::string name;
    int64_t size = 0;
    uint64_t key = 0;
    std::shared_ptr<const std::string> data;  // explicit bytes instead of generated ones
  };
  struct RequestLog {
    std::string file;
    int64_t begin = 0, end = 0;  // the range answered, half-open; 0,0 for error answers
    int status = 0;
    std::string fault;
  };

  explicit ContentStore(uint64_t seed) : seed_(seed) {}

  // Adds or replaces a file. The key defaults to ContentKeyOf(name, seed).
  void PutGenerated(const std::string& name, int64_t size, std::optional<uint64_t> key = std::nullopt);
  void PutBytes(const std::string& name, std::string data);
  // The content file a user's Baidu path downloads from.
  void MapBaiduPath(uint64_t uid, const std::string& path, const std::string& name);
  std::optional<std::string> NameForBaiduPath(uint64_t uid, const std::string& path) const;
  std::optional<File> Get(const std::string& name) const;
  // Cached per file.
  std::string Md5Of(const std::string& name);
  void Read(const File& f, int64_t offset, char* out, size_t n) const;

  void SetFaults(std::vector<ContentFault> faults);
  // The fault for the next request of `file`, spending one of its count.
  std::optional<ContentFault> TakeFault(const std::string& file);
  void SetThrottle(int64_t bytes_per_second);
  int64_t Throttle() const;
  void AddServed(const std::string& file, int64_t n);
  void Log(RequestLog entry);
  void Reset();
  nlohmann::json Stats() const;

 private:
  void PutLocked(File f);

  // Looked up by name on every request: worlds of a hundred thousand files must not cost a scan each.
  const uint64_t seed_;
  mutable std::mutex mu_;
  std::vector<File> files_;                                   // guarded by mu_, in the order added
  std::unordered_map<std::string, size_t> file_at_;           // guarded by mu_ (name -> index in files_)
  std::unordered_map<std::string, std::string> md5_;          // guarded by mu_ (name -> md5)
  std::vector<ContentFault> faults_;                          // guarded by mu_
  int64_t throttle_ = 0;                                      // guarded by mu_
  std::unordered_map<std::string, int64_t> served_;           // guarded by mu_
  std::vector<RequestLog> log_;                               // guarded by mu_
  std::unordered_map<std::string, std::string> baidu_paths_;  // guarded by mu_ ("uid:path" -> name)
};

// The content service's store of `sim`, created on first use; lives as long as the process.
ContentStore& ContentStoreOf(Sim& sim);

// The name of the content file a user's Baidu file downloads from: the one registered for its
// path, else generated bytes of the file's size under a name of its own (stored on first use).
// Nothing for a folder or a path the user's tree lacks.
std::optional<std::string> ContentNameOfBaiduFile(Sim& sim, uint64_t uid, const std::string& path);

// The drive's content hash of a content file's bytes, computed here independently of the
// program: SHA-1 over the SHA-1 digests of blocks (256 KiB up to 128 MiB, 512 KiB up to 256 MiB,
// 1 MiB up to 512 MiB, 2 MiB beyond), 40 upper-case hex digits.
std::string ContentGcid(const ContentStore& store, const ContentStore::File& file);

// Install hook of the "baidu_content" service.
void InstallBaiduContent(Sim& sim, httplib::Server& server);

// The PCS host's "file?method=locatedownload": the BDUSS cookie names the user, the signature
// (time, rand, devuid, cuid) is checked with the settings' salt, and the reply lists three links
// for the file: one on a cache-node host (the settings' cache-node host with ".invalid" appended,
// so it can never be reached) and two on this content service. A path registered with uid and
// baidu_path is served from that file; another file of the user's seeded tree gets generated bytes
// of its size. Installed beside the PCS routes; other requests pass through untouched.
void InstallBaiduLocateDownload(Sim& sim, httplib::Server& server);

}  // namespace velmora::sim
