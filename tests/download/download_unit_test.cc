// The download unit in the task executor, against a PCS host of the test (metadata and links as
// each case needs them) and velmora-sim's content service for the bytes.
#include "download/download_unit.h"

#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "baidu/locate_download.h"
#include "baidu/pcs.h"
#include "download/file_check.h"
#include "download/unit_support.h"
#include "sim_fixture.h"
#include "testkit/serving.h"
#include "util/md5.h"

namespace velmora::download {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class DownloadUnitTest : public testing::SimFixture {
 protected:
  struct Entry {
    int64_t size = 0;
    bool isdir = false;
    std::string md5;
    int blocks = 1;
    std::vector<std::string> links;
  };

  void SetUp() override {
    SimFixture::SetUp();
    pcs_host_.Post("/rest/2.0/pcs/file", [this](const httplib::Request& req, httplib::Response& res) {
      auto param = nlohmann::json::parse(req.get_file_value("param").content);
      std::string path = param["list"][0]["path"];
      std::lock_guard lock(mu_);
      ++meta_requests_;
      auto it = entries_.find(path);
      if (it == entries_.end()) {
        res.set_content(R"({"error_code":31066,"error_msg":"file does not exist"})", "application/json");
        return;
      }
      const Entry& e = it->second;
      nlohmann::json blocks = nlohmann::json::array();
      for (int i = 0; i < e.blocks; ++i) blocks.push_back(e.md5);
      nlohmann::json entry = {{"fs_id", 1},      {"path", path},   {"server_filename", fs::path(path).filename().string()},
                              {"size", e.size},  {"isdir", e.isdir ? 1 : 0}, {"md5", e.md5},
                              {"block_list", blocks}, {"mtime", 1700000000}, {"ctime", 1700000000}};
      res.set_content(nlohmann::json{{"list", {entry}}}.dump(), "application/json");
    });
    pcs_host_.Get("/rest/2.0/pcs/file", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      auto it = entries_.find(req.get_param_value("path"));
      nlohmann::json urls = nlohmann::json::array();
      if (it != entries_.end())
        for (const auto& l : it->second.links) urls.push_back({{"url", l}});
      res.set_content(nlohmann::json{{"urls", urls}}.dump(), "application/json");
    });
    pcs_host_.set_keep_alive_max_count(1);  // no idle connection holds up the stop
    pcs_serving_.emplace(pcs_host_);
    const int port = pcs_serving_->port();
    settings_ = sim_.settings();
    pcs_ = baidu::BaiduPCS::NewPCS(*requester_, settings_, 266719, "bduss-of-test");
    pcs_->SetUID(1);
    pcs_->SetHTTPS(false);
    pcs_->SetPCSAddr("127.0.0.1:" + std::to_string(port));
    netdisk_ = std::make_unique<NetdiskClient>(*requester_);
  }
  void TearDown() override { pcs_serving_.reset(); }

  void Put(const std::string& path, Entry e) {
    std::lock_guard lock(mu_);
    entries_[path] = std::move(e);
  }
  // A content file of `size` bytes on the simulator, with the MD5 the service would report.
  std::string Content(const std::string& name, int64_t size, std::string* md5) {
    auto made = Control("/__sim/content/files", {{"name", name}, {"size", size}, {"key", Key(name)}});
    if (md5) *md5 = made["md5"];
    return made["url"];
  }

  std::shared_ptr<DownloadTaskUnit> Unit(const std::string& pcs_path, const std::string& save) {
    auto u = std::make_shared<DownloadTaskUnit>();
    u->Cfg.MaxParallel = 5;
    u->Cfg.CacheSize = 65536;
    u->Cfg.TryHTTP = true;
    u->PCS = pcs_.get();
    u->Netdisk = netdisk_.get();
    u->Buffers = &buffers_;
    u->Statistic = &statistic_;
    u->PcsPath = pcs_path;
    u->SavePath = (dir_ / save).string();
    u->Print = [this](std::string_view s) {
      std::lock_guard lock(mu_);
      console_ += s;
    };
    u->HandleSuccess = [this](const baidu::FileDirectory& f, const TaskUnitRunResult*) {
      std::lock_guard lock(mu_);
      succeeded_.push_back(f.Path);
    };
    u->HandleFailed = [this](const baidu::FileDirectory&, const TaskUnitRunResult* r) {
      std::lock_guard lock(mu_);
      failed_.push_back(r ? r->ResultMessage + (r->Err ? "|" + r->Err->text : "") : "");
    };
    return u;
  }
  void Run(std::shared_ptr<DownloadTaskUnit> unit, int max_retry) {
    TaskExecutor ex(true);
    ex.Append(unit, max_retry);
    ex.Execute();
  }
  int64_t Served(const std::string& name) {
    auto s = Stats();
    return s["served"].contains(name) ? s["served"][name].get<int64_t>() : 0;
  }

  // The probes of `name` the simulator answered: one per download attempt.
  int Probes(const std::string& name) {
    int n = 0;
    const auto requests = Stats()["requests"];
    for (const auto& r : requests) n += r["file"] == name && r["begin"] == 0 && r["end"] == baidu::kInitRangeSize;
    return n;
  }

  httplib::Server pcs_host_;
  Settings settings_;
  std::unique_ptr<baidu::BaiduPCS> pcs_;
  std::unique_ptr<NetdiskClient> netdisk_;
  BufferPool buffers_;
  DownloadStatistic statistic_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;  // guarded by mu_
  int meta_requests_ = 0;                 // guarded by mu_
  std::string console_;                   // guarded by mu_
  std::vector<std::string> succeeded_, failed_;  // guarded by mu_
  std::optional<testkit::Serving> pcs_serving_;  // declared last: stops before what its routes use goes
};

TEST_F(DownloadUnitTest, DownloadsChecksAndCounts) {
  std::string md5;
  auto url = Content("a.bin", 262145, &md5);
  Put("/d/a.bin", {262145, false, md5, 1, {url}});
  auto unit = Unit("/d/a.bin", "out/d/a.bin");  // the folder is created
  Run(unit, 3);
  EXPECT_EQ(succeeded_, std::vector<std::string>{"/d/a.bin"});
  EXPECT_TRUE(testkit::ReadFile(dir_ / "out/d/a.bin") == SimFixture::Content("a.bin", 262145));
  EXPECT_FALSE(fs::exists(dir_ / "out/d/a.bin.Velmora-downloading"));
  EXPECT_EQ(statistic_.SuccessCount(), 1);
  EXPECT_EQ(statistic_.TotalSize(), 262145);
  EXPECT_NE(console_.find("[1] 准备下载: /d/a.bin\n"), std::string::npos) << console_;
  EXPECT_NE(console_.find("[1] 检验文件有效性成功: " + (dir_ / "out/d/a.bin").string()), std::string::npos);
  EXPECT_NE(console_.find("[1] 下载完成, 保存位置: "), std::string::npos);
}

TEST_F(DownloadUnitTest, FoldersAndEmptyFilesNeedNoDownload) {
  Put("/f", {0, true, "", 0, {}});
  Put("/e.txt", {0, false, "", 0, {}});
  testkit::WriteFile(dir_ / "e.txt", "old content");
  Run(Unit("/f", "f/g"), 0);
  Run(Unit("/e.txt", "e.txt"), 0);
  // An empty file whose folder nothing has made yet makes it.
  Run(Unit("/e.txt", "not/yet/e.txt"), 0);
  EXPECT_TRUE(fs::is_directory(dir_ / "f/g"));
  EXPECT_EQ(testkit::ReadFile(dir_ / "e.txt"), "");
  EXPECT_TRUE(fs::exists(dir_ / "not/yet/e.txt"));
  EXPECT_EQ(succeeded_.size(), 3u);
  EXPECT_EQ(statistic_.SuccessCount(), 0);  // neither counts
}

TEST_F(DownloadUnitTest, ACompleteFileIsSkippedUnlessItsStateFileOrSizeSaysOtherwise) {
  std::string md5;
  auto url = Content("s.bin", 300000, &md5);
  Put("/s.bin", {300000, false, md5, 1, {url}});
  const std::string here(300000, 'h');
  testkit::WriteFile(dir_ / "s.bin", here);
  Run(Unit("/s.bin", "s.bin"), 0);
  EXPECT_TRUE(testkit::ReadFile(dir_ / "s.bin") == here);
  EXPECT_EQ(statistic_.SuccessCount(), 1);
  EXPECT_EQ(Served("s.bin"), 0);
  EXPECT_NE(console_.find("文件已经存在"), std::string::npos);

  testkit::WriteFile(dir_ / "s.bin.Velmora-downloading", "");  // unfinished: download (no saved ranges)
  Run(Unit("/s.bin", "s.bin"), 0);
  EXPECT_TRUE(testkit::ReadFile(dir_ / "s.bin") == SimFixture::Content("s.bin", 300000));
  EXPECT_EQ(statistic_.SuccessCount(), 2);

  // A finished-looking copy of another size, shorter or longer, is downloaded again from its
  // first byte: skipping it would hand on a file that is not this one.
  for (size_t size : {size_t{12}, size_t{400000}}) {
    testkit::WriteFile(dir_ / "s.bin", std::string(size, 'x'));
    Run(Unit("/s.bin", "s.bin"), 0);
    EXPECT_TRUE(testkit::ReadFile(dir_ / "s.bin") == SimFixture::Content("s.bin", 300000)) << size;
    EXPECT_FALSE(fs::exists(dir_ / "s.bin.Velmora-downloading"));
  }
  EXPECT_EQ(statistic_.SuccessCount(), 4);
}

TEST_F(DownloadUnitTest, LinkPreferenceIsClampedAndASizeMismatchMovesToTheNextLink) {
  std::string md5;
  auto right = Content("right.bin", 400000, &md5);
  auto wrong = Content("wrong.bin", 390000, nullptr);
  auto unused = Content("unused.bin", 400000, nullptr);
  Put("/r.bin", {400000, false, md5, 1, {unused, wrong, right}});
  auto unit = Unit("/r.bin", "r.bin");
  unit->DlinkPrefer = 1;
  Run(unit, 2);
  EXPECT_EQ(succeeded_, std::vector<std::string>{"/r.bin"});
  EXPECT_EQ(unit->DlinkPrefer, 2);
  // The wrong-sized file's server announced its size: refused at the probe, nothing written.
  EXPECT_FALSE(unit->IsOverwrite);
  EXPECT_EQ(Served("wrong.bin"), baidu::kInitRangeSize);
  EXPECT_TRUE(testkit::ReadFile(dir_ / "r.bin") == SimFixture::Content("right.bin", 400000));
  EXPECT_NE(console_.find("检测文件大小一致性失败, 重试 1/2"), std::string::npos) << console_;
  EXPECT_EQ(Served("unused.bin"), 0);

  auto clamped = Unit("/r.bin", "r2.bin");
  clamped->DlinkPrefer = 5;
  Run(clamped, 0);
  EXPECT_EQ(clamped->DlinkPrefer, 2);
  EXPECT_TRUE(testkit::ReadFile(dir_ / "r2.bin") == SimFixture::Content("right.bin", 400000));
}

// A content server whose "x-bs-file-size" disagrees with the listing fails the attempt like the
// size check after a download does, but before the target gets a byte or a state file; the retry
// takes the next link.
TEST_F(DownloadUnitTest, AnAnnouncedSizeOtherThanTheListingsMovesToTheNextLinkBeforeWriting) {
  std::string md5;
  auto url = Content("x.bin", 400000, &md5);
  Put("/x.bin", {400000, false, md5, 1, {url, url}});
  for (int64_t announced : {400001, 399999}) {
    SCOPED_TRACE(announced);
    failed_.clear();
    ResetStats();
    Faults({{{"kind", "file_size"}, {"bytes", announced}}});
    auto unit = Unit("/x.bin", "x.bin");
    Run(unit, 0);
    ASSERT_EQ(failed_, std::vector<std::string>{"检测文件大小一致性失败"});
    EXPECT_EQ(unit->DlinkPrefer, 1);
    EXPECT_FALSE(fs::exists(dir_ / "x.bin"));
    EXPECT_FALSE(fs::exists(dir_ / "x.bin.Velmora-downloading"));
    EXPECT_EQ(Stats()["requests"].size(), 1u) << Stats()["requests"].dump();  // the probe alone
  }

  ResetStats();
  Faults({{{"kind", "file_size"}, {"bytes", 400001}}});
  auto unit = Unit("/x.bin", "x.bin");
  Run(unit, 1);
  EXPECT_EQ(succeeded_, std::vector<std::string>{"/x.bin"});
  EXPECT_EQ(unit->DlinkPrefer, 1);
  EXPECT_NE(console_.find("检测文件大小一致性失败, 重试 1/1"), std::string::npos) << console_;
  EXPECT_TRUE(testkit::ReadFile(dir_ / "x.bin") == SimFixture::Content("x.bin", 400000));
}

TEST_F(DownloadUnitTest, AnMd5MismatchDownloadsEverythingAgainThenFails) {
  auto url = Content("m.bin", 300000, nullptr);
  Put("/m.bin", {300000, false, Md5Hex("something else"), 1, {url}});
  auto unit = Unit("/m.bin", "m.bin");
  Run(unit, 1);
  ASSERT_EQ(failed_.size(), 1u);
  EXPECT_EQ(failed_[0], std::string("检测文件有效性失败|") + kErrDownloadChecksumFailed);
  EXPECT_TRUE(unit->IsOverwrite);
  // Two whole downloads (the probe's 32768 bytes each time besides).
  EXPECT_EQ(Served("m.bin"), 2 * (300000 + 32768));

  // With several blocks the MD5 cannot be checked: that passes.
  Put("/m.bin", {300000, false, Md5Hex("something else"), 2, {url}});
  Run(Unit("/m.bin", "m2.bin"), 0);
  EXPECT_EQ(succeeded_.size(), 1u);
  // NoCheck skips the MD5 but not the size.
  Put("/m.bin", {300000, false, Md5Hex("x"), 1, {url}});
  auto nocheck = Unit("/m.bin", "m3.bin");
  nocheck->NoCheck = true;
  Run(nocheck, 0);
  EXPECT_EQ(succeeded_.size(), 2u);
  Put("/m.bin", {300001, false, Md5Hex("x"), 1, {url}});
  auto wrong_size = Unit("/m.bin", "m4.bin");
  wrong_size->NoCheck = true;
  Run(wrong_size, 0);
  EXPECT_EQ(succeeded_.size(), 2u);
  ASSERT_EQ(failed_.size(), 2u);
  EXPECT_EQ(failed_[1], "检测文件大小一致性失败");
}

// A migration's unit checks the MD5 whatever NoCheck says: two downloads with the same bytes
// overrule Baidu's MD5, and a complete copy left by an earlier run is read and checked too.
TEST_F(DownloadUnitTest, AMigrationChecksEveryFileAndTwoEqualDownloadsOverruleBaidu) {
  std::string md5;
  auto url = Content("w.bin", 300000, &md5);
  std::optional<FileHashes> hashes;
  auto migration_unit = [&](const std::string& pcs_path, const std::string& save) {
    auto u = Unit(pcs_path, save);
    u->NoCheck = true;
    u->AlwaysCheck = true;
    u->HandleSuccess = [&](const baidu::FileDirectory&, const TaskUnitRunResult* r) { hashes = r->Hashes; };
    return u;
  };
  Put("/w.bin", {300000, false, Md5Hex("something else"), 1, {url}});
  Run(migration_unit("/w.bin", "w.bin"), 3);
  EXPECT_TRUE(failed_.empty()) << failed_.front();
  ASSERT_TRUE(hashes);
  EXPECT_EQ(hashes->check, Md5Check::kBaiduWrong);
  EXPECT_EQ(hashes->md5, md5);
  EXPECT_EQ(Served("w.bin"), 2 * (300000 + 32768));

  // A complete copy with other bytes than Baidu's MD5 is downloaded again.
  testkit::WriteFile(dir_ / "c.bin", std::string(300000, 'x'));
  Put("/c.bin", {300000, false, md5, 1, {url}});
  hashes.reset();
  Run(migration_unit("/c.bin", "c.bin"), 3);
  ASSERT_TRUE(hashes);
  EXPECT_EQ(hashes->check, Md5Check::kMatched);
  EXPECT_EQ(Md5Hex(testkit::ReadFile(dir_ / "c.bin")), md5);
  EXPECT_EQ(Served("w.bin"), 3 * (300000 + 32768));
  // Now complete and right, it is only read.
  hashes.reset();
  Run(migration_unit("/c.bin", "c.bin"), 0);
  ASSERT_TRUE(hashes);
  EXPECT_EQ(hashes->check, Md5Check::kMatched);
  EXPECT_EQ(Served("w.bin"), 3 * (300000 + 32768));
  EXPECT_TRUE(failed_.empty());
}

TEST_F(DownloadUnitTest, FailuresAndTheRetryDecision) {
  // Missing on the service: 31066 is final.
  Run(Unit("/none", "none"), 3);
  ASSERT_EQ(failed_.size(), 1u);
  EXPECT_EQ(failed_[0],
            "获取下载路径信息错误|获取文件/目录的元信息: 遇到错误, 远端服务器返回错误, 代码: 31066, 消息: 文件或目录不存在");
  EXPECT_EQ(meta_requests_, 1);

  // No link at all.
  Put("/nolink", {10, false, Md5Hex("x"), 1, {}});
  Run(Unit("/nolink", "nolink"), 0);
  EXPECT_EQ(failed_.back(), std::string("获取下载链接失败|") + kErrDlinkNotFound);

  // A refused probe: the body check's Baidu error; the empty target it created is removed.
  auto url = Content("f.bin", 1000, nullptr);
  Put("/f.bin", {1000, false, Md5Hex("x"), 1, {url}});
  Faults({{{"kind", "status"}, {"status", 403}, {"count", -1}}});
  Run(Unit("/f.bin", "f.bin"), 0);
  EXPECT_EQ(failed_.back(),
            "下载文件失败|下载单个文件: 遇到错误, 远端服务器返回错误, 代码: 31326, 消息: user is not authorized, hitcode:119");
  EXPECT_FALSE(fs::exists(dir_ / "f.bin"));

  // A target that cannot be opened (here a folder, with a state file so it is not taken as
  // complete) keeps the start-up text and is tried again.
  fs::create_directories(dir_ / "taken");
  testkit::WriteFile(dir_ / "taken.Velmora-downloading", "");
  Run(Unit("/f.bin", "taken"), 1);
  EXPECT_EQ(failed_.back(), "下载文件失败|初始化下载发生错误, open " + (dir_ / "taken").string() + ": Is a directory");
  EXPECT_NE(console_.find("初始化下载发生错误, open " + (dir_ / "taken").string() + ": Is a directory, 重试 1/1"),
            std::string::npos)
      << console_;

  // The save folder is a file: a path error, no retry.
  Faults(nlohmann::json::array());
  testkit::WriteFile(dir_ / "blocker", "x");
  Run(Unit("/f.bin", "blocker/f.bin"), 3);
  EXPECT_EQ(failed_.back(), "下载文件失败|初始化下载发生错误, path " + (dir_ / "blocker").string() + ": not a directory");
}

// A disk that refuses to hold more (here: a file size limit, so write() fails with EFBIG) is a
// local file-system failure: the unit fails at once instead of downloading again and again.
TEST_F(DownloadUnitTest, AWriteTheDiskRefusesIsFinal) {
  if (!testing::ForkedChild::kAvailable) GTEST_SKIP() << "a forked child cannot start threads in this build";
  std::string md5;
  auto url = Content("big.bin", 600000, &md5);
  Put("/big.bin", {600000, false, md5, 1, {url}});
  ResetStats();
  testing::ForkedChild child([&]() -> std::string {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{100000, 100000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
    net::CacheOpMap caches;
    net::Requester requester(caches);
    auto pcs = baidu::BaiduPCS::NewPCS(requester, settings_, 266719, "bduss-of-test");
    pcs->SetUID(1);
    pcs->SetHTTPS(false);
    pcs->SetPCSAddr("127.0.0.1:" + std::to_string(pcs_serving_->port()));
    NetdiskClient netdisk(requester);
    BufferPool buffers;
    DownloadStatistic statistic;
    int retries = 0;
    std::string report = "not failed";
    auto unit = Unit("/big.bin", "big.bin");
    unit->PCS = pcs.get();
    unit->Netdisk = &netdisk;
    unit->Buffers = &buffers;
    unit->Statistic = &statistic;
    unit->Print = [&](std::string_view s) { retries += s.find("重试") != std::string_view::npos; };
    unit->HandleFailed = [&](const baidu::FileDirectory&, const TaskUnitRunResult* r) {
      if (!r || !r->Err) return;
      report = fmt::format("{}|{}|{}|{}", static_cast<int>(r->Err->kind), r->NeedRetry, retries, r->Err->text);
    };
    Run(unit, 3);
    return report;
  });
  ASSERT_TRUE(child.Started());
  auto report = child.Wait(120s);
  ASSERT_TRUE(report) << "the child did not end by itself, status " << child.ExitStatus();
  // kind | retry asked | retries done | text
  EXPECT_TRUE(report->starts_with(fmt::format("{}|false|0|write at ", static_cast<int>(Error::Kind::kPath)))) << *report;
  EXPECT_TRUE(report->ends_with(std::strerror(EFBIG))) << *report;
  EXPECT_EQ(Probes("big.bin"), 1) << Stats()["requests"].dump();
}

// A "." or ".." element the service hands out would put the copy on a folder of the save tree
// (the save folder itself for "/x/..") or on another file's place: refused at once, nothing fetched.
TEST_F(DownloadUnitTest, APathWithDotElementsIsRefusedBeforeAnythingIsWritten) {
  std::string md5;
  auto url = Content("h.bin", 10, &md5);
  const std::vector<std::string> paths = {"/hostile/..", "/a/./b.txt", "/a//b.txt", "/a\\..\\b.txt"};
  for (const auto& path : paths) {
    Put(path, {10, false, md5, 1, {url}});
    Run(Unit(path, "save/x"), 3);
  }
  EXPECT_TRUE(succeeded_.empty());
  ASSERT_EQ(failed_.size(), paths.size());
  for (const auto& f : failed_) EXPECT_EQ(f, "文件路径无效|文件路径无效");
  EXPECT_FALSE(fs::exists(dir_ / "save"));
  EXPECT_EQ(Served("h.bin"), 0);
  EXPECT_EQ(meta_requests_, static_cast<int>(paths.size())) << "no retry";
}

}  // namespace
}  // namespace velmora::download
