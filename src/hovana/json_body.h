// JSON bodies and answer decoders for RequestOptions, for records that have nlohmann
// to_json/from_json functions. Kept apart from account_client.h so that only callers that build
// bodies pay for the JSON header.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hovana/account_client.h"
#include "util/json_text.h"

namespace velmora::hovana {

// The JSON text of a value, written as the service expects (Go's escaping).
template <typename T>
std::string JsonBody(const T& value) {
  nlohmann::ordered_json j = value;
  return GoJson(j);
}

// The decoder error text never quotes the body (it may hold tokens).
inline std::string DecoderErrorText(const std::exception& e) {
  if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&e))
    return fmt::format("invalid JSON at byte {}", parse->byte);
  return e.what();
}

// Decodes an answer into `out`, which must outlive the request.
template <typename T>
ResponseDecoder DecodeInto(T& out) {
  return [&out](std::string_view body) -> std::expected<void, std::string> {
    try {
      out = nlohmann::json::parse(body).get<T>();
      return {};
    } catch (const std::exception& e) {
      return std::unexpected(DecoderErrorText(e));
    }
  };
}

}  // namespace velmora::hovana
