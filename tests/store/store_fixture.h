// A fresh store in a temporary folder for each test, plus raw SQL access to its file.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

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

// Sets an environment variable for the scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace velmora::testing
