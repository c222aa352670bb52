// Running the browser as a child process: its standard error comes back, nothing else of ours is
// inherited, and killing it ends its whole process group.
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace velmora::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
  ASSERT_GE(leak, 3);
  auto p = ChildProcess::Start(
      "sh", {"-c", "echo to-stderr >&2; fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1); echo \"$fds\" >&2; ls /proc/self/fd >&2; exit 3"});
  close(leak);
  ASSERT_TRUE(p) << p.error();
  std::string err = ReadAll(**p);
  EXPECT_EQ((*p)->Wait(), std::optional<int>(3));
  EXPECT_TRUE(err.starts_with("to-stderr\n/dev/null\n/dev/null\n")) << err;
  // ls sees 0, 1, 2 and its own directory handle, nothing of ours.
  EXPECT_EQ(err.substr(err.find("/dev/null\n/dev/null\n") + 20), "0\n1\n2\n3\n") << err;
}

TEST(ChildProcessTest, KillEndsTheWholeGroupAndWaitReportsTheSignal) {
  auto p = ChildProcess::Start("sh", {"-c", "sleep 60 & echo $! >&2; wait"});
  ASSERT_TRUE(p) << p.error();
  char buf[64];
  auto n = (*p)->ReadStderr(buf, sizeof buf);
  ASSERT_TRUE(n && *n > 0);
  const int grandchild = std::stoi(std::string(buf, *n));
  std::stop_source never;
  std::jthread waiter([&] { EXPECT_EQ((*p)->Wait(never.get_token()), std::optional<int>(128 + SIGKILL)); });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE((*p)->Kill());
  waiter.join();
  // The helper the child started went with it (gone, or a zombie waiting for its new parent).
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::string stat = testkit::ReadFile("/proc/" + std::to_string(grandchild) + "/stat");
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  // Once waited for, killing again does nothing (the id may belong to someone else by now).
  EXPECT_TRUE((*p)->Kill());
  EXPECT_EQ((*p)->Wait(), std::optional<int>(128 + SIGKILL));
}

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
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(ChildProcessTest, WithOptionsTheChildGetsItsEnvironmentAndFolderAndNothingElseOfOurs) {
  testkit::TempDir dir;
  testkit::ScopedEnv env({{"VELMORA_REPLACED", std::optional<std::string>("ours")}});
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
  EXPECT_EQ(getpgid((*p)->Pid()), (*p)->Pid());  // leads its own group
  std::string err = ReadAll(**p);
  EXPECT_EQ((*p)->Wait(), std::optional<int>(4));
  EXPECT_EQ(err, "a b|theirs|" + fs::canonical(dir.path()).string() + "\n/dev/null\n/dev/null\n0\n1\n2\n3\n");

  auto missing = ChildProcess::Start("velmora-no-such-program", {}, options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "start velmora-no-such-program: No such file or directory");
  options.cwd = (dir.path() / "absent").string();
  auto no_folder = ChildProcess::Start("sh", {"-c", "exit 0"}, options);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "start sh: No such file or directory");
}

// A helper the child left running holds standard error open for ten minutes: the stream still
// ends with the child, and the helper ends before the child is reaped.
TEST(ChildProcessTest, StandardErrorEndsWithTheChildAndWhatItLeftInItsGroupEndsWithIt) {
  for (bool with_options : {false, true}) {
    auto p = with_options ? ChildProcess::Start("sh", {"-c", "sleep 600 & echo $! >&2; echo last >&2"}, ChildOptions{})
                          : ChildProcess::Start("sh", {"-c", "sleep 600 & echo $! >&2; echo last >&2"});
    ASSERT_TRUE(p) << p.error();
    std::promise<std::string> read;
    auto got = read.get_future();
    std::jthread reader([&] { read.set_value(ReadAll(**p)); });
    if (got.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "standard error did not end with the child";
      (void)(*p)->Kill();  // the reader sees the end and returns
      continue;
    }
    std::string err = got.get();
    ASSERT_TRUE(err.ends_with("\nlast\n")) << err;
    const int helper = std::stoi(err);
    EXPECT_EQ((*p)->Wait(), std::optional<int>(0));
    // Gone, or a zombie waiting for its new parent: it was killed, not left to sleep.
    bool gone = false;
    for (int i = 0; i < 2000 && !gone; ++i) {
      std::string stat = testkit::ReadFile("/proc/" + std::to_string(helper) + "/stat");
      gone = stat.empty() || stat.find(") Z ") != std::string::npos;
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << "the helper outlived the child";
    if (!gone) ::kill(helper, SIGKILL);
  }
}

TEST(ChildProcessTest, StartErrorsNameTheProgram) {
  auto missing = ChildProcess::Start("/nonexistent/browser", {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("/nonexistent/browser"), std::string::npos) << missing.error();
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
  EXPECT_FALSE(ChildProcess::Start("", {}));
}

}  // namespace
}  // namespace velmora::platform
