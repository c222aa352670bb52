// The plugin runner: runs the user's Go scripts, each in its own interpreter process (yaegi),
// with the "drive/drive" package (drive_package.h) in a private temporary GOPATH, and keeps the
// plugin log that scripts and the runner write and the page reads.
//
//   auto plugin = plugin::Plugin::Start(credential_storage, drive_client);
//   (*plugin)->RunCode(source);           // returns at once; the script runs in the background
//   auto lines = (*plugin)->GetLogs();    // newest first
//
// Log lines of a run: "Running code", then "Running success" or "error <the interpreter's
// error>"; the script's Logf lines in between; "没有登录用户" when EachFile finds no Hovana
// sign-in, "GetFileList <error>" when the listing fails.
//
// Thread-safe. Runs are independent: a script that never ends blocks no other run, but at most
// max_runs run at once; a run asked for beyond that logs why it did not start. A log message is
// cut to max_log_message bytes. Each interpreter leads a process group of its own, which ends with
// it: each run's token admits its interpreter to the callback endpoint until the interpreter has
// ended, whatever it started. The destructor ends every running interpreter (with its group) and
// joins; when this process ends without unwinding, the groups end too and the run folders go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hovana/drive_api.h"
#include "plugin/callback_server.h"
#include "plugin/plugin_log.h"
#include "store/credential_storage.h"

namespace velmora::platform {
class ChildProcess;
}

namespace velmora::plugin {

struct PluginOptions {
  std::string interpreter = "yaegi";  // a path, or a name looked up in PATH
  std::filesystem::path temp_root;    // where run folders go; empty: the system's temporary folder
  size_t max_runs = 8;                // runs at once, each an interpreter process and a thread
  size_t max_log_message = PluginLog::kMaxMessageBytes;
};

class Plugin {
 public:
  // Starts the callback endpoint. `storage` and `drive` must outlive the runner.
  static std::expected<std::unique_ptr<Plugin>, std::string> Start(CredentialStorage& storage,
                                                                   hovana::DriveClient& drive,
                                                                   PluginOptions options = {});
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // Starts a run of `source` (a main package) on a thread of its own and returns at once.
  void RunCode(std::string source);
  void AddLogs(std::string_view message) { log_.Add(message); }
  // Every log line, newest first; empty before anything was logged.
  std::vector<std::string> GetLogs() const { return log_.Lines(); }

  // Waits until no run is in progress; false when `timeout` passed first.
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  struct Run {
    std::jthread thread;
    platform::ChildProcess* child = nullptr;  // guarded by mu_; set while the interpreter runs
    bool done = false;                        // guarded by mu_
  };

  Plugin(CredentialStorage& storage, hovana::DriveClient& drive, PluginOptions options);
  void runCode(Run& run, const std::string& source);
  std::expected<nlohmann::ordered_json, std::string> EachFile(const nlohmann::json& body);
  void JoinFinishedLocked();

  CredentialStorage& storage_;
  hovana::DriveClient& drive_;
  const PluginOptions options_;
  PluginLog log_;
  std::unique_ptr<CallbackServer> server_;  // uses log_; stopped before it goes

  std::mutex mu_;
  std::condition_variable idle_;
  bool stopping_ = false;                // guarded by mu_
  std::list<std::unique_ptr<Run>> runs_;  // guarded by mu_
};

}  // namespace velmora::plugin
