/*
 * Takes staged local files through the uploader and checks what reaches simulated Hovana account,
 * drive and object storage services. The fixture signs in, then wires one uploader to a drive
 * client, file log, config, hash ledger and a pause callback that only records. Tests write bytes
 * under dir_/staging, arm faults through control requests where needed, call HvUpload directly or
 * through Upload, and compare the result with the simulators' state, the log and the recorded
 * pauses. RelativeFolder is tested by itself, with no fixture.
 */
#include "engine/drive_upload.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "baidu/config.h"
#include "baidu/forum.h"
#include "hovana/account_client.h"
#include "hovana/drive_api.h"
#include "hovana/gcid.h"
#include "hovana/sim_fixture.h"
#include "store/file_log.h"
#include "testkit/testkit.h"

namespace velmora::engine {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kUser = "hovana-user@example.com";
constexpr const char* kPassword = "hovana-pass-1";
constexpr const char* kDevice = "0123456789abcdef0123456789abcdef";

// The result is the folder path to recreate below the destination, with backslashes and without
// the file name. For source /a/b and file /a/b/c/d.txt, the file's folder \a\b\c loses the
// source's directory part \a, which leaves \b\c.
TEST(RelativeFolder, FolderBelowTheSelectedItem) {
  struct Case {
    std::vector<std::string> sources;
    std::string path, want;
  };
  // A row whose path lies under no source, or that has no sources, strips nothing, so the last one
  // keeps \a.
  const Case cases[] = {
      {{"/a/b"}, "/a/b/c/d.txt", "\\b\\c"},               // the selected folder keeps its own name
      {{"/a/b/c.txt"}, "/a/b/c.txt", ""},                  // a file selected directly
      {{"/x", "/a/b"}, "/a/b/d.txt", "\\b"},               // the first source that holds it
      {{"/top"}, "/top/d.txt", "\\top"},                   // below the root: "\" is never removed
      {{"shared dir", "f.txt"}, "/我的/shared dir/f.txt", "\\我的\\shared dir"},  // share items: whole path
      {{"/A/B"}, "/a/b/c/d.txt", "\\a\\b\\c"},             // prefix found ignoring case, removal is exact
      {{"/a/b"}, "/ab/c.txt", "\\ab"},                     // "\a" does not hold "\ab"
      {{"/a/b/"}, "/a/b/c/d.txt", "\\c"},              // a trailing "/" makes b the directory part
      {{}, "/a/b.txt", "\\a"},
  };
  for (const auto& c : cases) EXPECT_EQ(RelativeFolder(c.sources, c.path), c.want) << c.path;
}

// Speed samples of part uploads, summed.
struct SampleSum : oss::ProgressSink {
  // Atomic because the concurrent test drives one uploader, and so this one sink, from four
  // threads.
  std::atomic<int64_t> bytes{0};
  void UploadSample(int64_t n) override { bytes += n; }
};

class DriveUploadTest : public testing::HovanaSimTest {
 protected:
  // Both simulators are reset before anything is created, because tests compare counters such as
  // deleted_task_ids and initiated with absolute values.
  void SetUp() override {
    HovanaSimTest::SetUp();
    DriveControl("POST", "reset", json::object());
    OssControl("POST", "reset", json::object());
    auto c = hovana::Client::NewClient(requester_, settings().hovana_project_id, settings().hovana_client_id,
                                       settings().hovana_client_secret, AccountUrl(),
                                       {hovana::SetCaptchaSalts(settings().hovana_captcha_salts),
                                        hovana::SetWebURL(settings().hovana_web_url), hovana::SetDeviceID(kDevice)});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so tests may use account_,
    // drive_ and the rest without checking them.
    ASSERT_TRUE(c);
    account_ = std::move(*c);
    auto cred = account_->Login(kUser, kPassword);
    ASSERT_TRUE(cred) << cred.error().Text();
    cred_ = *cred;
    // The credentials get the device ID the client was built with, so both name the same device.
    cred_.device_id = kDevice;
    drive_ = std::make_unique<hovana::DriveClient>(DriveUrl(), *account_);
    file_log_ = std::make_unique<FileLog>(FileLog::Options{.dir = dir_ / "logs"});
    config_ = std::make_unique<baidu::PCSConfig>(dir_ / "pcs_config.json", requester_, settings(), forum_);
    ASSERT_TRUE(config_->Init());
    // Keeps the active user's save folder inside the temporary directory, for the test that
    // uploads without a save folder of its own.
    config_->Update([&](baidu::PCSConfigData& d) { d.SaveDir = (dir_ / "saved").string(); });
    // The uploader is given the fixture's own objects, so tests can look at the same ledger, log
    // and samples it writes to. With storage null, DeleteFile called without credentials has no
    // signed-in account to fall back on, and one test relies on that.
    uploader_ = std::make_unique<DriveUploader>(DriveUploadDeps{.drive = *drive_,
                                                                .pcs_config = *config_,
                                                                .storage = nullptr,
                                                                .file_log = file_log_.get(),
                                                                .progress = &samples_,
                                                                .pause = [this](std::chrono::milliseconds d) {
                                                                  // Records the wait in milliseconds instead of
                                                                  // sleeping, so retry tests run quickly and can
                                                                  // compare exact durations. Locked because uploads
                                                                  // can run on several threads.
                                                                  std::lock_guard lock(mu_);
                                                                  pauses_.push_back(d.count());
                                                                },
                                                                .hashes = &hashes_});
    // A new numbered folder for each test. Uploads land below it, so Children(dest_) shows only
    // what the test itself made.
    dest_ = NewFolder("目标 " + std::to_string(++folder_count_), "");
  }

  static std::string DriveUrl() { return settings().hovana_drive_url; }
  json DriveControl(const std::string& method, const std::string& path, const json& body = nullptr) {
    return Control(method, "/__sim/hovana/drive/" + path, body, DriveUrl());
  }
  // The object storage address is read from the simulator's state reply on each call, whereas the
  // drive's address comes from the settings.
  json OssControl(const std::string& method, const std::string& path, const json& body = nullptr) {
    return Control(method, "/__sim/oss/" + path, body, Control("GET", "/__sim/state")["services"]["oss"]);
  }
  json DriveStats() { return DriveControl("GET", "stats"); }
  json OssStats() { return OssControl("GET", "stats"); }
  json Tree() { return DriveControl("GET", "tree?user_id=" + cred_.user_id); }
  // Returns null for an unknown ID, so is_null() is the test for absence. Indexing that null
  // result by key gives null again, so an EXPECT_EQ on a field of a missing entry fails instead of
  // crashing.
  json Entry(const std::string& id) {
    // Named rather than left a temporary, because the loop below holds a reference into it.
    json tree = Tree();
    for (const auto& f : tree["files"])
      if (f["id"] == id) return f;
    return nullptr;
  }
  std::vector<json> Children(const std::string& parent) {
    std::vector<json> out;
    json tree = Tree();
    for (const auto& f : tree["files"])
      if (f["parent_id"] == parent) out.push_back(f);
    return out;
  }
  // A route that was never requested has no key in the tally and counts as 0. Tests take the
  // difference of two calls, since SetUp has made requests already.
  int Count(const std::string& what) {
    json c = DriveStats()["requests"];
    return c.contains(what) ? c[what].get<int>() : 0;
  }
  std::string NewFolder(const std::string& name, const std::string& parent) {
    auto made = drive_->UploadFile(
        {.Name = name, .ParentID = parent, .Kind = hovana::kKindFolder, .IgnoreDuplicatedName = true}, cred_);
    // EXPECT and not ASSERT, because a fatal assertion can stand only in a function returning
    // void. After a failure the caller gets an empty ID.
    EXPECT_TRUE(made);
    return made ? made->File.ID : "";
  }

  // A local file where the download of `baidu_path` would have put it (under save_to).
  fs::path Staged(const std::string& baidu_path, size_t size, unsigned seed) {
    // relative_path() drops the leading slash. Without that, joining an absolute path would
    // discard dir_/staging and write to the Baidu path on the real file system.
    fs::path p = dir_ / "staging" / fs::path(baidu_path).relative_path();
    fs::create_directories(p.parent_path());
    std::string data(size, '\0');
    // The bytes depend only on the seed, so equal seed and size give equal content and an equal
    // gcid. Use another seed where the drive must not already know the content from an earlier
    // upload.
    std::mt19937 gen(seed);
    for (auto& c : data) c = char(gen());
    testkit::WriteFile(p, data);
    return p;
  }
  fs::path StagedSparse(const std::string& baidu_path, int64_t size) {
    fs::path p = dir_ / "staging" / fs::path(baidu_path).relative_path();
    fs::create_directories(p.parent_path());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, "head", 4, 0), 4);  // some bytes that are not zero, the rest a hole
    // Extends the file to its full size without writing the gap, so cases of 128 MiB need little
    // disk where the file system supports holes.
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return p;
  }
  std::string Staging() const { return (dir_ / "staging").string(); }
  // The staged copy of a Baidu path under `save_to`, with the size it has on disk.
  UploadSource Source(const std::string& save_to, const std::string& baidu_path) const {
    UploadSource source;
    source.local = config_->LocalCopyPath(save_to, baidu_path);
    std::error_code ec;
    // The error_code overload does not throw. A missing file leaves size at its default, and
    // HvUpload is left to report the path error that the test expects.
    if (auto size = fs::file_size(source.local, ec); !ec) source.size = static_cast<int64_t>(size);
    return source;
  }

  // Uploads the staged copy into dest_ with fixed arguments; "taskmd5" is the value the log must
  // show as task_md5. Tests that set on_created, own_drive_ids or a different size build a Source
  // and call HvUpload themselves.
  std::expected<hovana::FileInfo, Error> Upload(const std::vector<std::string>& sources, const std::string& baidu_path) {
    return uploader_->HvUpload(sources, baidu_path, "0123456789abcdef0123456789abcdef", dest_, cred_, "taskmd5",
                               Source(Staging(), baidu_path));
  }

  // The file log's messages in order.
  std::vector<std::string> LogMessages() {
    std::vector<std::string> out;
    std::ifstream in(file_log_->Path());
    for (std::string line; std::getline(in, line);) {
      // With exceptions turned off, a line that is not valid JSON parses to a discarded value,
      // which is not an object, so it is skipped.
      json j = json::parse(line, nullptr, false);
      if (j.is_object()) out.push_back(j.value("msg", ""));
    }
    return out;
  }
  // Rereads the whole file on each call, so counts cover every upload the test has made so far,
  // not just the last one.
  std::vector<json> LogEntries(const std::string& msg) {
    std::vector<json> out;
    std::ifstream in(file_log_->Path());
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("msg", "") == msg) out.push_back(j);
    }
    return out;
  }
  // Returns a copy, so callers compare it without holding mu_.
  std::vector<int64_t> Pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }
  // The object storage's record of the object that became drive file `id`.
  json ObjectOf(const std::string& id) {
    json stats = OssStats();
    for (const auto& o : stats["objects"])
      if (o["file_id"] == id) return o;
    return nullptr;
  }

  testkit::TempDir dir_;
  std::unique_ptr<hovana::Client> account_;
  Credentials cred_;
  std::unique_ptr<hovana::DriveClient> drive_;
  std::unique_ptr<FileLog> file_log_;
  // Default initialisers run in declaration order, so forum_http_ has to stay above forum_, which
  // is built on it.
  net::HTTPClient forum_http_{requester_};
  baidu::ForumClient forum_{forum_http_, settings()};
  std::unique_ptr<baidu::PCSConfig> config_;
  SampleSum samples_;
  download::HashLedger hashes_;
  // Declared after the client, log, config, samples and ledger it is given. Members are destroyed
  // in reverse order, so the uploader goes before them.
  std::unique_ptr<DriveUploader> uploader_;
  std::string dest_;
  // Shared by all tests in the process, so the destination names keep counting up: "目标 1", "目标 2"
  // and so on.
  static inline int folder_count_ = 0;
  std::mutex mu_;
  std::vector<int64_t> pauses_;  // guarded by mu_
};

// The file has 300 * 1024 + 7 = 307207 bytes, well under the part unit, so one part is expected.
// The selected folder 照片 2019 is recreated, but its parent 资料 is not.
TEST_F(DriveUploadTest, NewContentGoesThroughObjectStorageIntoTheRecreatedFolder) {
  fs::path local = Staged("/资料/照片 2019/a.bin", 300 * 1024 + 7, 11);
  auto file = Upload({"/资料/照片 2019"}, "/资料/照片 2019/a.bin");
  ASSERT_TRUE(file) << file.error().Text();

  auto gcid = hovana::CalcFileGcid(local);
  ASSERT_TRUE(gcid);
  json entry = Entry(file->ID);
  ASSERT_TRUE(entry.is_object()) << file->ID << " " << Tree().dump();
  EXPECT_EQ(entry["phase"], "PHASE_TYPE_COMPLETE");
  EXPECT_EQ(entry["hash"], gcid->gcid);
  // The drive reports sizes as decimal strings, while the object storage record uses numbers.
  EXPECT_EQ(entry["size"], std::to_string(300 * 1024 + 7));
  EXPECT_EQ(entry["name"], "a.bin");
  // The selected folder itself is recreated below the destination.
  auto below = Children(dest_);
  ASSERT_EQ(below.size(), 1u);
  EXPECT_EQ(below[0]["name"], "照片 2019");
  EXPECT_EQ(entry["parent_id"], below[0]["id"]);

  json object = ObjectOf(file->ID);
  ASSERT_TRUE(object.is_object());
  EXPECT_EQ(object["gcid"], gcid->gcid);
  EXPECT_EQ(testkit::ReadFile(object["path"].get<std::string>()), testkit::ReadFile(local));
  EXPECT_EQ(object["part_sizes"], json::array({300 * 1024 + 7}));
  // The samples must add up to exactly the file size, so no byte is reported twice or left out.
  EXPECT_EQ(samples_.bytes.load(), 300 * 1024 + 7);
  EXPECT_EQ(DriveStats()["deleted_task_ids"], json::array());
  EXPECT_EQ(DriveStats()["wire_errors"], json::array());
  EXPECT_EQ(OssStats()["wire_errors"], json::array());
  EXPECT_TRUE(Pauses().empty());

  auto messages = LogMessages();
  for (const char* m : {"准备上传至Hovana网盘...", "***准备从本地上传到Hovana云盘***", "分片上传完成", "****上传文件成功****",
                        "上传至Hovana云盘成功"})
    EXPECT_NE(std::find(messages.begin(), messages.end(), m), messages.end()) << m;
  // at() throws when the entry is missing, which GoogleTest reports as a failure, where operator[]
  // on an empty vector would be undefined.
  json done = LogEntries("****上传文件成功****").at(0);
  EXPECT_EQ(done["task_md5"], "taskmd5");
  EXPECT_EQ(done["file_path"], local.string());
  EXPECT_EQ(done["file_id"], file->ID);
  EXPECT_FALSE(done["drive_task_id"].get<std::string>().empty());
  // Nothing secret in the file log.
  std::string text = testkit::ReadFile(file_log_->Path());
  EXPECT_EQ(text.find(cred_.access_token), std::string::npos);
  EXPECT_EQ(text.find("CAIS"), std::string::npos);
}

TEST_F(DriveUploadTest, FilesOfOneFolderShareItAndTheSecondFindsItInTheCache) {
  Staged("/sel/sub/one.txt", 1000, 1);
  Staged("/sel/sub/two.txt", 2000, 2);
  Staged("/direct.txt", 10, 3);
  // SetUp has already created the destination folder with a request of this kind, so the test
  // counts from here: sel, sub and one.txt make 3, then two.txt makes 4.
  int before = Count("POST /drive/v1/files");
  auto one = Upload({"/sel", "/direct.txt"}, "/sel/sub/one.txt");
  ASSERT_TRUE(one) << one.error().Text();
  // Two folders and one file.
  EXPECT_EQ(Count("POST /drive/v1/files") - before, 3);
  auto two = Upload({"/sel", "/direct.txt"}, "/sel/sub/two.txt");
  ASSERT_TRUE(two) << two.error().Text();
  // Only the file: the folder came from the cache.
  EXPECT_EQ(Count("POST /drive/v1/files") - before, 4);
  EXPECT_EQ(LogEntries("从缓存中获取到parent_id").size(), 1u);
  EXPECT_EQ(Entry(one->ID)["parent_id"], Entry(two->ID)["parent_id"]);
  // The cache is keyed by the destination folder's ID together with the relative folder path in
  // its backslash form.
  EXPECT_EQ(uploader_->getFileIDFromCache(dest_, "\\sel\\sub"), Entry(one->ID)["parent_id"].get<std::string>());

  // A file that was itself selected has an empty relative folder, so it goes straight into dest_.
  auto direct = Upload({"/sel", "/direct.txt"}, "/direct.txt");
  ASSERT_TRUE(direct) << direct.error().Text();
  EXPECT_EQ(Entry(direct->ID)["parent_id"], dest_);
}

// The source "分享 x" has no directory part to strip, so 我的资源 above it is recreated as well.
TEST_F(DriveUploadTest, AShareLinkTaskKeepsTheWholeBaiduFolderPath) {
  Staged("/我的资源/分享 x/d/e.txt", 100, 4);
  auto file = Upload({"分享 x"}, "/我的资源/分享 x/d/e.txt");
  ASSERT_TRUE(file) << file.error().Text();
  std::vector<std::string> chain;
  // Climbs from the file's parent to dest_ and inserts at the front, so chain reads from the top
  // down. If an entry were missing, converting its null parent_id to a string would throw, so a
  // broken chain cannot loop forever.
  for (std::string id = Entry(file->ID)["parent_id"]; id != dest_; id = Entry(id)["parent_id"])
    chain.insert(chain.begin(), Entry(id)["name"].get<std::string>());
  EXPECT_EQ(chain, (std::vector<std::string>{"我的资源", "分享 x", "d"}));
}

TEST_F(DriveUploadTest, KnownContentCompletesAtOnce) {
  fs::path local = Staged("/k.bin", 5000, 5);
  // The gcid is registered before the upload, so the drive can complete the entry from the hash
  // alone and no multipart upload is initiated.
  DriveControl("POST", "known", {{"hash", hovana::CalcFileGcid(local)->gcid}});
  auto file = Upload({"/k.bin"}, "/k.bin");
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(file->Phase, "PHASE_TYPE_COMPLETE");
  EXPECT_EQ(OssStats()["initiated"], 0);
  EXPECT_EQ(LogEntries("文件秒传").size(), 1u);
}

// The gcid a download took goes to the drive as it is: a gcid the drive knows (and the file's
// bytes do not have) completes the upload at once. A file written since is hashed here.
TEST_F(DriveUploadTest, TheUploadTakesTheGcidItsDownloadTookUntilTheFileChanges) {
  const std::string taken = "0123456789ABCDEF0123456789ABCDEF01234567";
  DriveControl("POST", "known", {{"hash", taken}});
  fs::path local = Staged("/hashed.bin", 5000, 6);
  hashes_.Put(local.string(), {.size = 5000, .md5 = "md5", .gcid = taken, .check = download::Md5Check::kMatched});
  auto file = Upload({"/hashed.bin"}, "/hashed.bin");
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(file->Phase, "PHASE_TYPE_COMPLETE");
  EXPECT_EQ(Entry(file->ID)["hash"], taken);
  EXPECT_FALSE(hashes_.Find(local.string()));  // forgotten once uploaded

  fs::path changed = Staged("/changed.bin", 5000, 7);
  hashes_.Put(changed.string(), {.size = 5000, .md5 = "md5", .gcid = taken, .check = download::Md5Check::kMatched});
  // The file now has 6000 bytes against the 5000 recorded in the ledger. The variable changed
  // still names this path, so the gcid expected below is that of the new content; using the old
  // one would complete at once under the wrong hash.
  Staged("/changed.bin", 6000, 8);
  auto other = Upload({"/changed.bin"}, "/changed.bin");
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ(Entry(other->ID)["hash"], hovana::CalcFileGcid(changed)->gcid);
  EXPECT_EQ(Entry(other->ID)["size"], "6000");
}

TEST_F(DriveUploadTest, PartSizesFollowThe128MiBUnit) {
  struct Case {
    int64_t size;
    json parts;
  };
  // Exactly 128 MiB stays one part. One byte more makes two: 134217729 / 2 rounds down to
  // 67108864, and the last part takes the byte left over, 67108865.
  const Case cases[] = {{134217728, json::array({134217728})},
                        {134217729, json::array({67108864, 67108865})}};
  for (const auto& c : cases) {
    std::string name = "/big/" + std::to_string(c.size) + ".bin";
    fs::path local = StagedSparse(name, c.size);
    auto file = Upload({"/big"}, name);
    ASSERT_TRUE(file) << file.error().Text();
    json object = ObjectOf(file->ID);
    ASSERT_TRUE(object.is_object());
    EXPECT_EQ(object["part_sizes"], c.parts) << c.size;
    EXPECT_EQ(object["size"], c.size);
    EXPECT_EQ(object["gcid"], hovana::CalcFileGcid(local)->gcid);
    EXPECT_EQ(Entry(file->ID)["phase"], "PHASE_TYPE_COMPLETE");
    fs::remove(local);
  }
}

// A multipart upload is completed from a list of parts, so a file of zero bytes has to send one
// part of length 0 rather than none.
TEST_F(DriveUploadTest, AnEmptyFileArrivesAsOneEmptyPart) {
  fs::path local = dir_ / "staging" / "empty.txt";
  fs::create_directories(local.parent_path());
  testkit::WriteFile(local, "");
  auto file = Upload({"/empty.txt"}, "/empty.txt");
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(Entry(file->ID)["phase"], "PHASE_TYPE_COMPLETE");
  EXPECT_EQ(ObjectOf(file->ID)["part_sizes"], json::array({0}));
  EXPECT_TRUE(Pauses().empty());
}

// The drive entry already exists when its upload parameters turn out to be missing, so the
// uploader must delete that drive task before it returns the error.
TEST_F(DriveUploadTest, MissingResumableParamsFailAndTheDriveTaskIsDeleted) {
  Staged("/n.bin", 100, 6);
  DriveControl("POST", "config", {{"no_resumable_demands", 1}});
  auto file = Upload({"/n.bin"}, "/n.bin");
  ASSERT_FALSE(file);
  json tree = Tree();
  std::string id, task;
  // A failed upload returns no FileInfo, so the entry's ID and task ID are looked up by name in
  // the tree.
  for (const auto& f : tree["files"])
    if (f["name"] == "n.bin") {
      id = f["id"];
      task = f["params"]["task_id"];
    }
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(file.error().Text(), "fid:" + id + ", resumable params invalid");
  // Each delete request is recorded as its own list of IDs, hence the nested array: one request
  // naming one task.
  EXPECT_EQ(DriveStats()["deleted_task_ids"], json::array({json::array({task})}));
  EXPECT_EQ(LogEntries("resumable参数异常").size(), 1u);
  EXPECT_EQ(LogEntries("删除上传失败的文件任务 成功!!!").at(0)["level"], "error");
  EXPECT_EQ(OssStats()["initiated"], 0);
}

// Four failures leave the fifth try to succeed; five use up every try, and the upload fails with
// the storage's error.
TEST_F(DriveUploadTest, APartIsTriedFiveTimes) {
  struct Case {
    int failures;
    bool ok;
  };
  for (const auto& c : {Case{4, true}, Case{5, false}}) {
    std::string name = "/p" + std::to_string(c.failures) + ".bin";
    Staged(name, 150 * 1024, unsigned(70 + c.failures));  // other content, or the drive would know it
    // Armed anew for each case, and for the first part only, which is also the sole part of a 150
    // KiB file.
    OssControl("POST", "config", {{"fail_part", 1}, {"fail_part_times", c.failures}});
    auto file = Upload({name}, name);
    EXPECT_EQ(file.has_value(), c.ok) << c.failures << (file ? "" : file.error().Text());
    if (!file) {
      EXPECT_NE(file.error().Text().find("InternalError"), std::string::npos);
      EXPECT_EQ(DriveStats()["deleted_task_ids"].size(), 1u);
    } else {
      EXPECT_EQ(Entry(file->ID)["phase"], "PHASE_TYPE_COMPLETE");
    }
    EXPECT_TRUE(Pauses().empty());  // part tries follow one another at once
  }
  // The log holds both cases, so a single match means that just one of them got as far as message
  // number 4.
  EXPECT_EQ(LogEntries("bucket.UploadPart 重试第4次").size(), 1u);
}

// Five failing attempts have four waits between them, 1000, 2000, 3000 and 4000 ms, and no wait
// after the last. After that the drive task is deleted once.
TEST_F(DriveUploadTest, FailedAttemptsPauseOneToFourSecondsAndEndTheDriveTask) {
  struct Case {
    std::string name;
    json fault;
    std::string text;
    std::string retry_msg;
  };
  const Case cases[] = {
      {"/complete.bin", {{"fail_complete", 5}}, "InternalError", "bucket.CompleteMultipartUpload 重试第4次"},
      {"/expired.bin", {{"expired_grants", 1}}, "SecurityTokenExpired", "bucket.InitiateMultipartUpload 重试第4次"},
  };
  for (const auto& c : cases) {
    {
      // The recorded pauses pile up over the whole test, so they are cleared before each case.
      std::lock_guard lock(mu_);
      pauses_.clear();
    }
    // Both cases can use the same bytes, because neither upload finishes and the content does not
    // become known to the drive.
    Staged(c.name, 120 * 1024, 8);
    OssControl("POST", "config", c.fault);
    // The simulator's list of deleted tasks is not reset between cases, so each one is measured as
    // growth by one.
    int tasks_before = int(DriveStats()["deleted_task_ids"].size());
    auto file = Upload({c.name}, c.name);
    ASSERT_FALSE(file) << c.name;
    EXPECT_NE(file.error().Text().find(c.text), std::string::npos) << file.error().Text();
    EXPECT_EQ(Pauses(), (std::vector<int64_t>{1000, 2000, 3000, 4000})) << c.name;
    EXPECT_EQ(int(DriveStats()["deleted_task_ids"].size()), tasks_before + 1) << c.name;
    EXPECT_EQ(LogEntries(c.retry_msg).size(), 1u) << c.name;
  }
}

// A name held by an unfinished entry is freed only when this record's own earlier attempt left
// it: anything else under the name (another upload in flight, the user's own file) stays, and
// the upload fails saying so.
TEST_F(DriveUploadTest, ADuplicateNameIsFreedOnlyWhenOurOwnAttemptLeftIt) {
  Staged("/dup/same.bin", 200 * 1024, 9);
  // A failed upload leaves an unfinished entry under the name, and says which one it created.
  OssControl("POST", "config", {{"fail_complete", 5}});
  UploadSource first = Source(Staging(), "/dup/same.bin");
  std::string created;
  // The upload is going to fail and return no FileInfo, so this callback is how the test learns
  // which entry was created.
  first.on_created = [&](const std::string& id) { created = id; };
  auto failed = uploader_->HvUpload({"/dup"}, "/dup/same.bin", "", dest_, cred_, "t", first);
  ASSERT_FALSE(failed);
  ASSERT_FALSE(created.empty());

  // Another upload of the name (another task's, say) must not take that entry away.
  auto stranger = Upload({"/dup"}, "/dup/same.bin");
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().Text(), "云盘目标文件夹中已有同名文件: same.bin");
  EXPECT_FALSE(Entry(created).is_null());

  // The record's own next attempt replaces it and arrives.
  UploadSource own = Source(Staging(), "/dup/same.bin");
  // The list may hold IDs that no longer exist in the drive. The uploader has to find the one that
  // matches the entry now holding the name.
  own.own_drive_ids = {"not-there", created};
  auto again = uploader_->HvUpload({"/dup"}, "/dup/same.bin", "", dest_, cred_, "t", own);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(Entry(again->ID)["phase"], "PHASE_TYPE_COMPLETE");
  EXPECT_EQ(LogEntries("删除本文件上次未完成的上传").size(), 1u);
  EXPECT_TRUE(Entry(created).is_null());
  std::string parent = Entry(again->ID)["parent_id"];
  EXPECT_EQ(Children(parent).size(), 1u);

  // Once it is there, uploading it again finds it: nothing is sent twice.
  int initiated = OssStats()["initiated"];
  // The staged bytes are unchanged since the last success, so name and content both match the
  // finished entry and its ID comes back.
  auto third = Upload({"/dup"}, "/dup/same.bin");
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_EQ(third->ID, again->ID);
  EXPECT_EQ(OssStats()["initiated"], initiated);

  // Another file under the name stays, and the upload fails as a duplicate.
  Staged("/dup/same.bin", 10, 10);
  auto other = Upload({"/dup"}, "/dup/same.bin");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "云盘目标文件夹中已有同名文件: same.bin");
  EXPECT_EQ(Entry(again->ID)["phase"], "PHASE_TYPE_COMPLETE");
  std::string logged = testkit::ReadFile(file_log_->Path());
  EXPECT_NE(logged.find("上传至Hovana云盘失败 err: 云盘目标文件夹中已有同名文件: same.bin"), std::string::npos);
  // A drive error's description may carry tokens: the file log never holds it.
  EXPECT_EQ(logged.find("File name cannot be repeated"), std::string::npos);
}

TEST_F(DriveUploadTest, LocalPathErrorsAndTheBaiduUsersSavePath) {
  fs::create_directories(dir_ / "staging" / "adir");
  auto is_dir = Upload({"/adir"}, "/adir");
  ASSERT_FALSE(is_dir);
  EXPECT_EQ(is_dir.error().Text(), "path is a directory");
  auto missing = Upload({"/gone.txt"}, "/gone.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "file not exist");

  // Only a completed download goes up: not a copy whose state file says it is being written,
  // not one of another size than the listing gave. Nothing is created in the drive for them.
  const size_t before = Children(dest_).size();
  fs::path partial = Staged("/part/half.bin", 4096, 3);
  // The state file beside the copy marks a download still being written, even though the copy
  // itself is there with its full staged size.
  testkit::WriteFile(partial.string() + ".Velmora-downloading", "state");
  auto writing = Upload({"/part"}, "/part/half.bin");
  ASSERT_FALSE(writing);
  EXPECT_EQ(writing.error().Text(), "本地文件未下载完成");
  Staged("/part/short.bin", 4096, 3);
  UploadSource listed_bigger = Source(Staging(), "/part/short.bin");
  // The disk holds 4096 bytes but the source claims 8192, which stands for a listing that
  // disagrees with the local copy.
  listed_bigger.size = 8192;
  auto wrong = uploader_->HvUpload({"/part"}, "/part/short.bin", "", dest_, cred_, "t", listed_bigger);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "本地文件大小与网盘记录不一致");
  // The local checks must come before the folder is created: neither refused file may leave a
  // "part" folder in the destination.
  EXPECT_EQ(Children(dest_).size(), before);

  // Without a save folder the file is where the active Baidu user's downloads go.
  fs::path saved = config_->GetSavePath(config_->ActiveUser(), "/u/x.txt");
  fs::create_directories(saved.parent_path());
  testkit::WriteFile(saved, "hello");
  auto file = uploader_->HvUpload({"/u"}, "/u/x.txt", "", dest_, cred_, "t", Source("", "/u/x.txt"));
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(Entry(file->ID)["size"], "5");

  // ".." in a Baidu path cannot reach outside the save folder.
  testkit::WriteFile(dir_ / "outside.txt", "x");
  // outside.txt does exist in dir_, one level above staging, so "file not exist" shows that the
  // path was kept inside staging.
  auto escaped = Upload({"/"}, "/../../outside.txt");
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().Text(), "file not exist");
}

TEST_F(DriveUploadTest, DeleteFileRetriesThreeTimes) {
  std::string id = NewFolder("to delete", dest_);
  ASSERT_TRUE(uploader_->DeleteFile(id, &cred_));
  EXPECT_TRUE(Entry(id).is_null());
  EXPECT_TRUE(Pauses().empty());
  auto gone = uploader_->DeleteFile(id, &cred_);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().Text().find("file_not_found"), std::string::npos);
  // These waits all come from the second call, each 200 ms longer than the one before, since the
  // list was still empty after the first call succeeded.
  EXPECT_EQ(Pauses(), (std::vector<int64_t>{200, 400, 600}));
  // Without credentials and without a sign-in store there is nobody to act for.
  auto nobody = uploader_->DeleteFile(id, nullptr);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().kind, Error::Kind::kNotSignedIn);
}

// Four uploads start together with no cached folder for "\par". They must still agree on a single
// new folder instead of each creating one.
TEST_F(DriveUploadTest, ConcurrentUploadsIntoOneNewFolder) {
  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i) {
    names.push_back("/par/f" + std::to_string(i) + ".bin");
    Staged(names.back(), 110 * 1024 + size_t(i), unsigned(20 + i));
  }
  // Sized in advance so that each thread writes only its own slot and needs no lock. The slots
  // start as errors because a default-constructed expected would hold a value and hide an upload
  // that never stored its result.
  std::vector<std::expected<hovana::FileInfo, Error>> results(names.size(), std::unexpected(Error::Other("")));
  {
    // The jthreads join when this vector goes out of scope, so every result is written before the
    // loop below reads it.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < names.size(); ++i)
      threads.emplace_back([&, i] {
        // A copy for each thread, so no two uploads work on the same credentials object.
        Credentials cred = cred_;
        results[i] = uploader_->HvUpload({"/par"}, names[i], "", dest_, cred, "t", Source(Staging(), names[i]));
      });
  }
  std::set<std::string> parents;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Text();
    parents.insert(Entry(r->ID)["parent_id"].get<std::string>());
  }
  EXPECT_EQ(parents.size(), 1u);
  EXPECT_EQ(Children(dest_).size(), 1u);
}

TEST_F(DriveUploadTest, TheDriveAcceptsTheWebSignInsToken) {
  // The web sign-in page stores an ID token as the access token.
  json signin = Control("POST", "/__sim/hovana/account/signin_as", {{"username", kUser}});
  Credentials web = cred_;
  web.access_token = signin["id_token"];
  // With no refresh token to fall back on, the listing has to succeed on the ID token itself. The
  // user and device IDs are still those of the password sign-in.
  web.refresh_token.clear();
  auto page = drive_->GetFileList({.ParentID = dest_}, web);
  EXPECT_TRUE(page) << page.error().Text();
}

}  // namespace
}  // namespace velmora::engine
