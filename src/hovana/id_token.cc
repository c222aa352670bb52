/*
 * Turns an issuer list into a set of token verifiers and checks ID tokens against them. Auth reads
 * each discovery document and stores one Verifier under the exact issuer text. VerifyIDToken reads
 * the issuer from the still unverified payload just to choose that Verifier, which checks expiry,
 * algorithm and signature and hands back the payload. Claims are decoded, the project is checked
 * and defaults are filled in only after that. The issuer and project sets stay fixed after Auth,
 * so the locks cover just a Verifier's key set and its fetching.
 */
#include "hovana/id_token.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/requester.h"
#include "util/base64.h"

namespace velmora::hovana {
namespace {

using nlohmann::json;

// Bytes of a failed answer's body that Fetch quotes in its error text.
constexpr size_t kMaxErrorBody = 512;
// The provider's discovery document and key set are a few KiB.
constexpr int64_t kProviderAnswerCap = 1 << 20;

// A text member, or "" when it is absent or not a text: outside documents decide the types.
std::string TextOf(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Keeps empty parts, so the result has one part more than there are separators: "a.b." gives "a",
// "b" and "", and an empty text gives one empty part. Verify relies on this when it counts the
// three parts of a token.
std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// Go's %q of a list of texts: ["a" "b"].
std::string QuoteList(const std::set<std::string>& items) {
  std::string out = "[";
  for (const auto& s : items) {
    if (out.size() > 1) out += " ";
    out += fmt::format("\"{}\"", s);
  }
  return out + "]";
}

struct AlgInfo {
  enum Family { kRsa, kPss, kEc } family;
  const EVP_MD* (*md)();
  size_t ec_size;  // bytes of r and of s
};

// Maps a JOSE algorithm name to its key family, digest and, for EC, the byte length of each
// signature half. Nothing for any other name, which is how Auth drops algorithms it cannot check
// from a discovery list. The ES512 half is 66 bytes because its curve has 521 bits: 65 bytes hold
// only 520.
std::optional<AlgInfo> AlgOf(std::string_view alg) {
  if (alg == "RS256") return AlgInfo{AlgInfo::kRsa, EVP_sha256, 0};
  if (alg == "RS384") return AlgInfo{AlgInfo::kRsa, EVP_sha384, 0};
  if (alg == "RS512") return AlgInfo{AlgInfo::kRsa, EVP_sha512, 0};
  if (alg == "PS256") return AlgInfo{AlgInfo::kPss, EVP_sha256, 0};
  if (alg == "PS384") return AlgInfo{AlgInfo::kPss, EVP_sha384, 0};
  if (alg == "PS512") return AlgInfo{AlgInfo::kPss, EVP_sha512, 0};
  if (alg == "ES256") return AlgInfo{AlgInfo::kEc, EVP_sha256, 32};
  if (alg == "ES384") return AlgInfo{AlgInfo::kEc, EVP_sha384, 48};
  if (alg == "ES512") return AlgInfo{AlgInfo::kEc, EVP_sha512, 66};
  return std::nullopt;
}

using PKey = std::shared_ptr<EVP_PKEY>;

// Takes over the caller's reference; the key is freed when the last copy of the pointer goes.
PKey WrapKey(EVP_PKEY* k) { return PKey(k, EVP_PKEY_free); }

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Reads a base64url member as an unsigned big-endian number. The common RSA exponent "AQAB"
// decodes to the bytes 01 00 01, which is 65537.
std::expected<Bn, std::string> BnFromB64(const json& jwk, const char* member) {
  auto it = jwk.find(member);
  if (it == jwk.end() || !it->is_string()) return std::unexpected(fmt::format("jwk member {} missing", member));
  auto raw = Base64UrlDecode(it->get<std::string>());
  if (!raw) return std::unexpected(fmt::format("jwk member {}: {}", member, raw.error()));
  Bn bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(raw->data()), int(raw->size()), nullptr));
  if (!bn) return std::unexpected(std::string("out of memory"));
  return bn;
}

// Builds a public key from the collected parameters. The caller keeps ownership of bld and frees
// it afterwards. The OpenSSL free functions accept null, so one cleanup path serves both success
// and every failed step.
std::expected<PKey, std::string> FromParams(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  bool ok = params && ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  if (!ok) return std::unexpected(fmt::format("unusable {} key", type));
  return WrapKey(key);
}

// The builder refers to the pushed numbers until FromParams converts it, so n and e must stay
// alive up to that call.
std::expected<PKey, std::string> RsaKey(const json& jwk) {
  auto n = BnFromB64(jwk, "n");
  if (!n) return std::unexpected(n.error());
  auto e = BnFromB64(jwk, "e");
  if (!e) return std::unexpected(e.error());
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return std::unexpected(std::string("out of memory"));
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n->get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e->get());
  auto key = FromParams("RSA", bld);
  OSSL_PARAM_BLD_free(bld);
  return key;
}

std::expected<PKey, std::string> EcKey(const json& jwk) {
  std::string crv = TextOf(jwk, "crv");
  // Translates the JWK curve name to OpenSSL's group name; any other curve makes the key unusable,
  // and ParseJwks then skips it.
  const char* group = crv == "P-256" ? "prime256v1" : crv == "P-384" ? "secp384r1" : crv == "P-521" ? "secp521r1" : nullptr;
  if (group == nullptr) return std::unexpected(fmt::format("unsupported curve \"{}\"", crv));
  auto x = Base64UrlDecode(TextOf(jwk, "x"));
  auto y = Base64UrlDecode(TextOf(jwk, "y"));
  // Both coordinates must have the same length, because the encoded point has no separator and is
  // split in the middle. A missing member reads as "" and is turned down here too.
  if (!x || !y || x->empty() || x->size() != y->size()) return std::unexpected(std::string("bad EC point"));
  // The leading byte 04 marks an uncompressed point: 04, then x, then y. For P-256 with
  // full-length coordinates that makes 1 + 32 + 32 = 65 bytes.
  std::string point = "\x04" + *x + *y;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return std::unexpected(std::string("out of memory"));
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  auto key = FromParams("EC", bld);
  OSSL_PARAM_BLD_free(bld);
  return key;
}

// A key of the set in usable form. Copies share the OpenSSL key, so a copied list stays valid
// after the Verifier replaces its own. An empty kid means the set gave none.
struct Jwk {
  std::string kid;
  std::string kty;
  PKey key;
};

// Keys the verifier cannot use (unknown type, bad numbers) are skipped, as a key set may list
// keys for other purposes.
std::expected<std::vector<Jwk>, std::string> ParseJwks(const std::string& body) {
  auto j = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(std::string("key set is not a JSON object"));
  auto keys = j.find("keys");
  if (keys == j.end() || !keys->is_array()) return std::unexpected(std::string("key set has no \"keys\" list"));
  std::vector<Jwk> out;
  for (const auto& k : *keys) {
    if (!k.is_object()) continue;
    // A key without "use" is kept; one marked for another purpose, such as "enc", is not.
    if (auto use = k.find("use"); use != k.end() && use->is_string() && *use != "sig") continue;
    Jwk jwk;
    jwk.kid = TextOf(k, "kid");
    jwk.kty = TextOf(k, "kty");
    // Starts out as an error so that a key type matching neither branch below is skipped by the
    // same test as a key that failed to build.
    std::expected<PKey, std::string> key = std::unexpected(std::string());
    if (jwk.kty == "RSA") key = RsaKey(k);
    else if (jwk.kty == "EC") key = EcKey(k);
    if (!key) continue;
    jwk.key = *key;
    out.push_back(std::move(jwk));
  }
  return out;
}

// JOSE signatures of ES algorithms are r || s; OpenSSL wants DER.
std::optional<std::string> EcRawToDer(std::string_view raw, size_t half) {
  // The halves have a fixed width, so the length must match exactly: 64 bytes for ES256, 96 for
  // ES384, 132 for ES512.
  if (raw.size() != 2 * half) return std::nullopt;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), int(half), nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data() + half), int(half), nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. On failure all three are
  // freed separately here; after success ECDSA_SIG_free releases the numbers as well, and freeing
  // them again would be a double free.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself, so it has to be released with OPENSSL_free
  // once its bytes are copied.
  int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), size_t(len));
  OPENSSL_free(der);
  return out;
}

// True when the signature over input checks out with this key. A false result covers a wrong key
// type, a malformed signature and an OpenSSL failure alike, so Verify can simply go on to the next
// key.
bool VerifyWith(const Jwk& jwk, const AlgInfo& alg, std::string_view input, std::string_view signature) {
  bool rsa = alg.family != AlgInfo::kEc;
  // The algorithm comes from the token header and the key from the key set, so their families must
  // be compared: an RSA algorithm needs an RSA key, and an ES algorithm an EC key.
  if (rsa != (EVP_PKEY_get_base_id(jwk.key.get()) == EVP_PKEY_RSA)) return false;
  if (!rsa && EVP_PKEY_get_base_id(jwk.key.get()) != EVP_PKEY_EC) return false;
  std::string der;
  if (!rsa) {
    auto converted = EcRawToDer(signature, alg.ec_size);
    if (!converted) return false;
    der = std::move(*converted);
    // From here signature is a view into der, which must therefore live until the verification
    // below is done.
    signature = der;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx && EVP_DigestVerifyInit(ctx, &pctx, alg.md(), nullptr, jwk.key.get()) == 1;
  if (ok && alg.family == AlgInfo::kPss) {
    // PSS must be set after the init call that supplies pctx and before the verification. The salt
    // has to be as long as the digest, 32 bytes for PS256. pctx belongs to ctx and is freed with
    // it.
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  ok = ok && EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                              reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// Writes Unix seconds as UTC for the expiry message; 0, the value used for a token without "exp",
// gives "1970-01-01 00:00:00 +0000 UTC".
std::string FormatUnix(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  return fmt::format("{:%Y-%m-%d %H:%M:%S} +0000 UTC", fmt::gmtime(tt));
}

// Returns the body of a 200 answer; any other status becomes an error made of the status and the
// start of the body.
std::expected<std::string, std::string> Fetch(net::HTTPClient& http, const std::string& url) {
  net::Request req;
  req.url = url;
  req.answer_cap = kProviderAnswerCap;
  auto resp = http.Do(std::move(req));
  if (!resp) return std::unexpected(resp.error().message);
  if (resp->status_code != 200) {
    std::string body = resp->body.substr(0, kMaxErrorBody);
    return std::unexpected(fmt::format("{}: {}", resp->status.empty() ? std::to_string(resp->status_code) : resp->status, body));
  }
  return std::move(resp->body);
}

// Claim readers: an absent or null claim leaves the field as it is; a claim of the wrong type is
// a decoding failure.
void ReadText(const json& claims, const char* name, std::string& out) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return;
  if (!it->is_string()) throw std::invalid_argument(fmt::format("oidc: decode claims: {}: not a string", name));
  out = it->get<std::string>();
}

void ReadTime(const json& claims, const char* name, int64_t& out) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return;
  if (!it->is_number()) throw std::invalid_argument(fmt::format("oidc: decode claims: {}: not a number", name));
  // A fractional time is cut toward zero: 1700000000.9 becomes 1700000000.
  out = it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
}

// Throws at the first claim of the wrong type, so a caller never gets a half-filled record.
// VerifyIDToken catches it.
IDToken DecodeClaims(const json& c) {
  IDToken t;
  ReadText(c, "iss", t.issuer);
  ReadText(c, "sub", t.user_id);
  ReadText(c, "aud", t.client_id);
  ReadTime(c, "exp", t.expiry);
  ReadTime(c, "iat", t.issued_at);
  ReadText(c, "nonce", t.nonce);
  ReadText(c, "at_hash", t.access_token_hash);
  ReadText(c, "c_hash", t.code_hash);
  ReadText(c, "name", t.name);
  ReadText(c, "picture", t.picture);
  ReadText(c, "email", t.email);
  // The field stays unset when the claim is absent or null, which keeps "not stated" apart from
  // false.
  if (auto it = c.find("email_verified"); it != c.end() && !it->is_null()) {
    if (!it->is_boolean()) throw std::invalid_argument("oidc: decode claims: email_verified: not a boolean");
    t.email_verified = it->get<bool>();
  }
  ReadText(c, "family_name", t.family_name);
  ReadText(c, "given_name", t.given_name);
  ReadText(c, "locale", t.locale);
  ReadText(c, "scope", t.scope);
  ReadText(c, "project_id", t.project_id);
  ReadText(c, "user_group", t.user_group);
  if (auto it = c.find("meta"); it != c.end() && !it->is_null()) {
    if (!it->is_object()) throw std::invalid_argument("oidc: decode claims: meta: not an object");
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) throw std::invalid_argument(fmt::format("oidc: decode claims: meta.{}: not a string", k));
      t.meta[k] = v.get<std::string>();
    }
  }
  return t;
}

}  // namespace

// One issuer's token verifier: its key set (fetched lazily, refetched for unknown keys) and its
// algorithms. Thread-safe.
class AuthClient::Verifier {
 public:
  // Fetches nothing: the key set stays empty at generation 0 until a Verify call needs a key.
  Verifier(net::Requester& requester, std::string jwks_uri, std::vector<std::string> algs)
      : http_(requester), jwks_uri_(std::move(jwks_uri)), algs_(std::move(algs)) {
    http_.SetTimeout(std::chrono::seconds(30));
    http_.SetProxy("");
  }

  // The verified payload.
  std::expected<json, std::string> Verify(std::string_view token) {
    auto parts = Split(token, '.');
    if (parts.size() != 3) return std::unexpected(fmt::format("oidc: malformed jwt, expected 3 parts got {}", parts.size()));
    auto header_raw = Base64UrlDecode(parts[0]);
    if (!header_raw) return std::unexpected(fmt::format("oidc: malformed jwt header: {}", header_raw.error()));
    auto header = json::parse(*header_raw, nullptr, false);
    if (header.is_discarded() || !header.is_object()) return std::unexpected(std::string("oidc: malformed jwt header: not a JSON object"));
    auto payload_raw = Base64UrlDecode(parts[1]);
    if (!payload_raw) return std::unexpected(fmt::format("oidc: malformed jwt payload: {}", payload_raw.error()));
    auto payload = json::parse(*payload_raw, nullptr, false);
    if (payload.is_discarded() || !payload.is_object())
      return std::unexpected(std::string("oidc: failed to unmarshal claims: not a JSON object"));

    // A token without "exp" never counts as valid.
    int64_t exp = 0;
    // An "exp" that is not a number also leaves 0, so such a token is reported as expired and not
    // as a decoding failure.
    if (auto it = payload.find("exp"); it != payload.end() && it->is_number())
      exp = it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
    // No leeway for clock differences. The comparison is strict, so a token is still accepted
    // during the very second of its expiry.
    if (static_cast<int64_t>(std::time(nullptr)) > exp)
      return std::unexpected(fmt::format("oidc: token is expired (Token Expiry: {})", FormatUnix(exp)));

    std::string alg = TextOf(header, "alg");
    auto info = AlgOf(alg);
    // The algorithm must be one this issuer announced, not merely one AlgOf knows. Testing info
    // here also makes its use below valid.
    if (std::find(algs_.begin(), algs_.end(), alg) == algs_.end() || !info) {
      std::string expected;
      for (const auto& a : algs_) expected += (expected.empty() ? "" : ", ") + a;
      return std::unexpected(fmt::format("oidc: id token signed with unsupported algorithm, expected [{}] got \"{}\"", expected, alg));
    }
    std::string kid = TextOf(header, "kid");
    auto signature = Base64UrlDecode(parts[2]);
    if (!signature) return std::unexpected(fmt::format("oidc: malformed jwt signature: {}", signature.error()));
    // The signature covers the encoded header and payload exactly as sent, so the text is joined
    // again from the parts and not from the decoded JSON.
    const std::string input = parts[0] + "." + parts[1];

    // The held keys first; a token naming a key we do not hold makes us fetch the set again.
    auto [keys, generation] = Keys();
    bool held = false;
    // A token without a kid accepts any held key, so it causes a fetch only while the list is
    // empty.
    for (const auto& k : keys) held = held || kid.empty() || k.kid == kid;
    if (!held) {
      auto fetched = Refetch(generation);
      if (!fetched) return std::unexpected(fmt::format("oidc: failed to verify signature: fetching keys {}", fetched.error()));
      keys = *fetched;
    }
    // Tries each matching key until one verifies, as several may share a kid or the token may name
    // none. After a refetch that still lacks the kid, nothing matches and the signature error
    // below is returned.
    for (const auto& k : keys) {
      if (!kid.empty() && k.kid != kid) continue;
      if (VerifyWith(k, *info, input, *signature)) return payload;
    }
    return std::unexpected(std::string("oidc: failed to verify signature: failed to verify id token signature"));
  }

 private:
  // Copies the list and its generation under one lock, so the two belong together and signatures
  // are checked without holding mu_.
  std::pair<std::vector<Jwk>, uint64_t> Keys() {
    std::lock_guard lock(mu_);
    return {keys_, generation_};
  }

  // One fetch at a time; a caller that waited while another fetched takes that result instead of
  // fetching again.
  std::expected<std::vector<Jwk>, std::string> Refetch(uint64_t seen_generation) {
    std::lock_guard fetch_lock(fetch_mu_);
    {
      std::lock_guard lock(mu_);
      // Example: two callers both saw generation 0. The first fetches and raises it to 1; the
      // second, let in afterwards, sees 1 instead of 0 and takes the new keys. mu_ is released
      // before the fetch, so callers whose key is held are not kept waiting by the network.
      if (generation_ != seen_generation) return keys_;
    }
    auto body = Fetch(http_, jwks_uri_);
    if (!body) return std::unexpected(body.error());
    auto keys = ParseJwks(*body);
    if (!keys) return std::unexpected(keys.error());
    std::lock_guard lock(mu_);
    // Reached only after a successful fetch and parse; a failure leaves the old keys and
    // generation in place, and the next caller tries again.
    keys_ = *keys;
    ++generation_;
    return keys_;
  }

  // Used for requests only inside Refetch, under fetch_mu_.
  net::HTTPClient http_;
  const std::string jwks_uri_;
  const std::vector<std::string> algs_;
  std::mutex fetch_mu_;  // one key-set fetch at a time
  std::mutex mu_;
  std::vector<Jwk> keys_;    // guarded by mu_
  uint64_t generation_ = 0;  // guarded by mu_: counts fetches
};

// Defined here because the header only declares Verifier, and destroying the map of unique_ptr
// needs the complete type.
AuthClient::AuthClient() = default;
AuthClient::~AuthClient() = default;

std::expected<std::unique_ptr<AuthClient>, std::string> Auth(net::Requester& requester, std::string_view issuers,
                                                             const std::vector<std::string>& project_ids) {
  try {
    std::unique_ptr<AuthClient> client(new AuthClient());
    net::HTTPClient http(requester);
    http.SetTimeout(std::chrono::seconds(30));
    http.SetProxy("");
    for (const auto& issuer : Split(issuers, ',')) {
      std::string base = issuer;
      // Only the request address loses the trailing slash. The comparison with the document and
      // the map keys use the issuer as configured, so a slash there must also appear in the
      // document and in the tokens.
      if (base.ends_with('/')) base.pop_back();
      auto body = Fetch(http, base + "/.well-known/openid-configuration");
      if (!body) return std::unexpected(body.error());
      auto doc = json::parse(*body, nullptr, false);
      if (doc.is_discarded() || !doc.is_object())
        return std::unexpected(std::string("oidc: failed to decode provider discovery object: not a JSON object"));
      std::string doc_issuer = TextOf(doc, "issuer");
      if (doc_issuer != issuer)
        return std::unexpected(fmt::format("oidc: issuer did not match the issuer returned by provider, expected \"{}\" got \"{}\"",
                                           issuer, doc_issuer));
      std::string jwks_uri = TextOf(doc, "jwks_uri");
      if (jwks_uri.empty()) return std::unexpected(std::string("oidc: provider discovery object names no jwks_uri"));
      std::vector<std::string> algs;
      if (auto it = doc.find("id_token_signing_alg_values_supported"); it != doc.end() && it->is_array())
        for (const auto& a : *it)
          if (a.is_string() && AlgOf(a.get<std::string>())) algs.push_back(a.get<std::string>());
      // Also reached when the list names only algorithms that AlgOf does not know.
      if (algs.empty()) algs.push_back("RS256");
      // Both containers get the same key; VerifyIDToken looks up one and checks against the other.
      client->issuers_.insert(issuer);
      client->verifier_[issuer] = std::make_unique<AuthClient::Verifier>(requester, jwks_uri, std::move(algs));
    }
    for (const auto& p : project_ids) client->project_ids_.insert(p);
    return client;
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("oidc: {}", e.what()));
  }
}

std::expected<IDToken, std::string> AuthClient::VerifyIDToken(std::string_view token) const {
  // Outside text must never escape as an exception.
  try {
    // Reads "iss" before any signature check, so the result serves only to choose a verifier. A
    // missing or non-text issuer gives "", which then goes through the ordinary lookup.
    auto issuer = [&]() -> std::expected<std::string, std::string> {
      auto parts = Split(token, '.');
      if (parts.size() < 2) return std::unexpected(fmt::format("oidc: malformed jwt, expected 3 parts got {}", parts.size()));
      auto raw = Base64UrlDecode(parts[1]);
      if (!raw) return std::unexpected(fmt::format("oidc: malformed jwt payload: {}", raw.error()));
      auto payload = json::parse(*raw, nullptr, false);
      if (payload.is_discarded() || !payload.is_object())
        return std::unexpected(std::string("oidc: unmashal payload: not a JSON object"));
      auto it = payload.find("iss");
      if (it == payload.end() || !it->is_string()) return std::string();
      return it->get<std::string>();
    }();
    if (!issuer) return std::unexpected(fmt::format("oidc: get issuer: {}", issuer.error()));

    auto v = verifier_.find(*issuer);
    if (v == verifier_.end()) return std::unexpected(fmt::format("oidc: not support issuer: {}", *issuer));
    auto payload = v->second->Verify(token);
    if (!payload) return std::unexpected(payload.error());

    // Takes the issuer again from the payload whose signature was checked, so acceptance does not
    // rest on the early reading.
    std::string verified_issuer = TextOf(*payload, "iss");
    if (!issuers_.contains(verified_issuer))
      return std::unexpected(fmt::format("oidc: id token issued by a different provider, expected {} got \"{}\"",
                                         QuoteList(issuers_), verified_issuer));
    if (payload->empty()) return std::unexpected(std::string("oidc: claims not set"));
    IDToken id;
    // Caught separately because these messages already start with "oidc:"; the outer handler would
    // add the prefix a second time.
    try {
      id = DecodeClaims(*payload);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    // A token without "project_id" is looked up as "" and so fails unless that is an allowed
    // project.
    if (!project_ids_.contains(id.project_id))
      return std::unexpected(fmt::format("oidc: project id \"{}\" is not allowed", id.project_id));
    if (id.scope.empty()) id.scope = kDefaultScope;
    // The group default needs a user: a token with neither "sub" nor "user_group" keeps an empty
    // group.
    if (!id.user_id.empty() && id.user_group.empty()) id.user_group = kDefaultUserGroup;
    return id;
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("oidc: {}", e.what()));
  }
}

}  // namespace velmora::hovana
