#include "plugin/page_bindings.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "page/bind_page.h"

namespace velmora::plugin {

void RegisterPageBindings(bridge::UI& ui, Plugin& plugin) {
  BindPage<"goPluginRun">(ui, [&plugin](std::string source) { plugin.RunCode(std::move(source)); });
  // An empty log reaches the page as null.
  BindPage<"goPluginLogs">(ui, [&plugin] {
    auto lines = plugin.GetLogs();
    return lines.empty() ? nlohmann::json() : nlohmann::json(std::move(lines));
  });
}

}  // namespace velmora::plugin
