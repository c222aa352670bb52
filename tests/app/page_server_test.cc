#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>

#include "page/bindings.h"
#include "app/file_tree.h"
#include "app/page_server.h"
#include "testkit/testkit.h"

namespace velmora {
namespace {
namespace fs = std::filesystem;

class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Listen("127.0.0.1", 0));
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_.Port());
    client_->set_connection_timeout(5);
    client_->set_read_timeout(10);
  }
  void TearDown() override { server_.Stop(); }

  PageServer server_{EmbeddedWww()};
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(PageServerTest, FolderWithoutSlashRedirects) {
  for (auto [path, location] : {std::pair{"/www/dist", "/www/dist/"}, std::pair{"/www", "/www/"},
                                std::pair{"/www/dist?x=1", "/www/dist/?x=1"}}) {
    auto res = client_->Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 301) << path;
    EXPECT_EQ(res->get_header_value("Location"), location) << path;
  }
}

TEST_F(PageServerTest, FolderServesItsIndexAndFilesMatchTheBuild) {
  fs::path dist = testkit::SourceDir() / "www" / "dist";
  auto res = client_->Get("/www/dist/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res->body, testkit::ReadFile(dist / "index.html"));

  // Every built file is served with exactly its bytes.
  int served = 0;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), dist).generic_string();
    if (rel.starts_with(".")) continue;
    auto r = client_->Get(("/www/dist/" + rel).c_str());
    ASSERT_TRUE(r) << rel;
    EXPECT_EQ(r->status, 200) << rel;
    EXPECT_TRUE(r->body == testkit::ReadFile(e.path())) << rel;
    ++served;
  }
  EXPECT_GE(served, 3);
  EXPECT_EQ(static_cast<size_t>(served), EmbeddedWww().Size());
}

TEST_F(PageServerTest, NothingOutsideTheTree) {
  for (const char* path : {"/", "/etc/passwd", "/www/dist/../../etc/passwd", "/www/dist/%2e%2e/%2e%2e/etc/passwd",
                           "/www/dist/nope.js", "/CMakeLists.txt", "/www/src/App.vue", "/www/dist/js"}) {
    auto res = client_->Get(path);
    ASSERT_TRUE(res) << path;
    if (res->status == 301) {
      // Only folders of the tree redirect, and only to themselves with "/".
      EXPECT_TRUE(EmbeddedWww().IsDir(CleanUrlPath(path).substr(1))) << path;
      continue;
    }
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body, "404 page not found\n") << path;
  }
}

TEST(PageServerListenTest, BusyPortIsAClearError) {
  PageServer first(EmbeddedWww());
  ASSERT_TRUE(first.Listen("127.0.0.1", 0));
  PageServer second(EmbeddedWww());
  auto r = second.Listen("127.0.0.1", first.Port());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "listen tcp 127.0.0.1:" + std::to_string(first.Port()) + ": bind: Address already in use");
  second.Stop();  // stopping a server that never listened is harmless
}

TEST(CleanUrlPathTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"/", "/"},           {"", "/"},           {"/a/b/", "/a/b"}, {"//a//b", "/a/b"},
               {"/a/./b", "/a/b"},   {"/a/../b", "/b"},   {"/../..", "/"},   {"/a/b/../../../c", "/c"},
               {"/www/dist/", "/www/dist"}};
  for (const auto& c : cases) EXPECT_EQ(CleanUrlPath(c.in), c.want) << c.in;
}

TEST(BindingsTest, FifteenInRegistrationOrder) {
  const char* names[] = {"goBdLogin",  "goBdLogout",     "goBdWho",      "goBdChangeDirectory",
                         "goHvLogin",  "goHvWho",        "goHvLogout",   "goHvFileList",
                         "goTransfer", "goLinkTransfer", "goListTasks",  "goDeleteTask",
                         "goListTransferFileLog", "goPluginRun", "goPluginLogs"};
  ASSERT_EQ(kPageBindings.size(), std::size(names));
  for (size_t i = 0; i < kPageBindings.size(); ++i) EXPECT_EQ(kPageBindings[i].name, names[i]);
  const auto* tlog = FindBinding("goListTransferFileLog");
  ASSERT_NE(tlog, nullptr);
  ASSERT_EQ(tlog->params().size(), 4u);
  EXPECT_EQ(tlog->params()[0], ParamType::kInt64);
  EXPECT_EQ(FindBinding("goBdLogout")->result, ResultKind::kEnvelopeOrError);
  EXPECT_EQ(FindBinding("goPluginLogs")->result, ResultKind::kTextArray);
  EXPECT_EQ(FindBinding("goTransfer")->params()[0], ParamType::kTextArray);
  EXPECT_EQ(FindBinding("nope"), nullptr);
}

}  // namespace
}  // namespace velmora
