// The plugin runner's share of the page's operations (page/bindings.h): running a script and
// reading the plugin log.
#pragma once

#include "bridge/window.h"
#include "plugin/plugin.h"

namespace velmora::plugin {

// Registers goPluginRun and goPluginLogs on `ui`, in the table's order. `plugin` must outlive the
// window's bindings.
void RegisterPageBindings(bridge::UI& ui, Plugin& plugin);

}  // namespace velmora::plugin
