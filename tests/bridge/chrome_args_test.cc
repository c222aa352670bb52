/*
 * Pins the exact browser command line that ChromeArgs builds from a page URL, a profile directory,
 * a window size and the caller's extra switches.
 */
#include "bridge/chrome_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::bridge {
namespace {

TEST(ChromeArgsTest, CommandLineByteForByte) {
  auto args = ChromeArgs("data:text/html,<html></html>", "/tmp/velmora123", 1200, 680, {"--headless", "--no-sandbox"});
  // Order counts, since whole vectors are compared: 24 fixed switches, three built from the
  // arguments, the caller's extras, then the pipe switch. Without extras that makes 24 + 3 + 1 =
  // 28.
  const std::vector<std::string> want = {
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
      "--app=data:text/html,<html></html>",
      "--user-data-dir=/tmp/velmora123",
      "--window-size=1200,680",
      "--headless",
      "--no-sandbox",
      "--remote-debugging-pipe",
  };
  EXPECT_EQ(args, want);
  // Building another list leaves the fixed switches alone.
  EXPECT_EQ(ChromeArgs("u", "d", 1, 2, {}).size(), 28u);
  // Repeating the first call after one with other arguments shows that nothing from either call is
  // left behind in the next list.
  EXPECT_EQ(ChromeArgs("data:text/html,<html></html>", "/tmp/velmora123", 1200, 680, {"--headless", "--no-sandbox"}),
            want);
}

}  // namespace
}  // namespace velmora::bridge
