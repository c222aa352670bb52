/*
 * Assembles the browser's argument list from a constant table of switches and the values of one
 * window. Each call builds a fresh vector and keeps no state, so the order of the appends alone
 * decides the order of the switches.
 */
#include "bridge/chrome_args.h"

#include <iterator>

#include <fmt/format.h>

namespace velmora::bridge {
namespace {

constexpr const char* kDefaultSwitches[] = {
    "--disable-background-networking",
    "--disable-background-timer-throttling",
    "--disable-backgrounding-occluded-windows",
    "--disable-breakpad",
    "--disable-client-side-phishing-detection",
    "--disable-default-apps",
    "--disable-dev-shm-usage",
    "--disable-infobars",
    "--disable-extensions",
    "--disable-features=site-per-process",
    "--disable-hang-monitor",
    "--disable-ipc-flooding-protection",
    "--disable-popup-blocking",
    "--disable-prompt-on-repost",
    "--disable-renderer-backgrounding",
    "--disable-sync",
    "--disable-translate",
    "--disable-windows10-custom-titlebar",
    "--metrics-recording-only",
    "--no-first-run",
    "--no-default-browser-check",
    "--safebrowsing-disable-auto-update",
    "--password-store=basic",
    "--use-mock-keychain",
};

}  // namespace

std::vector<std::string> ChromeArgs(std::string_view url, std::string_view profile_dir, int width, int height,
                                    const std::vector<std::string>& extra) {
  std::vector<std::string> args(std::begin(kDefaultSwitches), std::end(kDefaultSwitches));
  args.push_back(fmt::format("--app={}", url));
  args.push_back(fmt::format("--user-data-dir={}", profile_dir));
  // Width and height go in unchecked: 800 and 600 give "--window-size=800,600".
  args.push_back(fmt::format("--window-size={},{}", width, height));
  // These follow the fixed and per-window switches because Chromium keeps the last value of a
  // repeated switch, so a caller's own "--window-size" wins over the one above.
  args.insert(args.end(), extra.begin(), extra.end());
  args.emplace_back(kDevToolsPipeSwitch);
  return args;
}

}  // namespace velmora::bridge
