/*
 * Compares JSON text byte for byte with the form Go's encoding/json gives, covering string
 * escapes, key order and indentation.
 */
#include "util/json_text.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmora {
namespace {

TEST(JsonTextTest, EscapesAsGoDoes) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"line\nbreak\ttab\r\"q\"\\", R"("line\nbreak\ttab\r\"q\"\\")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"中文", "\"中文\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(GoJsonString(c.in), c.want) << c.in;
}

TEST(JsonTextTest, MapsSortedStructsInOrderIndentLikeMarshalIndent) {
  nlohmann::json m = {{"b", 1}, {"a", nlohmann::json::array({"/x", "<y>"})}, {"c", nullptr}};
  EXPECT_EQ(GoJson(m), R"({"a":["/x","\u003cy\u003e"],"b":1,"c":null})");
  // ordered_json keeps insertion order, as Go does for struct fields; plain json sorts its keys,
  // as Go does for maps.
  nlohmann::ordered_json s = nlohmann::ordered_json::object();
  s["z"] = true;
  s["a"] = nlohmann::ordered_json::array();
  s["m"] = nlohmann::ordered_json::object();
  EXPECT_EQ(GoJson(s), R"({"z":true,"a":[],"m":{}})");
  nlohmann::ordered_json nested = nlohmann::ordered_json::object();
  nested["list"] = {1, 2};
  nested["name"] = "n";
  EXPECT_EQ(GoJsonIndent(nested, " "), "{\n \"list\": [\n  1,\n  2\n ],\n \"name\": \"n\"\n}");
}

}  // namespace
}  // namespace velmora
