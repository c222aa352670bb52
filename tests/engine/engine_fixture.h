// A fresh store in a temporary folder with a signed-in Hovana account, and waiting on conditions.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>

#include "store/credential_storage.h"
#include "store/store.h"
#include "store/task_storage.h"
#include "testkit/testkit.h"

namespace velmora::engine::testing {

// testkit::WaitUntil with the limit last and a short poll, as engine tests wait on many quick steps;
// the limit only bounds a hang, it never paces.
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return testkit::WaitUntil(limit, cond, std::chrono::milliseconds(5));
}

class EngineStoreTest : public ::testing::Test {
 protected:
  EngineStoreTest() {
    auto opened = InitDb(dir_.path());
    if (!opened) throw std::runtime_error(opened.error());
    store_ = std::move(*opened);
    creds_ = std::make_unique<CredentialStorage>(*store_.db, *store_.cache);
  }

  void SignIn(const std::string& user_id = "hvuser") {
    Credentials c;
    c.access_token = "at-" + user_id;
    c.token_type = "Bearer";
    c.refresh_token = "rt";
    c.expires_in = 3600;
    c.expires_at = 4102444800;  // 2100
    c.user_id = user_id;
    c.actived = true;
    c.client_id = "c";
    c.project_id = "p";
    creds_->SetCredentails(CredentialKey{"p", "c", user_id}, c);
  }

  // A stored task with the given paths.
  TaskStorage NewTask(const std::vector<std::string>& paths, const std::string& dst = "dst") {
    TaskStorage t;
    t.hv_uid = "hvuser";
    t.bd_uid = "0";
    t.dst_file_id = dst;
    t.type = "file";
    t.status = 4;
    t.message = "任务等待中...";
    t.create_at = t.update_at = Time::Now();
    t.SetSrcPath(paths);
    t.SetTaskMd5();
    TaskStore tasks(*store_.db);
    if (auto saved = tasks.SaveTask(t); !saved) throw std::runtime_error(saved.error().message);
    return t;
  }

  Db& db() { return *store_.db; }

  testkit::TempDir dir_;
  Store store_;
  std::unique_ptr<CredentialStorage> creds_;
};

}  // namespace velmora::engine::testing
