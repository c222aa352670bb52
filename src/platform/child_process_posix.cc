#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/child_process.h"

extern char** environ;

namespace velmora::platform {
namespace {

std::string SysError(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

int DecodeStatus(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

}  // namespace

struct ChildProcess::Impl {
  pid_t pid = -1;
  int stderr_fd = -1;
  std::jthread discard;

  std::mutex mu;
  bool reaped = false;  // guarded by mu; once set, pid may belong to another process
  int status = 0;       // guarded by mu

  // Reaps the process; the caller knows it has ended (or accepts blocking).
  int ReapLocked() {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
    status = DecodeStatus(st);
    return status;
  }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<ChildProcess>, std::string> ChildProcess::Start(const std::string& path,
                                                                               const std::vector<std::string>& args) {
  if (path.empty()) return std::unexpected("start process: no program given");
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(SysError("pipe", errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  // Our listener and files must not live on in a browser that outlives us.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv_strings;
  argv_strings.reserve(args.size() + 1);
  argv_strings.push_back(path);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int err = posix_spawnp(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(pipe_fds[1]);
  if (err != 0) {
    close(pipe_fds[0]);
    return std::unexpected(SysError(("start " + path).c_str(), err));
  }
  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  impl->stderr_fd = pipe_fds[0];
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

ChildProcess::~ChildProcess() {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->reaped) {
      kill(-impl_->pid, SIGKILL);
      kill(impl_->pid, SIGKILL);
      impl_->ReapLocked();
    }
  }
  if (impl_->discard.joinable()) {
    impl_->discard.request_stop();
    impl_->discard.join();
  }
  if (impl_->stderr_fd >= 0) close(impl_->stderr_fd);
}

int ChildProcess::Pid() const { return impl_->pid; }

std::expected<size_t, std::string> ChildProcess::ReadStderr(char* buf, size_t size) {
  while (true) {
    ssize_t n = read(impl_->stderr_fd, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(SysError("read standard error", errno));
  }
}

void ChildProcess::DiscardStderr() {
  if (impl_->discard.joinable()) return;
  int fd = impl_->stderr_fd;
  impl_->discard = std::jthread([fd](std::stop_token stop) {
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (!stop.stop_requested()) {
      int r = poll(&p, 1, 100);
      if (r < 0 && errno != EINTR) return;
      if (r <= 0) continue;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
  });
}

std::expected<void, std::string> ChildProcess::Kill() {
  std::lock_guard lock(impl_->mu);
  if (impl_->reaped) return {};
  // The group first: the browser's helpers go with it. A group that is already gone is fine as
  // long as the process itself can still be signalled.
  if (kill(-impl_->pid, SIGKILL) == 0) return {};
  if (kill(impl_->pid, SIGKILL) != 0) return std::unexpected(SysError("kill", errno));
  return {};
}

std::optional<int> ChildProcess::Wait(std::stop_token stop) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->reaped) return impl_->status;
  }
  // Wait for the end without reaping it, so Kill never signals a recycled process id: the
  // process is reaped under the lock that Kill takes.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, impl_->pid, 0));
  while (!stop.stop_requested()) {
    bool ended = false;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ended = poll(&p, 1, 100) > 0;
    } else {
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
        ended = true;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ended) {
      if (pidfd >= 0) close(pidfd);
      std::lock_guard lock(impl_->mu);
      if (impl_->reaped) return impl_->status;
      return impl_->ReapLocked();
    }
  }
  if (pidfd >= 0) close(pidfd);
  return std::nullopt;
}

}  // namespace velmora::platform
