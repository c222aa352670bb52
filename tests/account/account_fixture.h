// The pieces the account operations work with, built the way start-up builds them, against an
// in-process velmora-sim: the Baidu configuration in a folder of the test's own, the database
// and credential store, and the ID-token checker of the simulated account service.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "baidu/config.h"
#include "baidu/forum.h"
#include "hovana/startup.h"
#include "net/cache.h"
#include "net/requester.h"
#include "sim/baidu_world.h"
#include "sim/hovana_account.h"
#include "sim/sim.h"
#include "store/credential_storage.h"
#include "store/store.h"
#include "testkit/testkit.h"

namespace velmora::testing {

class AccountFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::ClearProxyEnvironment();
    std::string error;
    ASSERT_TRUE(sim_.Start(&error)) << error;
    settings_ = sim_.VelmoraSettings();
    config_ = std::make_unique<baidu::PCSConfig>(config_dir() / baidu::kConfigFileName, requester_, settings_, forum_);
    ASSERT_TRUE(config_->Init());
    auto store = InitDb(config_dir());
    ASSERT_TRUE(store) << store.error();
    store_ = std::move(*store);
    storage_ = std::make_unique<CredentialStorage>(*store_.db, *store_.cache);
    auto auth = hovana::NewAuthClient(settings_, false, requester_);
    ASSERT_TRUE(auth) << auth.error();
    auth_ = std::move(*auth);
  }

  std::filesystem::path config_dir() const { return dir_.path() / "config"; }

  sim::BaiduSimUser Alice() { return sim::BaiduWorldOf(sim_).Users().at(0); }

  // A fresh sign-in of the account service's seeded user, as its web site would hold it.
  nlohmann::json HvSignIn() {
    auto account = sim::HovanaAccountOf(sim_, "hovana_account");
    auto answer = account->SignInAs(account->DefaultUser().first);
    EXPECT_TRUE(answer.has_value());
    return answer ? *answer : nlohmann::json();
  }

  // An ID token of the simulated account service with the claims changed.
  std::string IdToken(const nlohmann::json& request) {
    httplib::Client c(settings_.hovana_account_url);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    auto r = c.Post("/__sim/hovana/account/id_token", request.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200);
    return r ? nlohmann::json::parse(r->body).value("id_token", "") : "";
  }

  // A control call on a simulated service.
  nlohmann::json Control(const std::string& base, const std::string& path, const nlohmann::json& body) {
    httplib::Client c(base);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    auto r = c.Post(path, body.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200) << path;
    return r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
  }

  testkit::TempDir dir_;
  sim::Sim sim_{sim::SimOptions{}};
  Settings settings_;
  net::CacheOpMap caches_;
  net::Requester requester_{caches_};
  baidu::ForumClient forum_{requester_.DefaultClient(), settings_};
  std::unique_ptr<baidu::PCSConfig> config_;
  Store store_;
  std::unique_ptr<CredentialStorage> storage_;
  std::unique_ptr<hovana::AuthClient> auth_;
};

}  // namespace velmora::testing
