/*
 * Runs the storage client against a simulated service and compares what the client reports with
 * what the simulator stored. Apart from the first test, which only checks endpoints and names, the
 * path is the same: obtain a grant, build a client from it, open a bucket, initiate an upload,
 * send parts and complete it. The simulator is shared by the suite and reset before each test, so
 * its statistics describe the current test only. Control calls go through a separate HTTP client,
 * not through the transport under test.
 */
#include "oss/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/cache.h"
#include "net/requester.h"
#include "oss/chunks.h"
#include "testkit/testkit.h"

namespace velmora::oss {
namespace {

using nlohmann::json;

// An endpoint without a scheme gets https, the host is lowered in case, and an absent port stays
// empty instead of being filled in.
TEST(ClientSetUp, EndpointsAndBucketNames) {
  Transport http;
  auto plain = Client::New(http, "http://LocalHost:8123", "id", "secret", "token");
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->endpoint().scheme, "http");
  EXPECT_EQ((*plain)->endpoint().host, "localhost");
  EXPECT_EQ((*plain)->endpoint().port, "8123");
  auto bare = Client::New(http, "oss-cn-example.example.com", "id", "secret", "");
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)->endpoint().scheme, "https");
  EXPECT_EQ((*bare)->endpoint().port, "");
  // In order: nothing at all, a foreign scheme, no host, a port that is not a number, and a space
  // in the host.
  for (const char* bad : {"", "ftp://host", "http://", "http://host:port", "http://a b"})
    EXPECT_FALSE(Client::New(http, bad, "id", "secret", "")) << bad;

  // Names have 3 to 63 characters from lower-case letters, digits and hyphens, and a hyphen may
  // not stand at either end. The two calls after the loops test the upper bound at 63 and 64.
  for (const char* ok : {"abc", "hovana-sim", "a1-2b", "0ab"}) EXPECT_TRUE((*plain)->Bucket(ok)) << ok;
  for (const char* bad : {"ab", "-abc", "abc-", "Abc", "a_b", "a.b", ""}) {
    auto b = (*plain)->Bucket(bad);
    ASSERT_FALSE(b) << bad;
    EXPECT_EQ(b.error().kind, Error::Kind::kArgument);
  }
  EXPECT_TRUE((*plain)->Bucket(std::string(63, 'a')));
  EXPECT_FALSE((*plain)->Bucket(std::string(64, 'a')));
}

// Records what a part try reports.
struct Recorder : ProgressListener {
  std::vector<ProgressEventType> kinds;
  int64_t data_bytes = 0;
  int64_t last_consumed = 0;
  void ProgressChanged(const ProgressEvent& e) override {
    kinds.push_back(e.type);
    // The pieces are summed here while the event's own running total is kept beside them. At the
    // end of a good try both must equal the part size, which catches a piece reported twice or
    // left out.
    if (e.type == ProgressEventType::kTransferData) {
      data_bytes += e.rw_bytes;
      last_consumed = e.consumed_bytes;
    }
  }
};

// Starting the simulator once per suite keeps the tests quick, so the pointer is static and is
// created and deleted in the suite hooks. The remaining members are new for each test.
class OssSimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testkit::ClearProxyEnvironment();
    sim_ = new testkit::SimProcess();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    // This call must come first: oss_url_ is still empty, so it goes to the control address and
    // learns the storage address. Later control calls then go to that address.
    oss_url_ = Control("GET", "/__sim/state")["services"]["oss"].get<std::string>();
    // The tests read objects[0] and exact counts, which holds only if nothing from an earlier test
    // remains.
    Control("POST", "/__sim/oss/reset", json::object());
  }

  // Returns the parsed reply. A failed request is recorded as a test failure and gives a null
  // value; a null body argument means that no body is sent.
  json Control(const std::string& method, const std::string& path, const json& body = nullptr) {
    net::Request r;
    r.method = method;
    r.url = (oss_url_.empty() ? sim_->control_url() : oss_url_) + path;
    if (!body.is_null()) r.body = net::Body::Text(body.dump());
    auto resp = control_.Do(std::move(r));
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message);
    if (!resp) return nullptr;
    // Parsing with exceptions turned off yields a discarded value for text that isn't JSON; the
    // raw text is then returned as a JSON string.
    auto j = json::parse(resp->body, nullptr, false);
    return j.is_discarded() ? json(resp->body) : j;
  }
  json Grant(const std::string& key) { return Control("POST", "/__sim/oss/grant", {{"key", key}}); }
  json Stats() { return Control("GET", "/__sim/oss/stats"); }

  // An empty secret or token means the one from the grant, so a test can spoil a single credential
  // and leave the rest valid. It returns null, with a recorded failure, if the client can't be
  // built.
  std::unique_ptr<Client> ClientFor(const json& g, const std::string& secret = "", const std::string& token = "") {
    auto c = Client::New(http_, g["endpoint"], g["access_key_id"], secret.empty() ? g["access_key_secret"].get<std::string>() : secret,
                         token.empty() ? g["security_token"].get<std::string>() : token);
    EXPECT_TRUE(c);
    return c ? std::move(*c) : nullptr;
  }

  // The same seed gives the same bytes on every run. Random content makes misplaced or swapped
  // parts show up when the stored file is compared.
  std::filesystem::path RandomFile(const std::string& name, size_t size, unsigned seed) {
    std::string data(size, '\0');
    std::mt19937 gen(seed);
    for (auto& c : data) c = char(gen());
    auto path = dir_ / name;
    testkit::WriteFile(path, data);
    return path;
  }

  static inline testkit::SimProcess* sim_ = nullptr;
  std::string oss_url_;
  testkit::TempDir dir_;
  // The order matters: the requester holds on to the caches and the control client to the
  // requester, so each must be constructed before, and destroyed after, the one that uses it.
  net::CacheOpMap caches_;
  net::Requester requester_{caches_};
  net::HTTPClient control_{requester_};
  Transport http_;
};

// The key contains slashes and a space, so it also has to survive the address, the signature and
// the XML replies unchanged.
TEST_F(OssSimTest, MultipartUploadStreamsPartsAndAssemblesTheObject) {
  json g = Grant("u/7/file one.bin");
  EXPECT_EQ(g["endpoint"].get<std::string>().substr(0, 17), "http://localhost:");
  auto client = ClientFor(g);
  auto bucket = client->Bucket(g["bucket"]);
  ASSERT_TRUE(bucket);
  auto imur = bucket->InitiateMultipartUpload(g["key"]);
  ASSERT_TRUE(imur) << imur.error().Text();
  EXPECT_EQ(imur->Key, "u/7/file one.bin");
  EXPECT_EQ(imur->Bucket, "hovana-sim");
  EXPECT_FALSE(imur->UploadID.empty());

  // 3,145,745 bytes in 3 parts: the base size is 1,048,581 with 2 left over, so the last part has
  // 1,048,583. These are the sizes the simulator must report below.
  const size_t size = 3 * 1024 * 1024 + 17;
  auto path = RandomFile("one.bin", size, 1);
  auto file = PartFile::Open(path);
  ASSERT_TRUE(file);
  auto chunks = SplitFileByPartNum(int64_t(size), 3);
  ASSERT_TRUE(chunks);
  std::vector<UploadedPart> parts;
  for (const auto& c : *chunks) {
    Recorder rec;
    auto part = bucket->UploadPart(*imur, *file, c, &rec);
    ASSERT_TRUE(part) << part.error().Text();
    EXPECT_EQ(part->PartNumber, c.Number);
    // The tag keeps its quotes and is handed back in that form on completion.
    EXPECT_EQ(part->ETag.front(), '"');
    parts.push_back(*part);
    EXPECT_EQ(rec.kinds.front(), ProgressEventType::kTransferStarted);
    EXPECT_EQ(rec.kinds.back(), ProgressEventType::kTransferCompleted);
    EXPECT_EQ(rec.data_bytes, c.Size);
    EXPECT_EQ(rec.last_consumed, c.Size);
  }
  // The ACL header is required by the simulator for completion; a later test shows the refusal
  // without it.
  auto done = bucket->CompleteMultipartUpload(*imur, parts, {{"X-Oss-Object-Acl", "private"}});
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_NE(done->Location.find("hovana-sim.localhost"), std::string::npos);
  EXPECT_EQ(done->Key, "u/7/file one.bin");

  json stats = Stats();
  ASSERT_EQ(stats["objects"].size(), 1u);
  json obj = stats["objects"][0];
  EXPECT_EQ(obj["part_sizes"], json::array({1048581, 1048581, 1048583}));
  EXPECT_EQ(obj["size"], size);
  // The simulator reports the path of its assembled file, so the content can be compared byte for
  // byte with the source.
  EXPECT_EQ(testkit::ReadFile(obj["path"].get<std::string>()), testkit::ReadFile(path));
  EXPECT_EQ(stats["wire_errors"], json::array());
}

TEST_F(OssSimTest, WrongCredentialsAreRefusedWithTheServiceCode) {
  json g = Grant("k1");
  // Set between the two grants so that the first stays valid and only the second is issued already
  // expired.
  Control("POST", "/__sim/oss/config", {{"expired_grants", 1}});
  json expired = Grant("k2");
  struct Case {
    std::string name;
    std::unique_ptr<Client> client;
    std::string key;
    std::string code;
  };
  // The cases are pushed one by one because they hold a unique_ptr, which can't be copied out of
  // an initializer list.
  std::vector<Case> cases;
  cases.push_back({"bad secret", ClientFor(g, "not-the-secret"), "k1", "SignatureDoesNotMatch"});
  cases.push_back({"bad token", ClientFor(g, "", "CAIS-forged"), "k1", "InvalidSecurityToken"});
  cases.push_back({"expired", ClientFor(expired), "k2", "SecurityTokenExpired"});
  // The credentials are right here, but they were granted for k1 only.
  cases.push_back({"other key", ClientFor(g), "k2", "AccessDenied"});
  for (auto& c : cases) {
    auto bucket = c.client->Bucket("hovana-sim");
    ASSERT_TRUE(bucket);
    auto imur = bucket->InitiateMultipartUpload(c.key);
    ASSERT_FALSE(imur) << c.name;
    EXPECT_EQ(imur.error().kind, Error::Kind::kService) << c.name;
    EXPECT_EQ(imur.error().status, 403) << c.name;
    EXPECT_EQ(imur.error().code, c.code) << c.name;
    EXPECT_NE(imur.error().Text().find(c.code), std::string::npos) << c.name;
    EXPECT_FALSE(imur.error().request_id.empty()) << c.name;
  }
  // The unspoilt client is accepted: the refusals above are the checks, not a broken service.
  auto ok = ClientFor(g)->Bucket("hovana-sim")->InitiateMultipartUpload("k1");
  EXPECT_TRUE(ok) << ok.error().Text();
  // Only the accepted call counts, so the refused ones opened no upload.
  EXPECT_EQ(Stats()["initiated"], 1);
}

TEST_F(OssSimTest, FailedPartTriesReportFailureAndTheNextTrySucceeds) {
  json g = Grant("k");
  auto client = ClientFor(g);
  auto bucket = client->Bucket("hovana-sim");
  auto imur = bucket->InitiateMultipartUpload("k");
  ASSERT_TRUE(imur);
  auto path = RandomFile("f.bin", 200 * 1024, 2);
  auto file = PartFile::Open(path);
  // Part 1 is set to fail once. The error reaching the caller shows that UploadPart makes a single
  // try and leaves repeating to its caller.
  Control("POST", "/__sim/oss/config", {{"fail_part", 1}, {"fail_part_times", 1}});
  Recorder first;
  auto failed = bucket->UploadPart(*imur, *file, {1, 0, 200 * 1024}, &first);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "InternalError");
  EXPECT_EQ(failed.error().status, 500);
  EXPECT_EQ(first.kinds.back(), ProgressEventType::kTransferFailed);
  Recorder second;
  // The same chunk and the same open file are used again, so a failed try must not leave a read
  // position behind that spoils the next one.
  auto part = bucket->UploadPart(*imur, *file, {1, 0, 200 * 1024}, &second);
  ASSERT_TRUE(part) << part.error().Text();
  EXPECT_EQ(second.kinds.back(), ProgressEventType::kTransferCompleted);

  // The completion needs the private ACL header; without it the service refuses.
  auto no_acl = bucket->CompleteMultipartUpload(*imur, {*part});
  ASSERT_FALSE(no_acl);
  EXPECT_EQ(no_acl.error().code, "InvalidArgument");
  auto done = bucket->CompleteMultipartUpload(*imur, {*part}, {{"X-Oss-Object-Acl", "private"}});
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(testkit::ReadFile(Stats()["objects"][0]["path"].get<std::string>()), testkit::ReadFile(path));
}

TEST_F(OssSimTest, EmptyPartAndWrongPartListsOnCompletion) {
  json g = Grant("empty");
  auto client = ClientFor(g);
  auto bucket = client->Bucket("hovana-sim");
  auto path = dir_ / "empty.bin";
  testkit::WriteFile(path, "");
  auto file = PartFile::Open(path);
  auto imur = bucket->InitiateMultipartUpload("empty");
  ASSERT_TRUE(imur);
  Recorder rec;
  // The chunk is written by hand, since splitting refuses more parts than there are bytes. Even an
  // empty object needs one uploaded part here, with a tag to complete it.
  auto part = bucket->UploadPart(*imur, *file, {1, 0, 0}, &rec);
  ASSERT_TRUE(part) << part.error().Text();
  EXPECT_EQ(rec.data_bytes, 0);

  // The part number exists but the tag doesn't match the uploaded part; the upload can still be
  // completed afterwards with the right one.
  auto wrong_tag = bucket->CompleteMultipartUpload(*imur, {{1, "\"00\""}}, {{"X-Oss-Object-Acl", "private"}});
  ASSERT_FALSE(wrong_tag);
  EXPECT_EQ(wrong_tag.error().code, "InvalidPart");
  auto done = bucket->CompleteMultipartUpload(*imur, {*part}, {{"X-Oss-Object-Acl", "private"}});
  ASSERT_TRUE(done) << done.error().Text();
  json obj = Stats()["objects"][0];
  EXPECT_EQ(obj["size"], 0);
  EXPECT_EQ(obj["gcid"], "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");  // SHA-1 of nothing

  auto missing = PartFile::Open(dir_ / "nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("nope"), std::string::npos);
}

TEST_F(OssSimTest, APartLongerThanTheFileFailsWithoutSendingGarbage) {
  json g = Grant("short");
  auto client = ClientFor(g);
  auto bucket = client->Bucket("hovana-sim");
  auto imur = bucket->InitiateMultipartUpload("short");
  ASSERT_TRUE(imur);
  auto path = RandomFile("short.bin", 1000, 3);
  auto file = PartFile::Open(path);
  // The chunk claims 5000 bytes of a 1000-byte file. The failure is reported as a transport error,
  // not as a service reply, and the simulator lists no part. The listener may be null.
  auto part = bucket->UploadPart(*imur, *file, {1, 0, 5000}, nullptr);
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error().kind, Error::Kind::kTransport);
  EXPECT_EQ(Stats()["parts"], json::array());
}

}  // namespace
}  // namespace velmora::oss
