// The object-storage header signature: "Authorization: OSS <key id>:<signature>", the signature
// being base64(HMAC-SHA1(secret, string to sign)) over the verb, Content-MD5, Content-Type, Date,
// the x-oss-* headers (names lower-case, sorted, one "name:value" line each; the security token
// is one of them) and the resource "/<bucket>/<key>" with its sub-resources sorted.
// Pure functions; thread-safe. Nothing here logs (the inputs hold secrets).
#pragma once

#include <ctime>
#include <map>
#include <string>

namespace velmora::oss {

struct SignInput {
  std::string method{};
  std::string content_md5{};
  std::string content_type{};
  std::string date{};  // as sent in "Date"
  std::map<std::string, std::string> oss_headers{};  // any case; only "x-oss-*" names count
  std::string bucket{};
  std::string key{};  // unescaped
  std::map<std::string, std::string> sub_resources{};  // "uploads" -> "", "partNumber" -> "3", ...
};

std::string StringToSign(const SignInput& in);
// base64(HMAC-SHA1(secret, text)).
std::string Sign(const std::string& secret, const std::string& text);
// "OSS <key id>:<signature>".
std::string AuthorizationHeader(const std::string& access_key_id, const std::string& secret, const SignInput& in);
// RFC 1123 in GMT: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate(std::time_t t);

}  // namespace velmora::oss
