// "/"-separated Baidu paths: cleaning, splitting and shell-pattern matching of one path element,
// with the semantics of Go's path package (the service's paths follow them). Pure functions;
// thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velmora::baidu {

// The shortest equivalent path: repeated separators, "." and ".." elements and a trailing
// separator removed; ".." at the root stays at the root; "" becomes ".".
std::string PathClean(std::string_view path);
// The last element ("/" for the root, "." for an empty path); trailing separators ignored.
std::string PathBase(std::string_view path);
// Joins non-empty elements with "/" and cleans the result ("" when all are empty).
std::string PathJoin(std::string_view a, std::string_view b);

// True when `element` holds one of the characters * ? [ ] that make it a pattern.
bool HasShellMeta(std::string_view element);

// Whether `name` matches `pattern` as a whole: * any run of characters other than "/", ? one
// character other than "/", [...] a class ([^...] negated, a-z ranges), a backslash escapes the
// next character. Characters are UTF-8 code points. A malformed pattern is an error
// ("syntax error in pattern"), even when the name already failed to match.
std::expected<bool, std::string> ShellMatch(std::string_view pattern, std::string_view name);

// A backslash before every "[" not already preceded by one, so that "[" stands for itself.
std::string EscapeOpenBrackets(std::string_view pattern);

}  // namespace velmora::baidu
