// A migration through the whole program: velmora against velmora-sim, signed in to both services
// from the page, a Baidu folder and then a share link migrated from the page into a drive folder;
// every file must arrive once, complete, with the size and content hash of the Baidu side.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>

#include "e2e/whole_program.h"

namespace velmora {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class MigrationFlowTest : public testing::WholeProgramTest {};

TEST_F(MigrationFlowTest, FolderAndShareLinkArriveIdentical) {
  SignedIn session;
  ASSERT_NO_FATAL_FAILURE(StartSignedIn(session));
  auto& page = session.page;
  const std::string& hv_user = session.hv_user;
  const std::string& dest = session.dest;

  const auto before = BaiduFiles(kAliceUid);
  std::set<std::string> expected;
  for (const auto& [path, f] : before)
    if (path.starts_with("/资料/")) expected.insert(path);
  ASSERT_EQ(expected.size(), 3u) << "the seeded folder changed";

  EXPECT_EQ(Call(*page, "goTransfer(['/资料'], '', " + json(dest).dump() + ")"), json::parse(R"({"message":"","data":null})"));
  ASSERT_EQ(WaitForTasksToEnd(*page, 1, kBound).size(), 1u) << Output();

  // The share is saved into the current Baidu folder (the root) and migrated from there.
  const std::string link = sim_.settings().baidu_pan_url + "/s/1vmThreeItems";
  EXPECT_EQ(Call(*page, "goLinkTransfer(" + json(link).dump() + ", 'vm42', " + json(dest).dump() + ")"),
            json::parse(R"({"message":"","data":null})"));
  json tasks = WaitForTasksToEnd(*page, 2, kBound);
  ASSERT_EQ(tasks.size(), 2u) << Output();
  for (const auto& t : tasks) {
    EXPECT_EQ(t["status"], 2) << t.dump();
    EXPECT_EQ(t["message"], "传输完成") << t.dump();
  }

  const auto after = BaiduFiles(kAliceUid);
  size_t shared = 0;
  for (const auto& [path, f] : after)
    if (!before.contains(path)) {
      expected.insert(path);
      ++shared;
    }
  EXPECT_EQ(shared, 4u) << "the share holds four files";

  const auto drive = DriveFiles(hv_user);
  for (const auto& path : expected) {
    const json& want = after.at(path);
    auto got = drive.find("/" + std::string(kDest) + path);
    ASSERT_NE(got, drive.end()) << path << " is not in the drive";
    ASSERT_EQ(got->second.size(), 1u) << path << " is in the drive more than once";
    const json& f = got->second[0];
    EXPECT_EQ(f.value("phase", ""), "PHASE_TYPE_COMPLETE") << path;
    EXPECT_EQ(f["size"].is_string() ? std::stoll(f["size"].get<std::string>()) : f["size"].get<int64_t>(),
              want["size"].get<int64_t>())
        << path;
    EXPECT_EQ(f.value("hash", ""), want.value("gcid", "?")) << path;
  }
  // Every record of both tasks says uploaded; no local copy is left behind.
  for (const auto& t : tasks) {
    json failed = Call(*page, "goListTransferFileLog(" + t["id"].dump() + ", 3, 0, 100)");
    EXPECT_TRUE(failed["data"]["list"].empty()) << failed.dump();
  }
  size_t staged = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home_))
    staged += e.is_regular_file() && e.path().string().find("Downloads") != std::string::npos;
  EXPECT_EQ(staged, 0u) << "staged copies are deleted after their upload";
}

}  // namespace
}  // namespace velmora
