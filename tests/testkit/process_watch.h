// What the tests need to see of processes: children by name, and reaping orphans handed to us.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

// The processes whose parent is `parent` and whose command name is `name`, from /proc.
inline std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& name) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string dir = entry.path().filename().string();
    if (dir.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    std::string comm = stat.substr(open + 1, close - open - 1);
    char state = stat[close + 2];
    pid_t ppid = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
    if (ppid == parent && comm == name && state != 'Z') out.push_back(static_cast<pid_t>(std::stol(dir)));
  }
  return out;
}

// While it lives, orphans of our descendants become our children, so a test can reap them and
// tell how they ended.
class SubreaperScope {
 public:
  SubreaperScope() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~SubreaperScope() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// Reaps `pid` once it has ended and become our child; its wait status, or none when that did not
// happen in time (the process is then killed and reaped, so nothing is left behind).
inline std::optional<int> ReapWithin(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return st;
    if (r < 0 && errno != ECHILD) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  int st = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (waitpid(pid, &st, WNOHANG) != pid && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return std::nullopt;
}

// Reaps the orphans handed to us (a program's leftover watcher, say), waiting a bounded time for
// those still ending; only for tests whose own children have all been waited for.
inline void ReapOrphans() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = waitpid(-1, nullptr, WNOHANG);
    if (r < 0 && errno != EINTR) return;
    if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace velmora::testing
