/*
 * Cuts a dotted path into steps and follows them down a JSON document by recursion, one step per
 * level. The text and integer readers go through the same lookup and differ only in how they
 * convert the value, so a failed walk becomes "" or 0 there. A value that is found is returned as
 * a copy and does not depend on the document afterwards.
 */
#include "baidu/json_path.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace velmora::baidu {
namespace {

bool AllDigits(std::string_view s) {
  // Without this test an empty step, as in "list..name", would pass the loop and count as a
  // number.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<nlohmann::json> Walk(const nlohmann::json& at, const std::vector<std::string_view>& steps, size_t i) {
  if (i == steps.size()) return at;
  std::string_view step = steps[i];
  if (at.is_object()) {
    auto it = at.find(std::string(step));
    if (it == at.end()) return std::nullopt;
    return Walk(*it, steps, i + 1);
  }
  if (!at.is_array()) return std::nullopt;
  // Objects are handled above, so on them "#" is an ordinary key.
  if (step == "#") {
    if (i + 1 == steps.size()) return nlohmann::json(at.size());
    nlohmann::json out = nlohmann::json::array();
    // Elements in which the rest of the path fails are left out, so positions can shift:
    // "list.#.id" on [{"id":1},{},{"id":3}] gives [1,3].
    for (const auto& element : at)
      if (auto v = Walk(element, steps, i + 1)) out.push_back(std::move(*v));
    return out;
  }
  if (!AllDigits(step)) return std::nullopt;
  size_t index = 0;
  auto [p, ec] = std::from_chars(step.data(), step.data() + step.size(), index);
  // Digits too large for size_t fail in from_chars and are treated like an index past the end.
  if (ec != std::errc() || index >= at.size()) return std::nullopt;
  return Walk(at[index], steps, i + 1);
}

}  // namespace

std::optional<nlohmann::json> JsonPathGet(const nlohmann::json& doc, std::string_view path) {
  std::vector<std::string_view> steps;
  while (true) {
    size_t dot = path.find('.');
    // An empty path still gives one empty step, so it looks up the key "" and does not return the
    // whole document.
    steps.push_back(path.substr(0, dot));
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return Walk(doc, steps, 0);
}

std::string JsonPathText(const nlohmann::json& doc, std::string_view path) {
  auto v = JsonPathGet(doc, path);
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

int64_t JsonPathInt(const nlohmann::json& doc, std::string_view path) {
  auto v = JsonPathGet(doc, path);
  if (!v) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    return std::isfinite(d) ? static_cast<int64_t>(d) : 0;
  }
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // Parsing stops at the first character that does not fit: "12abc" gives 12, while "abc" or a
    // number beyond int64_t gives 0.
    return ec == std::errc() ? n : 0;
  }
  return 0;
}

}  // namespace velmora::baidu
