#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/child_process.h"

extern char** environ;

namespace velmora::platform {
namespace {

std::string SysError(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

int DecodeStatus(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

// The program file a name stands for, the way execvp would look it up; empty when none is found.
std::string ResolveProgram(const std::string& path) {
  if (path.find('/') != std::string::npos) return path;
  const char* env_path = std::getenv("PATH");
  std::string dirs = env_path != nullptr ? env_path : "/usr/local/bin:/usr/bin:/bin";
  for (size_t i = 0; i <= dirs.size();) {
    size_t end = dirs.find(':', i);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(i, end - i);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + path;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
    i = end + 1;
  }
  return {};
}

// Our environment with `extra` added or replaced, as "NAME=value" texts.
std::vector<std::string> MergedEnvironment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : extra) replaced = replaced || k == name;
    if (!replaced) out.push_back(std::move(entry));
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

[[noreturn]] void FailChild(int report, int err) {
  ssize_t ignored = write(report, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

// Runs in the forked child: only async-signal-safe calls until exec. A failure is reported as
// the errno value through `report` and ends the child.
[[noreturn]] void ExecChild(const char* program, char* const* argv, char* const* envp, const char* cwd,
                            bool end_with_parent, pid_t parent, int stderr_fd, int report, int channel) {
  setpgid(0, 0);
  // The report pipe and the channel move above 4 first, so placing the channel on 3 and 4 can
  // overwrite neither (and dup2 onto the descriptor it already has would keep close-on-exec).
  if (channel >= 0) {
    int high_report = fcntl(report, F_DUPFD_CLOEXEC, 5);
    if (high_report < 0) FailChild(report, errno);
    report = high_report;
    channel = fcntl(channel, F_DUPFD_CLOEXEC, 5);
    if (channel < 0) FailChild(report, errno);
  }
  if (end_with_parent) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) FailChild(report, errno);
    // The parent may have ended before the signal was armed.
    if (getppid() != parent) _exit(127);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, nullptr);
  sigaction(SIGINT, &dfl, nullptr);
  int null_in = open("/dev/null", O_RDONLY);
  int null_out = open("/dev/null", O_WRONLY);
  if (null_in < 0 || null_out < 0) FailChild(report, errno);
  if (dup2(null_in, 0) < 0 || dup2(null_out, 1) < 0 || dup2(stderr_fd, 2) < 0) FailChild(report, errno);
  if (channel >= 0 && (dup2(channel, 3) < 0 || dup2(channel, 4) < 0)) FailChild(report, errno);
  // Everything else of ours closes on exec; the report pipe must stay open until then.
  const unsigned first = channel >= 0 ? 5 : 3;
  if (syscall(SYS_close_range, first, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    rlimit lim{};
    int top = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536 ? static_cast<int>(lim.rlim_cur) : 65536;
    for (int fd = static_cast<int>(first); fd < top; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (cwd[0] != '\0' && chdir(cwd) != 0) FailChild(report, errno);
  execve(program, argv, envp);
  FailChild(report, errno);
}

// Closes every descriptor from `first` on, in a forked child.
void CloseFrom(unsigned first) {
  if (syscall(SYS_close_range, first, ~0U, 0) == 0) return;
  rlimit lim{};
  int top = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536 ? static_cast<int>(lim.rlim_cur) : 65536;
  for (int fd = static_cast<int>(first); fd < top; ++fd) close(fd);
}

// Runs in a forked child that never returns to our code: only async-signal-safe calls. It waits
// on its end of the lifeline, which only we hold open: a 'g' says the group has been ended and
// reaped (its id may be reused from now on), a 'd' that we are done with it. The end of the stream
// without a 'd' means we ended without unwinding: the group is killed, then `rm_argv` runs.
[[noreturn]] void WatchGroup(int lifeline, pid_t group, const char* rm, char* const* rm_argv) {
  // Out of our process group and deaf to a terminal's signals: what ends us must not end it.
  setpgid(0, 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE}) sigaction(sig, &ignore, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int null_out = open("/dev/null", O_WRONLY);
  if (dup2(lifeline, 0) < 0 || null_out < 0 || dup2(null_out, 1) < 0 || dup2(null_out, 2) < 0) _exit(127);
  // Nothing else of ours stays open in it, another watcher's lifeline least of all.
  CloseFrom(3);
  bool group_gone = false;
  while (true) {
    char b = 0;
    ssize_t n = read(0, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 1 && b == 'g') {
      group_gone = true;
      continue;
    }
    if (n == 1) _exit(0);
    break;
  }
  if (!group_gone) kill(-group, SIGKILL);
  if (rm != nullptr) {
    char* const no_env[] = {nullptr};
    execve(rm, rm_argv, no_env);
  }
  _exit(0);
}

}  // namespace

struct ChildProcess::Impl {
  pid_t pid = -1;
  int stderr_fd = -1;
  int channel_fd = -1;  // ours until taken
  int pidfd = -1;       // readable once the process has ended; -1 where the system has none
  std::jthread discard;
  // Bytes of standard error still read once the process has ended (what the pipe held then).
  std::optional<size_t> left_after_end;  // used by the reading thread only
  pid_t watcher = -1;  // the group's watcher (group_ends_with_parent) and our end of its lifeline
  int lifeline = -1;

  std::mutex mu;
  bool reaped = false;  // guarded by mu; once set, pid may belong to another process
  int status = 0;       // guarded by mu

  // Whether the process has ended, without reaping it.
  bool Ended() {
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      return poll(&p, 1, 0) > 0;
    }
    {
      std::lock_guard lock(mu);
      if (reaped) return true;
    }
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
  }

  void TellWatcher(char what) {
    if (lifeline < 0) return;
    ssize_t ignored = send(lifeline, &what, 1, MSG_NOSIGNAL);
    (void)ignored;
  }

  // Reaps the process; the caller knows it has ended (or accepts blocking). What it left running
  // in its group goes first: until it is reaped, its id can name no other group.
  int ReapLocked() {
    kill(-pid, SIGKILL);
    TellWatcher('g');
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
  impl->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  impl->stderr_fd = pipe_fds[0];
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

std::expected<std::unique_ptr<ChildProcess>, std::string> ChildProcess::Start(const std::string& path,
                                                                               const std::vector<std::string>& args,
                                                                               const ChildOptions& options) {
  if (path.empty()) return std::unexpected("start process: no program given");
  const std::string what = "start " + path;
  std::string program = ResolveProgram(path);
  if (program.empty()) return std::unexpected(SysError(what.c_str(), ENOENT));

  // Everything the child needs is built before the fork: it may not allocate.
  std::vector<std::string> argv_strings;
  argv_strings.reserve(args.size() + 1);
  argv_strings.push_back(path);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = MergedEnvironment(options.env);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(SysError("pipe", errno));
  int report_pipe[2];
  if (pipe2(report_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    close(err_pipe[0]);
    close(err_pipe[1]);
    return std::unexpected(SysError("pipe", err));
  }
  // channel[0] is ours, channel[1] the child's (both close on exec until the child places its own).
  int channel[2] = {-1, -1};
  if (options.channel && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
    int err = errno;
    for (int fd : {err_pipe[0], err_pipe[1], report_pipe[0], report_pipe[1]}) close(fd);
    return std::unexpected(SysError("socketpair", err));
  }
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    ExecChild(program.c_str(), argv.data(), envp.data(), options.cwd.c_str(), options.end_with_parent, parent,
              err_pipe[1], report_pipe[1], channel[1]);
  }
  int fork_err = errno;
  close(err_pipe[1]);
  close(report_pipe[1]);
  if (channel[1] >= 0) close(channel[1]);
  if (pid < 0) {
    close(err_pipe[0]);
    close(report_pipe[0]);
    if (channel[0] >= 0) close(channel[0]);
    return std::unexpected(SysError("fork", fork_err));
  }
  // The report pipe closes at the exec; anything read from it is the reason the exec failed.
  int child_err = 0;
  ssize_t n;
  while ((n = read(report_pipe[0], &child_err, sizeof child_err)) < 0 && errno == EINTR) {
  }
  close(report_pipe[0]);
  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  impl->stderr_fd = err_pipe[0];
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    {
      std::lock_guard lock(impl->mu);
      impl->ReapLocked();
    }
    close(impl->stderr_fd);
    if (channel[0] >= 0) close(channel[0]);
    return std::unexpected(SysError(what.c_str(), child_err));
  }
  impl->channel_fd = channel[0];
  impl->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  std::unique_ptr<ChildProcess> started(new ChildProcess(std::move(impl)));
  if (options.end_with_parent && options.group_ends_with_parent) {
    // Kills and reaps the child if the watcher cannot be started.
    if (auto watched = started->Watch(options.remove_at_parent_end); !watched) return std::unexpected(watched.error());
  }
  return started;
}

std::expected<void, std::string> ChildProcess::Watch(const std::string& remove) {
  // Built before the fork: the watcher may not allocate.
  const std::string rm = remove.empty() ? std::string() : ResolveProgram("rm");
  std::vector<std::string> rm_strings = {"rm", "-rf", "--", remove};
  std::vector<char*> rm_argv;
  for (auto& a : rm_strings) rm_argv.push_back(a.data());
  rm_argv.push_back(nullptr);
  int lifeline[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, lifeline) != 0) return std::unexpected(SysError("socketpair", errno));
  pid_t watcher = fork();
  if (watcher == 0) WatchGroup(lifeline[1], impl_->pid, rm.empty() ? nullptr : rm.c_str(), rm_argv.data());
  int err = errno;
  close(lifeline[1]);
  if (watcher < 0) {
    close(lifeline[0]);
    return std::unexpected(SysError("fork", err));
  }
  impl_->watcher = watcher;
  impl_->lifeline = lifeline[0];
  return {};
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
  if (impl_->channel_fd >= 0) close(impl_->channel_fd);
  if (impl_->pidfd >= 0) close(impl_->pidfd);
  if (impl_->watcher > 0) {
    impl_->TellWatcher('d');
    close(impl_->lifeline);
    while (waitpid(impl_->watcher, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

int ChildProcess::Pid() const { return impl_->pid; }

int ChildProcess::TakeChannel() { return std::exchange(impl_->channel_fd, -1); }

std::expected<size_t, std::string> ChildProcess::ReadStderr(char* buf, size_t size) {
  while (true) {
    // Once the process has ended, what the pipe held then is all that is read; a process it
    // started may keep the pipe open (and writing) for ever.
    if (!impl_->left_after_end && impl_->Ended()) {
      int held = 0;
      if (ioctl(impl_->stderr_fd, FIONREAD, &held) != 0) held = 0;
      impl_->left_after_end = static_cast<size_t>(std::max(held, 0));
    }
    if (impl_->left_after_end) {
      size = std::min(size, *impl_->left_after_end);
      if (size == 0) return 0;
    } else {
      // Until then, wait for output or for the end, whichever comes first.
      pollfd p[2] = {{impl_->stderr_fd, POLLIN, 0}, {impl_->pidfd, POLLIN, 0}};
      int r = impl_->pidfd >= 0 ? poll(p, 2, -1) : poll(p, 1, 100);
      if (r < 0 && errno != EINTR) return std::unexpected(SysError("poll standard error", errno));
      if (r <= 0 || p[0].revents == 0) continue;
    }
    ssize_t n = read(impl_->stderr_fd, buf, size);
    if (n >= 0) {
      if (impl_->left_after_end) *impl_->left_after_end -= static_cast<size_t>(n);
      return static_cast<size_t>(n);
    }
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
