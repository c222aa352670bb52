// ASCII letter case for protocol words (header names, URL schemes and hosts, hex digests, cookie
// attributes): bytes outside A-Z and a-z, UTF-8 included, stay as they are. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// "Content-MD5" -> "content-md5".
std::string Lower(std::string_view s);
// True when `a` and `b` differ at most in ASCII letter case.
bool IEquals(std::string_view a, std::string_view b);

}  // namespace velmora
