// A plugin runner built the way start-up builds it, against an in-process velmora-sim: the
// database and credential store in a folder of the test's own, the account and drive clients of
// the simulated Hovana services, and run folders under the test's folder so none is left behind.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "hovana/drive_api.h"
#include "hovana/startup.h"
#include "net/cache.h"
#include "net/requester.h"
#include "plugin/plugin.h"
#include "sim/hovana_account.h"
#include "sim/sim.h"
#include "store/credential_storage.h"
#include "store/store.h"
#include "testkit/testkit.h"

namespace velmora::testing {

inline constexpr auto kRunTimeout = std::chrono::seconds(60);
inline constexpr const char* kDeviceId = "00112233445566778899aabbccddeeff";

class PluginFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::ClearProxyEnvironment();
    std::string error;
    ASSERT_TRUE(sim_.Start(&error)) << error;
    settings_ = sim_.VelmoraSettings();
    std::filesystem::create_directories(config_dir());
    std::filesystem::create_directories(run_root());
    auto store = InitDb(config_dir());
    ASSERT_TRUE(store) << store.error();
    store_ = std::move(*store);
    storage_ = std::make_unique<CredentialStorage>(*store_.db, *store_.cache);
    auto account = hovana::NewAccountClient(settings_, requester_, *storage_, kDeviceId);
    ASSERT_TRUE(account) << account.error();
    account_ = std::move(*account);
    drive_ = std::make_unique<hovana::DriveClient>(settings_.hovana_drive_url, *account_);
    auto plugin = plugin::Plugin::Start(*storage_, *drive_, {.temp_root = run_root()});
    ASSERT_TRUE(plugin) << plugin.error();
    plugin_ = std::move(*plugin);
  }

  std::filesystem::path config_dir() const { return dir_.path() / "config"; }
  std::filesystem::path run_root() const { return dir_.path() / "runs"; }

  // Signs the simulated account service's seeded user in and makes it the active sign-in.
  void HvSignIn() {
    auto hv = sim::HovanaAccountOf(sim_, "hovana_account");
    auto cred = account_->Login(hv->DefaultUser().first, hv->DefaultUser().second);
    ASSERT_TRUE(cred) << cred.error().Text();
    cred->actived = true;
    cred->device_id = kDeviceId;
    storage_->SetCredentails({cred->project_id, cred->client_id, cred->user_id}, *cred);
  }

  // Runs one script to its end.
  void Run(const std::string& source) {
    plugin_->RunCode(source);
    ASSERT_TRUE(plugin_->WaitIdle(kRunTimeout)) << "the script did not end";
  }

  // The log's messages without their time stamps, oldest first.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    auto lines = plugin_->GetLogs();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) out.push_back(it->size() > 20 ? it->substr(20) : *it);
    return out;
  }
  // The messages logged since `before` of them were there.
  std::vector<std::string> MessagesSince(size_t before) const {
    auto all = Messages();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end()};
  }

  testkit::TempDir dir_;
  sim::Sim sim_{sim::SimOptions{}};
  Settings settings_;
  net::CacheOpMap caches_;
  net::Requester requester_{caches_};
  Store store_;
  std::unique_ptr<CredentialStorage> storage_;
  std::unique_ptr<hovana::Client> account_;
  std::unique_ptr<hovana::DriveClient> drive_;
  std::unique_ptr<plugin::Plugin> plugin_;  // last: its runs end before the rest goes
};

}  // namespace velmora::testing
