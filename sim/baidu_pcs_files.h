// The PCS host's file routes: metadata (GET with "path", POST with a multipart "param" naming
// several paths), listing (limit, by, order) and folder creation over the users' trees of the
// Baidu world, with the service's error replies (31066 for a missing path, 31045 without a valid
// BDUSS, 31061 for a taken path). Each user's tree also holds a "/browse" folder of awkward
// names (pattern characters, spaces, CJK, twelve sub-folders) for browsing and walking.
//
// Listings and metadata can be made slow: every such request then takes that long, so a client
// that walks folders in parallel shows it. The service counts the listings in flight, the most
// seen at once, and since the last reset how long each count lasted and how long building the
// listing replies took (apart from the delay).
//
// Control API (PCS host):
//   POST /__sim/baidu/pcs/slow     {"list_ms", "meta_ms"}            delay per request (0: none)
//   POST /__sim/baidu/pcs/pad      {"bytes"}  every file-route answer grows with trailing spaces to
//        at least that many bytes (0: none), so a client's cap on answers can be met exactly
//   POST /__sim/baidu/pcs/entries  {"uid", "entries": [{"path", "isdir"?, "size"?, "name"?, "md5"?}]}
//        "name": what listings and metadata call the entry instead of its path's last part;
//        "md5": the MD5 the service lists for the file whatever its bytes are, as it does for
//        some old uploads (otherwise the MD5 of the bytes served)
//   POST /__sim/baidu/pcs/tree     {"uid", "root", "fanout", "depth", "files"}  a generated tree:
//        `depth` levels of `fanout` folders under root, `files` files in each deepest folder
//   GET  /__sim/baidu/pcs/log      the file requests received (method, path, query)
//   POST /__sim/baidu/pcs/list_fault {"path", "count" (-1: all), "status"? (500)}  listings of that
//        folder fail with the HTTP status, so a walk that drops a folder shows it
//   POST /__sim/baidu/pcs/reset    clears the log, the in-flight maximum and the timings
//   GET  /__sim/state              key "baidu_pcs": delays, max_lists_in_flight, requests,
//        lists_served, list_in_flight_seconds (seconds spent at each count 0, 1, ...; the last
//        stretch up to now included), list_busy_seconds (the sum of every listing's time in
//        flight) and list_build_seconds (the part of it spent building replies)
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace httplib {
class Server;
}

namespace velmora::sim {

class Sim;
class BaiduWorld;

// What the file routes received and how slow they are. Thread-safe.
class PcsFiles {
 public:
  struct Logged {
    std::string http_method;  // "GET", "POST"
    std::string method;       // the "method" query value
    std::map<std::string, std::string> query;
    std::string param;        // the multipart "param" field of a POST meta
  };

  void SetDelays(std::chrono::milliseconds list, std::chrono::milliseconds meta);
  std::chrono::milliseconds ListDelay() const;
  std::chrono::milliseconds MetaDelay() const;
  void SetAnswerSize(int64_t bytes);
  int64_t AnswerSize() const;

  void Log(Logged entry);
  std::vector<Logged> Requests() const;
  // Clears the log and the timings; the listing faults stay.
  void Reset();

  // The next `count` listings of folder `path` (-1: every one) answer HTTP `status`.
  void SetListFault(const std::string& path, int count, int status);
  // The status the next listing of `path` answers with, spending one of its count; 0: none.
  int TakeListFault(const std::string& path);

  // Counting of listings in flight; `build` is the time the reply took to make.
  void ListStarted();
  void ListEnded(std::chrono::steady_clock::duration build);
  int MaxListsInFlight() const;

  nlohmann::json State() const;

 private:
  // Adds the time since the last change to the current in-flight count.
  void AccountLocked(std::chrono::steady_clock::time_point now) const;

  mutable std::mutex mu_;
  std::chrono::milliseconds list_delay_{0};  // guarded by mu_
  std::chrono::milliseconds meta_delay_{0};  // guarded by mu_
  int64_t answer_size_ = 0;                  // guarded by mu_
  std::vector<Logged> log_;                  // guarded by mu_
  int in_flight_ = 0;                        // guarded by mu_
  int max_in_flight_ = 0;                    // guarded by mu_
  mutable std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();  // guarded by mu_
  mutable std::vector<std::chrono::steady_clock::duration> at_count_;                       // guarded by mu_
  std::chrono::steady_clock::duration build_{};                                             // guarded by mu_
  int64_t served_ = 0;                                                                       // guarded by mu_
  struct ListFault {
    int count = 0;
    int status = 500;
  };
  std::map<std::string, ListFault> list_faults_;  // guarded by mu_
};

// The PcsFiles of `sim` (created by the install hook; lives as long as the process).
PcsFiles& PcsFilesOf(Sim& sim);

// Adds the "/browse" tree to the user's tree.
void SeedBrowseTree(BaiduWorld& world, uint64_t uid);

// Installs the file routes and the control API on the PCS host, over `world`.
void InstallBaiduPcsFiles(Sim& sim, httplib::Server& server, std::shared_ptr<BaiduWorld> world);

}  // namespace velmora::sim
