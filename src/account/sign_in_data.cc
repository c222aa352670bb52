/*
 * Decodes the JSON texts taken from the sign-in windows and decides whether the credentials in
 * them can be used. Each parser gets an object from ParseObject, pulls members out through a
 * Reader and tests the Reader's error after the reads. The Hovana storage takes two passes:
 * ParseLocalStorage yields strings that are themselves JSON, which ParseCaptcha and
 * ParseWebCredentials then decode. Error texts name members and types but leave values out.
 */
#include "account/sign_in_data.h"

#include <cmath>
#include <ctime>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/time_text.h"

namespace velmora::account {
namespace {

using json = nlohmann::json;

// Typed reads of present members; an absent or null member keeps its zero value. The first
// wrong type is remembered as the error, naming the member but never its value.
class Reader {
 public:
  // Keeps a reference to obj and a view of what, so both must outlive the Reader.
  Reader(const json& obj, std::string_view what) : obj_(obj), what_(what) {}

  void Text(const char* key, std::string& out) {
    if (const json* v = Find(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else Fail(key, "string");
    }
  }
  void Bool(const char* key, bool& out) {
    if (const json* v = Find(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else Fail(key, "bool");
    }
  }
  void Float(const char* key, double& out) {
    if (const json* v = Find(key)) {
      if (v->is_number()) out = v->get<double>();
      else Fail(key, "number");
    }
  }
  // Accepts whole numbers that fit T; 3.0 parses as floating point and is refused. Unsigned values
  // are compared as uint64_t, because from 2^63 up they would turn negative as int64_t and slip
  // under the upper limit. For a 32-bit int, 2147483647 passes and 2147483648 fails.
  template <class T>
  void Int(const char* key, T& out) {
    if (const json* v = Find(key)) {
      bool fits = v->is_number_integer() &&
                  (v->is_number_unsigned() ? v->get<uint64_t>() <= uint64_t(std::numeric_limits<T>::max())
                                           : v->get<int64_t>() >= int64_t(std::numeric_limits<T>::min()) &&
                                                 v->get<int64_t>() <= int64_t(std::numeric_limits<T>::max()));
      if (fits) out = static_cast<T>(v->get<int64_t>());
      else Fail(key, "integer");
    }
  }
  // Empty while no read has failed. Test it before using the values, since a failed read leaves
  // its target untouched.
  const std::string& error() const { return error_; }

 private:
  const json* Find(const char* key) {
    auto it = obj_.find(key);
    return it == obj_.end() || it->is_null() ? nullptr : &*it;
  }
  void Fail(const char* key, const char* type) {
    if (error_.empty()) error_ = fmt::format("json: cannot decode {}.{}: want {}", what_, key, type);
  }

  const json& obj_;
  std::string_view what_;
  std::string error_;
};

// Parses an object text; the error tells what failed without quoting the text (it holds secrets).
std::expected<json, std::string> ParseObject(std::string_view text, std::string_view what) {
  if (text.empty()) return std::unexpected("unexpected end of JSON input");
  // The false argument turns exceptions off: bad text gives a discarded value, which is tested
  // next.
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::unexpected(fmt::format("invalid JSON for {}", what));
  if (!v.is_object()) return std::unexpected(fmt::format("json: cannot decode {}: not an object", what));
  return v;
}

// The member pointer picks the kind of cookie, so three getters share one search. The first match
// in list order wins; no match gives an empty string.
std::string FirstValue(const std::vector<Cookie>& list, bool (Cookie::*is)() const) {
  for (const auto& c : list)
    if ((c.*is)()) return c.Value;
  return "";
}

// Reads exactly count digits and fails if the text ends first. For "2024" at 0 with count 4, out
// goes 2, 20, 202, 2024. After a failure out may hold part of a number.
bool Digits(std::string_view text, size_t pos, size_t count, int& out) {
  out = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// month must be 1 to 12, as it indexes the table. Century years are leap only when divisible by
// 400: February has 28 days in 1900 and 29 in 2000.
int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

// A BDUSS cookie with an empty value does not count, so RunBdLogin goes on polling until one is
// filled in.
bool Cookies::CheckBDUSS() const {
  for (const auto& c : List)
    if (c.IsBDUSS() && !c.Value.empty()) return true;
  return false;
}

std::string Cookies::BDUSS() const { return FirstValue(List, &Cookie::IsBDUSS); }
std::string Cookies::PTOKEN() const { return FirstValue(List, &Cookie::IsPTOKEN); }
std::string Cookies::STOKEN() const { return FirstValue(List, &Cookie::IsSTOKEN); }

// Every pair ends in a semicolon, the last one too: a=1 and b=2 give "a=1;b=2;".
std::string Cookies::ToCookie() const {
  std::string out;
  for (const auto& c : List) out += c.Name + "=" + c.Value + ";";
  return out;
}

std::expected<Cookies, std::string> ParseCookies(std::string_view text) {
  auto obj = ParseObject(text, "Cookies");
  if (!obj) return std::unexpected(obj.error());
  Cookies out;
  auto it = obj->find("cookies");
  // A missing list is a success without cookies, so RunBdLogin polls again; an error here would
  // end its polling.
  if (it == obj->end() || it->is_null()) return out;
  if (!it->is_array()) return std::unexpected("json: cannot decode Cookies.cookies: want array");
  for (const auto& item : *it) {
    if (item.is_null()) {
      // A null entry becomes a cookie with default fields instead of failing the whole list.
      out.List.emplace_back();
      continue;
    }
    if (!item.is_object()) return std::unexpected("json: cannot decode Cookies.cookies: want object");
    Cookie c;
    Reader r(item, "Cookie");
    r.Text("name", c.Name);
    r.Text("value", c.Value);
    r.Text("domain", c.Domain);
    r.Text("path", c.Path);
    r.Float("expires", c.Expires);
    r.Int("size", c.Size);
    r.Bool("httpOnly", c.HTTPOnly);
    r.Bool("secure", c.Secure);
    r.Bool("session", c.Session);
    r.Text("priority", c.Priority);
    r.Bool("sameParty", c.SameParty);
    r.Text("sourceScheme", c.SourceScheme);
    r.Int("sourcePort", c.SourcePort);
    if (!r.error().empty()) return std::unexpected(r.error());
    out.List.push_back(std::move(c));
  }
  return out;
}

std::expected<LocalStorage, std::string> ParseLocalStorage(std::string_view text, std::string_view client_id) {
  auto obj = ParseObject(text, "LocalStorage");
  if (!obj) return std::unexpected(obj.error());
  LocalStorage out;
  Reader r(*obj, "LocalStorage");
  // Both keys end in the client id: for the id abc they are captcha_abc and credentials_abc. An
  // absent key leaves its field empty, and RunHvLogin then skips decoding it.
  const std::string captcha_key = "captcha_" + std::string(client_id);
  const std::string credentials_key = "credentials_" + std::string(client_id);
  r.Text(captcha_key.c_str(), out.Captcha);
  r.Text(credentials_key.c_str(), out.Credentials);
  r.Text("deviceid", out.Deviceid);
  r.Text("hvUploadUnfinished", out.HvUploadUnfinished);
  r.Text("hv_fp_rt", out.HvFpRt);
  if (!r.error().empty()) return std::unexpected(r.error());
  return out;
}

std::expected<Captcha, std::string> ParseCaptcha(std::string_view text) {
  auto obj = ParseObject(text, "Captcha");
  if (!obj) return std::unexpected(obj.error());
  Captcha out;
  Reader r(*obj, "Captcha");
  r.Text("token", out.Token);
  r.Text("expires_at", out.ExpiresAt);
  if (!r.error().empty()) return std::unexpected(r.error());
  return out;
}

std::expected<WebCredentials, std::string> ParseWebCredentials(std::string_view text) {
  auto obj = ParseObject(text, "Credentials");
  if (!obj) return std::unexpected(obj.error());
  WebCredentials out;
  Reader r(*obj, "Credentials");
  r.Text("token_type", out.TokenType);
  r.Text("access_token", out.AccessToken);
  r.Text("refresh_token", out.RefreshToken);
  r.Int("expires_in", out.ExpiresIn);
  r.Text("sub", out.Sub);
  r.Text("user_id", out.UserID);
  r.Text("expires_at", out.ExpiresAt);
  if (!r.error().empty()) return std::unexpected(r.error());
  return out;
}

// Takes the first 32 characters of the part between the first and second dots, or after the only
// dot. With dots at 2 and 43 that part has 40 characters, of which 32 are returned. Without a dot,
// or with a shorter part, the whole text is returned.
std::string PaserDeviceID(const LocalStorage& storage) {
  const std::string& id = storage.Deviceid;
  size_t dot = id.find('.');
  if (dot == std::string::npos) return id;
  size_t end = id.find('.', dot + 1);
  std::string_view second = std::string_view(id).substr(dot + 1, end == std::string::npos ? std::string::npos
                                                                                            : end - dot - 1);
  if (second.size() >= 32) return std::string(second.substr(0, 32));
  return id;
}

std::optional<double> ParseExpiresAt(std::string_view text) {
  // 2006-01-02T15:04:05[.fraction]Z
  int year, month, day, hour, minute, second;
  // The 20 characters are 19 for date and time plus the Z, so reading text[19] below stays inside
  // the text.
  if (text.size() < 20 || !Digits(text, 0, 4, year) || text[4] != '-' || !Digits(text, 5, 2, month) ||
      text[7] != '-' || !Digits(text, 8, 2, day) || text[10] != 'T' || !Digits(text, 11, 2, hour) ||
      text[13] != ':' || !Digits(text, 14, 2, minute) || text[16] != ':' || !Digits(text, 17, 2, second))
    return std::nullopt;
  size_t pos = 19;
  double fraction = 0;
  if (text[pos] == '.') {
    double scale = 0.1;
    size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Each digit weighs a tenth of the one before: ".25" adds 2 * 0.1 and 5 * 0.01. A dot
      // without digits is refused after the loop.
      fraction += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // The length is tested first, so text[pos] is not read when the fraction runs to the end of the
  // text.
  if (pos + 1 != text.size() || text[pos] != 'Z') return std::nullopt;
  // month is checked before DaysIn uses it as an index. Without these ranges timegm would roll 30
  // February over into March instead of failing.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as if they were UTC. The offset depends on the instant, so it is
  // looked up twice: first for an estimate, then at that estimate, which matters near a clock
  // change. With an offset of +8 hours, 12:00 becomes 04:00 UTC.
  const int64_t as_utc = timegm(&tm);
  // The wall-clock reading is local time: the instant lies the local offset earlier.
  const int64_t instant = as_utc - LocalOffsetAt(as_utc - LocalOffsetAt(as_utc));
  return double(instant) + fraction;
}

bool CredentialsUsable(const WebCredentials& cred, std::string_view captcha_token, bool debug,
                       double now_unix_seconds) {
  // Both tokens are required even in debug mode, which skips only the time tests below.
  if (captcha_token.empty() || cred.AccessToken.empty()) return false;
  if (debug) return true;
  // A text out of the layout would read as the year 1, which a huge expires_in could still
  // outlast; such a record is never taken.
  std::optional<double> expires_at = ParseExpiresAt(cred.ExpiresAt);
  if (!expires_at) return false;
  return double(cred.ExpiresIn) > now_unix_seconds - *expires_at;
}

}  // namespace velmora::account
