// A velmora-sim with its content service, a real HTTP client, and helpers to make files, switch
// faults and read what the simulator served.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <memory>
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

}  // namespace velmora::download::testing
