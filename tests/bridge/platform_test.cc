// The OS pieces under the window bridge: finding the browser and running it as a child process.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "platform/browser_path.h"
#include "platform/child_process.h"
#include "testkit/testkit.h"

namespace velmora::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets environment variables for one scope and puts the old values back.
class ScopedEnv {
 public:
  // Each name goes with either a new value or nullopt, which unsets it for the scope. The map
  // holds a name once, so the saved value is what stood before this object, never one it set
  // itself. Scopes must nest: the last one opened is the first to restore.
  explicit ScopedEnv(std::map<std::string, std::optional<std::string>> vars) {
    for (auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      // Copied into a string before Set runs, because setenv may overwrite the storage that
      // getenv's pointer refers to.
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      Set(k, v);
    }
  }
  ~ScopedEnv() {
    for (auto& [k, v] : saved_) Set(k, v);
  }

 private:
  // nullopt removes the variable, which differs from setting it to an empty string; the destructor
  // relies on this to bring back names that were unset before.
  static void Set(const std::string& k, const std::optional<std::string>& v) {
    if (v) setenv(k.c_str(), v->c_str(), 1);
    else unsetenv(k.c_str());
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Missing parent folders are created first, so a case can name a deep path directly. For a path
// like msedge.exe/inner this turns msedge.exe itself into a folder, which the last case of the
// next test depends on.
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
  // Listed in many cases as the fallback that must lose to an earlier candidate or win when
  // nothing earlier exists.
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
    // All cases share one temporary root, so what the previous case created must go first; a
    // leftover Chrome file would win over the candidate this case is about.
    fs::remove_all(local);
    fs::remove_all(pf);
    fs::remove_all(pf86);
    fs::remove(root / "my-chrome");
    for (const auto& f : c.files) Touch(f);
    // Built inside the loop, so the old environment is back before the next case sets its own.
    ScopedEnv env({{"VELMORA_CHROME", c.velmora_chrome},
                   {"LocalAppData", local.string()},
                   {"ProgramFiles", pf.string()},
                   {"ProgramFiles(x86)", pf86.string()}});
    EXPECT_EQ(LocateChrome(), c.want);
  }
}

// With the folder variables unset the Windows candidates keep only their relative part behind a
// slash. None of those paths is expected to exist here, so the search runs on to index 8, the
// first system path checked.
TEST(LocateChromeTest, UnsetVariablesGiveRootedCandidatesThenTheSystemBrowser) {
  ScopedEnv env({{"VELMORA_CHROME", std::nullopt},
                 {"LocalAppData", std::nullopt},
                 {"ProgramFiles", std::nullopt},
                 {"ProgramFiles(x86)", std::nullopt}});
  auto candidates = ChromeCandidates();
  // Fatal on purpose: the checks below index up to 8, which a shorter list would not allow.
  ASSERT_GE(candidates.size(), 13u);
  EXPECT_EQ(candidates[0], "/Google/Chrome/Application/chrome.exe");
  EXPECT_EQ(candidates[6], "/Microsoft/Edge/Application/msedge.exe");
  EXPECT_EQ(candidates[8], "/usr/bin/chromium");
  // The machine's Chromium is where the tests expect it.
  EXPECT_EQ(LocateChrome(), "/usr/bin/chromium");
}

// An error and a count of 0 both end the loop, and whatever was gathered until then is returned.
// It blocks while a process still holds the stream open, so use it only on children that finish by
// themselves.
std::string ReadAll(ChildProcess& p) {
  std::string out;
  char buf[7];  // small on purpose: reads come in pieces
  while (true) {
    auto n = p.ReadStderr(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(ChildProcessTest, StandardErrorComesBackAndNothingElseIsInherited) {
  // A descriptor of ours without close-on-exec must not reach the child.
  int leak = open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 are the child's own standard streams, so a descriptor below 3 would be replaced
  // there and could not show whether ours leaked.
  ASSERT_GE(leak, 3);
  auto p = ChildProcess::Start(
      "sh", {"-c", "echo to-stderr >&2; fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1); echo \"$fds\" >&2; ls /proc/self/fd >&2; exit 3"});
  // Closed only after Start, so that it was open at the moment the child was created.
  close(leak);
  ASSERT_TRUE(p) << p.error();
  std::string err = ReadAll(**p);
  EXPECT_EQ((*p)->Wait(), std::optional<int>(3));
  // The two /dev/null lines are the child's standard input and output. Each is 10 characters with
  // its newline, so the next check skips 20 to reach the listing made by ls.
  EXPECT_TRUE(err.starts_with("to-stderr\n/dev/null\n/dev/null\n")) << err;
  // ls sees 0, 1, 2 and its own directory handle, nothing of ours.
  EXPECT_EQ(err.substr(err.find("/dev/null\n/dev/null\n") + 20), "0\n1\n2\n3\n") << err;
}

// The shell starts a background sleep, prints that process's id and waits, so two processes of the
// group are alive when Kill is called.
TEST(ChildProcessTest, KillEndsTheWholeGroupAndWaitReportsTheSignal) {
  auto p = ChildProcess::Start("sh", {"-c", "sleep 60 & echo $! >&2; wait"});
  ASSERT_TRUE(p) << p.error();
  char buf[64];
  // A single read, not ReadAll: the sleep inherits standard error and would hold it open for a
  // minute.
  auto n = (*p)->ReadStderr(buf, sizeof buf);
  ASSERT_TRUE(n && *n > 0);
  const int grandchild = std::stoi(std::string(buf, *n));
  std::stop_source never;
  // The token is never triggered, so Wait can return only because the child ended. Death by a
  // signal is reported as 128 plus its number: 128 + 9 = 137 for SIGKILL.
  std::jthread waiter([&] { EXPECT_EQ((*p)->Wait(never.get_token()), std::optional<int>(128 + SIGKILL)); });
  // Gives the waiter time to block in Wait, so that Kill is called while another thread is
  // waiting.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE((*p)->Kill());
  waiter.join();
  // The helper the child started went with it (gone, or a zombie waiting for its new parent).
  bool gone = false;
  // At most 200 rounds of 10 ms, about two seconds, since the process may take a moment to
  // disappear.
  for (int i = 0; i < 200 && !gone; ++i) {
    std::string stat = testkit::ReadFile("/proc/" + std::to_string(grandchild) + "/stat");
    // In /proc/<pid>/stat the state letter follows the name in parentheses, so ") Z " marks a
    // zombie.
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  // Once waited for, killing again does nothing (the id may belong to someone else by now).
  EXPECT_TRUE((*p)->Kill());
  // A second Wait gives the same result again, although the process can be reaped only once.
  EXPECT_EQ((*p)->Wait(), std::optional<int>(128 + SIGKILL));
}

// nullopt from Wait means the wait was given up while the child still ran. Leaving the inner block
// then joins the stopper thread and destroys the child object.
TEST(ChildProcessTest, WaitStopsOnRequestAndDestructionEndsTheChild) {
  int pid = 0;
  {
    auto p = ChildProcess::Start("sleep", {"60"});
    ASSERT_TRUE(p) << p.error();
    pid = (*p)->Pid();
    std::stop_source stop;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(100ms);
      stop.request_stop();
    });
    EXPECT_EQ((*p)->Wait(stop.get_token()), std::nullopt);
    (*p)->DiscardStderr();
  }
  // Signal 0 only asks whether the process exists. A zombie would still answer, so the destructor
  // must have reaped the child as well as ended it.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(ChildProcessTest, WithOptionsTheChildGetsItsEnvironmentAndFolderAndNothingElseOfOurs) {
  testkit::TempDir dir;
  // Set in the parent too, so the output shows that an entry in options.env wins over the
  // inherited value.
  ScopedEnv env({{"VELMORA_REPLACED", std::optional<std::string>("ours")}});
  int leak = open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 3);
  ChildOptions options{.env = {{"VELMORA_ADDED", "a b"}, {"VELMORA_REPLACED", "theirs"}},
                       .cwd = dir.path().string(),
                       .end_with_parent = true};
  auto p = ChildProcess::Start(
      "sh",
      {"-c", "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1); echo \"$VELMORA_ADDED|$VELMORA_REPLACED|$(pwd)\" >&2; "
             "echo \"$fds\" >&2; ls /proc/self/fd >&2; exit 4"},
      options);
  close(leak);
  ASSERT_TRUE(p) << p.error();
  // Asked before Wait, while the id still belongs to this child.
  EXPECT_EQ(getpgid((*p)->Pid()), (*p)->Pid());  // leads its own group
  std::string err = ReadAll(**p);
  EXPECT_EQ((*p)->Wait(), std::optional<int>(4));
  // The folder is compared with links resolved, so a temporary directory reached through a
  // symbolic link still matches what pwd prints.
  EXPECT_EQ(err, "a b|theirs|" + fs::canonical(dir.path()).string() + "\n/dev/null\n/dev/null\n0\n1\n2\n3\n");

  // Failing to run the program comes back from Start itself, not later as an exit code from Wait.
  auto missing = ChildProcess::Start("velmora-no-such-program", {}, options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "start velmora-no-such-program: No such file or directory");
  options.cwd = (dir.path() / "absent").string();
  auto no_folder = ChildProcess::Start("sh", {"-c", "exit 0"}, options);
  ASSERT_FALSE(no_folder);
  // A missing working folder gives the same system text, and the message names the program, not
  // the folder.
  EXPECT_EQ(no_folder.error(), "start sh: No such file or directory");
}

TEST(ChildProcessTest, StartErrorsNameTheProgram) {
  auto missing = ChildProcess::Start("/nonexistent/browser", {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("/nonexistent/browser"), std::string::npos) << missing.error();
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
  // An empty program name is refused as well.
  EXPECT_FALSE(ChildProcess::Start("", {}));
}

}  // namespace
}  // namespace velmora::platform
