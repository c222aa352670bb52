/*
 * Checks the settings from their built-in defaults through JSON overrides to a file named by
 * VELMORA_SETTINGS. Parsing starts from the defaults and replaces the keys it finds, and failures
 * come back as error texts rather than exceptions. The environment test changes process-wide
 * state, so it clears the variable when it ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "testkit/testkit.h"
#include "util/settings.h"

namespace velmora {
namespace {

TEST(SettingsTest, DefaultsAreComplete) {
  Settings s;
  EXPECT_EQ(s.baidu_pan_url, "https://pan.baidu.com");
  EXPECT_EQ(s.baidu_pcs_url, "https://pcs.baidu.com");
  // For the salts, ids and secret only the length is checked, which catches a truncated or missing
  // default without repeating the value here.
  EXPECT_EQ(s.baidu_locate_salt.size(), 32u);
  EXPECT_EQ(s.baidu_forum_salt.size(), 14u);
  EXPECT_EQ(s.hovana_project_id.size(), 19u);
  EXPECT_EQ(s.hovana_client_id.size(), 16u);
  EXPECT_EQ(s.hovana_client_secret.size(), 28u);
  EXPECT_EQ(s.hovana_captcha_salts.size(), 15u);
  EXPECT_TRUE(s.browser_args.empty());
  EXPECT_EQ(s.dev_page_url, "http://localhost:8080/");
}

TEST(SettingsTest, OverrideKeepsMissingAndIgnoresUnknown) {
  // The unknown key "later" is skipped without an error, so a file may hold keys this program does
  // not know.
  auto s = ParseSettings(R"({"baidu_pan_url":"http://127.0.0.1:1","browser_args":["--headless"],"later":1})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->baidu_pan_url, "http://127.0.0.1:1");
  EXPECT_EQ(s->browser_args, std::vector<std::string>{"--headless"});
  EXPECT_EQ(s->baidu_pcs_url, Settings{}.baidu_pcs_url);
}

TEST(SettingsTest, RoundTripThroughTheFileForm) {
  Settings s;
  s.hovana_web_url = "http://127.0.0.1:9/<&>";
  s.browser_args = {"--a", "--b"};
  auto back = ParseSettings(s.ToJsonText());
  ASSERT_TRUE(back) << back.error();
  // Comparing the whole texts covers the fields not checked one by one; the URL with <&> shows
  // that escaped characters come back unchanged.
  EXPECT_EQ(back->ToJsonText(), s.ToJsonText());
  EXPECT_EQ(back->hovana_web_url, s.hovana_web_url);
}

TEST(SettingsTest, BadTextsAreClearErrors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"{", "not valid JSON"},
      {"[]", "not a JSON object"},
      {R"({"baidu_pan_url": 5})", "\"baidu_pan_url\" must be a string"},
      {R"({"browser_args": "--x"})", "\"browser_args\" must be an array of strings"},
      {R"({"hovana_captcha_salts": ["a"]})", "must hold 15 salts"},
  };
  for (const auto& c : cases) {
    auto s = ParseSettings(c.text);
    ASSERT_FALSE(s) << c.text;
    // Looks for a fragment, so the wording around it may change.
    EXPECT_NE(s.error().find(c.want), std::string::npos) << s.error();
  }
}

TEST(SettingsTest, LoadFromEnvironment) {
  testkit::TempDir dir;
  auto path = dir / "s.json";
  ::unsetenv("VELMORA_SETTINGS");
  // With the variable unset, loading succeeds without any file.
  ASSERT_TRUE(LoadSettingsFromEnv());
  ::setenv("VELMORA_SETTINGS", path.c_str(), 1);
  // A path that is set but does not exist is an error naming that path, not a silent return to the
  // defaults.
  auto missing = LoadSettingsFromEnv();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find(path.string()), std::string::npos);
  testkit::WriteFile(path, R"({"dev_page_url":"http://127.0.0.1:5/"})");
  auto ok = LoadSettingsFromEnv();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->dev_page_url, "http://127.0.0.1:5/");
  testkit::WriteFile(path, "not json");
  EXPECT_FALSE(LoadSettingsFromEnv());
  ::unsetenv("VELMORA_SETTINGS");
}

}  // namespace
}  // namespace velmora
