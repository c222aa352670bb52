// Who owns a BDUSS: the forum service's login check and profile, with the forum client's request
// signatures and made-up device identity; and the passport client made at start-up. The lookups
// are stateless and thread-safe; they share the HTTP client they are given.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "net/requester.h"
#include "util/settings.h"

namespace velmora::baidu {

inline constexpr size_t kPhoneModelCount = 339;
// Phone model names in ascending byte order; entry 100 is "LG-H818".
const std::array<std::string_view, kPhoneModelCount>& PhoneModelDataBase();

// The model picked by a BDUSS (h = 2134, h = h*17 + byte, entry h mod 339).
std::string GetPhoneModel(std::string_view bduss);
// The 15-digit device number of a text.
std::string SumIMEI(std::string_view text);
std::string StringReverse(std::string_view s);

// Adds the device fields, "cuid" and "sign" to a forum form in place.
void TiebaClientSignature(std::map<std::string, std::string>& form, std::string_view salt);
// `query` + "&sign=" + the signature of the raw query.
std::string TiebaClientRawQuerySignature(std::string_view query, std::string_view salt);

struct TiebaUser {
  uint64_t UID = 0;
  std::string Name;
  std::string NameShow;
  std::string Sex;  // "♂", "♀" or "unknown"
  double Age = 0;
  std::string BDUSS;  // never logged
};

struct Tieba {
  TiebaUser Baidu;
  std::string Tbs;
  struct {
    int64_t LikeForumNum = 0;
    int64_t PostNum = 0;
  } Stat;
};

// The forum lookups over `client` (the requester's default client). Both must outlive it.
class ForumClient {
 public:
  ForumClient(net::HTTPClient& client, const Settings& settings) : client_(client), settings_(settings) {}

  // Login check with the BDUSS, then the profile. Errors carry the texts the user sees.
  std::expected<Tieba, std::string> NewUserInfoByBDUSS(const std::string& bduss);
  // Refreshes the user from the profile (by uid, else by name), keeping the BDUSS.
  std::expected<void, std::string> FlushUserInfo(Tieba& t);
  std::expected<Tieba, std::string> NewUserInfoByUID(uint64_t uid);
  // Our own rule beyond the service's answer: a panel that names no user id (id 0 is nobody) is
  // the error "Baidu user <name> not found" instead of a profile lookup of user 0.
  std::expected<Tieba, std::string> NewUserInfoByName(const std::string& name);

 private:
  net::HTTPClient& client_;
  const Settings& settings_;
};

// The passport client: its own HTTP client and three values read from the passport host.
struct BaiduClient {
  std::unique_ptr<net::HTTPClient> client;
  std::string serverTime;
  std::string rsaPublicKeyModulus;
  std::string fpUID;
  std::string traceid;  // never holds a secret: a header value or a transport error
};

inline constexpr const char* kFallbackServerTime = "cccbe4cb92";
inline constexpr const char* kFallbackRsaModulus =
    "c209f81dab11a833f84e840022f5fd2a917c820b8160335eee98092b23c2eab5c16521cb67a82aa780fc52b3d4e3afc8cb1bc2d58dc0cc5296741629f3d0f7db961199ad44e28d88e44933ad053f12dfc8423926ecce086dc7a20182ea52333ff0e7d1694aae4ee15497088d73bb3350b05e6999ad0d972f52f0387e9c522359";

// Creates the client and reads the server time, the RSA modulus and the trace id; transport
// failures leave the fallbacks.
std::unique_ptr<BaiduClient> NewBaiduClinet(net::Requester& requester, const Settings& settings);

}  // namespace velmora::baidu
