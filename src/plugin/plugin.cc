#include "plugin/plugin.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/child_process.h"
#include "plugin/drive_package.h"
#include "plugin/script_error.h"

namespace velmora::plugin {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Enough for the interpreter's error and its trace; a script that writes more keeps only the end.
constexpr size_t kStderrTail = 64 << 10;
constexpr const char* kScriptName = "main.go";

// A fresh folder only we can enter (mkdtemp makes it 0700).
std::expected<std::filesystem::path, std::string> MakeRunDir(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::path base = root.empty() ? std::filesystem::temp_directory_path(ec) : root;
  if (ec) return std::unexpected("temporary folder: " + ec.message());
  std::string pattern = (base / "velmora-plugin-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return std::unexpected("create " + pattern + ": " + std::strerror(errno));
  return std::filesystem::path(pattern);
}

std::expected<void, std::string> WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return std::unexpected("write " + path.string());
  return {};
}

// The walk's filter as the listing request carries it: keys in ascending order. A script that
// sets no filter map gets the listing's default filter rather than a "null" the drive rejects.
std::expected<std::string, std::string> FilterText(const json& filter) {
  if (filter.is_null()) return std::string();
  if (!filter.is_object()) return std::unexpected("Filter is not an object");
  for (const auto& [field, condition] : filter.items()) {
    if (!condition.is_object()) return std::unexpected("Filter of " + field + " is not an object");
    for (const auto& [op, value] : condition.items())
      if (!value.is_string()) return std::unexpected("Filter value of " + field + " " + op + " is not a text");
  }
  return filter.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

Plugin::Plugin(CredentialStorage& storage, hovana::DriveClient& drive, PluginOptions options)
    : storage_(storage), drive_(drive), options_(std::move(options)), log_(options_.max_log_message) {}

std::expected<std::unique_ptr<Plugin>, std::string> Plugin::Start(CredentialStorage& storage, hovana::DriveClient& drive,
                                                                  PluginOptions options) {
  std::unique_ptr<Plugin> self(new Plugin(storage, drive, std::move(options)));
  Plugin* raw = self.get();
  std::map<std::string, CallbackServer::Handler> routes;
  routes[kLogPath] = [raw](const json& body) -> std::expected<ordered_json, std::string> {
    auto it = body.find("message");
    if (!body.is_object() || it == body.end() || !it->is_string()) return std::unexpected("message is not a text");
    raw->AddLogs(it->get<std::string>());
    return ordered_json::object();
  };
  routes[kEachFilePath] = [raw](const json& body) { return raw->EachFile(body); };
  auto server = CallbackServer::Start(std::move(routes));
  if (!server) return std::unexpected(server.error());
  self->server_ = std::move(*server);
  return self;
}

Plugin::~Plugin() {
  std::list<std::unique_ptr<Run>> runs;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& run : runs_)
      if (run->child != nullptr) (void)run->child->Kill();
    runs.swap(runs_);
  }
  // Each run thread sees its interpreter end, cleans up and returns.
  for (auto& run : runs) run->thread.join();
  runs.clear();
  server_.reset();
}

void Plugin::RunCode(std::string source) {
  std::unique_lock lock(mu_);
  if (stopping_) return;
  JoinFinishedLocked();
  if (runs_.size() >= options_.max_runs) {
    lock.unlock();
    AddLogs("error " + std::to_string(options_.max_runs) +
            " scripts are running already; this one was not started, run it again once one has ended");
    return;
  }
  auto run = std::make_unique<Run>();
  Run& r = *run;
  runs_.push_back(std::move(run));
  r.thread = std::jthread([this, &r, source = std::move(source)] { runCode(r, source); });
}

bool Plugin::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [this] {
    for (const auto& run : runs_)
      if (!run->done) return false;
    return true;
  });
}

void Plugin::JoinFinishedLocked() {
  // A finished run's thread touches nothing of ours after marking itself done, so it can be
  // joined under the lock.
  runs_.remove_if([](const std::unique_ptr<Run>& run) { return run->done; });
}

void Plugin::runCode(Run& run, const std::string& source) {
  AddLogs("Running code");
  std::optional<std::string> outcome;  // the closing log line; none when the runner is going away
  std::filesystem::path dir;
  // Outlives the folder's removal: until it goes, the folder also goes if we end mid-run.
  std::unique_ptr<platform::ChildProcess> child;
  [&] {
    auto made = MakeRunDir(options_.temp_root);
    if (!made) {
      outcome = "error " + made.error();
      return;
    }
    dir = *made;
    const std::filesystem::path gopath = dir / "gopath";
    if (auto written = WriteText(dir / kScriptName, source); !written) {
      outcome = "error " + written.error();
      return;
    }
    if (auto written = WriteDrivePackage(gopath); !written) {
      outcome = "error " + written.error();
      return;
    }
    const std::string token = server_->Admit();
    platform::ChildOptions child_options{
        .env = {{"GOPATH", gopath.string()}, {kEndpointEnv, server_->Address()}, {kTokenEnv, token}},
        .cwd = dir.string(),
        .end_with_parent = true,
        .group_ends_with_parent = true,
        .remove_at_parent_end = dir.string()};
    auto started = platform::ChildProcess::Start(options_.interpreter, {"run", kScriptName}, child_options);
    if (!started) {
      server_->Revoke(token);
      outcome = "error " + started.error();
      return;
    }
    child = std::move(*started);
    {
      std::lock_guard lock(mu_);
      run.child = child.get();
      if (stopping_) (void)child->Kill();
    }
    // Standard error ends with the interpreter, even if something it started still holds it.
    std::string err_tail;
    char buf[4096];
    while (true) {
      auto n = child->ReadStderr(buf, sizeof buf);
      if (!n || *n == 0) break;
      err_tail.append(buf, *n);
      if (err_tail.size() > kStderrTail) err_tail.erase(0, err_tail.size() - kStderrTail);
    }
    // Ends whatever the script started and left in the interpreter's group.
    std::optional<int> status = child->Wait();
    // From here on the run's token admits nothing.
    server_->Revoke(token);
    bool stopping;
    {
      std::lock_guard lock(mu_);
      run.child = nullptr;
      stopping = stopping_;
    }
    if (stopping) return;
    if (status == 0) outcome = "Running success";
    else outcome = "error " + ScriptError(err_tail, status.value_or(-1));
  }();
  if (outcome) AddLogs(*outcome);
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  child.reset();
  std::lock_guard lock(mu_);
  run.done = true;
  idle_.notify_all();
}

std::expected<ordered_json, std::string> Plugin::EachFile(const json& body) {
  if (!body.is_object()) return std::unexpected("the filter is not an object");
  hovana::GetFileListRequest req;
  if (auto it = body.find("ParentID"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected("ParentID is not a text");
    req.ParentID = it->get<std::string>();
  }
  auto filter = FilterText(body.contains("Filter") ? body["Filter"] : json());
  if (!filter) return std::unexpected(filter.error());
  req.Filter = *filter;

  ordered_json answer = {{"files", nullptr}};
  auto cred = storage_.GetActivedCred();
  if (!cred) {
    AddLogs("没有登录用户");
    return answer;
  }
  auto page = drive_.GetFileList(req, *cred);
  if (!page) {
    AddLogs("GetFileList " + page.error().Text());
    return answer;
  }
  ordered_json files = ordered_json::array();
  for (const auto& file : page->Files) files.push_back(file);
  answer["files"] = std::move(files);
  return answer;
}

}  // namespace velmora::plugin
