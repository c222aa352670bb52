/*
 * Builds texts for the page: the response envelope as JSON, written through GoJson, and the script
 * that raises the "speed" event.
 */
#include "util/page_api.h"

#include <fmt/format.h>

#include "util/json_text.h"

namespace velmora {

nlohmann::ordered_json ApiResp::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // An ordered_json keeps insertion order, so "message" comes before "data" in the text.
  j["message"] = ErrMsg;
  j["data"] = Data;
  return j;
}

std::string ApiResp::ToJsonText() const { return GoJson(ToJson()); }

std::string SpeedEventScript(std::string_view upload, std::string_view download) {
  return fmt::format(
      "window.dispatchEvent(new CustomEvent(\"speed\",{{\n\t\t\"detail\":{{\"upload\": \"{}/s\",\"download\": "
      "\"{}/s\" }},\n\t\t\"bubbles\":false\n\t}}));",
      upload, download);
}

}  // namespace velmora
