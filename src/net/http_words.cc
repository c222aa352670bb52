/*
 * Plain byte-by-byte string builders that let the client look up header names by one spelling and
 * give its errors one shape.
 */
#include "net/http_words.h"

#include <algorithm>
#include <cctype>

namespace velmora::net {

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (auto& c : out) {
    if (c == ' ' || c == ':' || c == '\r' || c == '\n') return std::string(key);
  }
  // A hyphen starts a new word and the other letters are lowered, so "x-REQUEST-id" becomes
  // "X-Request-Id".
  for (auto& c : out) {
    c = upper ? char(std::toupper(static_cast<unsigned char>(c))) : char(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::string MethodWord(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i)
    out.push_back(i == 0 ? char(std::toupper(static_cast<unsigned char>(method[i])))
                         : char(std::tolower(static_cast<unsigned char>(method[i]))));
  return out;
}

// The URL goes between the quotes unescaped, exactly as passed.
std::string TransportErrorText(std::string_view method, std::string_view url, std::string_view cause) {
  std::string out = MethodWord(method);
  out += " \"";
  out += url;
  out += "\": ";
  out += cause;
  return out;
}

}  // namespace velmora::net
