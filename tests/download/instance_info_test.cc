/*
 * Tests the stored state of an unfinished download in its protobuf and JSON forms. Bytes decode to
 * an export record, the record restores a live status with its range generator, and a live status
 * with its open ranges is captured back into a record. Exact encoded bytes are compared, so a
 * change to the stored format shows up here.
 */
#include "download/instance_info.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "download/ranges.h"
#include "testkit/testkit.h"

namespace velmora::download {
namespace {

// The restored state of a BlockSize download, from the sample file of the stored format.
TEST(InstanceInfoTest, SampleFilesDecodeRestoreAndEncodeToTheSameBytes) {
  auto dir = testkit::SourceDir() / "tests" / "download" / "testdata";
  for (auto [file, format] : {std::pair{"blocksize_state.pb", InstanceStateStorageFormat::kProtoBuf},
                              std::pair{"blocksize_state.json", InstanceStateStorageFormat::kJSON}}) {
    std::string bytes = testkit::ReadFile(dir / file);
    auto decoded = DecodeInstanceInfo(bytes, format);
    ASSERT_TRUE(decoded) << file << ": " << decoded.error();
    EXPECT_EQ(decoded->range_gen_mode, RangeGenMode::kBlockSize);
    EXPECT_EQ(decoded->total_size, 600000);
    EXPECT_EQ(decoded->gen_begin, 524288);
    EXPECT_EQ(decoded->block_size, 262144);
    // The second range is empty, with begin equal to end, and still has to survive decoding for
    // the bytes to match again.
    EXPECT_EQ(decoded->ranges, (std::vector<RangeValue>{{523288, 524288}, {600000, 600000}}));
    EXPECT_EQ(EncodeInstanceInfo(*decoded, format), bytes) << file;

    DownloadInstanceInfo info = decoded->GetInstanceInfo();
    // Downloaded is what remains after taking off the open ranges and the part not yet handed out:
    // 600000 - 1000 - 0 - (600000 - 524288) = 523288.
    EXPECT_EQ(info.status->Downloaded(), 523288) << file;
    EXPECT_EQ(info.status->TotalSize(), 600000);
    auto gen = info.status->GetRangeListGen();
    ASSERT_TRUE(gen);
    // The generator resumes at gen_begin. A full block would end at 786432, so it is cut to the
    // total, and the next call has nothing left.
    auto next = gen->GenRange();
    ASSERT_TRUE(next.range);
    EXPECT_EQ(next.range->ShowDetails(), "{524288-600000}");
    EXPECT_FALSE(gen->GenRange().range);
  }
}

TEST(InstanceInfoTest, ZeroValuesAreLeftOutAndDefaultModeHandsOutNothingAfterRestore) {
  DownloadInstanceInfoExport empty;
  EXPECT_EQ(EncodeInstanceInfo(empty, InstanceStateStorageFormat::kProtoBuf), "");
  EXPECT_EQ(EncodeInstanceInfo(empty, InstanceStateStorageFormat::kJSON), "{}");
  DownloadInstanceInfoExport def;
  def.total_size = 1000;
  def.ranges = {{0, 0}, {400, 500}};
  // A range of zeros loses its fields but keeps its place in the list, so the number of ranges
  // survives a round trip.
  EXPECT_EQ(EncodeInstanceInfo(def, InstanceStateStorageFormat::kJSON),
            R"({"total_size":1000,"ranges":[{},{"begin":400,"end":500}]})");
  // The explicit length is needed because the literal contains a zero byte, where a plain C string
  // would end.
  EXPECT_EQ(EncodeInstanceInfo(def, InstanceStateStorageFormat::kProtoBuf),
            std::string("\x10\xe8\x07\x2a\x00\x2a\x06\x08\x90\x03\x10\xf4\x03", 13));
  auto info = def.GetInstanceInfo();
  // Only the 100 bytes of the open range are missing. In default mode gen_begin of 0 does not mean
  // that the whole file is still to be handed out.
  EXPECT_EQ(info.status->Downloaded(), 900);
  EXPECT_FALSE(info.status->GetRangeListGen()->GenRange().range);
  for (auto format : {InstanceStateStorageFormat::kProtoBuf, InstanceStateStorageFormat::kJSON}) {
    auto back = DecodeInstanceInfo(EncodeInstanceInfo(def, format), format);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, def);
  }
}

TEST(InstanceInfoTest, SnapshotOfALiveDownload) {
  auto status = std::make_shared<DownloadStatus>();
  status->SetTotalSize(600000);
  auto gen = std::make_shared<RangeListGen>(
      RangeListGen::Options{.total = 600000, .block_size = 262144, .mode = RangeGenMode::kBlockSize});
  status->SetRangeListGen(gen);
  // Braced initialisers are evaluated left to right, so ranges[0] is surely the first block,
  // 0-262144, and ranges[1] the one after it.
  RangeList ranges{gen->GenRange().range, gen->GenRange().range};
  // Moves the start of the first range as progress would; the snapshot must show 1000 there, while
  // gen_begin stays at the end of the second block.
  ranges[0]->AddBegin(1000);
  DownloadInstanceInfoExport ex;
  ex.SetInstanceInfo({status, ranges});
  EXPECT_EQ(ex.range_gen_mode, RangeGenMode::kBlockSize);
  EXPECT_EQ(ex.gen_begin, 524288);
  EXPECT_EQ(ex.block_size, 262144);
  EXPECT_EQ(ex.ranges, (std::vector<RangeValue>{{1000, 262144}, {262144, 524288}}));
  // The same record is filled again, so the block-size mode from the first snapshot has to be
  // overwritten when there is no generator.
  status->SetRangeListGen(nullptr);
  ex.SetInstanceInfo({status, ranges});
  EXPECT_EQ(ex.range_gen_mode, RangeGenMode::kDefault);
}

TEST(InstanceInfoTest, MalformedInputIsAnErrorNotACrash) {
  // The JSON rows cover wrong types for known fields, an array at the top level and a text that
  // stops after its opening brace.
  const std::pair<std::string, InstanceStateStorageFormat> cases[] = {
      {"\x2a\x10\x08", InstanceStateStorageFormat::kProtoBuf},  // length beyond the data
      {"\xff\xff\xff", InstanceStateStorageFormat::kProtoBuf},
      {"{\"ranges\":3}", InstanceStateStorageFormat::kJSON},
      {"{\"total_size\":\"x\"}", InstanceStateStorageFormat::kJSON},
      {"[1]", InstanceStateStorageFormat::kJSON},
      {"{", InstanceStateStorageFormat::kJSON},
  };
  for (const auto& [data, format] : cases) EXPECT_FALSE(DecodeInstanceInfo(data, format)) << data;
}

}  // namespace
}  // namespace velmora::download
