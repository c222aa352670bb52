/*
 * Runs a simulated account service over HTTP. Sign-in and refresh requests pass strict shape
 * checks and end in IssueTokens, which records the tokens that the profile route and
 * UserOfAccessToken later look up. CaptchaInit hands out the tokens that CheckCaptcha accepts;
 * MintIDToken signs ID tokens with RSA keys that Jwks publishes. Install builds one Impl per
 * service, adds its first user and registers it before adding the routes. One mutex per instance
 * guards its changing state, and helpers marked "mu held" need the caller to have locked it.
 */
#include "sim/hovana_account.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "sim/sim.h"
#include "util/base64.h"
#include "util/md5.h"
#include "util/settings.h"

namespace velmora::sim {
namespace {

using nlohmann::json;

constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/101.0.4951.54 Safari/537.36 Korvane/1.0";
constexpr const char* kClientVersion = "1.50.0";
constexpr int64_t kDefaultAccessTtl = 7200;
constexpr int64_t kCaptchaTtl = 300;
// Ten minutes either way, in milliseconds like the timestamp that CaptchaInit compares with it.
constexpr int64_t kTimestampSkewMs = 10 * 60 * 1000;

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Returns two hex digits per byte, so RandomHex(8) is 16 characters long. The bytes come from
// OpenSSL's generator and not from the simulator's seed, so tokens and key ids differ between
// runs.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), int(bytes));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string HostOf(const std::string& url) {
  auto start = url.find("://");
  std::string rest = start == std::string::npos ? url : url.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // An IPv6 host has colons of its own, so it is cut at the brackets before the port rule below
  // can split it: "[::1]:80" gives "::1".
  if (!rest.empty() && rest.front() == '[') return rest.substr(1, rest.find(']') - 1);
  return rest.substr(0, rest.find(':'));
}

// Big-endian bytes with no leading zeros, the form a JWK needs before base64url. The usual
// exponent 65537 becomes the three bytes 01 00 01, which encode as "AQAB".
std::string BnBytes(const BIGNUM* bn) {
  std::string out(size_t(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// One RSA signing key with its key id.
struct SigningKey {
  std::string kid;
  // Shared so that copies of a SigningKey, such as the one RotateKey puts in the list, use one
  // OpenSSL key, freed with the last copy.
  std::shared_ptr<EVP_PKEY> key;

  static SigningKey Generate() {
    SigningKey k;
    k.kid = RandomHex(8);
    k.key.reset(EVP_RSA_gen(2048), EVP_PKEY_free);
    if (!k.key) throw std::runtime_error("cannot generate an RSA key");
    return k;
  }

  json Jwk() const {
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    // With the pointer null on entry, OpenSSL allocates the number and the caller owns it, hence
    // the BN_free calls below.
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e);
    json j = {{"kty", "RSA"}, {"use", "sig"}, {"alg", "RS256"}, {"kid", kid},
              {"n", Base64UrlEncode(BnBytes(n))}, {"e", Base64UrlEncode(BnBytes(e))}};
    BN_free(n);
    BN_free(e);
    return j;
  }

  // Makes an RS256 signature (RSA with SHA-256) over the input. If OpenSSL cannot set up or size
  // the signature, the result is an empty string.
  std::string Sign(std::string_view input) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    std::string sig;
    // The first EVP_DigestSign call has no output buffer and only reports the largest signature
    // length. The second one signs and sets len to the real length, to which the string is then
    // cut.
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
        EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1) {
      sig.resize(len);
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size());
      sig.resize(len);
    }
    EVP_MD_CTX_free(ctx);
    return sig;
  }
};

struct User {
  std::string username, password, sub;
};

// Maps a token to its user and its end, in Unix seconds. ID tokens minted by MintIDToken are kept
// in the same form.
struct AccessToken {
  std::string sub;
  int64_t expires_at = 0;
};

// Behaviour that tests change through the config route; the reset route puts these defaults back.
struct Config {
  int64_t access_ttl = kDefaultAccessTtl;
  int64_t token_delay_ms = 0;
  // How many of the next captcha-checked requests are refused with captcha_required. CheckCaptcha
  // counts it down to zero.
  int64_t captcha_demands = 0;
  // When not empty, CaptchaInit answers with this URL and does not register the token it hands
  // out.
  std::string captcha_url;
};

struct Stats {
  int64_t signins = 0;
  int64_t refreshes = 0;
  int64_t captcha_inits = 0;
  int64_t captcha_demanded = 0;
  int64_t me_requests = 0;
  std::vector<std::string> wire_errors;
  // The main fields of the latest captcha init that passed the checks, or null if there was none
  // since the start or the last reset.
  json last_captcha = nullptr;
};

void Json(httplib::Response& res, const json& j, int status = 200) {
  res.status = status;
  res.set_content(j.dump(), "application/json");
}

}  // namespace

struct HovanaAccount::Impl {
  // The issuer, settings and seed are set by Install before any route exists and are not changed
  // afterwards, so they are read without the lock.
  std::string issuer;
  Settings settings;
  uint64_t seed = 1;

  mutable std::mutex mu;
  std::vector<SigningKey> keys;                  // guarded by mu; the last is current
  std::vector<User> users;                       // guarded by mu
  std::map<std::string, AccessToken> access;     // guarded by mu
  std::map<std::string, std::string> refresh;    // guarded by mu: refresh token -> sub
  std::set<std::string> captcha_tokens;          // guarded by mu
  Config config;                                 // guarded by mu
  Stats stats;                                   // guarded by mu

  // Keys are made on first use so that a simulator that never signs starts fast.
  const SigningKey& CurrentKey() {  // mu held
    // The returned reference points into the vector, so it holds only while mu is held: a
    // RotateKey in between could reallocate the list.
    if (keys.empty()) keys.push_back(SigningKey::Generate());
    return keys.back();
  }

  // Publishes at most the last two keys, so a token signed just before a rotation can still be
  // verified. After keys A, B and C, only B and C are listed, and tokens signed with A no longer
  // find their key.
  json Jwks() {
    std::lock_guard lock(mu);
    // Called for its side effect: it makes the first key if there is none, so the published list
    // is not empty.
    CurrentKey();
    json list = json::array();
    for (size_t i = keys.size() >= 2 ? keys.size() - 2 : 0; i < keys.size(); ++i) list.push_back(keys[i].Jwk());
    return {{"keys", list}};
  }

  // Generates the key before taking the lock, since RSA generation is slow and would hold up other
  // requests. Appending makes the new key the current one.
  std::string RotateKey() {
    SigningKey k = SigningKey::Generate();
    std::lock_guard lock(mu);
    keys.push_back(k);
    return k.kid;
  }

  // The pointer is into users and may dangle after AddUser grows the vector, so use it only under
  // the same lock. Returns null for an unknown name.
  const User* FindUser(const std::string& username) const {  // mu held
    for (const auto& u : users)
      if (u.username == username) return &u;
    return nullptr;
  }

  // Adds a user or, if the name is taken, replaces only the password. The sub stays as it was, so
  // tokens already issued still belong to the same account.
  std::string AddUser(const std::string& username, const std::string& password) {
    std::lock_guard lock(mu);
    for (auto& u : users)
      if (u.username == username) {
        u.password = password;
        return u.sub;
      }
    // The sub is "hv" plus 14 hex digits of a hash over seed, issuer and username. The same three
    // values give the same sub on each run, while two services with different issuers give one
    // username different subs.
    std::string sub = "hv" + Md5Hex(fmt::format("{}:{}:{}", seed, issuer, username)).substr(0, 14);
    users.push_back({username, password, sub});
    return sub;
  }

  // Records a badly formed request for the stats and returns the text for use in the answer. The
  // list stops growing at 1000 entries, but the answer still carries its text. A wrong password or
  // an unknown refresh token is an ordinary refusal and is not recorded here.
  std::string WireError(std::string what) {  // mu held
    if (stats.wire_errors.size() < 1000) stats.wire_errors.push_back(what);
    return what;
  }

  // Claims for an ID token valid for one hour from now. It takes no lock, so it can be called with
  // or without mu held.
  json DefaultClaims(const std::string& sub) const {
    int64_t now = Now();
    return {{"iss", issuer}, {"sub", sub}, {"aud", settings.hovana_client_id}, {"exp", now + 3600}, {"iat", now},
            {"project_id", settings.hovana_project_id}, {"scope", "profile drive"}, {"user_group", "USER"},
            {"name", sub}, {"email", sub + "@hovana.test"}};
  }

  // Signs whatever claims it is given, including expired or incomplete ones. It takes mu itself,
  // and the mutex is not recursive, so callers must not hold it.
  std::string MintIDToken(const json& claims) {
    std::lock_guard lock(mu);
    const SigningKey& key = CurrentKey();
    json header = {{"alg", "RS256"}, {"typ", "JWT"}, {"kid", key.kid}};
    // A JWT signature covers the encoded header and payload joined by a dot, so exactly this text
    // must be signed and sent.
    std::string input = Base64UrlEncode(header.dump()) + "." + Base64UrlEncode(claims.dump());
    std::string token = input + "." + Base64UrlEncode(key.Sign(input));
    // The web sign-in stores an ID token as the access token; the drive accepts it until it expires.
    if (claims.contains("sub") && claims["sub"].is_string() && claims.contains("exp") && claims["exp"].is_number_integer())
      access[token] = AccessToken{claims["sub"].get<std::string>(), claims["exp"].get<int64_t>()};
    return token;
  }

  // A fresh access token for the user; the sign-in answer.
  json IssueTokens(const std::string& sub, const std::string& refresh_token) {  // mu held
    std::string at = "at." + RandomHex(24);
    // An empty refresh_token asks for a new one, as at sign-in. A refresh passes its own token
    // back in, so the client keeps the same refresh token and only the access token changes.
    // Access tokens issued earlier stay in the map and work until they expire.
    std::string rt = refresh_token.empty() ? "rt." + RandomHex(24) : refresh_token;
    access[at] = AccessToken{sub, Now() + config.access_ttl};
    refresh[rt] = sub;
    return {{"token_type", "Bearer"},  {"access_token", at},
            {"refresh_token", rt},     {"expires_in", config.access_ttl},
            {"sub", sub},              {"client_id", settings.hovana_client_id},
            {"project_id", settings.hovana_project_id}};
  }

  // Signs a user in without a password and adds an ID token to the usual answer. Returns nothing
  // for an unknown username.
  std::optional<json> SignInAs(const std::string& username) {
    std::string sub;
    json answer;
    {
      // This scope must end before MintIDToken is called, which locks the same mutex and would
      // deadlock. The sub is copied out because the user pointer is not valid beyond the lock.
      std::lock_guard lock(mu);
      const User* u = FindUser(username);
      if (u == nullptr) return std::nullopt;
      sub = u->sub;
      answer = IssueTokens(sub, "");
    }
    answer["id_token"] = MintIDToken(DefaultClaims(sub));
    return answer;
  }

  // Checks shared by every /v1 request; the error answer, or nothing when the request is sound.
  std::optional<json> CheckCommon(const httplib::Request& req) {  // mu held
    if (req.has_header("Content-Type"))
      return json{{"error", "invalid_request"}, {"error_description", WireError(req.path + ": unexpected Content-Type header")}};
    if (req.get_header_value("X-Device-Id").empty())
      return json{{"error", "invalid_request"}, {"error_description", WireError(req.path + ": no x-device-id header")}};
    return std::nullopt;
  }

  // The captcha rules of the endpoints that may demand one.
  std::optional<json> CheckCaptcha(const httplib::Request& req) {  // mu held
    std::string header = req.get_header_value("X-Captcha-Token");
    std::string query = req.has_param("captcha_token") ? req.get_param_value("captcha_token") : "";
    // A pending demand is used up even by a request that carries a good captcha token. With
    // captcha_demands at 2, the next two requests that get this far are refused and the third is
    // judged by its token.
    if (config.captcha_demands > 0) {
      --config.captcha_demands;
      ++stats.captcha_demanded;
      return json{{"error", "captcha_required"}, {"error_code", "9"}, {"error_description", "captcha required"}};
    }
    // No token at all is accepted once no demand is pending; a captcha is required only when the
    // config asks for one.
    if (header.empty() && query.empty()) return std::nullopt;
    // The token must be sent in both places with the same value, so one sent only in the header or
    // only in the query fails here too.
    if (header != query) {
      WireError(req.path + ": captcha token in header and query differ");
      return json{{"error", "captcha_invalid"}, {"error_description", "captcha token mismatch"}};
    }
    if (!captcha_tokens.contains(header)) return json{{"error", "captcha_invalid"}, {"error_description", "unknown captcha token"}};
    return std::nullopt;
  }

  // The checks run from request shape to client id to captcha to password. A malformed request
  // therefore does not use up a captcha demand, while a wrong password does.
  void SignIn(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    if (auto bad = CheckCommon(req)) return Json(res, *bad, 400);
    auto body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || body.size() != 3 || !body.contains("username") ||
        !body.contains("password") || !body.contains("client_id") || !body["username"].is_string() ||
        !body["password"].is_string() || !body["client_id"].is_string())
      return Json(res, {{"error", "invalid_request"}, {"error_description", WireError("signin: body is not {username, password, client_id}")}}, 400);
    if (body["client_id"] != settings.hovana_client_id)
      return Json(res, {{"error", "unauthorized_client"}, {"error_description", WireError("signin: unknown client_id")}}, 401);
    if (auto captcha = CheckCaptcha(req)) return Json(res, *captcha, 403);
    const User* u = FindUser(body["username"].get<std::string>());
    if (u == nullptr || u->password != body["password"].get<std::string>())
      return Json(res, {{"error", "invalid_grant"}, {"error_code", "4"}, {"error_description", "invalid username or password"}}, 400);
    // Counts successful sign-ins only, unlike the refresh, captcha init and profile counters,
    // which go up before their requests are checked.
    ++stats.signins;
    Json(res, IssueTokens(u->sub, ""));
  }

  void Token(const httplib::Request& req, httplib::Response& res) {
    int64_t delay_ms;
    {
      // Copies the delay under a short lock and sleeps without it; holding mu during the sleep
      // would stall every other route that needs it. The refresh is counted before the wait, so
      // the stats already show requests that are still waiting.
      std::lock_guard lock(mu);
      ++stats.refreshes;
      delay_ms = config.token_delay_ms;
    }
    // Slow answers let concurrent callers pile up behind one refresh.
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    std::lock_guard lock(mu);
    if (auto bad = CheckCommon(req)) return Json(res, *bad, 400);
    if (req.get_header_value("User-Agent") != kUserAgent)
      return Json(res, {{"error", "invalid_request"}, {"error_description", WireError("token: wrong User-Agent")}}, 400);
    auto body = json::parse(req.body, nullptr, false);
    static const std::set<std::string> kMembers = {"grant_type", "client_id", "client_secret", "refresh_token"};
    // The right count plus only known names means exactly these four members, since object keys
    // are unique. A body without client_secret has size 3 and fails; one with an unknown name in
    // its place has size 4 and fails in the loop.
    bool shape = !body.is_discarded() && body.is_object() && body.size() == kMembers.size();
    if (shape)
      for (const auto& [k, v] : body.items()) shape = shape && kMembers.contains(k) && v.is_string();
    if (!shape)
      return Json(res, {{"error", "invalid_request"}, {"error_description", WireError("token: body is not the refresh body")}}, 400);
    if (body["grant_type"] != "refresh_token")
      return Json(res, {{"error", "unsupported_grant_type"}, {"error_description", WireError("token: grant_type")}}, 400);
    if (body["client_id"] != settings.hovana_client_id || body["client_secret"] != settings.hovana_client_secret)
      return Json(res, {{"error", "unauthorized_client"}, {"error_description", WireError("token: client id or secret")}}, 401);
    auto it = refresh.find(body["refresh_token"].get<std::string>());
    if (it == refresh.end())
      return Json(res, {{"error", "invalid_grant"}, {"error_code", "4"}, {"error_description", "refresh token not found or expired"}}, 400);
    // Passes the stored token back as the one to keep, so it can be used for the next refresh as
    // well.
    Json(res, IssueTokens(it->second, it->first));
  }

  // Checks a captcha request field by field and stops at the first mismatch, whose name goes into
  // the answer and the wire errors. Only a request that passes all checks updates last_captcha and
  // gets a token.
  void CaptchaInit(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    ++stats.captcha_inits;
    if (auto bad = CheckCommon(req)) return Json(res, *bad, 400);
    auto reject = [&](const std::string& what) {
      Json(res, {{"error", "invalid_argument"}, {"error_description", WireError("captcha init: " + what)}}, 400);
    };
    if (req.get_header_value("User-Agent") != kUserAgent) return reject("wrong User-Agent");
    auto body = json::parse(req.body, nullptr, false);
    static const std::vector<std::string> kMembers = {"action", "client_id", "device_id", "captcha_token", "redirect_uri", "meta"};
    if (body.is_discarded() || !body.is_object() || body.size() != kMembers.size()) return reject("body members");
    // Together with the size check this allows exactly the listed members. The type checks here
    // and on meta must come before the reads below, because get<std::string>() throws on other
    // types.
    for (const auto& m : kMembers) {
      if (!body.contains(m)) return reject("no " + m);
      if (m != "meta" && !body[m].is_string()) return reject(m + " is not a text");
    }
    const json& meta = body["meta"];
    if (!meta.is_object()) return reject("meta is not an object");
    for (const auto& [k, v] : meta.items())
      if (!v.is_string()) return reject("meta." + k + " is not a text");
    // Reads a member as text, or gives an empty string if it is missing. The contains test is
    // needed because operator[] on a const json must not be used with a missing key.
    auto text = [&](const json& j, const char* k) { return j.contains(k) ? j[k].get<std::string>() : std::string(); };
    std::string device_id = text(body, "device_id");
    std::string client_id = text(body, "client_id");
    // A sign-in without a device of its own sends an empty device_id; the header then names the client's.
    if (!device_id.empty() && req.get_header_value("X-Device-Id") != device_id) return reject("x-device-id differs from device_id");
    if (req.get_header_value("X-Client-Id") != client_id) return reject("x-client-id differs from client_id");
    if (client_id != settings.hovana_client_id) return reject("unknown client_id");
    if (text(body, "redirect_uri") != settings.hovana_web_url) return reject("redirect_uri");
    std::string action = text(body, "action");
    if (action.find(":/") == std::string::npos) return reject("action is not METHOD:/path");
    if (text(meta, "client_version") != kClientVersion) return reject("client_version");
    std::string package = text(meta, "package_name");
    if (package != HostOf(settings.hovana_web_url)) return reject("package_name");
    std::string ts_text = text(meta, "timestamp");
    int64_t ts = 0;
    try {
      size_t used = 0;
      // std::stoll stops at the first character it cannot use, so the used count is compared with
      // the length to refuse text such as "1700000000000x". Empty or too large numbers throw and
      // are refused below.
      ts = std::stoll(ts_text, &used);
      if (used != ts_text.size()) return reject("timestamp");
    } catch (const std::exception&) {
      return reject("timestamp");
    }
    // The timestamp is in milliseconds but must be a whole second: 1700000000000 passes the first
    // test and 1700000000500 does not. It may then differ from the simulator's clock by up to
    // 600000 ms.
    if (ts % 1000 != 0 || std::abs(ts - Now() * 1000) > kTimestampSkewMs) return reject("timestamp out of range");
    std::string sign = settings.hovana_client_id + kClientVersion + package + device_id + ts_text;
    // Each round hashes the previous result followed by the next salt, so both the order of the
    // salts and the order of the joined fields matter. The timestamp goes in as the text received,
    // not as the parsed number.
    for (const auto& salt : settings.hovana_captcha_salts) sign = Md5Hex(sign + salt);
    if (text(meta, "captcha_sign") != "1." + sign) return reject("captcha_sign");
    // These two may be empty but must be present, which text() alone could not tell apart.
    for (const char* k : {"user_id", "username"})
      if (!meta.contains(k)) return reject(std::string("meta.") + k + " missing");

    stats.last_captcha = {{"action", action},
                          {"device_id", device_id},
                          {"user_id", text(meta, "user_id")},
                          {"username", text(meta, "username")},
                          {"had_previous_token", !text(body, "captcha_token").empty()}};
    std::string token = "ck." + RandomHex(16);
    // The token sent along with a URL is not added to captcha_tokens, so CheckCaptcha refuses it
    // as unknown.
    if (!config.captcha_url.empty())
      return Json(res, {{"url", config.captcha_url}, {"captcha_token", token}, {"expires_in", kCaptchaTtl}});
    captcha_tokens.insert(token);
    Json(res, {{"captcha_token", token}, {"expires_in", kCaptchaTtl}});
  }

  void Me(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    ++stats.me_requests;
    if (auto bad = CheckCommon(req)) return Json(res, *bad, 400);
    std::string auth = req.get_header_value("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    // A missing or non-Bearer header ends up as access.end(), the same as an unknown token, so
    // both get the same 401 answer.
    auto it = auth.starts_with(kBearer) ? access.find(auth.substr(kBearer.size())) : access.end();
    if (it == access.end())
      return Json(res, {{"error", "unauthenticated"}, {"error_code", "16"}, {"error_description", "invalid access token"}}, 401);
    if (it->second.expires_at <= Now())
      return Json(res, {{"error", "unauthenticated"}, {"error_code", "16"}, {"error_description", "access token expired"}}, 401);
    // Comes after the token checks so that a request with a bad or expired access token gets its
    // 401 without using up a captcha demand.
    if (auto captcha = CheckCaptcha(req)) return Json(res, *captcha, 403);
    const std::string& sub = it->second.sub;
    Json(res, {{"sub", sub}, {"name", sub}, {"email", sub + "@hovana.test"}});
  }

  json StatsJson() const {
    std::lock_guard lock(mu);
    return {{"signins", stats.signins},
            {"refreshes", stats.refreshes},
            {"captcha_inits", stats.captcha_inits},
            {"captcha_demanded", stats.captcha_demanded},
            {"me_requests", stats.me_requests},
            {"wire_errors", stats.wire_errors},
            {"last_captcha", stats.last_captcha}};
  }

  json State() const {
    std::lock_guard lock(mu);
    json users_json = json::array();
    for (const auto& u : users) users_json.push_back({{"username", u.username}, {"password", u.password}, {"sub", u.sub}});
    return {{"issuer", issuer}, {"users", users_json}};
  }
};

HovanaAccount::HovanaAccount(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HovanaAccount::~HovanaAccount() = default;

const std::string& HovanaAccount::Issuer() const { return impl_->issuer; }

// Gives the sub behind a token, or nothing if it is unknown or expired. A token counts as expired
// from the very second in expires_at, the same rule as in Me.
std::optional<std::string> HovanaAccount::UserOfAccessToken(const std::string& access_token) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->access.find(access_token);
  if (it == impl_->access.end() || it->second.expires_at <= Now()) return std::nullopt;
  return it->second.sub;
}

std::optional<json> HovanaAccount::SignInAs(const std::string& username) { return impl_->SignInAs(username); }

// Includes expired access tokens, since the access map does not drop them. ID tokens with a usable
// sub and exp are in that map too.
std::vector<std::string> HovanaAccount::IssuedSecrets() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [token, _] : impl_->access) out.push_back(token);
  for (const auto& [token, _] : impl_->refresh) out.push_back(token);
  out.insert(out.end(), impl_->captcha_tokens.begin(), impl_->captcha_tokens.end());
  for (const auto& u : impl_->users) out.push_back(u.password);
  return out;
}

// Needs at least one user. Install adds the first before it publishes the account, and users are
// not removed.
std::pair<std::string, std::string> HovanaAccount::DefaultUser() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->users.front().username, impl_->users.front().password};
}

namespace {

std::mutex registry_mu;
// Allocated once and not freed, so no destructor runs at program exit while a server thread might
// still look up an account. Use it only with registry_mu held.
std::map<std::pair<Sim*, std::string>, std::shared_ptr<HovanaAccount>>& Registry() {
  static auto* registry = new std::map<std::pair<Sim*, std::string>, std::shared_ptr<HovanaAccount>>();
  return *registry;
}

// Builds one account instance and wires it to the server. Each service name gets its own keys,
// users and tokens, so a token from one is unknown to the other.
void Install(Sim& sim, httplib::Server& server, const std::string& service) {
  auto impl = std::make_unique<HovanaAccount::Impl>();
  impl->issuer = sim.Url(service);
  impl->settings = sim.VelmoraSettings();
  impl->seed = sim.Seed();
  auto account = std::make_shared<HovanaAccount>(std::move(impl));
  account->impl().AddUser("hovana-user@example.com", "hovana-pass-1");
  {
    // Replaces any earlier entry for the same simulator and service; the routes of the earlier one
    // keep their own instance.
    std::lock_guard lock(registry_mu);
    Registry()[{&sim, service}] = account;
  }
  sim.AddStateProvider(service, [account] { return account->impl().State(); });

  HovanaAccount::Impl* a = &account->impl();
  // Routes hold the instance alive for as long as the server may call them.
  auto route = [account, a](void (HovanaAccount::Impl::*fn)(const httplib::Request&, httplib::Response&)) {
    return [account, a, fn](const httplib::Request& req, httplib::Response& res) { (a->*fn)(req, res); };
  };
  server.Post("/v1/auth/signin", route(&HovanaAccount::Impl::SignIn));
  server.Post("/v1/auth/token", route(&HovanaAccount::Impl::Token));
  server.Post("/v1/shield/captcha/init", route(&HovanaAccount::Impl::CaptchaInit));
  server.Get("/v1/user/me", route(&HovanaAccount::Impl::Me));
  server.Get("/.well-known/openid-configuration", [account, a](const httplib::Request&, httplib::Response& res) {
    Json(res, {{"issuer", a->issuer},
               {"authorization_endpoint", a->issuer + "/v1/auth/authorize"},
               {"token_endpoint", a->issuer + "/v1/auth/token"},
               {"jwks_uri", a->issuer + "/v1/auth/keys"},
               {"response_types_supported", {"code", "id_token", "token"}},
               {"subject_types_supported", {"public"}},
               {"id_token_signing_alg_values_supported", {"RS256"}}});
  });
  server.Get("/v1/auth/keys", [account, a](const httplib::Request&, httplib::Response& res) { Json(res, a->Jwks()); });

  // Wraps a control handler so that it gets a JSON object. An empty body counts as {}, and
  // anything else that is not an object gets a 400. Exceptions from the handler, such as a missing
  // username in at() or a value of the wrong type, also become a 400 with their message.
  auto with_json = [](auto fn) {
    return [fn](const httplib::Request& req, httplib::Response& res) {
      json j = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
      if (j.is_discarded() || !j.is_object()) return Json(res, {{"error", "body is not a JSON object"}}, 400);
      try {
        fn(j, res);
      } catch (const std::exception& e) {
        Json(res, {{"error", e.what()}}, 400);
      }
    };
  };
  server.Post("/__sim/hovana/account/config", with_json([account, a](const json& j, httplib::Response& res) {
    std::lock_guard lock(a->mu);
    // Only members that are present change, so {"captcha_demands": 1} leaves the token lifetime
    // alone. A new access_ttl applies to tokens issued from then on, since the expiry is fixed at
    // issue.
    if (j.contains("access_ttl")) a->config.access_ttl = j["access_ttl"].get<int64_t>();
    if (j.contains("token_delay_ms")) a->config.token_delay_ms = j["token_delay_ms"].get<int64_t>();
    if (j.contains("captcha_demands")) a->config.captcha_demands = j["captcha_demands"].get<int64_t>();
    if (j.contains("captcha_url")) a->config.captcha_url = j["captcha_url"].get<std::string>();
    Json(res, json::object());
  }));
  server.Get("/__sim/hovana/account/stats",
             [account, a](const httplib::Request&, httplib::Response& res) { Json(res, a->StatsJson()); });
  // Restores config and stats only. Users, issued tokens, captcha tokens and signing keys survive
  // a reset.
  server.Post("/__sim/hovana/account/reset", [account, a](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(a->mu);
    a->config = Config{};
    a->stats = Stats{};
    Json(res, json::object());
  });
  server.Post("/__sim/hovana/account/users", with_json([account, a](const json& j, httplib::Response& res) {
    Json(res, {{"sub", a->AddUser(j.at("username").get<std::string>(), j.at("password").get<std::string>())}});
  }));
  server.Post("/__sim/hovana/account/signin_as", with_json([account, a](const json& j, httplib::Response& res) {
    auto answer = a->SignInAs(j.at("username").get<std::string>());
    if (!answer) return Json(res, {{"error", "unknown user"}}, 404);
    Json(res, *answer);
  }));
  // Mints an ID token with chosen claims, for instance an expired one with {"exp_in": -10}. The
  // sub is read first because the default name and email are built from it, and it need not belong
  // to a user.
  server.Post("/__sim/hovana/account/id_token", with_json([account, a](const json& j, httplib::Response& res) {
    std::string sub = j.contains("claims") && j["claims"].contains("sub") && j["claims"]["sub"].is_string()
                          ? j["claims"]["sub"].get<std::string>()
                          : std::string("hv-someone");
    json claims = a->DefaultClaims(sub);
    // The order of the three steps decides which wins: exp_in replaces the default expiry, claims
    // override that, and remove comes last. Removing sub or exp also keeps MintIDToken from
    // storing the token as an access token.
    if (j.contains("exp_in")) claims["exp"] = Now() + j["exp_in"].get<int64_t>();
    if (j.contains("claims"))
      for (const auto& [k, v] : j["claims"].items()) claims[k] = v;
    if (j.contains("remove"))
      for (const auto& k : j["remove"]) claims.erase(k.get<std::string>());
    Json(res, {{"id_token", a->MintIDToken(claims)}});
  }));
  server.Post("/__sim/hovana/account/rotate_key", [account, a](const httplib::Request&, httplib::Response& res) {
    Json(res, {{"kid", a->RotateKey()}});
  });
  // Answers with HTML where clients expect JSON. The handler sets no status, so httplib sends 200
  // in spite of the page's text.
  server.Get("/__sim/hovana/account/plain", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body>502 Bad Gateway</body></html>", "text/html");
  });
}

}  // namespace

// Returns null if the service was not installed on this simulator. The shared pointer keeps the
// account alive for the caller after the lock is released.
std::shared_ptr<HovanaAccount> HovanaAccountOf(Sim& sim, const std::string& service) {
  std::lock_guard lock(registry_mu);
  auto it = Registry().find({&sim, service});
  return it == Registry().end() ? nullptr : it->second;
}

void InstallHovanaAccount(Sim& sim, httplib::Server& server) { Install(sim, server, "hovana_account"); }
void InstallHovanaAccountDev(Sim& sim, httplib::Server& server) { Install(sim, server, "hovana_account_dev"); }

}  // namespace velmora::sim
