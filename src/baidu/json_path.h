// Reads values out of outside JSON documents by dotted paths: "a.b" walks object keys, a number
// selects an array element ("list.0.name") and "#" stands for every element of an array
// ("list.#.fs_id" gives the values found in the elements, in order; "list.#" their count). A key
// that holds a dot is out of reach. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::baidu {

// The value at `path`, or nothing when a step is missing or does not fit (a key on an array).
std::optional<nlohmann::json> JsonPathGet(const nlohmann::json& doc, std::string_view path);
// The value as text: a string's value; a number, boolean, array or object in its JSON form;
// empty when missing or null.
std::string JsonPathText(const nlohmann::json& doc, std::string_view path);
// The value as an integer: a number (a fraction is cut off), a string holding a number, true as 1;
// 0 otherwise.
int64_t JsonPathInt(const nlohmann::json& doc, std::string_view path);

}  // namespace velmora::baidu
