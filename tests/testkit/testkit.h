// Shared test helpers: temporary folders, child processes with captured output, and a running
// velmora-sim. Every helper cleans up in its destructor, so a failing test leaves nothing behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/settings.h"

namespace velmora::testkit {

// Where the build put its programs and the source tree (VELMORA_BIN_DIR and VELMORA_SOURCE_DIR
// in the environment override them).
std::filesystem::path BinDir();
std::filesystem::path SourceDir();

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& data);

// A child process with its standard output and error captured. Killed (SIGKILL) and reaped in the
// destructor if still running.
class Subprocess {
 public:
  struct Options {
    std::vector<std::string> args;                  // args[0] is the program path
    std::map<std::string, std::string> env;         // added to (or replacing in) this process's environment
    std::vector<std::string> unset_env;             // removed from the environment
    std::filesystem::path cwd;                      // empty: this process's
  };
  explicit Subprocess(Options options);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // The exit status (or 128 + signal), or nothing when it did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Waits until standard output (or error) holds `text`; false on time-out or exit.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout, bool from_stderr = false);
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  void Reader(int fd, std::string* sink);
  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::string out_, err_;  // guarded by mu_
  std::thread out_thread_, err_thread_;
};

// velmora-sim on free ports, with Velmora's settings written to a file.
class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> extra_args = {});
  ~SimProcess();  // SIGTERM, then wait
  const std::filesystem::path& settings_path() const { return settings_path_; }
  const Settings& settings() const { return settings_; }
  const std::string& control_url() const { return control_url_; }
  Subprocess& process() { return *process_; }

 private:
  TempDir dir_;
  std::filesystem::path settings_path_;
  Settings settings_;
  std::string control_url_;
  std::unique_ptr<Subprocess> process_;
};

// Polls `condition` every `poll` until it holds (true) or `timeout` has passed (false); the
// condition is asked once more at the end, so a slow last poll is not lost.
bool WaitUntil(std::chrono::milliseconds timeout, const std::function<bool()>& condition,
               std::chrono::milliseconds poll = std::chrono::milliseconds(50));

// A free TCP port on 127.0.0.1 at the time of asking.
int FreePort();

// Sets (a value) or removes (nothing) environment variables for one scope and puts the old values
// back; a change of TZ takes effect at once. The environment belongs to the whole process: use it
// only while no other thread reads it.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::map<std::string, std::optional<std::string>> vars);
  // One variable; a null value removes it.
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Removes the machine's proxy variables from this process's environment, so loopback traffic to
// a test server goes straight there. Call before starting threads.
void ClearProxyEnvironment();

// The browser process ids a velmora reported on standard output ("subPid:<pid>") without those it
// reported as ended ("exitSubPid:<pid>").
std::vector<int> RunningBrowsers(const std::string& velmora_stdout);

}  // namespace velmora::testkit
