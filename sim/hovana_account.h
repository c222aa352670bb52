// The Hovana account service of velmora-sim: password sign-in, token refresh, captcha tokens,
// OpenID discovery, the key set (JWKS) and RS256 ID tokens signed with keys the simulator makes
// itself. Two instances run: "hovana_account" and "hovana_account_dev", each its own issuer.
//
// It checks what a genuine client sends and answers a wrong one with an error:
//   - no "Content-Type" header on any /v1 request, an "x-device-id" header on every one;
//   - sign-in: exactly "username", "password", "client_id", the client id of the settings;
//   - refresh: exactly "grant_type" "refresh_token", "client_id", "client_secret" (the settings'),
//     "refresh_token", and the client's "User-Agent";
//   - captcha init: the "User-Agent", "x-device-id" and "x-client-id" headers matching the body,
//     "redirect_uri" the drive web site, "meta" with the package name, client version, a time
//     stamp in whole seconds times 1000 and the "captcha_sign" of the settings' salts;
//   - a request that carries a captcha token carries it both as "x-captcha-token" and as the
//     "captcha_token" query parameter, and it is one the service issued.
//
// Service routes: POST /v1/auth/signin, POST /v1/auth/token, POST /v1/shield/captcha/init,
// GET /v1/user/me (needs "Authorization: Bearer <access token>"), GET
// /.well-known/openid-configuration, GET /v1/auth/keys.
//
// Control API on the same server (JSON bodies):
//   POST /__sim/hovana/account/config   {"access_ttl": s, "token_delay_ms": ms,
//                                         "captcha_demands": n, "captcha_url": "..."}
//       access_ttl: "expires_in" of new tokens (default 7200); token_delay_ms: delay of refresh
//       answers; captcha_demands: the next n sign-in or /v1/user/me requests are answered
//       "captcha_required"; captcha_url: non-empty makes captcha init answer with that "url".
//   GET  /__sim/hovana/account/stats     counters, wire errors, the last captcha init
//   POST /__sim/hovana/account/reset     counters and config back to their start
//   POST /__sim/hovana/account/users     {"username", "password"} -> {"sub"}
//   POST /__sim/hovana/account/signin_as {"username"} -> the sign-in answer with an "id_token"
//   POST /__sim/hovana/account/id_token  {"claims": {...}, "remove": ["scope", ...]} -> {"id_token"}
//        claims merged over the defaults (iss, sub, aud, exp, iat, project_id, scope, user_group,
//        name, email); "exp_in": seconds from now instead of one hour
//   POST /__sim/hovana/account/rotate_key  a new signing key; the key set lists it and the last one
//   GET  /__sim/hovana/account/plain     an answer that is not JSON
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace httplib {
class Server;
}

namespace velmora::sim {

class Sim;

// One account service instance. Thread-safe.
class HovanaAccount {
 public:
  struct Impl;
  explicit HovanaAccount(std::unique_ptr<Impl> impl);
  ~HovanaAccount();

  const std::string& Issuer() const;
  // The user of a valid, unexpired access token (for the simulated drive).
  std::optional<std::string> UserOfAccessToken(const std::string& access_token) const;
  // A sign-in of a known user, as /v1/auth/signin answers it, plus "id_token" (for the simulated
  // web sign-in page). Nothing for an unknown user.
  std::optional<nlohmann::json> SignInAs(const std::string& username);
  // Every access, refresh and captcha token this service issued, and its users' passwords.
  std::vector<std::string> IssuedSecrets() const;
  // The seeded user's name and password.
  std::pair<std::string, std::string> DefaultUser() const;

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The instance of `service` ("hovana_account" or "hovana_account_dev") of a started simulator;
// null before its install hook ran.
std::shared_ptr<HovanaAccount> HovanaAccountOf(Sim& sim, const std::string& service);

// Install hooks of the two services.
void InstallHovanaAccount(Sim& sim, httplib::Server& server);
void InstallHovanaAccountDev(Sim& sim, httplib::Server& server);

}  // namespace velmora::sim
