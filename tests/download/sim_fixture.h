// A velmora-sim with its content service, a real HTTP client, and helpers to make files, switch
// faults and read what the simulator served.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "net/cache.h"
#include "net/requester.h"
#include "sim/baidu_content.h"
#include "testkit/testkit.h"

namespace velmora::download::testing {

class SimFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    httplib::Client control(sim_.control_url());
    auto state = control.Get("/__sim/state");
    ASSERT_TRUE(state);
    content_url_ = nlohmann::json::parse(state->body)["services"]["baidu_content"];
    control_ = std::make_unique<httplib::Client>(content_url_);
    control_->set_read_timeout(60, 0);
    requester_ = std::make_unique<net::Requester>(caches_);
    client_ = std::make_unique<net::HTTPClient>(*requester_);
    client_->SetTimeout(std::chrono::seconds(60));
  }

  nlohmann::json Control(const std::string& path, const nlohmann::json& body) {
    auto r = control_->Post(path, body.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200) << path << (r ? r->body : std::string(" no answer"));
    return r ? nlohmann::json::parse(r->body) : nlohmann::json();
  }
  // A generated file; its URL.
  std::string MakeFile(const std::string& name, int64_t size) {
    return Control("/__sim/content/files", {{"name", name}, {"size", size}, {"key", Key(name)}})["url"];
  }
  static uint64_t Key(const std::string& name) { return sim::ContentKeyOf(name, 99); }
  static std::string Content(const std::string& name, int64_t size) {
    std::string s(static_cast<size_t>(size), '\0');
    sim::FillContent(Key(name), 0, s.data(), s.size());
    return s;
  }
  void Faults(const nlohmann::json& faults) { Control("/__sim/content/faults", {{"faults", faults}}); }
  void Throttle(int64_t bps) { Control("/__sim/content/throttle", {{"bytes_per_second", bps}}); }
  nlohmann::json Stats() { return nlohmann::json::parse(control_->Get("/__sim/content/stats")->body); }
  void ResetStats() { control_->Post("/__sim/content/reset", "", "application/json"); }

  testkit::SimProcess sim_;
  testkit::TempDir dir_;
  std::string content_url_;
  std::unique_ptr<httplib::Client> control_;
  net::CacheOpMap caches_;
  std::unique_ptr<net::Requester> requester_;
  std::unique_ptr<net::HTTPClient> client_;
};

// An open file for a download target, closed on destruction.
class TargetFile {
 public:
  explicit TargetFile(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {}
  ~TargetFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// `body` run in a forked child, which reports back the text it returns. The child has only the
// forking thread, so `body` must build every object it uses itself: the parent's threads and the
// locks they might hold do not exist there. The destructor kills a child still running.
class ForkedChild {
 public:
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer ends a child that starts threads after a multi-threaded process forked it, so
  // these cases run in the other builds only.
  static constexpr bool kAvailable = false;
#else
  static constexpr bool kAvailable = true;
#endif

  explicit ForkedChild(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string out = body();
      for (size_t at = 0; at < out.size();) {
        ssize_t w = ::write(fds[1], out.data() + at, out.size() - at);
        if (w <= 0) break;
        at += static_cast<size_t>(w);
      }
      ::_exit(0);  // no destructors: they would join threads the child never had
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      return;
    }
    out_fd_ = fds[0];
  }
  ~ForkedChild() {
    if (pid_ > 0) {
      Kill();
      Reap();
    }
    if (out_fd_ >= 0) ::close(out_fd_);
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  bool Started() const { return out_fd_ >= 0; }
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    pid_ = -1;
    exit_status_ = status;
    return false;
  }
  void Kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  // What the child reported, once it has ended by itself within `limit`; nothing otherwise (the
  // child is then killed).
  std::optional<std::string> Wait(std::chrono::milliseconds limit) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (out_fd_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        Kill();
        Reap();
        return std::nullopt;
      }
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    Reap();
    if (!WIFEXITED(exit_status_) || WEXITSTATUS(exit_status_) != 0) return std::nullopt;
    return out;
  }
  // After Kill: waits for the child to be gone.
  void Reap() {
    if (pid_ > 0 && ::waitpid(pid_, &exit_status_, 0) == pid_) pid_ = -1;
  }
  int ExitStatus() const { return exit_status_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int exit_status_ = 0;
};

}  // namespace velmora::download::testing
