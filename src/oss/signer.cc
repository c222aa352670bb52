/*
 * Signs a request by flattening it to a canonical text, taking the HMAC of that text and placing
 * the base64 result after the key id. The text must match what is sent byte for byte, or the
 * service computes another signature.
 */
#include "oss/signer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "util/ascii.h"

namespace velmora::oss {
namespace {

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

}  // namespace

std::string StringToSign(const SignInput& in) {
  std::string out = in.method + "\n" + in.content_md5 + "\n" + in.content_type + "\n" + in.date + "\n";
  // Names are lowered before sorting, since the input map orders by original case. Two names
  // differing only in case share one entry, and the later one in input order wins.
  std::map<std::string, std::string> oss;
  for (const auto& [k, v] : in.oss_headers) {
    std::string name = Lower(k);
    if (name.starts_with("x-oss-")) oss[name] = Trim(v);
  }
  for (const auto& [k, v] : oss) out += k + ":" + v + "\n";
  out += "/" + in.bucket + "/" + in.key;
  char sep = '?';
  for (const auto& [k, v] : in.sub_resources) {  // std::map: sorted by name
    out += sep;
    // A sub-resource without a value is written bare, so "uploads" gives "?uploads" with no "=".
    out += v.empty() ? k : k + "=" + v;
    sep = '&';
  }
  return out;
}

std::string Sign(const std::string& secret, const std::string& text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
       mac, &len);
  // Base64 turns 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL: a 20-byte SHA-1 MAC
  // needs 28 + 1. The resize then drops the NUL.
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, int(len));
  out.resize(size_t(n));
  return out;
}

std::string AuthorizationHeader(const std::string& access_key_id, const std::string& secret, const SignInput& in) {
  return "OSS " + access_key_id + ":" + Sign(secret, StringToSign(in));
}

std::string HttpDate(std::time_t t) {
  // Fixed English names keep the date independent of the process locale, which strftime would
  // follow.
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace velmora::oss
