// JSON texts exactly as Go's encoding/json writes them, which stored files and the page rely on:
// "<", ">", "&", U+2028 and U+2029 escaped as \u003c ..., invalid UTF-8 replaced by U+FFFD,
// objects in the order the value holds them (nlohmann::json: sorted keys, as Go sorts map keys;
// nlohmann::ordered_json: declaration order, as Go writes struct fields).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora {

// Compact form (json.Marshal).
std::string GoJson(const nlohmann::json& value);
std::string GoJson(const nlohmann::ordered_json& value);

// Indented form (json.MarshalIndent with an empty prefix); empty arrays and objects stay "[]", "{}".
std::string GoJsonIndent(const nlohmann::json& value, std::string_view indent);
std::string GoJsonIndent(const nlohmann::ordered_json& value, std::string_view indent);

// A JSON string literal in Go's escaping, quotes included.
std::string GoJsonString(std::string_view text);

}  // namespace velmora
