/*
 * Checks that a hasher told about each write gives the same MD5 and gcid whatever the order of the
 * pieces, and reports an error when the writes leave a gap, overlap or go past the end of the
 * file. The fixture writes real bytes, notifies the hasher, optionally starts its thread partway,
 * and takes the result from Finish.
 */
#include "download/incremental_hasher.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sim_fixture.h"
#include "testkit/testkit.h"

namespace velmora::download {
namespace {

constexpr int64_t kB = 262144;  // the gcid block of these small files

// The i * 7 term repeats every 256 bytes and would make all gcid blocks identical, hiding swapped
// blocks. The i / 4093 term shifts the pattern: the first byte of block 0 is 0, that of block 1 is
// 64.
std::string Content(int64_t size) {
  std::string data(size_t(size), '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char((i * 7 + i / 4093) & 0xFF);
  return data;
}

// MD5 and gcid of Content(size), worked out with another tool.
struct Known {
  int64_t size;
  const char* md5;
  const char* gcid;
};
// The HashFile test below picks the kB + 1 row by index 4, so keep that position when adding rows.
constexpr Known kKnown[] = {
    {0, "d41d8cd98f00b204e9800998ecf8427e", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
    {1, "93b885adfe0da089cdf634904fd59f71", "7AB8DC8456C25F132551F157C77A1888EF918FAC"},
    {kB - 1, "d2dfc3d27303a6dcedfcbd59af1cc621", "AC114DADFC18D99CD6AAC31E8F8F6FF8E1748ECE"},
    {kB, "111ce91e454c3b3e3c07858f267aed17", "450CE986C53826D18B434EBC345E35E93CA8AC05"},
    {kB + 1, "b5373ee18174e6ce6c5690d8567d94a1", "9E6CC2402F444E148D2C40A2CB82C00CF3E6C58C"},
    {2 * kB + 4097, "251ed2d155b0f133d67c9eaa1db7d8d8", "AB6E7C0451D07161E4EEBF594520B1803F7C3A1A"},
    {3 * kB, "debe27e7897f083712a458bb503bfb28", "5AD75C3FD1C921333DDC29C002681833B3AB3E3F"},
};

class IncrementalHasherTest : public ::testing::Test {
 protected:
  using Piece = std::pair<int64_t, int64_t>;  // begin, end

  // Writes `pieces` of Content(size) in the order given, telling the hasher after each; the
  // first `on_disk` pieces lie in the file before the hasher starts (a resumed download).
  std::expected<FileHashes, std::string> Hash(int64_t size, const std::vector<Piece>& pieces, size_t on_disk = 0,
                                              bool thread = true) {
    const std::string data = Content(size);
    const std::string path = (dir_ / "f.bin").string();
    // Calls share one path, and bytes left by an earlier order could hide a read of a range not
    // yet written.
    std::filesystem::remove(path);
    testing::TargetFile file(path);
    IncrementalHasher hasher(file.fd(), size);
    auto write = [&](Piece p) {
      // The bytes must be in the file before Written is called, since the hasher may read the
      // range back as soon as it knows of it.
      EXPECT_EQ(::pwrite(file.fd(), data.data() + p.first, size_t(p.second - p.first), p.first), p.second - p.first);
      hasher.Written(p.first, p.second - p.first);
    };
    for (size_t i = 0; i < on_disk && i < pieces.size(); ++i) write(pieces[i]);
    if (thread) hasher.Start();
    for (size_t i = on_disk; i < pieces.size(); ++i) write(pieces[i]);
    return hasher.Finish();
  }

  testkit::TempDir dir_;
};

TEST_F(IncrementalHasherTest, PiecesInAnyOrderGiveTheKnownHashesOfTheWholeFile) {
  for (const Known& k : kKnown) {
    const int64_t n = k.size;
    // Cuts on and around every block boundary inside the file, and a few others.
    std::vector<int64_t> cuts{0};
    // The list ascends and the test keeps each cut strictly inside the file, so kB + 1 bytes give
    // the pieces 0-1000, 1000-(kB - 1), then two single bytes on either side of the boundary.
    for (int64_t c : {int64_t(1000), kB - 1, kB, kB + 1, 2 * kB - 1, 2 * kB, 2 * kB + 1, 2 * kB + 4000})
      if (c > cuts.back() && c < n) cuts.push_back(c);
    // For a size of 0 this makes the cuts {0, 0}, hence one empty piece, so a zero-length write is
    // covered as well.
    cuts.push_back(n);
    std::vector<Piece> forward;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) forward.emplace_back(cuts[i], cuts[i + 1]);
    std::vector<Piece> backward(forward.rbegin(), forward.rend());
    std::vector<Piece> odd_first;  // every other piece, then the gaps: blocks complete apart from the prefix
    for (size_t i = 1; i < forward.size(); i += 2) odd_first.push_back(forward[i]);
    for (size_t i = 0; i < forward.size(); i += 2) odd_first.push_back(forward[i]);
    struct Order {
      const char* name;
      std::vector<Piece> pieces;
      size_t on_disk;
      bool thread;
    };
    // Half the piece count, rounded down, is exactly the number of odd-indexed pieces. With five
    // pieces, 1 and 3 are on disk before Start, and 0, 2 and 4 arrive after it.
    for (const Order& o : {Order{"forward", forward, 0, true}, Order{"backward", backward, 0, true},
                           Order{"odd pieces first", odd_first, 0, true},
                           Order{"resumed with the odd pieces on disk", odd_first, (forward.size()) / 2, true},
                           Order{"all on disk, no thread", forward, forward.size(), false}}) {
      SCOPED_TRACE(::testing::Message() << n << " bytes, " << o.name);
      auto got = Hash(n, o.pieces, o.on_disk, o.thread);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->size, n);
      EXPECT_EQ(got->md5, k.md5);
      EXPECT_EQ(got->gcid, k.gcid);
      // The hasher was given no expected MD5, so there is nothing to compare the result with.
      EXPECT_EQ(got->check, Md5Check::kNotChecked);
    }
  }
}

TEST_F(IncrementalHasherTest, BytesMissingOrWrittenTwiceFailTheHashes) {
  const int64_t n = 2 * kB + 4097;
  // Only the byte at kB is left out. The message counts up to that gap, 262144, and not the 528384
  // bytes written in total.
  auto missing = Hash(n, {{0, kB}, {kB + 1, n}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "only 262144 of 528385 bytes were written");
  // Rewritten bytes may differ from what was hashed before (a restart without ranges).
  auto twice = Hash(n, {{0, kB}, {kB, n}, {kB - 10, kB + 10}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "some bytes were written twice");
}

TEST_F(IncrementalHasherTest, AFileShorterThanAnnouncedFailsAndHashFileReadsAWholeFile) {
  const std::string path = (dir_ / "short.bin").string();
  testkit::WriteFile(path, Content(kB + 1));
  {
    testing::TargetFile file(path);
    IncrementalHasher hasher(file.fd(), kB + 100);
    // Claims 99 bytes more than the file holds. The claimed range is complete, so the error comes
    // from reading back, at the real end, kB + 1 = 262145.
    hasher.Written(0, kB + 100);
    auto got = hasher.Finish();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "read back at 262145: the file ends early");
  }
  auto whole = HashFile(path);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->md5, kKnown[4].md5);
  EXPECT_EQ(whole->gcid, kKnown[4].gcid);
  EXPECT_FALSE(HashFile((dir_ / "nope").string()));
  EXPECT_FALSE(HashFile(dir_.path().string()));
}

}  // namespace
}  // namespace velmora::download
