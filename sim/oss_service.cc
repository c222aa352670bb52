/*
 * Simulates multipart uploads to an object store, from issuing short-lived credentials to
 * assembling the object. A grant is issued for one key; each service request is admitted against
 * it by host, token, time and signature, then starts an upload, stores a part or completes the
 * upload. Completion joins the parts on disk, recomputes the content hash and, for a grant tied to
 * a drive file, asks the drive to accept the object before the upload is closed. Grants, uploads,
 * logs and failure counters share one mutex, which is released during body transfer, assembly and
 * the call to the drive.
 */
#include "sim/oss_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sim/hovana_drive.h"
#include "sim/sim.h"
#include "util/ascii.h"

namespace velmora::sim {
namespace {

constexpr const char* kNoSuchUpload = "no upload with this id for this object";

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kBucket = "hovana-sim";
// Seconds, like kMaxSkew below: a grant lasts one hour, and a request's clock may differ from ours
// by up to 900 seconds either way.
constexpr int64_t kGrantTtl = 3600;
constexpr int64_t kMaxSkew = 15 * 60;
constexpr int64_t kMinPartSize = 100 * 1024;  // every part but the last
// Also the grain of the holes SparseWriter leaves: a run of zeros shorter than a buffer, or
// straddling two mixed ones, is written out as data.
constexpr size_t kIoBuffer = 1 << 20;

// Upper-case hex, two characters per byte: RandomText(12) is 24 characters long.
std::string RandomText(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  RAND_bytes(raw.data(), int(raw.size()));
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02X}", c);
  return out;
}

std::string Base64(const unsigned char* data, size_t n) {
  // EVP_EncodeBlock adds a terminating NUL, hence the extra byte that the resize drops again. A
  // 20-byte SHA-1 MAC needs 4 * (22 / 3) = 28 characters, so the buffer holds 29.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, int(n));
  out.resize(size_t(len));
  return out;
}

std::string HmacSha1Base64(const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac,
       &len);
  return Base64(mac, len);
}

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// Works character by character in one pass, so the ampersand of an entity just added is not
// escaped again.
std::string XmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string UtcIso(int64_t t) {
  std::time_t tt = t;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return buf;
}

// An RFC 1123 date ("Mon, 02 Jan 2006 15:04:05 GMT") as Unix seconds.
std::optional<int64_t> ParseHttpDate(const std::string& text) {
  // strptime fills in the fields and timegm reads them as UTC, whatever the machine's time zone.
  // Text left over after "GMT" makes the date invalid.
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return int64_t(timegm(&tm));
}

int64_t Now() { return int64_t(std::time(nullptr)); }

// Writes a stream of bytes to a file, leaving holes where whole buffers are zero.
class SparseWriter {
 public:
  // A failed open is not reported here; it shows in ok() and in the result of Finish.
  explicit SparseWriter(const fs::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)), buf_(kIoBuffer) {}
  // Covers the paths that leave without Finish, which sets fd_ to -1 once it has closed the file.
  ~SparseWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0 && ok_; }
  // Gathers input into full buffers whatever the size of the incoming pieces, so zero detection
  // works on fixed 1 MiB stretches of the file. After a failure the remaining input is dropped.
  void Append(const char* data, size_t n) {
    while (n > 0 && ok()) {
      size_t take = std::min(n, buf_.size() - used_);
      std::memcpy(buf_.data() + used_, data, take);
      used_ += take;
      data += take;
      n -= take;
      if (used_ == buf_.size()) Flush();
    }
  }
  // Writes what is left and sets the length (trailing holes included).
  bool Finish() {
    Flush();
    // Seeking past the end does not lengthen a file. Three MiB of zeros are three seeks and leave
    // a length of 0 until this call sets 3145728.
    if (ok() && ::ftruncate(fd_, off_t(total_)) != 0) ok_ = false;
    // A close can report a write error that was delayed until then, so its result counts towards
    // success.
    if (fd_ >= 0 && ::close(fd_) != 0) ok_ = false;
    fd_ = -1;
    return ok_;
  }
  // Flushed bytes plus those still in the buffer, so the count is right before Finish as well as
  // after it.
  int64_t Size() const { return total_ + int64_t(used_); }

 private:
  void Flush() {
    if (used_ == 0 || !ok()) return;
    bool zero = std::all_of(buf_.begin(), buf_.begin() + ptrdiff_t(used_), [](char c) { return c == 0; });
    if (zero) {
      // Moves the file offset without writing; the skipped range reads back as zeros once
      // something follows it or Finish sets the length.
      if (::lseek(fd_, off_t(used_), SEEK_CUR) < 0) ok_ = false;
    } else {
      size_t done = 0;
      // write may take fewer bytes than offered, so the rest is offered again from where it
      // stopped.
      while (done < used_) {
        ssize_t w = ::write(fd_, buf_.data() + done, used_ - done);
        if (w <= 0) {
          ok_ = false;
          break;
        }
        done += size_t(w);
      }
    }
    total_ += int64_t(used_);
    used_ = 0;
  }

  int fd_;
  bool ok_ = true;
  std::vector<char> buf_;
  size_t used_ = 0;
  int64_t total_ = 0;
};

// The request is kept beside the credentials because completion needs the announced user, file,
// hash and size. expires_at is the numeric form of the expiration text, for comparing with the
// clock.
struct Grant {
  OssGrant grant;
  OssGrantRequest request;
  int64_t expires_at = 0;
};

struct Part {
  int64_t size = 0;
  std::string etag;  // quoted upper-case MD5 hex
  fs::path path;
};

// Parts are keyed by number, so sending a number again replaces the earlier part. The whole record
// can be copied, which Complete relies on to work without the lock.
struct Upload {
  std::string id, bucket, key, access_key_id;
  std::map<int, Part> parts;
  fs::path dir;
};

struct Refusal {
  int status;
  std::string code, message;
};

class Oss {
 public:
  Oss(Sim& sim, fs::path dir) : sim_(sim), dir_(std::move(dir)) {}
  // Removes parts, objects and unfinished uploads alike when the last owner lets go. The error
  // code keeps a failed removal from throwing out of a destructor.
  ~Oss() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  OssGrant Issue(const OssGrantRequest& request) {
    OssGrant issued = IssueLocked(request);
    // Listed by the control service, so whole-program runs can check that none reached a log.
    // Outside mu_: the simulator's state report takes its own lock first and then ours.
    sim_.NoteSecret(issued.access_key_secret);
    sim_.NoteSecret(issued.security_token);
    return issued;
  }

  // Takes mu_ itself, unlike RefuseLocked, so it must not be called with the mutex held:
  // std::mutex is not recursive.
  OssGrant IssueLocked(const OssGrantRequest& request) {
    std::lock_guard lock(mu_);
    Grant g;
    g.request = request;
    g.expires_at = Now() + kGrantTtl;
    // Each configured expired grant uses up one count and is dated a minute back, so Admit answers
    // requests under it with SecurityTokenExpired.
    if (expired_grants_ > 0) {
      --expired_grants_;
      g.expires_at = Now() - 60;
    }
    g.grant = {.access_key_id = "STS." + RandomText(12),
               .access_key_secret = RandomText(20),
               .security_token = "CAIS" + RandomText(64),
               .bucket = kBucket,
               .endpoint = fmt::format("http://localhost:{}", Port()),
               .expiration = UtcIso(g.expires_at),
               .key = request.key};
    grants_[g.grant.access_key_id] = g;
    return g.grant;
  }

  void Initiate(const httplib::Request& req, httplib::Response& res) {
    auto grant = Admit(req, res, "InitiateMultipartUpload");
    if (!grant) return;
    Upload u;
    u.id = RandomText(16);
    u.bucket = grant->grant.bucket;
    u.key = grant->grant.key;
    u.access_key_id = grant->grant.access_key_id;
    u.dir = dir_ / "uploads" / u.id;
    // The folder exists before the upload is registered, so no part can be accepted for an upload
    // that has nowhere to store it.
    std::error_code ec;
    fs::create_directories(u.dir, ec);
    if (ec) return Refuse(req, res, "InitiateMultipartUpload", {500, "InternalError", "cannot store the upload"});
    {
      std::lock_guard lock(mu_);
      ++initiated_;
      uploads_[u.id] = u;
    }
    Xml(res, 200,
        fmt::format("<InitiateMultipartUploadResult>\n  <Bucket>{}</Bucket>\n  <Key>{}</Key>\n  <UploadId>{}</UploadId>\n"
                    "</InitiateMultipartUploadResult>\n",
                    XmlEscape(u.bucket), XmlEscape(u.key), u.id));
  }

  void UploadPart(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    const char* op = "UploadPart";
    auto grant = Admit(req, res, op);
    if (!grant) return;
    // A missing or non-numeric partNumber makes stoi throw. Zero then fails the range check below,
    // so both cases get the same refusal.
    int number = 0;
    try {
      number = std::stoi(req.get_param_value("partNumber"));
    } catch (const std::exception&) {
      number = 0;
    }
    if (number < 1 || number > 10000)
      return Refuse(req, res, op, {400, "InvalidArgument", "Part number must be an integer between 1 and 10000"});
    std::string upload_id = req.get_param_value("uploadId");
    fs::path part_path;
    {
      std::lock_guard lock(mu_);
      auto it = uploads_.find(upload_id);
      // The match is on the key, not on the access key id, so an upload may go on under a newer
      // grant for the same object. The refusal uses RefuseLocked because mu_ is held here and
      // Refuse would deadlock.
      if (it == uploads_.end() || it->second.key != grant->grant.key)
        return RefuseLocked(req, res, op, {404, "NoSuchUpload", kNoSuchUpload});
      // The running number gives each attempt its own file, for example part-3.7 and part-3.8, so
      // two simultaneous sends of part 3 do not write into one another.
      part_path = it->second.dir / fmt::format("part-{}.{}", number, next_tmp_++);
    }
    if (!req.has_header("Content-Length")) {
      Wire(fmt::format("UploadPart {}: no Content-Length", number));
      return Refuse(req, res, op, {411, "MissingContentLength", "You must provide the Content-Length HTTP header"});
    }
    // No size equals -1, so a length that cannot be parsed ends in the IncompleteBody refusal.
    int64_t declared = -1;
    try {
      declared = std::stoll(req.get_header_value("Content-Length"));
    } catch (const std::exception&) {
    }
    SparseWriter out(part_path);
    EVP_MD_CTX* md5 = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
    // Hashes and stores the body as it arrives, without holding mu_, so a slow part does not block
    // other requests. Returning true even after a disk error lets the rest of the body be read
    // before the answer.
    bool read_ok = reader([&](const char* data, size_t n) {
      EVP_DigestUpdate(md5, data, n);
      out.Append(data, n);
      return true;
    });
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    EVP_DigestFinal_ex(md5, digest, &dlen);
    EVP_MD_CTX_free(md5);
    int64_t size = out.Size();
    bool stored = out.Finish();
    std::error_code ec;
    if (!read_ok || size != declared) {
      fs::remove(part_path, ec);
      return Refuse(req, res, op, {400, "IncompleteBody", "The request body is shorter than its Content-Length"});
    }
    if (!stored) {
      fs::remove(part_path, ec);
      return Refuse(req, res, op, {500, "InternalError", "cannot store the part"});
    }
    std::string etag = "\"";
    for (unsigned i = 0; i < dlen; ++i) etag += fmt::format("{:02X}", digest[i]);
    etag += "\"";
    std::lock_guard lock(mu_);
    // Fails after the body has been received, and leaves a previously stored part of this number
    // in place. With fail_part 3 and fail_part_times 2, the first two sends of part 3 that get
    // this far receive 500 and the third is stored.
    if (fail_part_ == number && fail_part_times_ > 0) {
      --fail_part_times_;
      fs::remove(part_path, ec);
      return RefuseLocked(req, res, op, {500, "InternalError", "simulated part failure"});
    }
    // The upload is looked up again because the lock was released during the transfer, and a
    // completion may have erased it meanwhile. An iterator kept from the first lookup could
    // dangle.
    auto it = uploads_.find(upload_id);
    if (it == uploads_.end()) {
      fs::remove(part_path, ec);
      return RefuseLocked(req, res, op, {404, "NoSuchUpload", kNoSuchUpload});
    }
    auto& part = it->second.parts[number];
    // An empty path means operator[] has just created the entry. Otherwise the file of the
    // replaced part is deleted before its record is overwritten, as nothing would point to it
    // afterwards.
    if (!part.path.empty()) fs::remove(part.path, ec);
    part = {size, etag, part_path};
    // The log grows with each stored send, so a part sent twice appears twice although the upload
    // holds it once.
    parts_log_.push_back({{"upload_id", upload_id}, {"part_number", number}, {"size", size}});
    res.set_header("ETag", etag);
    res.set_header("x-oss-request-id", RandomText(12));
    res.status = 200;
  }

  // Checks come before side effects: grant, ACL, body, upload, part list, then assembly and the
  // drive. A refusal at any step leaves the upload and its parts registered, so the client can
  // complete it again.
  void Complete(const httplib::Request& req, httplib::Response& res) {
    const char* op = "CompleteMultipartUpload";
    auto grant = Admit(req, res, op);
    if (!grant) return;
    std::string acl;
    for (const auto& [k, v] : req.headers)
      if (Lower(k) == "x-oss-object-acl") acl = v;
    bool require_acl;
    {
      std::lock_guard lock(mu_);
      require_acl = require_private_acl_;
    }
    if (require_acl && acl != "private") {
      Wire("CompleteMultipartUpload: x-oss-object-acl is not private");
      return Refuse(req, res, op, {400, "InvalidArgument", "x-oss-object-acl must be private"});
    }
    auto wanted = ParseCompleteBody(req.body);
    if (!wanted || wanted->empty())
      return Refuse(req, res, op, {400, "MalformedXML", "The XML you provided was not well-formed"});
    Upload upload;
    {
      std::lock_guard lock(mu_);
      auto it = uploads_.find(req.get_param_value("uploadId"));
      if (it == uploads_.end() || it->second.key != grant->grant.key)
        return RefuseLocked(req, res, op, {404, "NoSuchUpload", kNoSuchUpload});
      // Counted down after the upload has been found, so a request for an unknown id does not use
      // up a simulated failure.
      if (fail_complete_ > 0) {
        --fail_complete_;
        return RefuseLocked(req, res, op, {500, "InternalError", "simulated completion failure"});
      }
      upload = it->second;
    }
    // The pointers refer to parts of the local copy, which is not changed afterwards, so they stay
    // valid with mu_ released.
    std::vector<const Part*> order;
    int last = 0;
    for (const auto& [number, etag] : *wanted) {
      // Numbers must rise strictly but may have gaps: 1, 3, 7 passes, while 1, 2, 2 is refused at
      // the second 2. As last starts at 0, zero and negative numbers are refused here too.
      if (number <= last) return Refuse(req, res, op, {400, "InvalidPartOrder", "The parts are not in ascending order"});
      last = number;
      auto p = upload.parts.find(number);
      // An exact text comparison: the client must return the ETag with its quotes and upper-case
      // hex, as UploadPart sent it.
      if (p == upload.parts.end() || p->second.etag != etag)
        return Refuse(req, res, op, {400, "InvalidPart", fmt::format("Part {} was not uploaded or its ETag differs", number)});
      order.push_back(&p->second);
    }
    // Writing i + 1 < size leaves out the last part. With sizes 102400, 102399 and 5, the second
    // is too small and the third is not looked at.
    for (size_t i = 0; i + 1 < order.size(); ++i)
      if (order[i]->size < kMinPartSize)
        return Refuse(req, res, op, {400, "EntityTooSmall", "Your proposed upload is smaller than the minimum allowed"});

    // Named by upload id rather than by key, so two uploads to one key keep separate objects on
    // disk.
    fs::path object = dir_ / "objects" / upload.id;
    std::error_code ec;
    fs::create_directories(object.parent_path(), ec);
    {
      SparseWriter out(object);
      std::vector<char> buf(kIoBuffer);
      for (const Part* p : order) {
        int fd = ::open(p->path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return Refuse(req, res, op, {500, "InternalError", "a part is missing on disk"});
        for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) out.Append(buf.data(), size_t(n));
        ::close(fd);
      }
      // Finish has to come before SimGcid, which opens the file by path and needs the buffered
      // bytes and the trailing holes in place.
      if (!out.Finish()) return Refuse(req, res, op, {500, "InternalError", "cannot assemble the object"});
    }
    std::vector<int64_t> sizes;
    for (const Part* p : order) sizes.push_back(p->size);
    int64_t size = 0;
    std::string gcid = SimGcid(object.string(), &size);
    // Grants from the control route have an empty file_id. Their objects skip both the comparison
    // with the announced content and the call to the drive.
    const bool for_drive = !grant->request.file_id.empty();
    if (for_drive && (gcid != grant->request.hash || size != grant->request.size)) {
      fs::remove(object, ec);
      return Refuse(req, res, op,
                    {400, "InvalidDigest",
                     fmt::format("the object (size {}, gcid {}) is not the file announced (size {}, gcid {})", size, gcid,
                                 grant->request.size, grant->request.hash)});
    }
    // The drive is asked with mu_ released, so it can take locks of its own without nesting them
    // inside ours. On a refusal just the assembled object goes; the parts remain.
    if (auto err = for_drive ? CompleteDriveUpload(sim_, grant->request.user, grant->request.file_id, gcid, size)
                             : std::nullopt) {
      fs::remove(object, ec);
      return Refuse(req, res, op, {409, "CallbackFailed", "the drive refused the object: " + *err});
    }
    std::string location = fmt::format("http://{}.localhost:{}/{}", upload.bucket, Port(), upload.key);
    // A random value followed by the number of joined parts, such as -3 for three; it is not a
    // digest of the content.
    std::string etag = "\"" + RandomText(16) + "-" + std::to_string(order.size()) + "\"";
    {
      std::lock_guard lock(mu_);
      // Walks the parts of the upload, not the client's list, so parts that were uploaded but not
      // named are deleted too. The remove of the folder succeeds only when it is empty.
      for (const auto& [n, p] : upload.parts) fs::remove(p.path, ec);
      fs::remove(upload.dir, ec);
      // From here on the id is unknown, and a repeated completion is answered with NoSuchUpload.
      uploads_.erase(upload.id);
      objects_.push_back({{"bucket", upload.bucket},
                          {"key", upload.key},
                          {"upload_id", upload.id},
                          {"size", size},
                          {"gcid", gcid},
                          {"part_sizes", sizes},
                          {"file_id", grant->request.file_id},
                          {"path", object.string()}});
    }
    Xml(res, 200,
        fmt::format("<CompleteMultipartUploadResult>\n  <Location>{}</Location>\n  <Bucket>{}</Bucket>\n  <Key>{}</Key>\n"
                    "  <ETag>{}</ETag>\n</CompleteMultipartUploadResult>\n",
                    XmlEscape(location), XmlEscape(upload.bucket), XmlEscape(upload.key), XmlEscape(etag)));
  }

  // A key that is absent keeps its current value. A value of the wrong type throws a json
  // exception, which the config route turns into a 400.
  void Configure(const json& j) {
    std::lock_guard lock(mu_);
    fail_part_ = j.value("fail_part", fail_part_);
    fail_part_times_ = j.value("fail_part_times", fail_part_times_);
    fail_complete_ = j.value("fail_complete", fail_complete_);
    expired_grants_ = j.value("expired_grants", expired_grants_);
    require_private_acl_ = j.value("require_private_acl", require_private_acl_);
  }

  json Stats() const {
    std::lock_guard lock(mu_);
    return {{"initiated", initiated_}, {"parts", parts_log_},   {"objects", objects_},
            {"refused", refused_},     {"wire_errors", wire_}, {"open_uploads", uploads_.size()}};
  }

  // Clears logs, counters and simulated failures but keeps grants and uploads, so a transfer under
  // way can go on. next_tmp_ also runs on, which keeps part file names unique.
  void Reset() {
    std::lock_guard lock(mu_);
    initiated_ = 0;
    parts_log_ = json::array();
    objects_ = json::array();
    refused_ = json::array();
    wire_.clear();
    fail_part_ = fail_part_times_ = fail_complete_ = expired_grants_ = 0;
    require_private_acl_ = true;
  }

  // The port is atomic because request threads read it both with and without mu_.
  void SetPort(int port) { port_ = port; }

 private:
  int Port() const { return port_.load(); }

  // The grant a request is made under, or nothing after refusing it.
  std::optional<Grant> Admit(const httplib::Request& req, httplib::Response& res, const char* op) {
    // Splits "hovana-sim.localhost:9001" at the last colon and the first dot, giving the bucket
    // "hovana-sim". A plain "localhost" has no dot and is refused, since the bucket has to come
    // from the host name.
    std::string host = req.get_header_value("Host");
    host = host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':'));
    size_t dot = host.find('.');
    if (dot == std::string::npos || host.substr(dot + 1) != "localhost") {
      Wire(fmt::format("{}: not addressed virtual-hosted (Host {})", op, host));
      Refuse(req, res, op, {403, "SecondLevelDomainForbidden", "Please use virtual hosted style to access."});
      return std::nullopt;
    }
    std::string bucket = host.substr(0, dot);
    std::string key = req.path.size() > 1 ? req.path.substr(1) : "";

    std::string auth = req.get_header_value("Authorization");
    // "OSS STS.AB12:c2ln" gives the key id "STS.AB12" and the signature "c2ln". The last colon is
    // the separator, as Base64 text contains none.
    size_t colon = auth.rfind(':');
    if (!auth.starts_with("OSS ") || colon == std::string::npos || colon < 4) {
      Refuse(req, res, op, {403, "AccessDenied", "Authorization header is missing or malformed"});
      return std::nullopt;
    }
    std::string key_id = auth.substr(4, colon - 4);
    std::string signature = auth.substr(colon + 1);
    Grant grant;
    {
      std::lock_guard lock(mu_);
      auto it = grants_.find(key_id);
      if (it == grants_.end()) {
        RefuseLocked(req, res, op, {403, "InvalidAccessKeyId", "The OSS Access Key Id you provided does not exist in our records."});
        return std::nullopt;
      }
      // Copied so that the remaining checks run without mu_; the Refuse calls below take it
      // themselves.
      grant = it->second;
    }
    // The map orders the headers by lower-case name, the order the signed text needs, whatever
    // order and case the client sent them in.
    std::map<std::string, std::string> oss_headers;
    for (const auto& [k, v] : req.headers) {
      std::string name = Lower(k);
      if (name.starts_with("x-oss-")) oss_headers[name] = Trim(v);
    }
    // Indexing inserts an empty entry when the header is absent. That cannot reach the signed
    // text, because an issued token is never empty and the request is refused here.
    if (oss_headers["x-oss-security-token"] != grant.grant.security_token) {
      Refuse(req, res, op, {403, "InvalidSecurityToken", "The security token you provided is invalid."});
      return std::nullopt;
    }
    if (grant.expires_at <= Now()) {
      Refuse(req, res, op, {403, "SecurityTokenExpired", "The security token you provided has expired."});
      return std::nullopt;
    }
    // The time comes from "Date", or from "x-oss-date" for clients that cannot set "Date"; either
    // may stand in the signed text.
    std::string date = req.get_header_value("Date");
    std::string oss_date = oss_headers.contains("x-oss-date") ? oss_headers["x-oss-date"] : "";
    auto when = ParseHttpDate(date.empty() ? oss_date : date);
    if (!when) {
      Refuse(req, res, op, {403, "AccessDenied", "Date header is missing or malformed"});
      return std::nullopt;
    }
    // A difference of exactly 900 seconds still passes.
    if (std::abs(*when - Now()) > kMaxSkew) {
      Refuse(req, res, op, {403, "RequestTimeTooSkewed", "The difference between the request time and the current time is too large."});
      return std::nullopt;
    }
    // Holds the signed text after the date line, for example "x-oss-security-token:CAIS...", a
    // line break, then "/hovana-sim/a.bin?partNumber=2&uploadId=AB". It is built once because it
    // is the same for both date candidates.
    std::string rest;
    for (const auto& [k, v] : oss_headers) rest += k + ":" + v + "\n";
    rest += "/" + bucket + "/" + key;
    std::vector<std::string> subs;
    for (const auto& [k, v] : req.params)
      if (k == "uploads" || k == "uploadId" || k == "partNumber" || k == "acl")
        subs.push_back(v.empty() ? k : k + "=" + v);
    std::sort(subs.begin(), subs.end());
    for (size_t i = 0; i < subs.size(); ++i) rest += (i == 0 ? "?" : "&") + subs[i];
    // Absent Content-MD5 and Content-Type headers still contribute their empty lines; leaving
    // those out would change the signature.
    auto signed_with = [&](const std::string& date_line) {
      std::string to_sign = req.method + "\n" + req.get_header_value("Content-MD5") + "\n" +
                            req.get_header_value("Content-Type") + "\n" + date_line + "\n" + rest;
      return HmacSha1Base64(grant.grant.access_key_secret, to_sign) == signature;
    };
    // The signature is tried with the Date header first and with x-oss-date only if that fails and
    // the header is present.
    if (!signed_with(date) && (oss_date.empty() || !signed_with(oss_date))) {
      Refuse(req, res, op, {403, "SignatureDoesNotMatch", "The request signature we calculated does not match the signature you provided."});
      return std::nullopt;
    }
    // Compared after the signature, so AccessDenied here means a correctly signed request for
    // another object than the one the grant was issued for.
    if (bucket != grant.grant.bucket || key != grant.grant.key) {
      Refuse(req, res, op, {403, "AccessDenied", "The credentials do not cover this bucket or object."});
      return std::nullopt;
    }
    return grant;
  }

  // The (part number, ETag) list of a completion body, in document order.
  static std::optional<std::vector<std::pair<int, std::string>>> ParseCompleteBody(const std::string& body) {
    // Reads the body by text search rather than with an XML parser. A body with the outer tag but
    // no parts gives an empty list, which Complete refuses as malformed.
    if (body.find("<CompleteMultipartUpload>") == std::string::npos) return std::nullopt;
    // Looks for the tag between from and to only, so a part lacking its ETag is not given the one
    // of the next part.
    auto inner = [](const std::string& s, const std::string& tag, size_t from, size_t to) -> std::optional<std::string> {
      size_t a = s.find("<" + tag + ">", from);
      if (a == std::string::npos || a >= to) return std::nullopt;
      a += tag.size() + 2;
      size_t b = s.find("</" + tag + ">", a);
      if (b == std::string::npos || b > to) return std::nullopt;
      return s.substr(a, b - a);
    };
    std::vector<std::pair<int, std::string>> parts;
    for (size_t pos = 0;;) {
      size_t a = body.find("<Part>", pos);
      if (a == std::string::npos) break;
      size_t b = body.find("</Part>", a);
      if (b == std::string::npos) return std::nullopt;
      auto number = inner(body, "PartNumber", a, b);
      auto etag = inner(body, "ETag", a, b);
      if (!number || !etag) return std::nullopt;
      std::string e = *etag;
      // XML writers may escape the quotes around an ETag, while the stored ones have plain quotes.
      // Each replacement removes one entity and adds none, so the inner loop ends.
      for (std::string from : {"&quot;", "&#34;"})
        for (size_t q; (q = e.find(from)) != std::string::npos;) e.replace(q, from.size(), "\"");
      try {
        parts.emplace_back(std::stoi(*number), e);
      } catch (const std::exception&) {
        return std::nullopt;
      }
      // Continues at the closing tag, which does not match "<Part>", so the search finds the next
      // part.
      pos = b;
    }
    return parts;
  }

  void Xml(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_header("x-oss-request-id", RandomText(12));
    res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body, "application/xml");
  }

  void Refuse(const httplib::Request& req, httplib::Response& res, const char* op, const Refusal& r) {
    std::lock_guard lock(mu_);
    RefuseLocked(req, res, op, r);
  }
  // The caller must hold mu_, as refused_ is appended to here; code without the lock calls Refuse.
  void RefuseLocked(const httplib::Request&, httplib::Response& res, const char* op, const Refusal& r) {
    refused_.push_back({{"op", op}, {"code", r.code}, {"status", r.status}});
    std::string id = RandomText(12);
    Xml(res, r.status,
        fmt::format("<Error>\n  <Code>{}</Code>\n  <Message>{}</Message>\n  <RequestId>{}</RequestId>\n"
                    "  <HostId>{}.localhost</HostId>\n</Error>\n",
                    r.code, XmlEscape(r.message), id, kBucket));
  }

  // Locks mu_, so it is called before a refusal and not from inside a locked block.
  void Wire(const std::string& what) {
    std::lock_guard lock(mu_);
    wire_.push_back(what);
  }

  Sim& sim_;
  const fs::path dir_;
  std::atomic<int> port_{0};
  mutable std::mutex mu_;
  std::map<std::string, Grant> grants_;    // guarded by mu_; by access key id
  std::map<std::string, Upload> uploads_;  // guarded by mu_; by upload id
  uint64_t next_tmp_ = 0;                  // guarded by mu_
  int initiated_ = 0;                      // guarded by mu_
  json parts_log_ = json::array();         // guarded by mu_
  json objects_ = json::array();           // guarded by mu_
  json refused_ = json::array();           // guarded by mu_
  std::vector<std::string> wire_;          // guarded by mu_
  int fail_part_ = 0;                      // guarded by mu_
  int fail_part_times_ = 0;                // guarded by mu_
  int fail_complete_ = 0;                  // guarded by mu_
  int expired_grants_ = 0;                 // guarded by mu_
  bool require_private_acl_ = true;        // guarded by mu_
};

std::mutex registry_mu;
// Weak: the service lives as long as its routes, so its folder goes when the simulator stops.
std::map<Sim*, std::weak_ptr<Oss>>& Registry() {
  // Allocated once and not destroyed, so it stays usable while other static objects are torn down
  // at exit. registry_mu must be held around each access.
  static auto* registry = new std::map<Sim*, std::weak_ptr<Oss>>();
  return *registry;
}

void Reply(httplib::Response& res, const json& j, int status = 200) {
  res.status = status;
  res.set_content(j.dump(), "application/json");
}

}  // namespace

// Hashes each block with SHA-1, then hashes the joined 20-byte digests. A 300 MiB file has 1 MiB
// blocks, so 300 digests, 6000 bytes in all, go into the final hash. Any failure returns "" and
// leaves size untouched; an empty file gives the hash of no digests.
std::string SimGcid(const std::string& path, int64_t* size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return "";
  }
  int64_t total = st.st_size;
  // The limits are inclusive. Exactly 128 MiB is cut into 512 blocks of 256 KiB; one byte more
  // switches to 512 KiB blocks and gives 257, the last holding a single byte.
  int64_t block = total <= (int64_t(128) << 20) ? 256 << 10
                  : total <= (int64_t(256) << 20) ? 512 << 10
                  : total <= (int64_t(512) << 20) ? 1 << 20
                                                  : 2 << 20;
  std::vector<unsigned char> buf(static_cast<size_t>(block));
  std::string digests;
  for (int64_t off = 0; off < total; off += block) {
    size_t want = size_t(std::min(block, total - off));
    size_t got = 0;
    // pread may return less than asked for, so the block is filled in a loop. Reaching the end
    // early, as when the file shrinks meanwhile, counts as a failure.
    while (got < want) {
      ssize_t n = ::pread(fd, buf.data() + got, want - got, off_t(off + int64_t(got)));
      if (n <= 0) {
        ::close(fd);
        return "";
      }
      got += size_t(n);
    }
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(buf.data(), want, d);
    digests.append(reinterpret_cast<const char*>(d), sizeof d);
  }
  ::close(fd);
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(digests.data()), digests.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02X}", c);
  if (size) *size = total;
  return out;
}

// Gives nullopt when no object storage is installed for this simulator or its service has ended.
// The shared pointer keeps the service alive while the grant is issued, after registry_mu has been
// released.
std::optional<OssGrant> IssueOssGrant(Sim& sim, const OssGrantRequest& request) {
  std::shared_ptr<Oss> oss;
  {
    std::lock_guard lock(registry_mu);
    auto it = Registry().find(&sim);
    if (it != Registry().end()) oss = it->second.lock();
  }
  if (!oss) return std::nullopt;
  return oss->Issue(request);
}

void InstallOss(Sim& sim, httplib::Server& server) {
  // Process id and random text keep simulators running side by side, or several in one process,
  // out of each other's folders.
  fs::path dir = fs::temp_directory_path() / fmt::format("velmora-sim-oss-{}-{}", ::getpid(), RandomText(6));
  std::error_code ec;
  fs::create_directories(dir, ec);
  auto oss = std::make_shared<Oss>(sim, dir);
  {
    std::string url = sim.Url("oss");
    // Takes the digits after the last colon of the service's URL, so sim must already know that
    // URL for grants to name a usable endpoint. An empty URL gives port 0.
    oss->SetPort(url.empty() ? 0 : std::stoi(url.substr(url.rfind(':') + 1)));
    std::lock_guard lock(registry_mu);
    Registry()[&sim] = oss;
  }
  // Held weakly so that the state provider does not prolong the service's life beyond its routes;
  // once it is gone the report is null.
  sim.AddStateProvider("oss", [weak = std::weak_ptr<Oss>(oss)] {
    auto o = weak.lock();
    return o ? o->Stats() : json();
  });

  // Control routes first: the service routes below match every path.
  server.Post("/__sim/oss/config", [oss](const httplib::Request& req, httplib::Response& res) {
    json j = json::parse(req.body, nullptr, false);
    if (!j.is_object()) return Reply(res, {{"error", "a JSON object is required"}}, 400);
    try {
      oss->Configure(j);
    } catch (const json::exception& e) {
      return Reply(res, {{"error", e.what()}}, 400);
    }
    Reply(res, {{"ok", true}});
  });
  server.Post("/__sim/oss/grant", [oss](const httplib::Request& req, httplib::Response& res) {
    json j = json::parse(req.body, nullptr, false);
    if (!j.is_object() || !j.contains("key") || !j["key"].is_string())
      return Reply(res, {{"error", "a JSON object with a key is required"}}, 400);
    // With an empty file_id the object can have any content, so uploads can be tried without a
    // drive entry.
    OssGrant g = oss->Issue({.user = "", .file_id = "", .key = j["key"].get<std::string>(), .hash = "", .size = 0});
    Reply(res, {{"access_key_id", g.access_key_id},
                {"access_key_secret", g.access_key_secret},
                {"security_token", g.security_token},
                {"bucket", g.bucket},
                {"endpoint", g.endpoint},
                {"expiration", g.expiration},
                {"key", g.key}});
  });
  server.Get("/__sim/oss/stats", [oss](const httplib::Request&, httplib::Response& res) { Reply(res, oss->Stats()); });
  server.Post("/__sim/oss/reset", [oss](const httplib::Request&, httplib::Response& res) {
    oss->Reset();
    Reply(res, {{"ok", true}});
  });

  // The query decides the operation: "uploads" starts an upload and "uploadId" completes one. A
  // POST with neither gets a bare 400 without going through Admit.
  server.Post(R"(/.*)", [oss](const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("uploads")) return oss->Initiate(req, res);
    if (req.has_param("uploadId")) return oss->Complete(req, res);
    res.status = 400;
  });
  // Taking a ContentReader makes the server hand the body over in pieces, so a large part is not
  // held in memory as a whole.
  server.Put(R"(/.*)", [oss](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    oss->UploadPart(req, res, reader);
  });
}

}  // namespace velmora::sim
