/*
 * Reads and writes Settings as JSON by walking one member table, ForEachMember, in both
 * directions. LoadSettingsFromEnv finds the file and reads it whole, ParseSettings lays its
 * members over a copy of the base, and ToJsonText writes the members in table order. Failures
 * travel as text in std::expected: ParseSettings says what is wrong and LoadSettingsFromEnv puts
 * the file's path in front.
 */
#include "util/settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json_text.h"

namespace velmora {
namespace {

using nlohmann::ordered_json;

// One row per member: its name and how to read and write it, so the list is written once.
template <typename S, typename F>
void ForEachMember(S& s, F&& f) {
  // S is const Settings when called from ToJsonText and plain Settings from ParseSettings, so the
  // same rows serve both. A member without a row here is neither written nor read.
  f("baidu_pan_url", s.baidu_pan_url);
  f("baidu_pcs_url", s.baidu_pcs_url);
  f("baidu_forum_url", s.baidu_forum_url);
  f("baidu_forum_client_url", s.baidu_forum_client_url);
  f("baidu_passport_url", s.baidu_passport_url);
  f("baidu_cache_node_prefix", s.baidu_cache_node_prefix);
  f("baidu_locate_salt", s.baidu_locate_salt);
  f("baidu_forum_salt", s.baidu_forum_salt);
  f("hovana_account_url", s.hovana_account_url);
  f("hovana_account_dev_url", s.hovana_account_dev_url);
  f("hovana_drive_url", s.hovana_drive_url);
  f("hovana_web_url", s.hovana_web_url);
  f("hovana_project_id", s.hovana_project_id);
  f("hovana_client_id", s.hovana_client_id);
  f("hovana_client_secret", s.hovana_client_secret);
  f("hovana_captcha_salts", s.hovana_captcha_salts);
  f("browser_args", s.browser_args);
  f("dev_page_url", s.dev_page_url);
}

}  // namespace

std::vector<std::string> Settings::DefaultCaptchaSalts() {
  std::vector<std::string> salts;
  // The number is padded to two digits, 01 to 15. The count has to agree with the check in
  // ParseSettings, or the defaults themselves would be refused there.
  for (int i = 1; i <= 15; ++i) salts.push_back(fmt::format("velmoraCaptchaSalt{:02d}", i));
  return salts;
}

std::string Settings::ToJsonText() const {
  ordered_json j = ordered_json::object();
  ForEachMember(*this, [&](const char* name, const auto& value) { j[name] = value; });
  return GoJsonIndent(j, "  ") + "\n";
}

std::expected<Settings, std::string> ParseSettings(const std::string& text, Settings base) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::unexpected(std::string("not valid JSON"));
  if (!j.is_object()) return std::unexpected(std::string("the top level is not a JSON object"));
  std::string error;
  ForEachMember(base, [&](const char* name, auto& value) {
    // The walk cannot be broken off, so after an error the remaining rows do nothing and the first
    // error is the one reported. An absent member keeps the value from the base.
    if (!error.empty() || !j.contains(name)) return;
    const auto& v = j[name];
    using T = std::decay_t<decltype(value)>;
    // A row holds either a string or a list of strings, and if constexpr compiles just the branch
    // that fits its type.
    if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) {
        error = fmt::format("member \"{}\" must be a string", name);
        return;
      }
      value = v.template get<std::string>();
    } else {
      // all_of is true for an empty array, so [] is accepted and replaces the list with an empty
      // one.
      if (!v.is_array() || !std::all_of(v.begin(), v.end(), [](const auto& e) { return e.is_string(); })) {
        error = fmt::format("member \"{}\" must be an array of strings", name);
        return;
      }
      value = v.template get<std::vector<std::string>>();
    }
  });
  if (!error.empty()) return std::unexpected(error);
  // Checked after the merge, so it covers a list that came from the base as well as one from the
  // text.
  if (base.hovana_captcha_salts.size() != 15)
    return std::unexpected(fmt::format("member \"hovana_captcha_salts\" must hold 15 salts, not {}",
                                       base.hovana_captcha_salts.size()));
  return base;
}

std::expected<Settings, std::string> LoadSettingsFromEnv() {
  const char* path = std::getenv("VELMORA_SETTINGS");
  if (path == nullptr || *path == '\0') return Settings{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("settings file {}: {}", path, std::strerror(errno)));
  std::stringstream buf;
  // An empty file gives an empty text, which ParseSettings refuses as not valid JSON.
  buf << in.rdbuf();
  if (in.bad()) return std::unexpected(fmt::format("settings file {}: read failed", path));
  auto parsed = ParseSettings(buf.str());
  if (!parsed) return std::unexpected(fmt::format("settings file {}: {}", path, parsed.error()));
  return parsed;
}

}  // namespace velmora
