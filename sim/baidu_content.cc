/*
 * Serves the bytes of files in a simulated Baidu drive over HTTP and answers the signed requests
 * that ask where a file can be downloaded. Each Sim has a ContentStore in a registry; it holds the
 * files, the mapped drive paths, the planned faults and the counters. A locate request is checked,
 * its path is resolved to a content name, and the answer lists URLs under /file/; ServeFile then
 * streams that name, bent by at most one fault. Installing the content service replaces the Sim's
 * store, so it must come before files are added or references kept.
 */
#include "sim/baidu_content.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <openssl/evp.h>

#include "sim/baidu_world.h"
#include "sim/sim.h"
#include "util/md5.h"

namespace velmora::sim {

namespace {

// The finishing steps of SplitMix64. Each step can be undone, so different inputs give different
// outputs.
uint64_t Mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Word number `index` of the content, computed without the words before it, which is what lets a
// range start anywhere in a file.
uint64_t Word(uint64_t key, uint64_t index) { return Mix(key + (index + 1) * 0x9E3779B97F4A7C15ULL); }

// host of "scheme://host[:port]/..." without the port.
std::string HostOf(const std::string& url) {
  std::string rest = url.substr(url.find("://") == std::string::npos ? 0 : url.find("://") + 3);
  rest = rest.substr(0, rest.find('/'));
  return rest.substr(0, rest.find(':'));
}

nlohmann::json ErrorBody(int code, const std::string& msg) {
  return {{"error_code", code}, {"error_msg", msg}, {"request_id", 4135237810915232843LL}};
}

// Half-open, so the length is end - begin; the Range and Content-Range headers name the last byte
// instead and need a step of one.
struct ByteRange {
  int64_t begin = 0, end = 0;  // half-open
};

// Takes a number only when it uses up the whole text. Empty text, "5x", "-1" and values too large
// for int64_t give nullopt.
std::optional<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// One "bytes=" range against a file of `size` bytes. nullopt: no usable Range (answer the whole
// file); a range with begin == end == -1: unsatisfiable.
std::optional<ByteRange> ParseRange(const std::string& header, int64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  std::string_view h = header;
  if (!h.starts_with(kPrefix)) return std::nullopt;
  h.remove_prefix(kPrefix.size());
  if (h.find(',') != std::string_view::npos) return std::nullopt;  // several ranges: whole file
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = h.substr(0, dash), last = h.substr(dash + 1);
  // "-n" asks for the last n bytes: with a size of 1000, "-200" gives 800 to 1000, and "-5000" is
  // held to the whole file.
  if (first.empty()) {
    auto n = ParseInt(last);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return ByteRange{-1, -1};
    return ByteRange{size - std::min(*n, size), size};
  }
  auto a = ParseInt(first);
  if (!a) return std::nullopt;
  std::optional<int64_t> b;
  if (!last.empty()) {
    b = ParseInt(last);
    // An end before the start makes the header malformed, so it is ignored rather than refused.
    if (!b || *b < *a) return std::nullopt;
  }
  // Also catches every start in an empty file.
  if (*a >= size) return ByteRange{-1, -1};
  // The last byte in the header is inclusive: "0-99" becomes 0 to 100. An end beyond the file is
  // cut to its size.
  int64_t end = b ? std::min(*b + 1, size) : size;
  return ByteRange{*a, end};
}

// These names are used both in the faults that clients post and in the request log.
const char* FaultName(ContentFault::Kind k) {
  switch (k) {
    case ContentFault::Kind::kDropAfter: return "drop_after";
    case ContentFault::Kind::kStatus: return "status";
    case ContentFault::Kind::kStall: return "stall";
    case ContentFault::Kind::kWrongLength: return "wrong_length";
    case ContentFault::Kind::kShortBody: return "short_body";
    case ContentFault::Kind::kIgnoreRange: return "ignore_range";
    case ContentFault::Kind::kSlow: return "slow";
    case ContentFault::Kind::kFileSize: return "file_size";
  }
  return "";
}

// Reads names back by comparing with FaultName. A new kind has to be added to this list as well as
// to the switch, or ParseFault will refuse it.
std::optional<ContentFault::Kind> FaultKind(const std::string& s) {
  for (auto k : {ContentFault::Kind::kDropAfter, ContentFault::Kind::kStatus, ContentFault::Kind::kStall,
                 ContentFault::Kind::kWrongLength, ContentFault::Kind::kShortBody, ContentFault::Kind::kIgnoreRange,
                 ContentFault::Kind::kSlow, ContentFault::Kind::kFileSize})
    if (s == FaultName(k)) return k;
  return std::nullopt;
}

// Guards the map alone; what is inside a store has the store's own mutex.
std::mutex registry_mu;
// Callers must hold registry_mu while they use the returned map.
std::map<const Sim*, std::shared_ptr<ContentStore>>& Registry() {
  static std::map<const Sim*, std::shared_ptr<ContentStore>> r;
  return r;
}

// Puts a new store in place of one the Sim may already have. Handlers that captured the old
// shared_ptr keep it alive, but a plain reference from ContentStoreOf does not.
std::shared_ptr<ContentStore> FreshStore(Sim& sim) {
  std::lock_guard lock(registry_mu);
  auto store = std::make_shared<ContentStore>(sim.Seed());
  Registry()[&sim] = store;
  return store;
}

void Json(httplib::Response& res, const nlohmann::json& j, int status = 200) {
  res.status = status;
  res.set_content(j.dump(), "application/json");
}

}  // namespace

// Writes n bytes of the content from `offset`, which must not be negative; the result is the same
// however a file is split into reads. Offset 13 starts in word 1 and skips 5 bytes, so the first
// round copies 3 bytes at most and the later ones start at a word's beginning.
void FillContent(uint64_t key, int64_t offset, char* out, size_t n) {
  uint64_t index = static_cast<uint64_t>(offset) / 8;
  size_t skip = static_cast<size_t>(offset % 8);
  while (n > 0) {
    uint64_t w = Word(key, index++);
    char bytes[8];
    std::memcpy(bytes, &w, 8);
    size_t take = std::min<size_t>(8 - skip, n);
    std::memcpy(out, bytes + skip, take);
    out += take;
    n -= take;
    skip = 0;
  }
}

std::string GeneratedContentMd5(uint64_t key, int64_t size) {
  Md5 md5;
  // Sized to the file: listings hash tens of thousands of small files, and clearing a whole
  // MiB for each cost far more than the hashing.
  std::vector<char> buf(static_cast<size_t>(std::clamp<int64_t>(size, 0, 1 << 20)));
  // The buffer is empty just for sizes of zero or less, and then the loop does not run; otherwise
  // each round takes at least one byte.
  for (int64_t at = 0; at < size;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(size - at, static_cast<int64_t>(buf.size())));
    FillContent(key, at, buf.data(), n);
    md5.Update(buf.data(), n);
    at += static_cast<int64_t>(n);
  }
  return md5.HexDigest();
}

// Holds both ids, so equal fs_ids of two users stay apart: user 7 and fs_id 42 give "u7-42".
std::string TreeContentName(uint64_t uid, uint64_t fs_id) {
  return "u" + std::to_string(uid) + "-" + std::to_string(fs_id);
}

// Hashes the name byte by byte in the manner of FNV-1a and mixes in the seed, so a name gets the
// same content in each run with the same seed.
uint64_t ContentKeyOf(const std::string& name, uint64_t seed) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ULL;
  return Mix(h ^ Mix(seed));
}

// The caller holds mu_. A known name is replaced in its old slot, which keeps the indexes in
// file_at_ valid. The cached MD5 is dropped first, or the new bytes would be reported with the old
// hash.
void ContentStore::PutLocked(File f) {
  md5_.erase(f.name);
  if (auto at = file_at_.find(f.name); at != file_at_.end()) {
    files_[at->second] = std::move(f);
    return;
  }
  // The size before the push is the index of the new slot, and the name must be read before `f` is
  // moved away.
  file_at_[f.name] = files_.size();
  files_.push_back(std::move(f));
}

void ContentStore::PutGenerated(const std::string& name, int64_t size, std::optional<uint64_t> key) {
  std::lock_guard lock(mu_);
  PutLocked(File{name, size, key.value_or(ContentKeyOf(name, seed_)), nullptr});
}

void ContentStore::PutBytes(const std::string& name, std::string data) {
  // Braces evaluate from left to right, so the size is read before the last element moves the data
  // out.
  File f{name, static_cast<int64_t>(data.size()), 0, std::make_shared<const std::string>(std::move(data))};
  std::lock_guard lock(mu_);
  PutLocked(std::move(f));
}

// Does not check that the name is stored. The uid is all digits, so the first colon ends it and
// the keys of two users cannot meet.
void ContentStore::MapBaiduPath(uint64_t uid, const std::string& path, const std::string& name) {
  std::string key = std::to_string(uid) + ":" + path;
  std::lock_guard lock(mu_);
  baidu_paths_[key] = name;
}

std::optional<std::string> ContentStore::NameForBaiduPath(uint64_t uid, const std::string& path) const {
  std::string key = std::to_string(uid) + ":" + path;
  std::lock_guard lock(mu_);
  if (auto it = baidu_paths_.find(key); it != baidu_paths_.end()) return it->second;
  return std::nullopt;
}

// Returns a copy, so a caller can go on reading without the lock while the entry is replaced.
// Bytes given outright are shared through the pointer, not copied.
std::optional<ContentStore::File> ContentStore::Get(const std::string& name) const {
  std::lock_guard lock(mu_);
  if (auto at = file_at_.find(name); at != file_at_.end()) return files_[at->second];
  return std::nullopt;
}

// Hashes without holding the lock, so a large file does not hold up other requests; two callers at
// once may both do the work. The first lock ends before Get, which takes mu_ itself. An unknown
// name gives an empty string.
std::string ContentStore::Md5Of(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    if (auto it = md5_.find(name); it != md5_.end()) return it->second;
  }
  auto f = Get(name);
  if (!f) return "";
  std::string md5 = f->data ? Md5Hex(*f->data) : GeneratedContentMd5(f->key, f->size);
  std::lock_guard lock(mu_);
  md5_[name] = md5;
  return md5;
}

// Does no range check: the caller must keep offset + n within the file's size, as ServeFile and
// ContentGcid do.
void ContentStore::Read(const File& f, int64_t offset, char* out, size_t n) const {
  if (f.data)
    std::memcpy(out, f.data->data() + offset, n);
  else
    FillContent(f.key, offset, out, n);
}

void ContentStore::SetFaults(std::vector<ContentFault> faults) {
  std::lock_guard lock(mu_);
  faults_ = std::move(faults);
}

// The first fault in the list that fits the file and is not used up decides. A negative count
// lasts forever, and an empty file name fits each request. While skip is above zero the request
// uses one skip and is served as usual, without a look at later faults. With skip 1 and count 2,
// the first request is normal and the next two are hit.
std::optional<ContentFault> ContentStore::TakeFault(const std::string& file) {
  std::lock_guard lock(mu_);
  for (auto& f : faults_) {
    if (f.count == 0 || (!f.file.empty() && f.file != file)) continue;
    if (f.skip > 0) {
      --f.skip;
      return std::nullopt;
    }
    if (f.count > 0) --f.count;
    return f;
  }
  return std::nullopt;
}

void ContentStore::SetThrottle(int64_t bytes_per_second) {
  std::lock_guard lock(mu_);
  throttle_ = bytes_per_second;
}

int64_t ContentStore::Throttle() const {
  std::lock_guard lock(mu_);
  return throttle_;
}

// Also takes a negative n, with which ServeFile undoes the count of a failed write.
void ContentStore::AddServed(const std::string& file, int64_t n) {
  std::lock_guard lock(mu_);
  served_[file] += n;
}

void ContentStore::Log(RequestLog entry) {
  std::lock_guard lock(mu_);
  // Entries past 100,000 are dropped to bound the memory; the byte counts in served_ go on.
  if (log_.size() < 100000) log_.push_back(std::move(entry));
}

// Leaves the files, mapped paths and MD5s in place, so URLs handed out earlier still work.
void ContentStore::Reset() {
  std::lock_guard lock(mu_);
  faults_.clear();
  throttle_ = 0;
  served_.clear();
  log_.clear();
}

nlohmann::json ContentStore::Stats() const {
  // Held for the whole snapshot, so that its lists and counts belong to the same moment.
  std::lock_guard lock(mu_);
  nlohmann::json served = nlohmann::json::object();
  for (const auto& [name, v] : served_) served[name] = v;
  nlohmann::json log = nlohmann::json::array();
  for (const auto& e : log_)
    log.push_back({{"file", e.file}, {"begin", e.begin}, {"end", e.end}, {"status", e.status}, {"fault", e.fault}});
  nlohmann::json files = nlohmann::json::array();
  for (const auto& f : files_) files.push_back({{"name", f.name}, {"size", f.size}});
  return {{"files", files}, {"served", served}, {"requests", log}, {"throttle", throttle_}};
}

// Makes a store on first use. The inner block releases registry_mu before FreshStore locks it;
// std::mutex cannot be locked twice by one thread.
ContentStore& ContentStoreOf(Sim& sim) {
  {
    std::lock_guard lock(registry_mu);
    auto it = Registry().find(&sim);
    if (it != Registry().end()) return *it->second;
  }
  return *FreshStore(sim);
}

// A path mapped by hand wins. Otherwise the drive's entry is looked up and content of its size is
// generated at the first request; later calls find that name and leave it alone. Folders and
// unknown paths give nullopt.
std::optional<std::string> ContentNameOfBaiduFile(Sim& sim, uint64_t uid, const std::string& path) {
  ContentStore& store = ContentStoreOf(sim);
  if (auto name = store.NameForBaiduPath(uid, path)) return name;
  auto e = BaiduWorldOf(sim).Meta(uid, path);
  if (!e || e->isdir) return std::nullopt;
  std::string name = TreeContentName(uid, e->fs_id);
  if (!store.Get(name)) store.PutGenerated(name, e->size);
  return name;
}

// The SHA-1 of the SHA-1 digests of the file's blocks, in upper-case hex. An empty file has no
// blocks and gives the SHA-1 of no input.
std::string ContentGcid(const ContentStore& store, const ContentStore::File& file) {
  constexpr int64_t kMiB = 1 << 20;
  // Larger files use larger blocks: 200 MiB falls in the second step, so it is hashed as 400
  // blocks of 512 KiB.
  const int64_t block = file.size <= 128 * kMiB ? 256 * 1024
                        : file.size <= 256 * kMiB ? 512 * 1024
                        : file.size <= 512 * kMiB ? kMiB
                                                  : 2 * kMiB;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> outer(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(outer.get(), EVP_sha1(), nullptr);
  std::vector<char> buf(static_cast<size_t>(block));
  for (int64_t at = 0; at < file.size; at += block) {
    size_t n = static_cast<size_t>(std::min(block, file.size - at));
    store.Read(file, at, buf.data(), n);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(buf.data(), n, digest, &len, EVP_sha1(), nullptr);
    // The outer hash takes the raw digest bytes, not their hex text.
    EVP_DigestUpdate(outer.get(), digest, len);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(outer.get(), digest, &len);
  static const char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

namespace {

// Paces one connection's body to `rate` bytes per second; sleeps in short steps so a stopping
// server is not held up.
class Pacer {
 public:
  explicit Pacer(int64_t rate) : rate_(rate), start_(std::chrono::steady_clock::now()) {}
  // About 20 ms worth of data, held between 1 KiB and 256 KiB: a rate of 1,000,000 gives 20,000
  // bytes. A rate of zero or less means no pacing.
  size_t Chunk() const { return rate_ > 0 ? static_cast<size_t>(std::clamp<int64_t>(rate_ / 50, 1024, 262144)) : 262144; }
  // Waits until `sent` bytes are due, counted from the start of the response, so a late write is
  // made up for later instead of adding to the delay. At 1,000,000 bytes per second, the chunk
  // after the first 500,000 bytes waits until 0.5 s. False means the client can no longer be
  // written to.
  bool Wait(int64_t sent, httplib::DataSink& sink) {
    if (rate_ <= 0) return true;
    auto due = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(static_cast<double>(sent) / static_cast<double>(rate_)));
    while (true) {
      auto now = std::chrono::steady_clock::now();
      if (now >= due) return true;
      if (!sink.is_writable()) return false;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(due - now, std::chrono::milliseconds(50)));
    }
  }

 private:
  int64_t rate_;
  std::chrono::steady_clock::time_point start_;
};

// The order of the steps matters: a missing file is answered before TakeFault, so it uses up no
// planned fault, and a status fault answers before the Range header is looked at.
void ServeFile(const std::shared_ptr<ContentStore>& store, const httplib::Request& req, httplib::Response& res) {
  // The body is ours to cut: httplib must not apply the Range header a second time.
  const_cast<httplib::Request&>(req).ranges.clear();
  std::string name = req.matches[1];
  auto file = store->Get(name);
  if (!file) {
    store->Log({name, 0, 0, 404, ""});
    return Json(res, ErrorBody(31066, "file does not exist"), 404);
  }
  auto fault = store->TakeFault(name);
  std::string fault_name = fault ? FaultName(fault->kind) : "";
  if (fault && fault->kind == ContentFault::Kind::kStatus) {
    store->Log({name, 0, 0, fault->status, fault_name});
    int code = fault->status == 403 ? 31326 : fault->status == 429 ? 31034 : 31023;
    return Json(res, ErrorBody(code, fault->status == 403 ? "user is not authorized, hitcode:119" : "server busy"),
                fault->status);
  }
  const int64_t size = file->size;
  const bool other_size = fault && fault->kind == ContentFault::Kind::kFileSize;
  // Set before the range is worked out, so a 416 answer carries it too. The file-size fault
  // changes this header alone; the body and Content-Range keep the real size.
  res.set_header("x-bs-file-size", std::to_string(other_size ? fault->bytes : size));
  res.set_header("Accept-Ranges", "bytes");
  ByteRange range{0, size};
  int status = 200;
  bool range_ignored = false;
  if (req.has_header("Range")) {
    if (fault && fault->kind == ContentFault::Kind::kIgnoreRange) {
      range_ignored = true;
    } else if (auto r = ParseRange(req.get_header_value("Range"), size)) {
      // A negative begin is ParseRange's mark for a range that cannot be met.
      if (r->begin < 0) {
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        store->Log({name, 0, 0, 416, ""});
        return Json(res, ErrorBody(31299, "range not satisfiable"), 416);
      }
      range = *r;
      status = 206;
    }
  }
  // Shortens the announced range and the body alike: "0-99" is answered with 0-98 and 99 bytes. A
  // one-byte range is left alone, since nothing would remain of it.
  bool wrong_length = fault && fault->kind == ContentFault::Kind::kWrongLength && range.end - range.begin > 1;
  if (wrong_length) range.end -= 1;
  if (status == 206)
    res.set_header("Content-Range",
                   "bytes " + std::to_string(range.begin) + "-" + std::to_string(range.end - 1) + "/" + std::to_string(size));
  res.status = status;
  const int64_t length = range.end - range.begin;
  // Bytes after which the body stops short of what was announced.
  int64_t cut = -1;
  // A drop point at or past the end of the body would cut nothing, so it is not treated as a cut.
  if (fault && fault->kind == ContentFault::Kind::kDropAfter && fault->bytes < length) cut = fault->bytes;
  if (fault && fault->kind == ContentFault::Kind::kShortBody && length > 0) cut = length - 1;
  // A stall goes quiet after `stall_after` body bytes.
  const bool stall = fault && fault->kind == ContentFault::Kind::kStall && fault->bytes < length;
  const int stall_ms = stall ? fault->stall_ms : 0;
  const int64_t stall_after = stall ? fault->bytes : -1;
  const bool slow = fault && fault->kind == ContentFault::Kind::kSlow && fault->bytes_per_second > 0 && length > 0;
  // The log names a fault only when it altered the answer. A drop after 5,000 bytes on a body of
  // 1,000 is logged without one, although TakeFault has already used it up.
  const bool changed = range_ignored || wrong_length || cut >= 0 || stall || slow || other_size;
  store->Log({name, range.begin, range.end, status, changed ? fault_name : ""});
  // An empty body goes around the provider below, which would have nothing to write.
  if (length == 0) {
    res.set_content("", "application/octet-stream");
    return;
  }
  // A slow fault's own rate goes before the store's throttle. The rate is fixed here, so a later
  // SetThrottle affects new responses and not this one.
  auto pacer = std::make_shared<Pacer>(slow ? fault->bytes_per_second : store->Throttle());
  auto buf = std::make_shared<std::vector<char>>(pacer->Chunk());
  // httplib calls the provider again and again with the bytes sent so far, after ServeFile has
  // returned. It therefore owns what it uses: a copy of the file entry and shared pointers to the
  // store, pacer and buffer.
  res.set_content_provider(
      static_cast<size_t>(length), "application/octet-stream",
      [store, file = *file, range, cut, stall_ms, stall_after, pacer, buf](size_t offset, size_t, httplib::DataSink& sink) {
        int64_t sent = static_cast<int64_t>(offset);
        if (stall_ms > 0 && sent >= stall_after) {
          // A connection that goes quiet, then gives up.
          auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(stall_ms);
          // Sleeps in short steps, so that a client that leaves ends the stall early.
          while (std::chrono::steady_clock::now() < until && sink.is_writable())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return false;
        }
        // False aborts the response with fewer bytes than were announced, which is how the client
        // notices the cut.
        if (cut >= 0 && sent >= cut) return false;
        // Ends the chunk exactly at the cut or stall point, so that the next call arrives with
        // `sent` equal to it and takes one of the branches above.
        int64_t limit = cut >= 0 ? cut : stall_ms > 0 ? stall_after : range.end - range.begin;
        size_t n = static_cast<size_t>(std::min<int64_t>(limit - sent, static_cast<int64_t>(buf->size())));
        if (!pacer->Wait(sent, sink)) return false;
        store->Read(file, range.begin + sent, buf->data(), n);
        // Counted before the write: once the last bytes are written the client may read the
        // counter before this thread runs again. A write that fails takes its count back.
        store->AddServed(file.name, static_cast<int64_t>(n));
        if (!sink.write(buf->data(), n)) {
          store->AddServed(file.name, -static_cast<int64_t>(n));
          return false;
        }
        return true;
      });
}

// Just the kind is required. The default count of 1 makes a fault happen once. A field of the
// wrong type throws, which with_json turns into a 400.
std::optional<ContentFault> ParseFault(const nlohmann::json& j, std::string* error) {
  ContentFault f;
  auto kind = FaultKind(j.value("kind", ""));
  if (!kind) {
    *error = "unknown fault kind";
    return std::nullopt;
  }
  f.kind = *kind;
  f.bytes = j.value("bytes", int64_t{0});
  f.status = j.value("status", 500);
  f.stall_ms = j.value("stall_ms", 3000);
  f.bytes_per_second = j.value("bytes_per_second", int64_t{0});
  f.count = j.value("count", 1);
  f.skip = j.value("skip", 0);
  f.file = j.value("file", "");
  return f;
}

}  // namespace

void InstallBaiduContent(Sim& sim, httplib::Server& server) {
  auto store = FreshStore(sim);
  // Stalled and throttled connections each hold a server thread.
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Lets a client send many requests over one connection before the server closes it.
  server.set_keep_alive_max_count(100000);
  sim.AddStateProvider("baidu_content", [store] { return store->Stats(); });

  server.Get(R"(/file/(.+))", [store](const httplib::Request& req, httplib::Response& res) { ServeFile(store, req, res); });

  // Wraps a handler that wants a JSON object. An empty body counts as {}; text that does not
  // parse, other JSON types and exceptions from the handler are answered with 400.
  auto with_json = [](auto body) {
    return [body](const httplib::Request& req, httplib::Response& res) {
      nlohmann::json j;
      try {
        j = req.body.empty() ? nlohmann::json::object() : nlohmann::json::parse(req.body);
      } catch (const std::exception& e) {
        return Json(res, {{"error", std::string("bad JSON: ") + e.what()}}, 400);
      }
      if (!j.is_object()) return Json(res, {{"error", "expected a JSON object"}}, 400);
      try {
        body(j, res);
      } catch (const std::exception& e) {
        Json(res, {{"error", e.what()}}, 400);
      }
    };
  };
  std::string base = sim.Url("baidu_content");
  server.Post("/__sim/content/files", with_json([store, base](const nlohmann::json& j, httplib::Response& res) {
                std::string name = j.value("name", "");
                if (name.empty()) return Json(res, {{"error", "name missing"}}, 400);
                if (j.contains("data")) {
                  store->PutBytes(name, j["data"].get<std::string>());
                } else {
                  // The default of -1 tells a missing size from a size of 0, which is allowed.
                  int64_t size = j.value("size", int64_t{-1});
                  if (size < 0) return Json(res, {{"error", "size missing"}}, 400);
                  std::optional<uint64_t> key;
                  if (j.contains("key")) key = j["key"].get<uint64_t>();
                  store->PutGenerated(name, size, key);
                }
                if (j.contains("baidu_path"))
                  store->MapBaiduPath(j.value("uid", uint64_t{0}), j["baidu_path"].get<std::string>(), name);
                auto f = store->Get(name);
                Json(res, {{"url", base + "/file/" + name}, {"md5", store->Md5Of(name)}, {"size", f->size}});
              }));
  server.Post("/__sim/content/faults", with_json([store](const nlohmann::json& j, httplib::Response& res) {
                std::vector<ContentFault> faults;
                for (const auto& f : j.value("faults", nlohmann::json::array())) {
                  std::string error;
                  auto fault = ParseFault(f, &error);
                  // One bad entry refuses the whole list before SetFaults is reached, so the
                  // faults set earlier stay in force.
                  if (!fault) return Json(res, {{"error", error}}, 400);
                  faults.push_back(*fault);
                }
                store->SetFaults(std::move(faults));
                Json(res, {{"ok", true}});
              }));
  server.Post("/__sim/content/throttle", with_json([store](const nlohmann::json& j, httplib::Response& res) {
                // Leaving the field out gives 0, which turns pacing off.
                store->SetThrottle(j.value("bytes_per_second", int64_t{0}));
                Json(res, {{"ok", true}});
              }));
  server.Post("/__sim/content/reset", [store](const httplib::Request&, httplib::Response& res) {
    store->Reset();
    Json(res, {{"ok", true}});
  });
  server.Get("/__sim/content/stats", [store](const httplib::Request&, httplib::Response& res) { Json(res, store->Stats()); });
}

namespace {

// Lower-case, unlike ContentGcid: the locate check hashes this text again, so the case of the
// letters changes its result.
std::string Sha1Hex(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha1(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    hex.push_back(kHex[out[i] >> 4]);
    hex.push_back(kHex[out[i] & 15]);
  }
  return hex;
}

// Gives the value of the first BDUSS cookie, or empty text without one. Pairs are cut at ';' and
// the space after it is removed. The '=' belongs to the prefix, so a longer name that starts with
// BDUSS does not match.
std::string BdussCookie(const httplib::Request& req) {
  std::string cookies = req.get_header_value("Cookie");
  size_t pos = 0;
  while (pos < cookies.size()) {
    size_t semi = cookies.find(';', pos);
    std::string piece = cookies.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
    piece.erase(0, piece.find_first_not_of(' '));
    if (piece.starts_with("BDUSS=")) return piece.substr(6);
    if (semi == std::string::npos) break;
    pos = semi + 1;
  }
  return "";
}

// Why a locate request is refused, or empty when it is signed and formed as the service wants.
std::string CheckLocateRequest(const httplib::Request& req, const std::string& bduss, uint64_t uid,
                               const std::string& salt) {
  static const std::pair<const char*, const char*> kFixed[] = {
      {"apn_id", "1_0"}, {"app_id", "250528"}, {"channel", "0"},   {"check_blue", "1"}, {"clienttype", "17"},
      {"es", "1"},       {"esl", "1"},         {"freeisp", "0"},   {"queryfree", "0"},  {"use", "0"},
      {"ver", "4.0"},
  };
  for (auto [k, v] : kFixed)
    if (req.get_param_value(k) != v) return std::string("bad ") + k;
  std::string time_text = req.get_param_value("time");
  int64_t t = 0;
  auto [p, ec] = std::from_chars(time_text.data(), time_text.data() + time_text.size(), t);
  if (ec != std::errc() || p != time_text.data() + time_text.size()) return "bad time";
  // The client's clock may be up to 300 seconds off in either direction.
  if (std::llabs(t - static_cast<int64_t>(std::time(nullptr))) > 300) return "stale time";
  // The expected device id is the upper-case MD5 of the BDUSS followed by "|0"; both devuid and
  // cuid must carry it.
  std::string dev = Md5Hex(bduss);
  for (auto& c : dev) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  dev += "|0";
  if (req.get_param_value("devuid") != dev || req.get_param_value("cuid") != dev) return "bad devuid";
  // Built from the time as it was sent, not from the parsed number, so it covers the exact text.
  // The inner hash goes in as hex characters.
  std::string want = Sha1Hex(Sha1Hex(bduss) + std::to_string(uid) + salt + time_text + dev);
  if (req.get_param_value("rand") != want) return "bad rand";
  // The four signature pairs close the query, in this order.
  const std::string& target = req.target;
  // Works on the raw target because the parsed parameters no longer show their order. Each search
  // starts where the pair before it was found.
  auto at = target.find("&time=");
  if (at == std::string::npos || target.find("&rand=", at) == std::string::npos ||
      target.find("&devuid=", target.find("&rand=", at)) == std::string::npos ||
      target.find("&cuid=", target.find("&devuid=", at)) == std::string::npos)
    return "signature pairs out of order";
  return "";
}

}  // namespace

// Runs before the server's routes and takes over just GET requests for locatedownload; others go
// on to normal routing. A server has one such handler, so setting another replaces this one. The
// Sim is held by plain pointer and must outlive the server.
void InstallBaiduLocateDownload(Sim& sim, httplib::Server& server) {
  Sim* s = &sim;
  server.set_pre_routing_handler([s](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET" || req.path != "/rest/2.0/pcs/file" || req.get_param_value("method") != "locatedownload")
      return httplib::Server::HandlerResponse::Unhandled;
    static std::atomic<int64_t> request_id{700000};
    auto fail = [&](int code, const std::string& msg) {
      // Errors go out with HTTP status 200; the client has to read error_code in the body.
      Json(res, {{"error_code", code}, {"error_msg", msg}, {"request_id", ++request_id}});
      return httplib::Server::HandlerResponse::Handled;
    };
    BaiduWorld& world = BaiduWorldOf(*s);
    // Counted before the checks, so refused requests are included.
    world.Count("pcs/file/locatedownload");
    std::string bduss = BdussCookie(req);
    auto user = bduss.empty() ? std::nullopt : world.UserByBduss(bduss);
    if (!user) return fail(31045, "user not exists");
    if (auto why = CheckLocateRequest(req, bduss, user->uid, s->VelmoraSettings().baidu_locate_salt); !why.empty())
      return fail(31326, "user is not authorized, " + why);
    std::string path = req.get_param_value("path");
    auto name = ContentNameOfBaiduFile(*s, user->uid, path);
    if (!name) return fail(31066, "file does not exist");
    std::string base = s->Url("baidu_content");
    // The part from the last colon on, such as ":8080", to be joined to other host names below.
    std::string port = base.substr(base.rfind(':'));
    // Names under .invalid are reserved and do not resolve, so a client that tries the first URL
    // has to move on to the next ones.
    std::string cache_host = HostOf(s->VelmoraSettings().baidu_cache_node_prefix) + ".invalid";
    std::string file = "/file/" + *name;
    Json(res, {{"urls", {{{"url", "http://" + cache_host + port + file}, {"rank", 1}},
                         {{"url", base + file}, {"rank", 2}},
                         {{"url", "http://localhost" + port + file}, {"rank", 3}}}},
               {"request_id", ++request_id}});
    return httplib::Server::HandlerResponse::Handled;
  });
}

}  // namespace velmora::sim
