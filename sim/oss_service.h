// The object-storage endpoint of velmora-sim: multipart uploads into virtual-hosted buckets
// ("<bucket>.localhost:<port>") with the short-lived credentials the simulated drive hands out.
//
// Every request must carry a valid header signature ("Authorization: OSS <key id>:<signature>",
// HMAC-SHA1 over the verb, Content-MD5, Content-Type, Date, the x-oss-* headers and the resource)
// made with the grant's secret, the grant's "x-oss-security-token", a Date within 15 minutes, and
// stay inside the grant's bucket and object key; anything else is refused with an OSS error
// document (SignatureDoesNotMatch, InvalidAccessKeyId, InvalidSecurityToken, SecurityTokenExpired,
// AccessDenied, RequestTimeTooSkewed, ...). Parts are written to disk as they arrive (runs of
// zero bytes become holes, so sparse test files stay sparse), never held in memory. Completing an
// upload assembles the parts in the order given, checks the object's gcid and size against the
// drive file the grant was made for, and then completes that file in the drive.
//
// Service routes (on the bucket's virtual host):
//   POST /<key>?uploads                          InitiateMultipartUpload
//   PUT  /<key>?partNumber=N&uploadId=ID         UploadPart (answers its ETag)
//   POST /<key>?uploadId=ID                      CompleteMultipartUpload (needs
//                                                "x-oss-object-acl: private")
//
// Control API on the same server (JSON bodies):
//   POST /__sim/oss/config  {"fail_part": n, "fail_part_times": k}   part number n fails k times
//                           {"fail_complete": k}                      the next k completions fail
//                           {"expired_grants": k}                     the next k grants are expired
//                           {"require_private_acl": false}            completions without the ACL
//                                                                     header pass (other clients)
//   POST /__sim/oss/grant   {"key"} -> a grant for that key outside the drive (its object is
//                           stored without completing a drive file)
//   GET  /__sim/oss/stats   initiations, every part received (upload id, number, size), every
//                           completed object (key, size, gcid, part sizes, its file on disk),
//                           refusals (operation and code) and wire errors; never a secret
//   POST /__sim/oss/reset   counters, records and faults back to their start
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace httplib {
class Server;
}

namespace velmora::sim {

class Sim;

// What the drive asks for when it announces an upload it cannot complete at once.
struct OssGrantRequest {
  std::string user;     // the drive user
  std::string file_id;  // the drive file the object becomes
  std::string key;      // the object key
  std::string hash;     // the gcid the file was created with
  int64_t size = 0;     // its size
};

// The credentials and place of one upload, as the drive hands them out.
struct OssGrant {
  std::string access_key_id;
  std::string access_key_secret;
  std::string security_token;
  std::string bucket;
  std::string endpoint;    // "http://localhost:<port>"
  std::string expiration;  // UTC, "2006-01-02T15:04:05.000Z"
  std::string key;
};

// Issues a grant on the simulator's object-storage service (an expired one while the
// "expired_grants" fault lasts). Nothing when that service is not running.
std::optional<OssGrant> IssueOssGrant(Sim& sim, const OssGrantRequest& request);

void InstallOss(Sim& sim, httplib::Server& server);

// The drive's content hash of the bytes in `path` (independent of Velmora's own): SHA-1 over the
// SHA-1 digests of blocks whose size grows with the file, 40 upper-case hex digits. Empty on a
// read error.
std::string SimGcid(const std::string& path, int64_t* size);

}  // namespace velmora::sim
