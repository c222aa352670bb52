// A fresh store in a temporary folder for each test, plus raw SQL access to its file, and
// credentials to store.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "store/credentials.h"
#include "store/store.h"
#include "testkit/testkit.h"

namespace velmora::testing {

class StoreTest : public ::testing::Test {
 protected:
  // Opened here rather than in SetUp so that derived fixtures can build storages as members.
  StoreTest() {
    auto opened = InitDb(dir_.path());
    if (!opened) throw std::runtime_error(opened.error());
    store_ = std::move(*opened);
  }

  Db& db() { return *store_.db; }

  // Runs one statement directly; fails the test on an error.
  void Exec(const std::string& sql, std::vector<DbValue> args = {}) {
    auto r = db().Exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }
  // The first column of every row, as text.
  std::vector<std::string> Column(const std::string& sql, std::vector<DbValue> args = {}) {
    std::vector<std::string> out;
    auto r = db().Query(sql, args, [&](const DbRow& row) { out.emplace_back(row.Text(0)); });
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message);
    return out;
  }

  testkit::TempDir dir_;
  Store store_;
};

using testkit::ScopedEnv;

// Credentials of project "p" and client "c" for `user`, expiring at 1700000000.
inline Credentials Cred(std::string token, std::string user, bool active) {
  Credentials c;
  c.access_token = std::move(token);
  c.token_type = "Bearer";
  c.refresh_token = "r-" + c.access_token;
  c.expires_in = 7200;
  c.user_id = std::move(user);
  c.expires_at = 1700000000;
  c.device_id = "dev";
  c.actived = active;
  c.client_id = "c";
  c.project_id = "p";
  return c;
}

inline CredentialKey KeyOf(const Credentials& c) { return {c.project_id, c.client_id, c.user_id}; }

}  // namespace velmora::testing
