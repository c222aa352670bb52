// One Hovana sign-in (Credentials), the key that names an account (CredentialKey) and the
// interface through which the account client keeps sign-ins (Storage).
// Credentials carries tokens: never log it or its JSON text.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velmora {

// A value type. Members are the columns of the credential table; JSON keys in the comments.
struct Credentials {
  std::string access_token;   // "access_token"
  std::string token_type;     // "token_type"
  std::string refresh_token;  // "refresh_token"
  int64_t expires_in = 0;     // "expires_in": lifetime of the access token, seconds
  std::string user_id;        // "sub"
  int64_t expires_at = 0;     // "expires_at": Unix seconds from which the token is expired; <= 0: not computed
  std::string captcha_token;  // "captcha_token"
  std::string device_id;      // "device_id"
  bool actived = false;       // "actived": the active sign-in
  std::string client_id;      // "client_id"
  std::string project_id;     // "project_id"

  // True when the access token is empty or expires_at lies before now (equal is not expired).
  bool HasExpired(int64_t now_unix_seconds) const;
  bool HasExpired() const;
  // Copies every field of `from`; nothing happens when it is null.
  void DeepCopy(const Credentials* from);
  // The JSON text (members left out when empty or zero); "" when it cannot be encoded.
  std::string String() const;

  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// True for an absent record too.
inline bool HasExpired(const Credentials* cred) { return cred == nullptr || cred->HasExpired(); }

// JSON form: keys as above, every member left out when empty, zero or false.
void to_json(nlohmann::ordered_json& j, const Credentials& c);
void to_json(nlohmann::json& j, const Credentials& c);
// Accepts missing members; a member of the wrong type is an error.
void from_json(const nlohmann::json& j, Credentials& c);
// The JSON text, or the encoder's error.
std::expected<std::string, std::string> CredentialsJson(const Credentials& c);
// Parses the JSON text, or gives the decoder's error.
std::expected<Credentials, std::string> ParseCredentials(std::string_view text);

struct CredentialKey {
  std::string project_id;
  std::string client_id;
  std::string user_id;

  // "project:client:user", the key's text form for maps and refresh coalescing.
  std::string String() const;
  friend auto operator<=>(const CredentialKey&, const CredentialKey&) = default;
};

// Where the account client reads and writes sign-ins. Implementations say whether they are
// thread-safe; the account client guards its own calls.
class Storage {
 public:
  virtual ~Storage() = default;
  // The stored record for the key, or none.
  virtual std::optional<Credentials> GetCredentials(const CredentialKey& key) = 0;
  // Stores the record under the key.
  virtual void SetCredentails(const CredentialKey& key, const Credentials& cred) = 0;
};

}  // namespace velmora
