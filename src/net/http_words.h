// Texts as HTTP writes them: header keys in their wire case and the method word transport errors
// begin with. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace velmora::net {

// "content-type" -> "Content-Type"; a key holding a space, colon or line break stays as given.
std::string CanonicalHeaderKey(std::string_view key);
// "GET" -> "Get", as transport errors name the method.
std::string MethodWord(std::string_view method);
// `<Method> "<url>": <cause>`, the text of every transport error.
std::string TransportErrorText(std::string_view method, std::string_view url, std::string_view cause);

}  // namespace velmora::net
