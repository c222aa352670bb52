// One velmora-sim for a whole test suite, the Hovana account service's control API, and a
// process-wide requester the way start-up builds it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "net/cache.h"
#include "net/requester.h"
#include "testkit/testkit.h"

namespace velmora::testing {

// The account service's seeded user, and a device id for the clients of the tests.
inline constexpr const char* kUser = "hovana-user@example.com";
inline constexpr const char* kPassword = "hovana-pass-1";
inline constexpr const char* kDevice = "0123456789abcdef0123456789abcdef";

class HovanaSimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Proxy variables of the machine must not send loopback traffic elsewhere.
    testkit::ClearProxyEnvironment();
    sim_ = new testkit::SimProcess();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override { Control("POST", "/__sim/hovana/account/reset"); }

  static const Settings& settings() { return sim_->settings(); }
  static std::string AccountUrl() { return sim_->settings().hovana_account_url; }

  // A control call on the account service; the test fails on a transport error.
  nlohmann::json Control(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr,
                         const std::string& base = "") {
    net::Request r;
    r.method = method;
    r.url = (base.empty() ? AccountUrl() : base) + path;
    if (!body.is_null()) r.body = net::Body::Text(body.dump());
    auto resp = control_client_.Do(std::move(r));
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message);
    if (!resp) return nullptr;
    auto j = nlohmann::json::parse(resp->body, nullptr, false);
    return j.is_discarded() ? nlohmann::json(resp->body) : j;
  }
  nlohmann::json Stats() { return Control("GET", "/__sim/hovana/account/stats"); }
  void Configure(const nlohmann::json& config) { Control("POST", "/__sim/hovana/account/config", config); }
  // Wire errors are what a client that speaks wrongly leaves behind.
  void ExpectNoWireErrors() { EXPECT_EQ(Stats()["wire_errors"], nlohmann::json::array()); }

  static inline testkit::SimProcess* sim_ = nullptr;
  net::CacheOpMap caches_;
  net::Requester requester_{caches_};
  net::HTTPClient control_client_{requester_};
};

}  // namespace velmora::testing
