/*
 * Turns sign-ins into JSON text and back and decides when one has expired. Encode and from_json
 * use the same member names, and what the encoder leaves out is what the decoder fills with
 * defaults, so the two undo each other. The decoding helpers report trouble by throwing;
 * CredentialsJson and ParseCredentials catch exceptions and return them as error text.
 */
#include "store/credentials.h"

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json_text.h"

namespace velmora {
namespace {

// One body for both JSON types: ordered_json keeps the members in the order written here, while
// json sorts them by key. Starting from an object makes an empty record "{}" and not null.
template <typename J>
void Encode(J& j, const Credentials& c) {
  j = J::object();
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  auto number = [&](const char* k, int64_t v) {
    if (v != 0) j[k] = v;
  };
  text("access_token", c.access_token);
  text("token_type", c.token_type);
  text("refresh_token", c.refresh_token);
  number("expires_in", c.expires_in);
  text("sub", c.user_id);
  number("expires_at", c.expires_at);
  text("captcha_token", c.captcha_token);
  text("device_id", c.device_id);
  if (c.actived) j["actived"] = true;
  text("client_id", c.client_id);
  text("project_id", c.project_id);
}

// A missing or null member leaves out as it was, so the caller's default stands.
void ReadText(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) throw std::invalid_argument(fmt::format("{}: not a string", key));
  out = it->get<std::string>();
}

void ReadInt(const nlohmann::json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // A number written with a fraction, such as 3600.0, is refused too.
  if (!it->is_number_integer()) throw std::invalid_argument(fmt::format("{}: not an integer", key));
  out = it->get<int64_t>();
}

}  // namespace

// With a token and expires_at 1000, the answer is false at 1000 and true at 1001. An expires_at of
// 0 counts as expired for a present-day clock.
bool Credentials::HasExpired(int64_t now_unix_seconds) const {
  return access_token.empty() || expires_at < now_unix_seconds;
}

bool Credentials::HasExpired() const { return HasExpired(static_cast<int64_t>(std::time(nullptr))); }

void Credentials::DeepCopy(const Credentials* from) {
  if (from != nullptr && from != this) *this = *from;
}

std::string Credentials::String() const {
  auto text = CredentialsJson(*this);
  return text ? *text : std::string();
}

void to_json(nlohmann::ordered_json& j, const Credentials& c) { Encode(j, c); }
void to_json(nlohmann::json& j, const Credentials& c) { Encode(j, c); }

void from_json(const nlohmann::json& j, Credentials& c) {
  if (!j.is_object()) throw std::invalid_argument("credentials: not a JSON object");
  // Filled apart and moved at the end: a member that throws half way leaves c untouched.
  Credentials r;
  ReadText(j, "access_token", r.access_token);
  ReadText(j, "token_type", r.token_type);
  ReadText(j, "refresh_token", r.refresh_token);
  ReadInt(j, "expires_in", r.expires_in);
  ReadText(j, "sub", r.user_id);
  ReadInt(j, "expires_at", r.expires_at);
  ReadText(j, "captcha_token", r.captcha_token);
  ReadText(j, "device_id", r.device_id);
  if (auto it = j.find("actived"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) throw std::invalid_argument("actived: not a boolean");
    r.actived = it->get<bool>();
  }
  ReadText(j, "client_id", r.client_id);
  ReadText(j, "project_id", r.project_id);
  c = std::move(r);
}

std::expected<std::string, std::string> CredentialsJson(const Credentials& c) {
  try {
    nlohmann::ordered_json j;
    to_json(j, c);
    return GoJson(j);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The parse_error handler has to stand before the general one, which would otherwise catch it and
// pass on its text.
std::expected<Credentials, std::string> ParseCredentials(std::string_view text) {
  try {
    Credentials c;
    from_json(nlohmann::json::parse(text), c);
    return c;
  } catch (const nlohmann::json::parse_error& e) {
    // The decoder's own text quotes the input, which holds tokens: give only the position.
    return std::unexpected(fmt::format("invalid JSON at byte {}", e.byte));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string CredentialKey::String() const { return fmt::format("{}:{}:{}", project_id, client_id, user_id); }

}  // namespace velmora
