// What the sign-in windows read: the browser's cookie list (Baidu) and the Hovana web site's local
// storage, decoded into records, with the small queries the sign-in flows make of them.
// Every record here carries secrets (cookie values, tokens): never log one or its text.
// Plain value types and free functions; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::account {

// One cookie as the browser's cookie list reports it (JSON keys in the comments).
struct Cookie {
  std::string Name;          // "name"
  std::string Value;         // "value"
  std::string Domain;        // "domain"
  std::string Path;          // "path"
  double Expires = 0;        // "expires"
  int Size = 0;              // "size"
  bool HTTPOnly = false;     // "httpOnly"
  bool Secure = false;       // "secure"
  bool Session = false;      // "session"
  std::string Priority;      // "priority"
  bool SameParty = false;    // "sameParty"
  std::string SourceScheme;  // "sourceScheme"
  int SourcePort = 0;        // "sourcePort"

  bool IsBDUSS() const { return Name == "BDUSS"; }
  bool IsPTOKEN() const { return Name == "PTOKEN"; }
  bool IsSTOKEN() const { return Name == "STOKEN"; }
};

// The decoded reply of a window's cookie read, {"cookies": [...]}.
struct Cookies {
  std::vector<Cookie> List;  // "cookies"

  // Some cookie is named "BDUSS" and has a value.
  bool CheckBDUSS() const;
  // The value of the first cookie of that name in list order (whatever it is), or "".
  std::string BDUSS() const;
  std::string PTOKEN() const;
  std::string STOKEN() const;
  // The cookie header text: "name=value;" for every cookie in list order, e.g. "a=1;b=2;".
  std::string ToCookie() const;
};

// Decodes the JSON text. Unknown members are ignored; a member of the wrong type, or a text that
// is not a JSON object (the empty text of a window that has gone, too), is an error. The error
// never quotes the input.
std::expected<Cookies, std::string> ParseCookies(std::string_view text);

// The Hovana web site's captcha record, {"token", "expires_at"}.
struct Captcha {
  std::string Token;
  std::string ExpiresAt;
};

// The web site's own sign-in record (distinct from the stored Credentials).
struct WebCredentials {
  std::string TokenType;     // "token_type"
  std::string AccessToken;   // "access_token"
  std::string RefreshToken;  // "refresh_token"
  int64_t ExpiresIn = 0;     // "expires_in", seconds
  std::string Sub;           // "sub"
  std::string UserID;        // "user_id"
  std::string ExpiresAt;     // "expires_at", "2006-01-02T15:04:05Z"
};

// The web site's local storage as the sign-in window hands it over (JSON of text members).
struct LocalStorage {
  std::string Captcha;             // "captcha_" + client id: JSON text of a Captcha
  std::string Credentials;         // "credentials_" + client id: JSON text of WebCredentials
  std::string Deviceid;            // "deviceid"
  std::string HvUploadUnfinished;  // "hvUploadUnfinished"
  std::string HvFpRt;              // "hv_fp_rt"
};

// Decoders of the three texts; the same error rules as ParseCookies.
std::expected<LocalStorage, std::string> ParseLocalStorage(std::string_view text, std::string_view client_id);
std::expected<Captcha, std::string> ParseCaptcha(std::string_view text);
std::expected<WebCredentials, std::string> ParseWebCredentials(std::string_view text);

// The device identifier of the web site's "deviceid": for "<prefix>.<at least 32 characters>..."
// the first 32 characters after the first dot; otherwise the whole text ("" stays "").
std::string PaserDeviceID(const LocalStorage& storage);

// An expires_at text read as local wall-clock time in the layout "2006-01-02T15:04:05Z" (a
// fraction of a second after the seconds is accepted): Unix seconds, or none when it does not match.
std::optional<double> ParseExpiresAt(std::string_view text);

// Whether the web site's sign-in may be taken over. In debug mode: the captcha token and the
// access token are present. Otherwise also expires_at must match its layout and expires_in
// (seconds) must exceed the seconds elapsed since that instant.
bool CredentialsUsable(const WebCredentials& cred, std::string_view captcha_token, bool debug, double now_unix_seconds);

}  // namespace velmora::account
