#include "download/instance_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "download/instance_info.h"
#include "download/ranges.h"
#include "download/worker.h"
#include "platform/file_sync.h"
#include "testkit/testkit.h"

namespace velmora::download {
namespace {

// A saved state claims bytes of the target: the target is flushed before the state is written,
// and the new state file is flushed before it replaces the old one. A target that cannot be
// flushed keeps the state already on disk, and so does a finished download.
TEST(InstanceStateTest, TargetFlushedBeforeTheStateAndTheStateBeforeItsRename) {
  testkit::TempDir dir;
  const std::string state_path = (dir / "t.bin.Velmora-downloading").string();
  int target_fd = ::open((dir / "t.bin").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(target_fd, 0);
  FdWriterAt target(target_fd);
  std::vector<std::string> events;
  bool target_fails = false;
  InstanceState::FileOps ops;
  ops.sync_data = [&](int fd) -> std::expected<void, std::string> {
    if (fd == target_fd) {
      events.push_back("flush target");
      if (target_fails) return std::unexpected("fdatasync: Input/output error");
    } else {
      struct stat st {};
      ::fstat(fd, &st);
      events.push_back("flush state of " + std::to_string(st.st_size) + " bytes");
    }
    return platform::SyncData(fd);
  };
  ops.rename = [&](const char* from, const char* to) {
    events.push_back(std::string("rename ") + std::filesystem::path(from).filename().string());
    return std::rename(from, to);
  };
  InstanceState state(state_path, InstanceStateStorageFormat::kProtoBuf, &target, ops);
  ASSERT_TRUE(state.Open());

  auto status = std::make_shared<DownloadStatus>();
  status->SetTotalSize(600000);
  auto gen = std::make_shared<RangeListGen>(
      RangeListGen::Options{.total = 600000, .block_size = 262144, .mode = RangeGenMode::kBlockSize});
  status->SetRangeListGen(gen);
  RangeList ranges{gen->GenRange().range};
  ranges[0]->AddBegin(1000);
  auto encoded = [&] {
    DownloadInstanceInfoExport ex;
    ex.SetInstanceInfo({status, ranges});
    return EncodeInstanceInfo(ex, InstanceStateStorageFormat::kProtoBuf);
  };
  const std::string first = encoded();
  state.Save({status, ranges});
  EXPECT_EQ(events, (std::vector<std::string>{"flush target", fmt::format("flush state of {} bytes", first.size()),
                                              "rename t.bin.Velmora-downloading.tmp"}));
  EXPECT_EQ(testkit::ReadFile(state_path), first);

  events.clear();
  state.Save({status, ranges});  // nothing new to claim: nothing written, nothing flushed
  EXPECT_TRUE(events.empty());

  target_fails = true;
  ranges[0]->AddBegin(5000);
  state.Save({status, ranges});
  EXPECT_EQ(events, std::vector<std::string>{"flush target"});
  EXPECT_EQ(testkit::ReadFile(state_path), first);
  state.Remove();
  EXPECT_TRUE(std::filesystem::exists(state_path));

  target_fails = false;
  events.clear();
  state.Remove();
  EXPECT_EQ(events, std::vector<std::string>{"flush target"});
  EXPECT_FALSE(std::filesystem::exists(state_path));
  ::close(target_fd);
}

}  // namespace
}  // namespace velmora::download
