// The whole program as a person uses it, for tests: velmora-sim, and velmora against it with a
// home, temporary folder, configuration folder and working folder of its own inside one temporary
// tree, its page driven over the main window's DevTools port and its sign-in windows over theirs.
// One test thread per fixture.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "testkit/devtools_page.h"
#include "testkit/testkit.h"

namespace velmora::testing {

class WholeProgramTest : public ::testing::Test {
 protected:
  static constexpr const char* kPage = "http://127.0.0.1:7216/www/dist/";
  static constexpr const char* kDest = "迁移 目标";
  // A step of the whole program: a sanitizer build on a loaded 2-core machine runs velmora and its
  // Chromium windows many times slower than a release build on an idle one.
  static constexpr std::chrono::seconds kBound{180};

  void SetUp() override {
    for (const auto& d : {home_, tmp_, config_, cwd_}) std::filesystem::create_directories(d);
  }
  void TearDown() override { StopVelmora(); }

  // `flags` follow the program's name; a variable of `env` takes the place of the fixture's own.
  void StartVelmora(std::vector<std::string> flags = {}, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args = {(testkit::BinDir() / "src" / "app" / "velmora").string()};
    args.insert(args.end(), flags.begin(), flags.end());
    env.emplace("VELMORA_SETTINGS", sim_.settings_path().string());
    env.emplace("VELMORA_CONFIG_DIR", config_.string());
    env.emplace("TMPDIR", tmp_.string());
    env.emplace("HOME", home_.string());
    env.emplace("XDG_CONFIG_HOME", (home_ / ".config").string());
    velmora_ = std::make_unique<testkit::Subprocess>(testkit::Subprocess::Options{args, env, {}, cwd_});
  }

  // After an interrupt the program leaves its browsers to themselves: they end here.
  void StopVelmora() {
    if (!velmora_) return;
    velmora_->Signal(SIGINT);
    velmora_->Wait(kBound);
    for (int pid : testkit::RunningBrowsers(velmora_->Stdout())) ::kill(-pid, SIGKILL);
    velmora_.reset();
  }

  std::string Output() const { return velmora_ ? velmora_->Stdout() + velmora_->Stderr() : ""; }

  // The main window's profile ("velmora" and digits in the temporary folder) once it is there;
  // empty when it never came.
  std::filesystem::path MainProfile() {
    std::filesystem::path profile;
    testkit::WaitUntil(kBound, [&] {
      for (const auto& e : std::filesystem::directory_iterator(tmp_))
        if (std::regex_match(e.path().filename().string(), std::regex("velmora[0-9]+"))) profile = e.path();
      return !profile.empty();
    });
    return profile;
  }

  // The main window's page, once its bindings are there.
  std::unique_ptr<DevToolsPage> AttachMainPage() {
    const std::filesystem::path profile = MainProfile();
    if (profile.empty()) return nullptr;
    auto page = DevToolsPage::Attach(profile, kPage, kBound);
    if (!page || !page->WaitTrue("typeof window.goListTasks === 'function' && "
                                 "!!document.querySelector('[data-test=bd-login]')",
                                 kBound))
      return nullptr;
    return page;
  }

  // Signs in to both services the way a person does: the page's buttons, then one click on each
  // simulated sign-in page. The Hovana user's id, or empty on failure.
  std::string SignInToBoth(DevToolsPage& page) {
    const Settings& settings = sim_.settings();
    if (!page.Eval("document.querySelector('[data-test=bd-login]').click(), true")) return "";
    auto bd = DevToolsPage::Attach(config_ / "bdlogin", settings.baidu_pan_url, kBound);
    if (!bd || !bd->WaitTrue("!!document.querySelector('button[data-test=bd-signin]')", kBound)) return "";
    bd->Eval("document.querySelector('button[data-test=bd-signin]').click(), true");
    if (!page.WaitTrue("(document.querySelector('[data-test=bd-account]')?.textContent ?? '').includes('velmora_alice')",
                       kBound))
      return "";
    if (!page.Eval("document.querySelector('[data-test=hv-login]').click(), true")) return "";
    auto hv = DevToolsPage::Attach(config_ / "hvlogin", settings.hovana_web_url, kBound);
    if (!hv || !hv->WaitTrue("!!document.getElementById('signin')", kBound)) return "";
    hv->Eval("document.getElementById('signin').click(), true");
    if (!page.WaitTrue("!!document.querySelector('[data-test=hv-account]')", kBound)) return "";
    nlohmann::json who = Call(page, "goHvWho()");
    return who["data"].is_object() ? who["data"].value("sub", "") : "";
  }

  // A velmora signed in to both services from its page, with the drive folder kDest to migrate into.
  struct SignedIn {
    std::unique_ptr<DevToolsPage> page;
    std::string hv_user;  // the Hovana user's id
    std::string dest;     // kDest's id in the drive's root
  };
  // Starts velmora and signs in; a failed step fails the test (call under ASSERT_NO_FATAL_FAILURE).
  void StartSignedIn(SignedIn& out) {
    StartVelmora();
    out.page = AttachMainPage();
    ASSERT_NE(out.page, nullptr) << Output();
    out.hv_user = SignInToBoth(*out.page);
    ASSERT_FALSE(out.hv_user.empty()) << Output();
    out.dest = DriveRootFolder(*out.page, kDest);
    ASSERT_FALSE(out.dest.empty());
  }

  // A binding's result as the page receives it; {"rejected": text} when the call was rejected.
  nlohmann::json Call(DevToolsPage& page, const std::string& call) {
    auto v = page.Eval("(async () => { try { const r = await " + call +
                       "; return JSON.stringify(r === undefined ? null : r) } "
                       "catch (e) { return JSON.stringify({rejected: String(e?.message ?? e)}) } })()");
    EXPECT_TRUE(v.has_value()) << call.substr(0, 200);
    return v && v->is_string() ? nlohmann::json::parse(v->get<std::string>(), nullptr, false) : nlohmann::json();
  }

  // The id of a folder of the drive's root, as the page's browser lists it.
  std::string DriveRootFolder(DevToolsPage& page, const std::string& name) {
    nlohmann::json list = Call(page, R"(goHvFileList({parent_id: "", page_token: "", limit: 100}))");
    if (list["data"].is_object() && list["data"]["files"].is_array())
      for (const auto& f : list["data"]["files"])
        if (f.value("name", "") == name) return f.value("id", "");
    return "";
  }

  nlohmann::json SimGet(const std::string& base, const std::string& path) {
    httplib::Client c(base);
    c.set_connection_timeout(5);
    c.set_read_timeout(30);
    auto r = c.Get(path);
    EXPECT_TRUE(r && r->status == 200) << path;
    return r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
  }
  nlohmann::json SimPost(const std::string& base, const std::string& path, const nlohmann::json& body) {
    httplib::Client c(base);
    c.set_connection_timeout(5);
    c.set_read_timeout(30);
    auto r = c.Post(path, body.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200) << path << (r ? " " + r->body : "");
    return r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
  }

  // Every Baidu file of a user, by path.
  std::map<std::string, nlohmann::json> BaiduFiles(uint64_t uid) {
    std::map<std::string, nlohmann::json> out;
    nlohmann::json files = SimGet(sim_.control_url(), "/__sim/baidu/files?uid=" + std::to_string(uid))["files"];
    if (files.is_array())
      for (const auto& f : files) out[f.value("path", "")] = f;
    return out;
  }

  // Every file of the user's drive (trashed ones left out), by full path; a path the drive holds
  // twice lists both.
  std::map<std::string, std::vector<nlohmann::json>> DriveFiles(const std::string& user) {
    nlohmann::json tree = SimGet(sim_.settings().hovana_drive_url, "/__sim/hovana/drive/tree?user_id=" + user);
    std::map<std::string, nlohmann::json> by_id;
    if (tree["files"].is_array())
      for (const auto& f : tree["files"]) by_id[f.value("id", "")] = f;
    std::map<std::string, std::vector<nlohmann::json>> out;
    for (const auto& [id, f] : by_id) {
      if (f.value("trashed", false) || f.value("kind", "") != "drive#file") continue;
      std::string path;
      int depth = 0;
      for (const nlohmann::json* e = &f; e && depth < 100; ++depth) {
        path = "/" + e->value("name", "") + path;
        auto parent = by_id.find(e->value("parent_id", ""));
        e = parent == by_id.end() ? nullptr : &parent->second;
      }
      out[path].push_back(f);
    }
    return out;
  }

  // The tasks of the page's two task lists (in progress, ended).
  nlohmann::json Tasks(DevToolsPage& page) {
    nlohmann::json all = nlohmann::json::array();
    for (int status : {1, 2}) {
      nlohmann::json r = Call(page, "goListTasks(" + std::to_string(status) + ", 0, 100)");
      if (r["data"].is_object() && r["data"]["list"].is_array())
        for (const auto& t : r["data"]["list"]) all.push_back(t);
    }
    return all;
  }

  // Waits until `count` tasks exist and every one has ended; the tasks.
  nlohmann::json WaitForTasksToEnd(DevToolsPage& page, size_t count, std::chrono::seconds bound) {
    nlohmann::json tasks;
    testkit::WaitUntil(
        bound,
        [&] {
          tasks = Tasks(page);
          if (tasks.size() < count) return false;
          for (const auto& t : tasks)
            if (t.value("status", 0) != 2 && t.value("status", 0) != 3) return false;
          return true;
        },
        std::chrono::milliseconds(500));
    return tasks;
  }

  static constexpr uint64_t kAliceUid = 3000000001;  // the simulator's first Baidu user

  testkit::SimProcess sim_;
  testkit::TempDir root_;
  std::filesystem::path home_ = root_ / "home";
  std::filesystem::path tmp_ = root_ / "tmp";
  std::filesystem::path config_ = root_ / "config";
  std::filesystem::path cwd_ = root_ / "run";
  std::unique_ptr<testkit::Subprocess> velmora_;
};

}  // namespace velmora::testing
