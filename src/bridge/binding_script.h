// The page side of a binding: the script that turns window[name] into an async function whose
// calls reach the program, and the script that settles one of those calls. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::bridge {

// A JavaScript identifier without escapes: ASCII letters, digits (not first), "_" and "$". Only
// such a name may be pasted into the scripts below.
bool IsPlainIdentifier(std::string_view name);
// Installed in every document: window[name] becomes an async function that numbers its calls,
// keeps each call's resolve and reject under its number and hands the call to the native binding.
std::string BindingScript(std::string_view name);
// Settles call `seq` of binding `name`: rejects it with `error` (a JSON string literal) when that
// is a non-empty string, else resolves it with `result` (a JSON text; empty for no value).
std::string ReplyScript(std::string_view name, int64_t seq, std::string_view error, std::string_view result);

}  // namespace velmora::bridge
