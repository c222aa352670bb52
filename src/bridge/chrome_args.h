// The browser's command line: the switches every window starts with, and how the app URL, the
// profile folder, the window size and the caller's extra switches join them. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::bridge {

// The switch that makes the browser speak DevTools over its descriptors 3 and 4 instead of a port
// any local process could attach to.
inline constexpr std::string_view kDevToolsPipeSwitch = "--remote-debugging-pipe";
// The browser's command line (without the program): the fixed switches, the app URL, the profile
// folder, the window size, `extra` in order, and the DevTools pipe. A debugging port exists only
// when `extra` asks for one.
std::vector<std::string> ChromeArgs(std::string_view url, std::string_view profile_dir, int width, int height,
                                    const std::vector<std::string>& extra);

}  // namespace velmora::bridge
