/*
 * Reads cookies from Set-Cookie lines, keeps them in memory and picks those that belong on a
 * request. StoreSetCookies parses the lines and passes them to SetCookies, which checks them
 * against the URL's host, fills in defaults and files them by domain, path and name. On the way
 * out, RequestCookieLine asks Cookies for the matching entries and CookieHeader writes them as one
 * line. Expired entries are removed when Cookies walks the map, and the entries and the sequence
 * counter share one lock.
 */
#include "net/cookie_jar.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "net/url.h"
#include "util/ascii.h"

namespace velmora::net {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

bool ValidValueByte(unsigned char b) { return 0x20 <= b && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

// The wire form of a value: invalid bytes dropped, quoted when it holds a space or comma.
std::string SanitizeValue(std::string_view v) {
  // For example, the value a b;c loses its semicolon and, as it holds a space, goes out as "a bc"
  // with the quotes.
  std::string out;
  for (unsigned char c : v)
    if (ValidValueByte(c)) out.push_back(char(c));
  if (out.find_first_of(" ,") != std::string::npos) return "\"" + out + "\"";
  return out;
}

// The directory part of the URL path, without its last slash: "/a/b" gives "/a", while "/a", "/"
// and an empty path give "/".
std::string DefaultPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return "/";
  size_t i = path.rfind('/');
  if (i == 0) return "/";
  return path.substr(0, i);
}

bool HasDotSuffix(std::string_view s, std::string_view suffix) {
  return s.size() > suffix.size() && s[s.size() - suffix.size() - 1] == '.' && s.ends_with(suffix);
}

// Matches on whole path segments: "/foo" covers "/foo" and "/foo/bar" but not "/foobar". A cookie
// path of "/foo/" covers "/foo/bar" but not "/foo" itself.
bool PathMatch(const std::string& request_path, const std::string& cookie_path) {
  if (request_path == cookie_path) return true;
  if (request_path.starts_with(cookie_path)) {
    if (!cookie_path.empty() && cookie_path.back() == '/') return true;
    if (request_path.size() > cookie_path.size() && request_path[cookie_path.size()] == '/') return true;
  }
  return false;
}

}  // namespace

std::optional<Cookie> ParseSetCookie(std::string_view line) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (true) {
    size_t semi = line.find(';', pos);
    // The pieces are views into `line`, so it must stay alive while they are in use. The first is
    // the name=value pair, the others are attributes.
    parts.push_back(Trim(line.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos)));
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  if (parts.empty()) return std::nullopt;
  size_t eq = parts[0].find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  Cookie c;
  c.name = std::string(Trim(parts[0].substr(0, eq)));
  if (c.name.empty()) return std::nullopt;
  std::string_view value = Trim(parts[0].substr(eq + 1));
  // One pair of outer quotes is taken off; SanitizeValue puts quotes back when the value needs
  // them.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  c.value = std::string(value);
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view attr = parts[i];
    size_t e = attr.find('=');
    // For an attribute without "=", such as Secure, `e` is npos and the substr takes the whole
    // piece as the key.
    std::string_view key = Trim(attr.substr(0, e));
    std::string_view val = e == std::string_view::npos ? std::string_view{} : Trim(attr.substr(e + 1));
    if (IEquals(key, "domain")) {
      c.domain = Lower(val);
    } else if (IEquals(key, "path")) {
      c.path = std::string(val);
    } else if (IEquals(key, "max-age")) {
      char* end = nullptr;
      std::string v(val);
      long long n = std::strtoll(v.c_str(), &end, 10);
      // Zero and negative ages both become -1, because 0 in Cookie means that no age was given.
      // Text that is not wholly a number, such as "60x", is ignored.
      if (!v.empty() && end && *end == '\0') c.max_age = n <= 0 ? -1 : n;
    } else if (IEquals(key, "expires")) {
      std::string v(val);
      time_t t = curl_getdate(v.c_str(), nullptr);
      // A date curl cannot read gives -1 and leaves `expires` as it was.
      if (t != -1) c.expires = std::chrono::system_clock::from_time_t(t);
    } else if (IEquals(key, "secure")) {
      c.secure = true;
    } else if (IEquals(key, "httponly")) {
      c.http_only = true;
    }
  }
  return c;
}

std::string CookieHeader(const std::vector<Cookie>& cookies) {
  std::string out;
  for (const auto& c : cookies) {
    if (!out.empty()) out += "; ";
    out += c.name + "=" + SanitizeValue(c.value);
  }
  return out;
}

void CookieJar::SetCookies(const std::string& url, const std::vector<Cookie>& cookies) {
  auto u = ParseUrl(url);
  if (!u) return;
  const std::string& host = u->host;
  std::string def_path = DefaultPath(u->path);
  auto now = std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  for (const auto& c : cookies) {
    Entry e;
    e.name = c.name;
    e.value = c.value;
    // A Path attribute that does not begin with "/" counts as missing.
    e.path = (!c.path.empty() && c.path[0] == '/') ? c.path : def_path;
    // Domain and host-only flag; an IP host only accepts a cookie for itself.
    if (c.domain.empty()) {
      e.domain = host;
      e.host_only = true;
    } else {
      std::string d = c.domain;
      if (IsIPLiteral(host)) {
        if (d != host) continue;
        e.domain = host;
        e.host_only = true;
      } else {
        // A single leading dot is dropped, so ".example.com" and "example.com" name the same
        // domain. What is left must not be empty or begin or end with a dot.
        if (d[0] == '.') d.erase(0, 1);
        if (d.empty() || d[0] == '.' || d.back() == '.') continue;
        // The host must be the domain itself or lie under it, so "a.example.com" may set a cookie
        // for "example.com" but not for "b.example.com".
        if (host != d && !HasDotSuffix(host, d)) continue;
        e.domain = d;
        e.host_only = false;
      }
    }
    // The identity of a cookie: a new one replaces or deletes an old one only when domain, path
    // and name all agree.
    std::string id = e.domain + ";" + e.path + ";" + e.name;
    bool remove = false;
    // Max-Age wins over Expires when both are given. With neither, the entry is not persistent and
    // never expires in the jar.
    if (c.max_age < 0) {
      remove = true;
    } else if (c.max_age > 0) {
      e.persistent = true;
      e.expires = now + std::chrono::seconds(c.max_age);
    } else if (c.expires) {
      if (*c.expires <= now) remove = true;
      e.persistent = true;
      e.expires = *c.expires;
    }
    e.secure = c.secure;
    if (remove) {
      entries_.erase(id);
      continue;
    }
    // An update keeps the creation time and sequence number, so the cookie keeps its place among
    // those of equal path length.
    if (auto it = entries_.find(id); it != entries_.end()) {
      e.creation = it->second.creation;
      e.seq = it->second.seq;
    } else {
      e.creation = now;
      e.seq = next_seq_++;
    }
    entries_.insert_or_assign(id, std::move(e));
  }
}

std::vector<Cookie> CookieJar::Cookies(const std::string& url) {
  auto u = ParseUrl(url);
  if (!u) return {};
  bool https = u->scheme == "https";
  std::string path = u->path.empty() ? "/" : u->path;
  auto now = std::chrono::system_clock::now();
  std::vector<const Entry*> selected;
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& e = it->second;
    if (e.persistent && e.expires <= now) {
      it = entries_.erase(it);
      continue;
    }
    bool domain_ok = e.domain == u->host || (!e.host_only && HasDotSuffix(u->host, e.domain));
    // The pointers stay good because erasing from a std::map leaves its other nodes alone, and the
    // lock is held until the results are copied out.
    if (domain_ok && PathMatch(path, e.path) && (https || !e.secure)) selected.push_back(&e);
    ++it;
  }
  std::sort(selected.begin(), selected.end(), [](const Entry* a, const Entry* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    if (a->creation != b->creation) return a->creation < b->creation;
    // Cookies first stored by one SetCookies call share one creation time, so the sequence number
    // decides their order.
    return a->seq < b->seq;
  });
  std::vector<Cookie> out;
  for (const Entry* e : selected) {
    Cookie c;
    c.name = e->name;
    c.value = e->value;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<Cookie> ParseCookieStr(std::string_view text) {
  std::vector<Cookie> out;
  size_t pos = 0;
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  // With a ";" at the very end, `pos` equals the size; substr then gives an empty piece, which is
  // skipped.
  while (pos <= text.size()) {
    size_t semi = text.find(';', pos);
    std::string_view piece = text.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
    size_t eq = piece.find('=');
    // A piece without "=" is skipped silently: it is part of a cookie text and must not be printed.
    if (eq != std::string_view::npos) {
      Cookie c;
      c.name = std::string(trim(piece.substr(0, eq)));
      c.value = std::string(trim(piece.substr(eq + 1)));
      out.push_back(std::move(c));
    }
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  return out;
}

std::string RequestCookieLine(const std::string& given, CookieJar& jar, const std::string& url) {
  std::string from_jar = CookieHeader(jar.Cookies(url));
  if (from_jar.empty()) return given;
  // The two parts are joined without comparing names, so a name present in both is sent twice, the
  // caller's first.
  return given.empty() ? from_jar : given + "; " + from_jar;
}

void StoreSetCookies(CookieJar& jar, const std::string& url, const std::vector<std::string>& set_cookie_values) {
  if (set_cookie_values.empty()) return;
  std::vector<Cookie> cookies;
  for (const auto& line : set_cookie_values)
    if (auto c = ParseSetCookie(line)) cookies.push_back(std::move(*c));
  jar.SetCookies(url, cookies);
}

}  // namespace velmora::net
