// What the page and the program say to each other besides the bindings' names: the response
// envelope of every page operation and the exact scripts of the page events.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora {

// Response envelope {"message", "data"}: an empty message means success. Both keys are always
// written; a plain success carries "" and null.
struct ApiResp {
  std::string ErrMsg;
  nlohmann::ordered_json Data = nullptr;

  static ApiResp Fail(std::string message) { return ApiResp{std::move(message), nullptr}; }
  static ApiResp Ok(nlohmann::ordered_json data = nullptr) { return ApiResp{"", std::move(data)}; }

  nlohmann::ordered_json ToJson() const;
  // The JSON text the page receives (Go encoder escaping).
  std::string ToJsonText() const;
};

// Page events, evaluated in the main window; the page relies on these bytes.
inline constexpr std::string_view kRefreshBdLoginScript =
    "\n\t\t\t\t\twindow.dispatchEvent(new CustomEvent(\"refresh\",{\n\t\t\t\t\t\t\"detail\":{\"biz\":\"login\","
    "\"client\":\"bd\"},\n\t\t\t\t\t\t\"bubbles\":false\n\t\t\t\t\t}));\n\t\t\t\t";
inline constexpr std::string_view kRefreshHvLoginScript =
    "\n\t\t\t\t\t\twindow.dispatchEvent(new CustomEvent(\"refresh\",{\n\t\t\t\t\t\t\t\"detail\":{\"biz\":\"login\","
    "\"client\":\"hv\"},\n\t\t\t\t\t\t\t\"bubbles\":false\n\t\t\t\t\t\t}));\n\t\t\t\t\t";
inline constexpr std::string_view kRefreshTaskScript =
    "\n\t\twindow.dispatchEvent(new CustomEvent(\"refresh\",{\n\t\t\t\"detail\":{\"biz\":\"login\",\"client\":\"hv\"},"
    "\n\t\t\t\"bubbles\":false\n\t\t}));\n\t";

// The "speed" event: upload and download as size texts (without the "/s", which the script adds).
std::string SpeedEventScript(std::string_view upload, std::string_view download);

}  // namespace velmora
