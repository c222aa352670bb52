/*
 * Converts error answers between JSON text and records, and wraps a record or plain text as an
 * Error. Parsing is lenient: members of an unexpected type are skipped. The two detail members are
 * held as JSON text and become JSON values again when written.
 */
#include "hovana/error_response.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json_text.h"

namespace velmora::hovana {

std::string ErrorResponse::Error() const {
  try {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    auto text = [&](const char* key, const std::string& v) {
      if (!v.empty()) j[key] = v;
    };
    auto raw = [&](const char* key, const std::string& v) {
      if (v.empty()) return;
      // Parsing makes the stored text nest as a value: [1] is written as an array, not as a
      // string. Unparsable text throws, and the catch below makes the whole result empty.
      auto value = nlohmann::ordered_json::parse(v);
      if (!value.is_null()) j[key] = std::move(value);
    };
    text("error", err);
    text("error_code", error_code);
    text("error_description", error_description);
    text("error_uri", error_uri);
    raw("error_details", error_details);
    raw("details", details);
    return GoJson(j);
  } catch (const std::exception&) {
    return "";
  }
}

std::optional<ErrorResponse> ParseErrorResponse(std::string_view body) {
  auto j = nlohmann::ordered_json::parse(body, nullptr, /*allow_exceptions=*/false);
  // An object with no known member still gives a record with empty fields; only invalid JSON or a
  // non-object gives nothing.
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  ErrorResponse r;
  auto text = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  auto raw = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) out = GoJson(*it);
  };
  text("error", r.err);
  text("error_code", r.error_code);
  text("error_description", r.error_description);
  text("error_uri", r.error_uri);
  raw("error_details", r.error_details);
  raw("details", r.details);
  return r;
}

Error Error::Text(std::string text) {
  Error e;
  e.text_ = std::move(text);
  return e;
}

Error Error::Response(ErrorResponse response) {
  Error e;
  // Must come before the move, which takes the contents out of response.
  e.text_ = response.Error();
  e.response_ = std::move(response);
  return e;
}

// Leaves out descriptions and free text: "unauthenticated" with code "16" gives "error
// unauthenticated (16)", a text-only error just "error".
std::string Error::LogText() const {
  if (!response_) return "error";
  if (response_->error_code.empty()) return fmt::format("error {}", response_->err);
  return fmt::format("error {} ({})", response_->err, response_->error_code);
}

}  // namespace velmora::hovana
