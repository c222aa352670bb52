#include "baidu/file_directory.h"

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmora::baidu {
namespace {

using nlohmann::json;

TEST(FileDirectoryTest, DecodesServiceEntries) {
  auto one_block = DecodeServiceEntry(json::parse(
      R"({"fs_id":123,"app_id":250528,"path":"/a/b.txt","server_filename":"b.txt","ctime":1,"mtime":2,
          "md5":"aaaa","block_list":["bbbb"],"size":10,"isdir":0,"category":4})"));
  ASSERT_TRUE(one_block) << one_block.error();
  EXPECT_EQ(one_block->MD5, "bbbb");  // the single block wins over "md5"
  EXPECT_EQ(one_block->FsID, 123);
  EXPECT_EQ(one_block->AppID, 250528);
  EXPECT_FALSE(one_block->Isdir);

  auto two_blocks = DecodeServiceEntry(json::parse(R"({"md5":"aaaa","block_list":["b1","b2"],"isdir":1,"ifhassubdir":1})"));
  ASSERT_TRUE(two_blocks);
  EXPECT_EQ(two_blocks->MD5, "aaaa");
  EXPECT_TRUE(two_blocks->Isdir);
  EXPECT_TRUE(two_blocks->Ifhassubdir);

  struct Bad {
    const char* entry;
    const char* text;
  };
  for (auto [entry, text] : std::vector<Bad>{
           {R"({"fs_id":"12"})", "json: cannot unmarshal string into field \"fs_id\" of type int64"},
           {R"({"path":5})", "json: cannot unmarshal number into field \"path\" of type string"},
           {R"({"block_list":"x"})", "json: cannot unmarshal string into field \"block_list\" of type []string"},
           {R"({"isdir":"1"})", "json: cannot unmarshal string into field \"isdir\" of type bool"},
           {R"({"size":1.5})", "json: cannot unmarshal number into field \"size\" of type int64"},
       }) {
    auto got = DecodeServiceEntry(json::parse(entry));
    ASSERT_FALSE(got) << entry;
    EXPECT_EQ(got.error(), text);
  }
}

// The one-pass reader of listing replies gives the records of the general decoder, or leaves the
// reply to it.
TEST(FileDirectoryTest, OnePassListingReaderAgreesWithTheGeneralDecoder) {
  struct Case {
    const char* reply;
    bool one_pass;  // read in one pass; otherwise left to the general decoder
  };
  for (auto [reply, one_pass] : std::vector<Case>{
           {R"({"errno":0,"list":[{"fs_id":1,"path":"/a","server_filename":"a","isdir":1,"ifhassubdir":0,
               "thumbs":{"u":["x",{"y":[1.5e3,-2,true,null]}]},"size":0},
              {"fs_id":-7,"app_id":250528,"path":"/b\"\u00e9\\","server_filename":"文件 1.txt","ctime":1,"mtime":2,
               "md5":"m","block_list":["only"],"size":99,"isdir":false}],"error_code":0,"error_msg":null,"request_id":5})",
            true},
           {" \n{\"list\":[],\"request_id\":1e3} \r\n", true},
           {R"({"list":null})", true},
           {R"({})", true},
           {R"({"list":[{"size":5,"size":null,"block_list":["x"],"block_list":["y","z"],"isdir":2}],"list":[{"md5":"k"}]})", true},
           {R"({"list":[{"pa\u0074h":"/u"}]})", true},
           {R"({"error_code":31066,"error_msg":"not found","list":[]})", false},
           {R"({"list":[{"size":1.0}]})", false},
           {R"({"list":[{"fs_id":12345678901234567890}]})", false},
           {R"({"list":[null]})", false},
           {R"({"list":[{"path":5}]})", false},
           {R"({"list":[{"block_list":[null]}]})", false},
           {R"({"list":[{"isdir":"1"}]})", false},
           {R"({"list":"x"})", false},
           {R"({"list":[]} x)", false},
           {R"({"list":[],})", false},
           {R"({"list":[{"path":"a)" "\xff" R"("}]})", false},
           {R"({"list":[{"n":01}]})", false},
           {R"([])", false},
           {"", false},
       }) {
    auto fast = DecodeServiceListText(reply);
    EXPECT_EQ(fast.has_value(), one_pass) << reply;
    if (!fast) continue;
    auto general = DecodeServiceList(json::parse(reply));
    ASSERT_TRUE(general) << reply;
    nlohmann::ordered_json want = ToJson(*general), got = ToJson(*fast);
    EXPECT_EQ(got.dump(), want.dump()) << reply;
  }
}

// Replies damaged at random: wherever the one-pass reader still takes one, the general decoder
// must take it too and give the same records, so a damaged reply never reads as another listing.
TEST(FileDirectoryTest, OnePassListingReaderNeverAcceptsWhatTheGeneralDecoderReadsOtherwise) {
  const std::vector<std::string> replies = {
      R"({"errno":0,"list":[{"fs_id":1,"path":"/a","server_filename":"a","isdir":1,"ifhassubdir":0,"size":0},)"
      R"({"fs_id":-7,"app_id":250528,"path":"/b\"\u00e9\\","server_filename":"文件 1.txt","ctime":1,"mtime":2,)"
      R"("md5":"m","block_list":["only"],"size":99,"isdir":false,"x":{"y":[1.5e3,-2,true,null]}}],"error_code":0})",
      R"({"list":[{"path":"/p","size":12,"block_list":["a","b"],"isdir":0}],"error_msg":null,"request_id":5})",
  };
  const std::string pieces[] = {"{", "}", "[", "]", "\"", ",", ":", "0", "9", "-", ".", "e", "\\", "\\u00", "null",
                                "true", " ", "\x01", "\xc3", "\xff", "\"list\":", "\"size\":", "\"error_code\":1"};
  std::mt19937 random(20261217);
  int accepted = 0, refused = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string reply = replies[random() % replies.size()];
    for (int edits = 1 + random() % 3; edits > 0; --edits) {
      size_t at = random() % (reply.size() + 1);
      switch (random() % 3) {
        case 0: reply.insert(at, pieces[random() % std::size(pieces)]); break;
        case 1: reply.erase(at, 1 + random() % 4); break;
        default: reply.replace(at, 1, pieces[random() % std::size(pieces)]); break;
      }
    }
    auto fast = DecodeServiceListText(reply);
    if (!fast) {
      ++refused;
      continue;
    }
    ++accepted;
    json parsed = json::parse(reply, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << reply;
    if (auto code = parsed.find("error_code"); code != parsed.end() && !code->is_null()) {
      ASSERT_EQ(*code, 0) << reply;
    }
    auto general = DecodeServiceList(parsed);
    ASSERT_TRUE(general) << reply;
    ASSERT_EQ(ToJson(*fast).dump(), ToJson(*general).dump()) << reply;
  }
  // Both outcomes were exercised, or the damage says nothing.
  EXPECT_GT(accepted, 100);
  EXPECT_GT(refused, 100);
}

TEST(FileDirectoryTest, SerialisesWithFieldNamesAndReadsBack) {
  FileDirectory dir;
  dir.FsID = 7;
  dir.Path = "/资料";
  dir.Filename = "资料";
  dir.Isdir = true;
  EXPECT_EQ(FileDirectoryJson(dir),
            R"({"FsID":7,"AppID":0,"Path":"/资料","Filename":"资料","Ctime":0,"Mtime":0,"MD5":"","block_list":null,)"
            R"("Size":0,"Isdir":true,"Ifhassubdir":false,"PreBase":"","Parent":null,"Children":null})");

  auto file = std::make_shared<FileDirectory>();
  file->Path = "/资料/<a&b>.txt";
  file->Filename = "<a&b>.txt";
  file->MD5 = "m";
  file->BlockList = {"m"};
  file->Size = 5;
  file->PreBase = "资料";
  dir.Children = {file};
  dir.ChildrenFilled = true;
  std::string text = FileDirectoryJson(dir);
  EXPECT_NE(text.find(R"("Children":[{"FsID":0,"AppID":0,"Path":"/资料/\u003ca\u0026b\u003e.txt")"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("block_list":["m"],"Size":5,"Isdir":false)"), std::string::npos) << text;

  auto back = ParseFileDirectoryJson(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(FileDirectoryJson(*back), text);
  EXPECT_FALSE(ParseFileDirectoryJson("[1]"));
  EXPECT_FALSE(ParseFileDirectoryJson(R"({"Size":"x"})"));
}

TEST(FileDirectoryTest, TextTableForFilesAndFolders) {
  FileDirectory file;
  file.Path = "/a/b.txt";
  file.Filename = "b.txt";
  file.Size = 1536;
  file.MD5 = "abc";
  file.FsID = 9;
  file.Ctime = 0;
  file.Mtime = 1700000000;
  std::string text = file.String();
  for (const char* part : {"类型", "文件", "文件路径", "/a/b.txt", "文件大小", "1536, 1.50KB", "md5 (截图请打码)",
                           "fs_id", "1970-01-01 08:00:00", "2023-11-15 06:13:20"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  file.BlockList = {"x", "y"};
  EXPECT_NE(file.String().find("md5 (可能不正确)"), std::string::npos);

  FileDirectory dir;
  dir.Isdir = true;
  dir.Ifhassubdir = true;
  dir.Path = "/a";
  std::string dir_text = dir.String();
  EXPECT_NE(dir_text.find("目录路径"), std::string::npos);
  EXPECT_NE(dir_text.find("是否含有子目录"), std::string::npos);
  EXPECT_EQ(dir_text.find("文件大小"), std::string::npos);
}

}  // namespace
}  // namespace velmora::baidu
