// Base64 in the URL-safe alphabet without padding, the form of JSON Web Token segments.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velmora {

std::string Base64UrlEncode(std::string_view data);
// Strict: URL-safe alphabet, no padding, no white space. The error names the first bad byte
// ("illegal base64 data at input byte N").
std::expected<std::string, std::string> Base64UrlDecode(std::string_view text);

}  // namespace velmora
