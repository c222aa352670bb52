// URL pieces and the standard URL form encoding, as every HTTP request needs them.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::net {

struct Url {
  std::string scheme;     // lower case
  std::string host;       // without brackets, lower case
  std::string port;       // empty when the URL names none
  std::string path;       // as given (escaped form)
  std::string raw_query;  // without "?"

  // The port, or the scheme's default.
  int EffectivePort() const;
  // host:port with brackets around IPv6 literals.
  std::string HostPort() const;
};

// Parses an absolute http(s) URL; the error text says what is wrong.
std::expected<Url, std::string> ParseUrl(std::string_view text);

// Escapes for a query component: unreserved bytes stay, space becomes "+", the rest %XX.
std::string QueryEscape(std::string_view s);
// Reverses QueryEscape ("+" is a space); nothing when an escape is malformed.
std::expected<std::string, std::string> QueryUnescape(std::string_view s);

// Ordered form values: keys in ascending byte order, several values per key in insertion order.
using FormValues = std::map<std::string, std::vector<std::string>>;
// "k=v&k2=v2" with keys in ascending byte order, both sides escaped.
std::string EncodeForm(const FormValues& values);
std::string EncodeForm(const std::map<std::string, std::string>& values);
// Parses "a=1&b=2" (either side escaped); pieces that do not unescape are skipped.
FormValues ParseForm(std::string_view text);

bool IsIPLiteral(std::string_view host);

}  // namespace velmora::net
