// Finding the browser: the environment's choice, then the usual install places in a fixed order.
#include "platform/browser_path.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace velmora::platform {
namespace {
namespace fs = std::filesystem;

// Makes the parent folders too, since the install places lie several levels deep. An empty file is
// enough: these cases turn on existence, not on content.
void Touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  testkit::WriteFile(p, "");
}

TEST(LocateChromeTest, EnvironmentThenWindowsCandidatesInOrderThenSystemPaths) {
  testkit::TempDir root;
  const fs::path local = root / "local", pf = root / "pf", pf86 = root / "pf86";
  struct Case {
    const char* name;
    std::vector<fs::path> files;
    std::optional<std::string> velmora_chrome;
    std::string want;
  };
  // In the first case this file is there to lose against the variable; in the second and third it
  // is the one to be found.
  const std::string edge86 = (pf86 / "Microsoft/Edge/Application/msedge.exe").string();
  const Case cases[] = {
      {"the variable names an existing file", {root / "my-chrome", edge86}, (root / "my-chrome").string(),
       (root / "my-chrome").string()},
      {"a missing file in the variable is ignored", {edge86}, (root / "gone").string(), edge86},
      {"Edge only under ProgramFiles(x86): candidate 7", {edge86, pf / "Microsoft/Edge/Application/msedge.exe"}, {},
       edge86},
      {"Chrome in LocalAppData before everything else",
       {local / "Google/Chrome/Application/chrome.exe", pf / "Google/Chrome/Application/chrome.exe", edge86}, {},
       (local / "Google/Chrome/Application/chrome.exe").string()},
      {"Chrome under ProgramFiles(x86) before Chromium", {pf86 / "Google/Chrome/Application/chrome.exe",
                                                          local / "Chromium/Application/chrome.exe"},
       {}, (pf86 / "Google/Chrome/Application/chrome.exe").string()},
      {"Chromium under ProgramFiles before Edge", {pf / "Chromium/Application/chrome.exe", edge86}, {},
       (pf / "Chromium/Application/chrome.exe").string()},
      // A folder where the file would be still counts: only absence skips a candidate.
      {"anything that exists counts", {pf / "Microsoft/Edge/Application/msedge.exe/inner"}, {},
       (pf / "Microsoft/Edge/Application/msedge.exe").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one root, so files of the case before must go, or a browser earlier in the
    // order would be found instead. Removing a path that does not exist is no error, which the
    // first turn relies on.
    fs::remove_all(local);
    fs::remove_all(pf);
    fs::remove_all(pf86);
    fs::remove(root / "my-chrome");
    for (const auto& f : c.files) Touch(f);
    // Set anew in each turn and alive until its end, so LocateChrome below sees this case's
    // folders and not the machine's own.
    testkit::ScopedEnv env({{"VELMORA_CHROME", c.velmora_chrome},
                   {"LocalAppData", local.string()},
                   {"ProgramFiles", pf.string()},
                   {"ProgramFiles(x86)", pf86.string()}});
    EXPECT_EQ(LocateChrome(), c.want);
  }
}

TEST(LocateChromeTest, UnsetVariablesGiveRootedCandidatesThenTheSystemBrowser) {
  testkit::ScopedEnv env({{"VELMORA_CHROME", std::nullopt},
                 {"LocalAppData", std::nullopt},
                 {"ProgramFiles", std::nullopt},
                 {"ProgramFiles(x86)", std::nullopt}});
  auto candidates = ChromeCandidates();
  // Guards the indexes used below, the highest of which is 8.
  ASSERT_GE(candidates.size(), 13u);
  // With its variable unset the base folder is empty, and the candidate becomes a path from the
  // root.
  EXPECT_EQ(candidates[0], "/Google/Chrome/Application/chrome.exe");
  // Index 6 is the seventh candidate, the Edge under ProgramFiles(x86) that the test above expects
  // before the one under ProgramFiles.
  EXPECT_EQ(candidates[6], "/Microsoft/Edge/Application/msedge.exe");
  EXPECT_EQ(candidates[8], "/usr/bin/chromium");
  // The machine's Chromium is where the tests expect it.
  EXPECT_EQ(LocateChrome(), "/usr/bin/chromium");
}

}  // namespace
}  // namespace velmora::platform
