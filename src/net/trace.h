// The HTTP clients' diagnostic trace: lines on standard error, only when VELMORA_VERBOSE is "1"
// (read once). Never pass cookies or tokens. Thread-safe.
#pragma once

#include <string_view>

namespace velmora::net {

bool TraceEnabled();
// "[<CST time>] DEBUG: <module> INFO: <message>\n".
void TraceInfo(std::string_view module, std::string_view message);
// "[<CST time>] DEBUG: <module> WARN: <message>\n".
void TraceWarn(std::string_view module, std::string_view message);

}  // namespace velmora::net
