// The ID-token check: verifies a token issued by the Hovana account service (an OpenID Connect
// issuer) and returns its claims.
//
// Auth runs discovery once per issuer; each issuer's key set (JWKS) is fetched when a token first
// needs it and again when a token names a key it does not hold. Signatures are checked with the
// algorithms the discovery document lists (RS256 when it lists none) among RS256/384/512,
// PS256/384/512 and ES256/384/512; expiry is checked; the issuer must be a configured one,
// character for character, and the project an allowed one.
//
// AuthClient is thread-safe: its issuer and project sets are fixed once Auth returns; each
// issuer's key set is guarded by its own lock. Tokens are never logged.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::net {
class Requester;
}  // namespace velmora::net

namespace velmora::hovana {

inline constexpr const char* kDefaultScope = "all";
inline constexpr const char* kDefaultUserGroup = "USER";

// The claims of a verified token (payload keys in the comments). A value type.
struct IDToken {
  std::string issuer;              // "iss"
  std::string user_id;             // "sub"
  std::string client_id;           // "aud"
  int64_t expiry = 0;              // "exp", Unix seconds
  int64_t issued_at = 0;           // "iat", Unix seconds
  std::string nonce;               // "nonce"
  std::string access_token_hash;   // "at_hash"
  std::string code_hash;           // "c_hash"
  std::string name;                // "name"
  std::string picture;             // "picture"
  std::string email;               // "email"
  std::optional<bool> email_verified;  // "email_verified"
  std::string family_name;         // "family_name"
  std::string given_name;          // "given_name"
  std::string locale;              // "locale"
  std::string scope;               // "scope": "all" when the token has none
  std::string project_id;          // "project_id"
  std::string user_group;          // "user_group": "USER" when the token names a user but no group
  std::map<std::string, std::string> meta;  // "meta"

  friend bool operator==(const IDToken&, const IDToken&) = default;
};

class AuthClient {
 public:
  ~AuthClient();
  AuthClient(const AuthClient&) = delete;
  AuthClient& operator=(const AuthClient&) = delete;

  // The claims of a valid token. Errors: "oidc: get issuer: ..." (the token's issuer cannot be
  // read), "oidc: not support issuer: <iss>", the verification's failure (malformed token,
  // expired, unsupported algorithm, bad signature, key set unavailable), "oidc: claims not set",
  // "oidc: project id \"<id>\" is not allowed".
  std::expected<IDToken, std::string> VerifyIDToken(std::string_view token) const;

  // The configured issuer addresses.
  const std::set<std::string>& Issuer() const { return issuers_; }
  const std::set<std::string>& ProjectIDs() const { return project_ids_; }

 private:
  friend std::expected<std::unique_ptr<AuthClient>, std::string> Auth(net::Requester&, std::string_view,
                                                                      const std::vector<std::string>&);
  class Verifier;
  AuthClient();

  std::set<std::string> issuers_;
  std::map<std::string, std::unique_ptr<Verifier>> verifier_;
  std::set<std::string> project_ids_;
};

// Runs discovery for every issuer of the comma-separated list and records the allowed projects.
// The first discovery failure is the error (transport failure, a status other than 200, a
// document that does not parse or names another issuer). `requester` must outlive the result.
std::expected<std::unique_ptr<AuthClient>, std::string> Auth(net::Requester& requester, std::string_view issuers,
                                                             const std::vector<std::string>& project_ids);

}  // namespace velmora::hovana
