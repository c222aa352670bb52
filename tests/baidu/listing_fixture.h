// A simulator with its Baidu services and the client of its first user, for tests of listing and
// of what builds on it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "baidu/pcs.h"
#include "net/cache.h"
#include "net/requester.h"
#include "sim/baidu_pcs_files.h"
#include "sim/baidu_world.h"
#include "sim/sim.h"
#include "testkit/testkit.h"
#include "util/settings.h"

namespace velmora::baidu::testing {

class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::ClearProxyEnvironment();
    std::string error;
    ASSERT_TRUE(sim_.Start(&error)) << error;
    settings_ = sim_.VelmoraSettings();
    alice_ = sim::BaiduWorldOf(sim_).Users().at(0);
    pcs_ = BaiduPCS::NewPCS(requester_, settings_, 266719, alice_.bduss);
    pcs_->SetHTTPS(false);
  }

  sim::PcsFiles& Files() { return sim::PcsFilesOf(sim_); }
  // The listings the service received, by folder.
  std::vector<std::string> ListedFolders() {
    std::vector<std::string> out;
    for (const auto& r : Files().Requests())
      if (r.method == "list") out.push_back(r.query.at("path"));
    return out;
  }

  sim::Sim sim_{sim::SimOptions{}};
  Settings settings_;
  net::CacheOpMap caches_;
  net::Requester requester_{caches_};
  sim::BaiduSimUser alice_;
  std::unique_ptr<BaiduPCS> pcs_;
};

}  // namespace velmora::baidu::testing
