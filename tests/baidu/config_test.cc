#include "baidu/config.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "baidu/config_fixture.h"
#include "testkit/testkit.h"

namespace velmora::baidu {
namespace {

namespace fs = std::filesystem;
using testkit::ReadFile;
using testkit::WriteFile;

using testing::ConfigTest;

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

}  // namespace
}  // namespace velmora::baidu
