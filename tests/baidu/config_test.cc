#include "baidu/config.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "sim/baidu_world.h"
#include "sim/sim.h"
#include "testkit/testkit.h"
#include "util/json_text.h"

namespace velmora::baidu {
namespace {

namespace fs = std::filesystem;
using testkit::ReadFile;
using testkit::WriteFile;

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
  fs::path ConfigFile() const { return dir_.path() / "cfg" / "nested" / kConfigFileName; }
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

TEST_F(ConfigTest, FirstInitWritesTheDefaultsOwnerOnly) {
  auto config = NewConfig();
  ASSERT_TRUE(config->Init());
  EXPECT_EQ(ReadFile(ConfigFile()), ExpectedDefaults());
  struct stat st {};
  ASSERT_EQ(stat(ConfigFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(ConfigFile().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(ConfigFile().parent_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No temporary file is left beside it.
  int files = 0;
  for (const auto& e : fs::directory_iterator(ConfigFile().parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
  EXPECT_EQ(config->ActiveUser().UID, 0u);
  ASSERT_TRUE(config->Close());
  ASSERT_TRUE(config->Close());
}

TEST_F(ConfigTest, LoadNormalisesAndSaves) {
  struct Case {
    std::string file;
    int max_parallel;
    std::string policy;
  };
  std::vector<Case> cases = {
      {R"({"max_parallel": 0})", 1, "fail"},
      {R"({"u_policy": "sometimes", "unknown_key": [1, 2]})", 1, "fail"},
      {R"({"u_policy": "rsync", "max_parallel": 8})", 8, "rsync"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::create_directories(ConfigFile().parent_path());
    WriteFile(ConfigFile(), c.file);
    auto config = NewConfig();
    ASSERT_TRUE(config->Init());
    ASSERT_TRUE(config->Save());
    EXPECT_EQ(ReadFile(ConfigFile()), ExpectedDefaults("null", 0, c.max_parallel, c.policy));
  }
  // Normalising floors.
  WriteFile(ConfigFile(), R"({"cache_size": 5, "max_download_load": -3, "max_upload_load": 0})");
  auto config = NewConfig();
  ASSERT_TRUE(config->Init());
  ASSERT_TRUE(config->Save());
  auto d = config->Snapshot();
  EXPECT_EQ(d.CacheSize, 1024);
  EXPECT_EQ(d.MaxDownloadLoad, 1);
  EXPECT_EQ(d.MaxUploadLoad, 1);
}

TEST_F(ConfigTest, InitErrors) {
  fs::create_directories(ConfigFile().parent_path());
  struct Case {
    std::string file;
    ConfigErrc code;
    std::string text;
  };
  std::vector<Case> cases = {
      {R"({"baidu_active_uid": 5, "baidu_user_list": [{"uid": 6, "name": "x"}]})", ConfigErrc::kBaiduUserNotFound,
       "baidu user not found"},
      {R"({"baidu_active_uid": 5, "baidu_user_list": null})", ConfigErrc::kNoSuchBaiduUser, "no such baidu user"},
      {"{\"appid\": ", ConfigErrc::kConfigContentsParseError, "config contents parse error"},
      {R"({"appid": "266719"})", ConfigErrc::kConfigContentsParseError, "config contents parse error"},
      {"[]", ConfigErrc::kConfigContentsParseError, "config contents parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    WriteFile(ConfigFile(), c.file);
    auto config = NewConfig();
    auto r = config->Init();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.text);
    // A failed load leaves the file as it was.
    EXPECT_EQ(ReadFile(ConfigFile()), c.file);
  }
  // A folder where the file should be: the path does not name a usable file.
  PCSConfig under_file(ConfigFile() / "x" / kConfigFileName, requester_, settings_, forum_);
  auto r = under_file.Init();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ConfigErrc::kConfigFileNotExist);
  PCSConfig no_path("", requester_, settings_, forum_);
  EXPECT_EQ(no_path.Init().error().message, "config file not exist");
}

// File permissions do not bind root (the test command runs as root), so the configuration is read
// by a child that first becomes an unprivileged user. The test forks before it starts any thread.
TEST(ConfigPermissionTest, UnreadableFileIsAPermissionError) {
  testkit::TempDir dir;
  const fs::path file = dir.path() / "cfg" / kConfigFileName;
  fs::create_directories(file.parent_path());
  WriteFile(file, "{}");
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(file.c_str(), 0), 0);

  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    constexpr uid_t kNobody = 65534;
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(3);
    if (geteuid() == 0) _exit(3);
    Settings settings;
    net::CacheOpMap caches;
    net::Requester requester(caches);
    ForumClient forum(requester.DefaultClient(), settings);
    PCSConfig config(file, requester, settings, forum);
    auto r = config.Init();
    const std::string text = r ? std::string("read") : std::to_string(static_cast<int>(r.error().code)) + " " + r.error().message;
    (void)!write(report[1], text.data(), text.size());
    close(report[1]);
    _exit(0);
  }
  close(report[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 3) << "could not become an unprivileged user";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(text, std::to_string(static_cast<int>(ConfigErrc::kConfigFileNoPermission)) + " config file permission denied");
}

TEST_F(ConfigTest, SignInSwitchAndDeleteUsers) {
  auto users = sim::BaiduWorldOf(sim_).Users();
  auto config = NewConfig();
  ASSERT_TRUE(config->Init());
  auto alice = config->SetupUserByBDUSS(users[0].bduss, "pt", "st", "");
  ASSERT_TRUE(alice) << alice.error().message;
  EXPECT_EQ(alice->UID, 3000000001u);
  EXPECT_EQ(alice->Workdir, "/");
  config->SetActiveWorkdir("/资料");
  // Signing in again replaces the record and resets its folder.
  auto again = config->SetupUserByBDUSS("", "", "", "PANWEB=1; BDUSS=" + users[0].bduss);
  ASSERT_TRUE(again) << again.error().message;
  auto bob = config->SetupUserByBDUSS(users[1].bduss, "", "", "");
  ASSERT_TRUE(bob) << bob.error().message;
  auto snap = config->Snapshot();
  ASSERT_EQ(snap.BaiduUserList.size(), 2u);
  EXPECT_EQ(snap.BaiduUserList[0].UID, 3000000001u);
  EXPECT_EQ(snap.BaiduUserList[0].Workdir, "/");
  EXPECT_EQ(snap.BaiduUserList[0].COOKIES, "PANWEB=1; BDUSS=" + users[0].bduss);
  EXPECT_EQ(snap.BaiduActiveUID, 3000000002u);
  EXPECT_EQ(config->ActiveUserBaiduPCS()->GetBDUSS(), users[1].bduss);

  BaiduBase by_name;
  by_name.Name = "VELMORA_ALICE";
  EXPECT_TRUE(config->CheckBaiduUserExist(&by_name));
  BaiduBase wrong_pair;
  wrong_pair.UID = 3000000002u;
  wrong_pair.Name = "velmora_alice";
  EXPECT_FALSE(config->CheckBaiduUserExist(&wrong_pair));
  EXPECT_EQ(config->GetBaiduUser(nullptr)->UID, 0u);
  EXPECT_EQ(config->SwitchUser(nullptr).error().message, "baidu user not found");
  ASSERT_TRUE(config->SwitchUser(&by_name));
  EXPECT_EQ(config->ActiveUser().UID, 3000000001u);

  // Deleting the active user makes the remaining one active.
  BaiduBase alice_key;
  alice_key.UID = 3000000001u;
  ASSERT_TRUE(config->DeleteUser(&alice_key));
  EXPECT_EQ(config->Snapshot().BaiduActiveUID, 3000000002u);
  EXPECT_EQ(config->ActiveUser().Name, "Bob 测试&x");
  EXPECT_EQ(config->ActiveUserBaiduPCS()->UID(), 3000000002u);
  ASSERT_TRUE(config->Save());

  // The file round-trips: a fresh object sees the same active user.
  auto reloaded = NewConfig();
  ASSERT_TRUE(reloaded->Init());
  EXPECT_EQ(reloaded->ActiveUser().UID, 3000000002u);
  EXPECT_EQ(reloaded->ActiveUser().BDUSS, users[1].bduss);
  std::string text = ReadFile(ConfigFile());
  EXPECT_NE(text.find("\"name\": \"Bob 测试\\u0026x\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"age\": 2,"), std::string::npos);

  // Deleting the last user leaves no active uid; an empty list fails lookups.
  BaiduBase bob_key;
  bob_key.UID = 3000000002u;
  ASSERT_TRUE(reloaded->DeleteUser(&bob_key));
  EXPECT_EQ(reloaded->Snapshot().BaiduActiveUID, 0u);
  EXPECT_EQ(reloaded->DeleteUser(&bob_key).error().message, "no such baidu user");

  // A failed lookup leaves the configuration unchanged.
  auto unknown = reloaded->SetupUserByBDUSS("nobody", "", "", "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "检测BDUSS有效性错误代码: 1, 消息: BDUSS invalid");
  EXPECT_TRUE(reloaded->Snapshot().BaiduUserList.empty());
  EXPECT_FALSE(reloaded->SetupUserByBDUSS("", "", "", "PANWEB=1"));
}

TEST_F(ConfigTest, ForcedLoginAndStokenFromCookies) {
  auto config = NewConfig();
  ASSERT_TRUE(config->Init());
  config->Update([](PCSConfigData& d) { d.ForceLogin = "tester"; });
  auto forced = config->SetupUserByBDUSS("opaque", "", "", "BDUSS=opaque; STOKEN=from-cookie");
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->UID, 24u);
  EXPECT_EQ(forced->Sex, "default");
  EXPECT_EQ(forced->Age, 24);
  auto pcs = config->ActiveUserBaiduPCS();
  // STOKEN empty in the record but present in the cookie text: the whole text goes into the jar.
  bool has_stoken = false;
  for (const auto& c : pcs->GetClient().Jar()->Cookies(pcs->CookieURL()))
    has_stoken |= c.name == "STOKEN" && c.value == "from-cookie";
  EXPECT_TRUE(has_stoken);
  EXPECT_EQ(pcs->PanUserAgent(), kDefaultPanUA);
  EXPECT_FALSE(pcs->IsHTTPS());
}

TEST_F(ConfigTest, SavePathsStayInsideTheSaveFolder) {
  auto config = NewConfig();
  ASSERT_TRUE(config->Init());
  config->Update([&](PCSConfigData& d) { d.SaveDir = (dir_.path() / "save").string(); });
  Baidu user;
  user.UID = 123;
  user.Name = "a:b*c";
  const fs::path root = dir_.path() / "save" / "123_abc";
  struct Case {
    std::string baidu_path;
    fs::path expected;
  };
  std::vector<Case> cases = {
      {"/资料/a.txt", root / "资料" / "a.txt"},
      {"/../../etc/passwd", root / "etc" / "passwd"},
      {"a/../../../x", root / "x"},
      {"/a/./b//c", root / "a" / "b" / "c"},
      {"..\\..\\win", root / "win"},
      {std::string("/nul\0byte", 9), root / "nul_byte"},
      {"/", root},
      {"", root},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baidu_path);
    fs::path got = config->GetSavePath(user, c.baidu_path);
    EXPECT_EQ(got, c.expected);
    EXPECT_TRUE(got.string().starts_with(root.string()));
  }
  Baidu hostile;
  hostile.UID = 9;
  hostile.Name = "../..";
  EXPECT_EQ(config->GetSavePath(hostile, "/f"), dir_.path() / "save" / "9_...." / "f");
}

TEST(ConfigDirTest, EnvironmentRules) {
  const char* old = std::getenv("VELMORA_CONFIG_DIR");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("VELMORA_CONFIG_DIR", "/abs/dir", 1);
  EXPECT_EQ(GetConfigDir(), fs::path("/abs/dir"));
  setenv("VELMORA_CONFIG_DIR", "rel/dir", 1);
  EXPECT_EQ(GetConfigDir(), (platform::ExecutableDir() / "rel" / "dir").lexically_normal());
  unsetenv("VELMORA_CONFIG_DIR");
  unsetenv("APPDATA");
  EXPECT_EQ(GetConfigDir(), platform::UserConfigDir() / "Velmora");
  if (saved) setenv("VELMORA_CONFIG_DIR", saved->c_str(), 1);
}

}  // namespace
}  // namespace velmora::baidu
