/*
 * Runs child programs and sets up what tests need around them: folders, ports, environment
 * variables and a simulator. Subprocess forks a program and has two threads copy its output into
 * buffers guarded by mu_; whichever of Wait and WaitForOutput first sees the exit records the
 * status and joins those threads, so the output is then complete. SimProcess builds on this: it
 * waits for a ready line, then takes the control address from it and the settings from a file.
 */
#include "testkit/testkit.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

extern char** environ;

namespace velmora::testkit {
namespace fs = std::filesystem;

// The build folder and source tree are compiled in, so a test executable also runs on its own
// (outside ctest); the environment may point elsewhere.
fs::path BinDir() {
  // A variable set to an empty string still wins over the compiled-in path; only an unset one
  // falls back.
  const char* d = std::getenv("VELMORA_BIN_DIR");
  return d != nullptr ? d : VELMORA_BUILD_BIN_DIR;
}

fs::path SourceDir() {
  const char* d = std::getenv("VELMORA_SOURCE_DIR");
  return d != nullptr ? d : VELMORA_BUILD_SOURCE_DIR;
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "velmora-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so tmpl must be writable and holds the real name
  // afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string ReadFile(const fs::path& path) {
  // A missing file is not reported: the caller gets an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

Subprocess::Subprocess(Options options) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the raw pipe ends out of the programs started; the copies that dup2 makes
  // on 1 and 2 lose the flag and stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (options.env.count(key)) continue;
    bool unset = false;
    for (const auto& u : options.unset_env) unset = unset || u == key;
    if (!unset) env_strings.push_back(kv);
  }
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  // These arrays point into options.args and env_strings, which must not change until execve. They
  // are built before fork because a child forked from a threaded process should not allocate
  // memory.
  std::vector<char*> argv, envp;
  for (auto& a : options.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // The signal mask survives execve, so a signal blocked in the calling thread would stay
    // blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    // _exit skips the exit handlers and buffered output inherited from the parent. Here 127 means
    // that execve failed, and 126 above that the folder could not be entered.
    _exit(127);
  }
  // The readers see end of file only once no process holds a write end, so the parent has to drop
  // its own.
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_thread_ = std::thread([this, fd = out_pipe[0]] { Reader(fd, &out_); });
  err_thread_ = std::thread([this, fd = err_pipe[0]] { Reader(fd, &err_); });
}

void Subprocess::Reader(int fd, std::string* sink) {
  char buf[4096];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    sink->append(buf, static_cast<size_t>(n));
  }
  close(fd);
}

Subprocess::~Subprocess() {
  if (!status_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

void Subprocess::Signal(int sig) {
  // Once the child is reaped, its pid may belong to another process.
  if (!status_) kill(pid_, sig);
}

std::optional<int> Subprocess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Let the readers collect the last output.
      if (out_thread_.joinable()) out_thread_.join();
      if (err_thread_.joinable()) err_thread_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Subprocess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout, bool from_stderr) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mu_);
      if ((from_stderr ? err_ : out_).find(text) != std::string::npos) return true;
    }
    int st = 0;
    // The text may have arrived between the search above and the exit, so the last output is
    // collected and searched again. mu_ is taken only after the joins, since the readers need it
    // to finish.
    if (!status_ && waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      if (out_thread_.joinable()) out_thread_.join();
      if (err_thread_.joinable()) err_thread_.join();
      std::lock_guard lock(mu_);
      return (from_stderr ? err_ : out_).find(text) != std::string::npos;
    }
    if (status_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string Subprocess::Stdout() const {
  std::lock_guard lock(mu_);
  return out_;
}
std::string Subprocess::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

SimProcess::SimProcess(std::vector<std::string> extra_args) {
  settings_path_ = dir_ / "settings.json";
  std::vector<std::string> args = {(BinDir() / "sim" / "velmora-sim").string(), "--settings", settings_path_.string(),
                                   "--max-seconds", "900"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  // If a later step throws, ~SimProcess does not run, but process_ is still destroyed and kills
  // the child.
  process_ = std::make_unique<Subprocess>(Subprocess::Options{args, {}, {}, {}});
  if (!process_->WaitForOutput("velmora-sim ready ", std::chrono::seconds(30)))
    throw std::runtime_error("velmora-sim did not start: " + process_->Stderr());
  std::string out = process_->Stdout();
  auto pos = out.find("velmora-sim ready ");
  // The prefix has 18 characters: with "velmora-sim ready abc" at pos 0 the newline is at 21, and
  // 21 - 0 - 18 = 3 leaves "abc".
  control_url_ = out.substr(pos + 18, out.find('\n', pos) - pos - 18);
  auto parsed = ParseSettings(ReadFile(settings_path_));
  if (!parsed) throw std::runtime_error("velmora-sim wrote bad settings: " + parsed.error());
  settings_ = *parsed;
}

SimProcess::~SimProcess() {
  // If the simulator outlasts the 20 seconds, destroying process_ kills it. process_ is declared
  // last, so that happens before dir_ removes the folder.
  process_->Signal(SIGTERM);
  process_->Wait(std::chrono::seconds(20));
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose, and getsockname reads the choice back. Nothing holds the port
  // after close.
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

bool WaitUntil(std::chrono::milliseconds timeout, const std::function<bool()>& condition,
               std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(poll);
  }
  return condition();
}

namespace {
void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) setenv(name.c_str(), value->c_str(), 1);
  else unsetenv(name.c_str());
  // localtime_r need not look at TZ again by itself, so tzset applies the change.
  if (name == "TZ") tzset();
}
}  // namespace

ScopedEnv::ScopedEnv(std::map<std::string, std::optional<std::string>> vars) {
  for (auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    // nullopt records that the variable was absent, so the destructor removes it instead of
    // leaving it empty.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    SetEnv(name, value);
  }
}

ScopedEnv::ScopedEnv(const char* name, const char* value)
    : ScopedEnv(std::map<std::string, std::optional<std::string>>{
          {name, value ? std::optional<std::string>(value) : std::nullopt}}) {}

ScopedEnv::~ScopedEnv() {
  for (auto& [name, value] : saved_) SetEnv(name, value);
}

void ClearProxyEnvironment() {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                        "NO_PROXY"})
    unsetenv(v);
}

std::vector<int> RunningBrowsers(const std::string& out) {
  std::vector<int> pids;
  static const std::regex started(R"((?:^|\n)subPid:(\d+)\n)");
  for (std::sregex_iterator it(out.begin(), out.end(), started), end; it != end; ++it) {
    std::string pid = (*it)[1];
    // The newline ends the number: without it, "exitSubPid:123" would mark 12 as ended.
    if (out.find("exitSubPid:" + pid + "\n") == std::string::npos) pids.push_back(std::stoi(pid));
  }
  return pids;
}

}  // namespace velmora::testkit
