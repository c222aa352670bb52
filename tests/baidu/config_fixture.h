// A Baidu configuration file in a folder of the test's own, against an in-process velmora-sim,
// with the home folder (where the default save folder lies) inside that folder too.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "baidu/config.h"
#include "baidu/forum.h"
#include "net/cache.h"
#include "net/requester.h"
#include "sim/sim.h"
#include "testkit/testkit.h"
#include "util/json_text.h"
#include "util/settings.h"

namespace velmora::baidu::testing {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::ClearProxyEnvironment();
    // The default save folder lies under the home folder; make it this test's.
    home_.emplace("HOME", dir_.path().c_str());
    std::string error;
    ASSERT_TRUE(sim_.Start(&error)) << error;
    settings_ = sim_.VelmoraSettings();
  }
  std::filesystem::path ConfigFile() const { return dir_.path() / "cfg" / "nested" / kConfigFileName; }
  std::unique_ptr<PCSConfig> NewConfig() {
    return std::make_unique<PCSConfig>(ConfigFile(), requester_, settings_, forum_);
  }
  std::string ExpectedDefaults(const std::string& users_json = "null", uint64_t active = 0, int max_parallel = 1,
                               const std::string& policy = "fail") const {
    std::string pcs_host = settings_.baidu_pcs_url.substr(settings_.baidu_pcs_url.find("://") + 3);
    return "{\n"
           " \"baidu_active_uid\": " + std::to_string(active) + ",\n"
           " \"baidu_user_list\": " + users_json + ",\n"
           " \"appid\": 266719,\n"
           " \"cache_size\": 65536,\n"
           " \"max_parallel\": " + std::to_string(max_parallel) + ",\n"
           " \"max_upload_parallel\": 4,\n"
           " \"max_download_load\": 1,\n"
           " \"max_upload_load\": 4,\n"
           " \"max_download_rate\": 0,\n"
           " \"max_upload_rate\": 0,\n"
           " \"user_agent\": \"" + std::string(net::kDefaultUserAgent) + "\",\n"
           " \"pcs_ua\": \"\",\n"
           " \"pcs_addr\": \"" + pcs_host + "\",\n"
           " \"pan_ua\": \"" + std::string(kDefaultPanUA) + "\",\n"
           " \"savedir\": " + GoJsonString((dir_.path() / "Downloads" / "Velmora").string()) + ",\n"
           " \"enable_https\": false,\n"
           " \"force_login_username\": \"\",\n"
           " \"proxy\": \"\",\n"
           " \"local_addrs\": \"\",\n"
           " \"no_check\": true,\n"
           " \"ignore_illegal\": false,\n"
           " \"u_policy\": \"" + policy + "\"\n"
           "}";
  }

  testkit::TempDir dir_;
  std::optional<testkit::ScopedEnv> home_;
  sim::Sim sim_{sim::SimOptions{}};
  Settings settings_;
  net::CacheOpMap caches_;
  net::Requester requester_{caches_};
  ForumClient forum_{requester_.DefaultClient(), settings_};
};

}  // namespace velmora::baidu::testing
