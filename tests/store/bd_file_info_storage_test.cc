/*
 * Checks how stored file infos are paged when their ids are text, made of the task id followed by
 * the file id. A listing starts after the token it is given, reads up to a page of rows in text
 * order, hands each info to the caller's decoder and returns the last id read as the next token.
 * Rows the decoder rejects are left out of the results but still move the token on.
 */
#include "store/bd_file_info_storage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "store_fixture.h"

namespace velmora::testing {
namespace {

class FileInfoStoreTest : public StoreTest {
 protected:
  // Collects what decodes; rejects texts that are not JSON objects.
  std::function<bool(std::string_view)> Collect(std::vector<std::string>* out) {
    // Holds the bare pointer, so the vector must outlive the returned function. Parsing without
    // exceptions turns broken or empty text into a plain false.
    return [out](std::string_view info) {
      auto j = nlohmann::json::parse(info, nullptr, false);
      if (j.is_discarded() || !j.is_object()) return false;
      out->push_back(j.value("Path", ""));
      return true;
    };
  }
  // The path is spliced in unescaped, so it must not contain quotes or backslashes.
  static std::string Info(const std::string& path) { return R"({"FsID":1,"Path":")" + path + R"("})"; }
  BdFileInfoStore infos_{db()};
};

TEST_F(FileInfoStoreTest, IdsAreTextAndPagesFollowTextOrder) {
  EXPECT_EQ(BdFileInfoStorage::MakeId(12, 345), "12345");
  ASSERT_TRUE(infos_.SaveFileInfo(12, 9, "m9", Info("/nine")));
  ASSERT_TRUE(infos_.SaveFileInfo(12, 100, "m100", Info("/hundred")));
  ASSERT_TRUE(infos_.SaveFileInfo(12, 5, "m5", Info("/five")));
  // Its id "131" sorts right after "129", so a listing that went by id order alone would run on
  // into task 13.
  ASSERT_TRUE(infos_.SaveFileInfo(13, 1, "x", Info("/other task")));
  ASSERT_TRUE(infos_.SaveFileInfo(12, 9, "m9b", Info("/nine again")));  // overwrites

  std::vector<std::string> paths;
  // "0" sorts before the ids of this task, which start with "1", and so begins at the first row.
  auto p1 = infos_.ListFileInfo(12, "0", 2, Collect(&paths));
  ASSERT_TRUE(p1) << p1.error().message;
  EXPECT_EQ(paths, (std::vector<std::string>{"/hundred", "/five"}));  // "12100" < "125" < "129"
  EXPECT_TRUE(p1->more);
  EXPECT_EQ(p1->nptoken, "125");
  auto p2 = infos_.ListFileInfo(12, p1->nptoken, 2, Collect(&paths));
  ASSERT_TRUE(p2);
  EXPECT_FALSE(p2->more);
  EXPECT_EQ(p2->nptoken, "129");
  EXPECT_EQ(paths.back(), "/nine again");
  auto p3 = infos_.ListFileInfo(12, p2->nptoken, 2, Collect(&paths));
  ASSERT_TRUE(p3);
  EXPECT_FALSE(p3->more);
  EXPECT_EQ(p3->nptoken, "129");  // nothing read: the token comes back
  EXPECT_EQ(paths.size(), 3u);
  EXPECT_EQ(Column("SELECT fmd5 FROM bd_file_info WHERE id = '129'"), std::vector<std::string>{"m9b"});
}

TEST_F(FileInfoStoreTest, MalformedInfoIsSkippedSilently) {
  ASSERT_TRUE(infos_.SaveFileInfo(4, 1, "a", Info("/a")));
  ASSERT_TRUE(infos_.SaveFileInfo(4, 2, "b", std::nullopt));  // encoding failed: stored as ""
  ASSERT_TRUE(infos_.SaveFileInfo(4, 3, "c", Info("/c")));
  // Rows 41 and 42 fill the page of two, so this broken row 43 stays beyond it and only shows in
  // the more flag.
  Exec("UPDATE bd_file_info SET info = '{\"Path\": broken' WHERE id = '43'");
  EXPECT_EQ(Column("SELECT info FROM bd_file_info WHERE id = '42'"), std::vector<std::string>{""});

  std::vector<std::string> paths;
  auto page = infos_.ListFileInfo(4, "0", 2, Collect(&paths));
  ASSERT_TRUE(page);
  EXPECT_EQ(paths, std::vector<std::string>{"/a"});  // shorter than the page, yet more is true
  EXPECT_TRUE(page->more);
  EXPECT_EQ(page->nptoken, "42");

  ASSERT_TRUE(infos_.DeleteByTaskid(4));
  // With the task's rows gone, the starting token comes back unchanged.
  auto none = infos_.ListFileInfo(4, "0", 2, Collect(&paths));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->nptoken, "0");
  EXPECT_FALSE(none->more);
}

}  // namespace
}  // namespace velmora::testing
