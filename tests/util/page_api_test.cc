/*
 * Pins the exact texts handed to the page: the JSON reply envelope with its message and data, and
 * the scripts that dispatch browser events.
 */
#include "util/page_api.h"

#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmora {
namespace {

TEST(PageApiTest, EnvelopeAndEventTexts) {
  // Both keys are written even when unset: an empty message and a null data.
  EXPECT_EQ(ApiResp{}.ToJsonText(), R"({"message":"","data":null})");
  EXPECT_EQ(ApiResp::Fail("没有登录用户").ToJsonText(), R"({"message":"没有登录用户","data":null})");
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["list"] = nlohmann::ordered_json::array();
  data["more"] = false;
  EXPECT_EQ(ApiResp::Ok(data).ToJsonText(), R"({"message":"","data":{"list":[],"more":false}})");
  // The function appends "/s" itself, so callers pass a bare size such as "1.50MB". Tabs and
  // newlines count in the comparison too.
  EXPECT_EQ(SpeedEventScript("0B", "1.50MB"),
            "window.dispatchEvent(new CustomEvent(\"speed\",{\n\t\t\"detail\":{\"upload\": \"0B/s\",\"download\": "
            "\"1.50MB/s\" },\n\t\t\"bubbles\":false\n\t}));");
  EXPECT_EQ(kRefreshTaskScript,
            "\n\t\twindow.dispatchEvent(new CustomEvent(\"refresh\",{\n\t\t\t\"detail\":{\"biz\":\"login\","
            "\"client\":\"hv\"},\n\t\t\t\"bubbles\":false\n\t\t}));\n\t");
  EXPECT_NE(kRefreshBdLoginScript.find("\"client\":\"bd\""), std::string_view::npos);
  EXPECT_NE(kRefreshHvLoginScript.find("\"client\":\"hv\""), std::string_view::npos);
}

}  // namespace
}  // namespace velmora
