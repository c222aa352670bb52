#include "baidu/listing.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "baidu/config.h"
#include "baidu/file_directory.h"
#include "baidu/path_match.h"
#include "baidu/shell_pattern.h"
#include "sim/baidu_pcs_files.h"
#include "sim/baidu_world.h"
#include "sim/sim.h"
#include "testkit/testkit.h"
#include "util/json_text.h"

namespace velmora::baidu {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(ShellPatternTest, MatchesOnePathElementTheWayGoDoes) {
  struct Case {
    std::string pattern, name;
    bool match;
    bool bad = false;
  };
  std::vector<Case> cases = {
      {"abc", "abc", true},
      {"*", "abc", true},
      {"*c", "abc", true},
      {"a*", "a", true},
      {"a*", "ab/c", false},
      {"a*/b", "abc/b", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true},
      {"a*b?c*x", "abxbbxdbxebxczzy", false},
      {"ab[c]", "abc", true},
      {"ab[b-d]", "abc", true},
      {"ab[e-g]", "abc", false},
      {"ab[^c]", "abc", false},
      {"ab[^b-d]", "abe", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "ab", false},
      {"a?b", "a☺b", true},
      {"a[^a]b", "a☺b", true},
      {"a???b", "a☺b", false},
      {"[a-ζ]*", "α", true},
      {"*[a-ζ]", "A", false},
      {"a?b", "a/b", false},
      {"a*b", "a/b", false},
      {"[\\]a]", "]", true},
      {"[\\-]", "-", true},
      {"[x\\-]", "z", false},
      {"[\\-x]", "a", false},
      {"*x", "xxx", true},
      {"q?.txt", "q?.txt", true},
      {"q?.txt", "qa.txt", true},
      {"\\[draft]", "[draft]", true},
      {"\\[draft]", "d", false},
      {"[]a]", "]", false, true},
      {"[-]", "-", false, true},
      {"[x-]", "x", false, true},
      {"[a-b-c]", "a", false, true},
      {"[", "a", false, true},
      {"[^", "a", false, true},
      {"[^bc", "a", false, true},
      {"a[", "a", false, true},
      {"a[", "ab", false, true},
      {"a[", "x", false, true},
      {"a/b[", "x", false, true},
      {"*x\\", "xxx", false, true},
      {"a\\", "a", false, true},
  };
  for (const auto& c : cases) {
    auto got = ShellMatch(c.pattern, c.name);
    if (c.bad) {
      ASSERT_FALSE(got) << c.pattern << " / " << c.name;
      EXPECT_EQ(got.error(), "syntax error in pattern");
    } else {
      ASSERT_TRUE(got) << c.pattern << " / " << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.match) << c.pattern << " / " << c.name;
    }
  }
}

TEST(ShellPatternTest, CleansJoinsAndEscapes) {
  std::vector<std::pair<std::string, std::string>> clean = {
      {"", "."},        {"/", "/"},          {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},  {"a/../..", ".."},   {"./", "."},         {"/资料/子目录/..", "/资料"},
      {"a/b/../../c", "c"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(PathClean(in), want) << in;
  EXPECT_EQ(PathBase("/a/b/"), "b");
  EXPECT_EQ(PathBase("/"), "/");
  EXPECT_EQ(PathBase("name"), "name");
  EXPECT_EQ(PathJoin("/", "x"), "/x");
  EXPECT_EQ(PathJoin("wide", "sub01"), "wide/sub01");
  EXPECT_EQ(PathJoin("/work/a", "../other"), "/work/other");
  EXPECT_EQ(EscapeOpenBrackets("/a[1]/\\[b]/[["), "/a\\[1]/\\[b]/\\[\\[");
  EXPECT_TRUE(HasShellMeta("x]"));
  EXPECT_FALSE(HasShellMeta("a b\\c"));
}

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

class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::ClearProxyEnvironment();
    std::string error;
    ASSERT_TRUE(sim_.Start(&error)) << error;
    settings_ = sim_.VelmoraSettings();
    alice_ = sim::BaiduWorldOf(sim_).Users().at(0);
    pcs_ = BaiduPCS::NewPCS(requester_, settings_, 266719, alice_.bduss);
    pcs_->SetHTTPS(false);
  }

  sim::PcsFiles& Files() { return sim::PcsFilesOf(sim_); }
  // The listings the service received, by folder.
  std::vector<std::string> ListedFolders() {
    std::vector<std::string> out;
    for (const auto& r : Files().Requests())
      if (r.method == "list") out.push_back(r.query.at("path"));
    return out;
  }

  sim::Sim sim_{sim::SimOptions{}};
  Settings settings_;
  net::CacheOpMap caches_;
  net::Requester requester_{caches_};
  sim::BaiduSimUser alice_;
  std::unique_ptr<BaiduPCS> pcs_;
};

TEST_F(ListingTest, MetadataTravelsAsMultipartParamAndDecodes) {
  auto file = FilesDirectoriesMeta(*pcs_, "/browse/a/one.txt");
  ASSERT_TRUE(file) << file.error()->Error();
  EXPECT_EQ(file->Path, "/browse/a/one.txt");
  EXPECT_EQ(file->Filename, "one.txt");
  EXPECT_EQ(file->Size, 11);
  EXPECT_FALSE(file->Isdir);
  ASSERT_EQ(file->BlockList.size(), 1u);
  EXPECT_EQ(file->MD5, file->BlockList[0]);

  auto root = FilesDirectoriesMeta(*pcs_, "");
  ASSERT_TRUE(root) << root.error()->Error();
  EXPECT_EQ(root->Path, "/");
  EXPECT_TRUE(root->Isdir);

  auto batch = FilesDirectoriesBatchMeta(*pcs_, {"/browse/q?.txt", "/资料/子目录/c&d?.bin"});
  ASSERT_TRUE(batch) << batch.error()->Error();
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[0]->Filename, "q?.txt");
  EXPECT_EQ((*batch)[1]->Path, "/资料/子目录/c&d?.bin");

  auto requests = Files().Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].http_method, "POST");
  EXPECT_EQ(requests[0].method, "meta");
  EXPECT_EQ(requests[0].param, R"({"list":[{"path":"/browse/a/one.txt"}]})");
  EXPECT_EQ(requests[1].param, R"({"list":[{"path":"/"}]})");
  EXPECT_EQ(requests[2].param, R"({"list":[{"path":"/browse/q?.txt"},{"path":"/资料/子目录/c\u0026d?.bin"}]})");
  EXPECT_EQ(requests[0].query.at("app_id"), "266719");

  auto missing = FilesDirectoriesMeta(*pcs_, "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error()->GetErrType(), ErrType::kRemote);
  EXPECT_EQ(missing.error()->GetRemoteErrCode(), 31066);
  EXPECT_EQ(missing.error()->Error(), "获取文件/目录的元信息: 遇到错误, 远端服务器返回错误, 代码: 31066, 消息: 文件或目录不存在");

  auto stranger = BaiduPCS::NewPCS(requester_, settings_, 266719, "not-a-session");
  stranger->SetHTTPS(false);
  auto refused = FilesDirectoriesMeta(*stranger, "/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()->GetRemoteErrCode(), 31045);
}

TEST_F(ListingTest, ListingAsksForTheWholeFolderInTheGivenOrder) {
  auto by_name = FilesDirectoriesList(*pcs_, "/browse/a");
  ASSERT_TRUE(by_name) << by_name.error()->Error();
  std::vector<std::string> names;
  for (const auto& e : *by_name) names.push_back(e->Filename);
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "one.txt", "three.md", "two.txt"}));

  OrderOptions by_time{"time", "asc"};
  ASSERT_TRUE(FilesDirectoriesList(*pcs_, "", &by_time));
  auto requests = Files().Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].http_method, "GET");
  EXPECT_EQ(requests[0].query, (std::map<std::string, std::string>{{"app_id", "266719"},
                                                                   {"by", "name"},
                                                                   {"limit", "0-2147483647"},
                                                                   {"method", "list"},
                                                                   {"order", "asc"},
                                                                   {"path", "/browse/a"}}));
  EXPECT_EQ(requests[1].query.at("path"), "/");
  EXPECT_EQ(requests[1].query.at("by"), "time");

  auto missing = FilesDirectoriesList(*pcs_, "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error()->Error(), "获取目录下的文件列表: 遇到错误, 远端服务器返回错误, 代码: 31066, 消息: 文件或目录不存在");
}

// A failed answer that carries no error code of the service must not read as an empty folder:
// a walk would drop everything below it.
TEST_F(ListingTest, AFailedListingAnswerIsAnErrorNotAnEmptyFolder) {
  Files().SetListFault("/browse/a", 1, 500);
  auto failed = FilesDirectoriesList(*pcs_, "/browse/a");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error()->Error(), "获取目录下的文件列表, 遇到错误, 未知返回数据: HTTP 500");
  ASSERT_TRUE(FilesDirectoriesList(*pcs_, "/browse/a")) << "the fault was spent";

  Files().SetListFault("/browse/a", 1, 502);
  std::mutex mu;
  std::vector<std::string> errors;
  FilesDirectoriesRecurseList(*pcs_, "/browse", nullptr,
                              [&](int, const std::string& path, const FileDirectoryPtr&, const ErrorPtr& err) {
                                std::lock_guard lock(mu);
                                if (err) errors.push_back(path);
                                return true;
                              });
  EXPECT_EQ(errors, std::vector<std::string>{"/browse/a"});
}

// Each kind of answer has its own cap; one byte over it is a clear network-kind error.
TEST_F(ListingTest, AnAnswerOneByteOverTheCapOfItsKindFails) {
  EXPECT_EQ(pcs_->AnswerCap(AnswerKind::kReply), kReplyAnswerCap);
  EXPECT_EQ(pcs_->AnswerCap(AnswerKind::kListing), kListingAnswerCap);
  pcs_->SetAnswerCap(AnswerKind::kReply, 2048);
  pcs_->SetAnswerCap(AnswerKind::kListing, 4096);
  struct Case {
    int64_t size;
    bool meta_fits, list_fits;
  };
  for (const auto& c : {Case{2048, true, true}, Case{2049, false, true}, Case{4096, false, true}, Case{4097, false, false}}) {
    SCOPED_TRACE(c.size);
    Files().SetAnswerSize(c.size);
    auto meta = FilesDirectoriesMeta(*pcs_, "/browse/a/one.txt");
    auto list = FilesDirectoriesList(*pcs_, "/browse/a");
    EXPECT_EQ(bool(meta), c.meta_fits);
    EXPECT_EQ(bool(list), c.list_fits);
    if (list) {
      EXPECT_EQ(list->size(), 4u);
    }
    if (!meta) {
      EXPECT_EQ(meta.error()->GetErrType(), ErrType::kNetwork);
      EXPECT_TRUE(meta.error()->Error().starts_with("获取文件/目录的元信息: ")) << meta.error()->Error();
      EXPECT_TRUE(meta.error()->Error().ends_with("\": answer larger than 2048 bytes")) << meta.error()->Error();
    }
    if (!list) {
      EXPECT_EQ(list.error()->GetErrType(), ErrType::kNetwork);
      EXPECT_TRUE(list.error()->Error().ends_with("\": answer larger than 4096 bytes")) << list.error()->Error();
    }
  }
}

TEST_F(ListingTest, MkdirAndIsdir) {
  ASSERT_TRUE(Mkdir(*pcs_, "/browse/新 目录"));
  auto made = Isdir(*pcs_, "/browse/新 目录");
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->isdir);
  auto again = Mkdir(*pcs_, "/browse/新 目录");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error()->Error(), "创建目录: 遇到错误, 远端服务器返回错误, 代码: 31061, 消息: 文件已存在");
  auto log = Files().Requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].http_method, "POST");
  EXPECT_EQ(log[0].query.at("path"), "/browse/新 目录");

  Files().Reset();
  auto root = Isdir(*pcs_, "//.");
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->isdir);
  EXPECT_EQ(root->size, 0);
  EXPECT_TRUE(Files().Requests().empty());  // the root needs no request
  auto file = Isdir(*pcs_, "/browse/a/two.txt");
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->isdir);
  EXPECT_EQ(file->size, 22);
  EXPECT_FALSE(Isdir(*pcs_, "/browse/nope"));
}

// The walk's handler calls, recorded from every thread.
struct Recorder {
  struct Call {
    int depth;
    std::string path;
    bool has_record;
    std::string error;
    std::thread::id thread;
  };
  std::mutex mu;
  std::vector<Call> calls;
  HandleFileDirectoryFunc Handler() {
    return [this](int depth, const std::string& path, const FileDirectoryPtr& fd, const ErrorPtr& err) {
      std::lock_guard lock(mu);
      calls.push_back({depth, path, fd != nullptr, err ? err->Error() : "", std::this_thread::get_id()});
      return true;
    };
  }
  const Call* Find(const std::string& path) {
    for (const auto& c : calls)
      if (c.path == path) return &c;
    return nullptr;
  }
};

TEST_F(ListingTest, WalkOfAFileOrAMissingPath) {
  Recorder file_calls;
  auto one = FilesDirectoriesRecurseList(*pcs_, "/browse/file.txt", nullptr, file_calls.Handler());
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]->Path, "/browse/file.txt");
  ASSERT_EQ(file_calls.calls.size(), 1u);
  EXPECT_EQ(file_calls.calls[0].depth, 0);
  EXPECT_TRUE(file_calls.calls[0].has_record);

  Recorder missing_calls;
  auto none = FilesDirectoriesRecurseList(*pcs_, "/browse/nope", nullptr, missing_calls.Handler());
  EXPECT_TRUE(none.empty());
  ASSERT_EQ(missing_calls.calls.size(), 1u);
  EXPECT_EQ(missing_calls.calls[0].depth, 0);
  EXPECT_FALSE(missing_calls.calls[0].has_record);
  EXPECT_NE(missing_calls.calls[0].error.find("31066"), std::string::npos);
}

TEST_F(ListingTest, SlowWalkOfTwelveSubFoldersUsesAtMostTenExtraThreadsAndGivesTheSameTree) {
  Recorder serial;
  auto reference = FilesDirectoriesRecurseList(*pcs_, "/browse/wide", nullptr, serial.Handler());
  const std::string reference_json = GoJson(ToJson(reference));
  ASSERT_EQ(reference.size(), 12u);

  Files().SetDelays(150ms, 0ms);
  Files().Reset();
  Recorder slow;
  // A sub-walk holds its slot until it ends, and it cannot end before it reports an entry of its
  // folder: holding those reports until the caller has moved past the eleventh sub-folder keeps
  // every slot taken while the caller reaches it, however fast the listings are answered.
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool gate_open = false;
  bool gate_timed_out = false;
  auto record = slow.Handler();
  auto tree = FilesDirectoriesRecurseList(
      *pcs_, "/browse/wide", nullptr,
      [&](int depth, const std::string& path, const FileDirectoryPtr& fd, const ErrorPtr& err) {
        std::unique_lock lock(gate_mu);
        if (std::this_thread::get_id() != caller) {
          // Bounded, so that a walk that never comes back fails the test instead of hanging it.
          if (!gate_cv.wait_for(lock, 60s, [&] { return gate_open; })) gate_timed_out = true;
        } else if (path == "/browse/wide/sub12") {
          gate_open = true;
          gate_cv.notify_all();
        }
        lock.unlock();
        return record(depth, path, fd, err);
      });
  EXPECT_FALSE(gate_timed_out);
  EXPECT_EQ(GoJson(ToJson(tree)), reference_json);

  // At most ten sub-walks besides the caller's own listing are in flight at once.
  EXPECT_LE(Files().MaxListsInFlight(), 1 + kPcsParallelSlots);
  EXPECT_GE(Files().MaxListsInFlight(), 2);
  // With every slot held, the eleventh sub-folder is walked by the caller itself.
  std::set<std::thread::id> extra;
  for (const auto& c : slow.calls)
    if (c.thread != caller) extra.insert(c.thread);
  EXPECT_GE(extra.size(), 2u);
  ASSERT_NE(slow.Find("/browse/wide/sub11/f1.bin"), nullptr);
  EXPECT_EQ(slow.Find("/browse/wide/sub11/f1.bin")->thread, caller);
  EXPECT_EQ(slow.Find("/browse/wide/sub11/f2.txt")->thread, caller);
  EXPECT_NE(slow.Find("/browse/wide/sub01/f1.bin")->thread, caller);
  // Every slot is free again afterwards.
  for (int i = 0; i < kPcsParallelSlots; ++i) EXPECT_TRUE(pcs_->TryTakeParallelSlot());
  EXPECT_FALSE(pcs_->TryTakeParallelSlot());
  for (int i = 0; i < kPcsParallelSlots; ++i) pcs_->ReleaseParallelSlot();
}

TEST_F(ListingTest, WalkSetsPreBaseAndChildrenAndCallsParentsFirst) {
  Recorder rec;
  auto tree = FilesDirectoriesRecurseList(*pcs_, "/browse/wide", nullptr, rec.Handler());
  ASSERT_EQ(tree.size(), 12u);
  EXPECT_EQ(tree[2]->Path, "/browse/wide/sub03");
  EXPECT_EQ(tree[2]->PreBase, "wide");
  ASSERT_EQ(tree[2]->Children.size(), 3u);
  EXPECT_EQ(tree[2]->Children[0]->Filename, "inner");
  EXPECT_EQ(tree[2]->Children[0]->PreBase, "wide/sub03");
  ASSERT_EQ(tree[2]->Children[0]->Children.size(), 1u);
  EXPECT_EQ(tree[2]->Children[0]->Children[0]->PreBase, "wide/sub03/inner");
  EXPECT_EQ(tree[2]->Children[0]->Children[0]->Path, "/browse/wide/sub03/inner/deep.txt");

  // 1 root + 12 folders + 24 files + inner + deep.txt.
  ASSERT_EQ(rec.calls.size(), 39u);
  EXPECT_EQ(rec.calls[0].depth, 0);
  EXPECT_EQ(rec.Find("/browse/wide/sub03/inner/deep.txt")->depth, 3);
  auto position = [&](const std::string& path) {
    for (size_t i = 0; i < rec.calls.size(); ++i)
      if (rec.calls[i].path == path) return i;
    return rec.calls.size();
  };
  EXPECT_LT(position("/browse/wide/sub03"), position("/browse/wide/sub03/inner"));
  EXPECT_LT(position("/browse/wide/sub03/inner"), position("/browse/wide/sub03/inner/deep.txt"));
  EXPECT_LT(position("/browse/wide/sub03/f1.bin"), position("/browse/wide/sub03/f2.txt"));

  // The root folder's entries sit under "/".
  Recorder root_rec;
  Files().SetDelays(0ms, 0ms);
  auto root = FilesDirectoriesRecurseList(*pcs_, "/", nullptr, [&](int, const std::string&, const FileDirectoryPtr&, const ErrorPtr&) {
    return true;
  });
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(root[0]->PreBase, "/");
  for (const auto& e : root)
    if (e->Filename == "browse") {
      ASSERT_FALSE(e->Children.empty());
      EXPECT_EQ(e->Children[0]->PreBase, "/browse");
    }
}

TEST_F(ListingTest, FalseFromTheHandlerOrAStopEndsTheWalk) {
  std::vector<std::string> seen;
  auto stopped = FilesDirectoriesRecurseList(*pcs_, "/browse/wide", nullptr,
                                             [&](int, const std::string& path, const FileDirectoryPtr&, const ErrorPtr&) {
                                               seen.push_back(path);
                                               return path != "/browse/wide/sub01";
                                             });
  // The refused folder is neither walked nor followed by its siblings.
  EXPECT_EQ(seen, (std::vector<std::string>{"/browse/wide", "/browse/wide/sub01"}));
  EXPECT_EQ(stopped.size(), 12u);
  EXPECT_FALSE(stopped[0]->ChildrenFilled);
  std::stop_source stop;
  stop.request_stop();
  std::atomic<int> after_stop{0};
  FilesDirectoriesRecurseList(
      *pcs_, "/browse/wide", nullptr,
      [&](int, const std::string&, const FileDirectoryPtr&, const ErrorPtr&) { return ++after_stop > 0; }, stop.get_token());
  EXPECT_EQ(after_stop.load(), 1);  // only the root's record
}

TEST_F(ListingTest, PatternMatching) {
  struct Case {
    std::string pattern;
    std::vector<std::string> want;
    std::vector<std::string> listed;
  };
  std::vector<Case> cases = {
      {"/browse/a/*.txt", {"/browse/a/one.txt", "/browse/a/two.txt"}, {"/browse/a"}},
      {"/*/b", {"/apps/b", "/browse/b", "/empty/b", "/资料/b", "/top.zip/b"}, {"/"}},
      {"/browse/[draft]/x.txt", {"/browse/[draft]/x.txt"}, {"/browse"}},
      {"/browse/q?.txt", {"/browse/q?.txt", "/browse/qa.txt"}, {"/browse"}},
      {"/browse/star*name", {"/browse/star*name", "/browse/starXname"}, {"/browse"}},
      {"/browse//a/../a/./nothing-here", {"/browse/a/nothing-here"}, {}},
      {"/", {"/"}, {}},
      {"/browse/*\\", {}, {"/browse"}},  // an invalid pattern matches nothing
      {"/browse/[draft]/*", {"/browse/[draft]/x.txt"}, {"/browse", "/browse/[draft]"}},
      // Names chosen under a file are not listed: the files of /browse do not fail the match.
      {"/browse/*/*.txt",
       {"/browse/[draft]/x.txt", "/browse/a/one.txt", "/browse/a/two.txt", "/browse/other/o.txt",
        "/browse/star*name/s1.txt", "/browse/starXname/s2.txt", "/browse/空 格 目录/文件 1.txt"},
       {"/browse", "/browse/[draft]", "/browse/a", "/browse/other", "/browse/star*name", "/browse/starXname",
        "/browse/wide", "/browse/空 格 目录"}},
  };
  for (const auto& c : cases) {
    Files().Reset();
    auto got = MatchPathByShellPattern(*pcs_, c.pattern);
    ASSERT_TRUE(got) << c.pattern << ": " << got.error()->Error();
    EXPECT_EQ(*got, c.want) << c.pattern;
    EXPECT_EQ(ListedFolders(), c.listed) << c.pattern;
  }

  auto relative = MatchPathByShellPattern(*pcs_, "data/x");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error()->GetErrType(), ErrType::kOther);
  EXPECT_EQ(relative.error()->Error(), "通配符匹配文件路径, 遇到错误, not absolute path");

  // A listing error ends the matching with that error and no paths.
  auto missing = MatchPathByShellPattern(*pcs_, "/nope/*.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error()->GetRemoteErrCode(), 31066);

}

class PathMatchTest : public ListingTest {
 protected:
  void SetUp() override {
    ListingTest::SetUp();
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    setenv("HOME", dir_.path().c_str(), 1);
    config_ = std::make_unique<PCSConfig>(dir_.path() / kConfigFileName, requester_, settings_, forum_);
    ASSERT_TRUE(config_->Init());
  }
  void TearDown() override {
    if (old_home_) setenv("HOME", old_home_->c_str(), 1);
  }
  void SignIn() { ASSERT_TRUE(config_->SetupUserByBDUSS(alice_.bduss, "", "", "")); }

  testkit::TempDir dir_;
  std::optional<std::string> old_home_;
  ForumClient forum_{requester_.DefaultClient(), settings_};
  std::unique_ptr<PCSConfig> config_;
};

TEST_F(PathMatchTest, ResolvesAgainstTheWorkingFolder) {
  SignIn();
  config_->SetActiveWorkdir("/browse/a");
  struct Case {
    std::string in;
    std::string out;  // empty: an error
    std::string error;
  };
  std::vector<Case> cases = {
      {"sub", "/browse/a/sub", ""},
      {"../other", "/browse/other", ""},
      {"", "/browse/a", ""},
      {".", "/browse/a", ""},
      {"/资料", "/资料", ""},
      {"th*", "/browse/a/three.md", ""},
      {"*.txt", "", kErrShellPatternMultiRes},
      {"*.zip", "", kErrShellPatternNoHit},
      // Pattern characters in an existing name: the literal path wins.
      {"../star*name", "/browse/star*name", ""},
      {"/browse/q?.txt", "/browse/q?.txt", ""},
      {"../[draft]", "/browse/[draft]", ""},
  };
  for (const auto& c : cases) {
    std::string p = c.in;
    ErrorPtr err = matchPathByShellPatternOnce(*config_, &p);
    if (c.out.empty()) {
      ASSERT_TRUE(err) << c.in;
      EXPECT_EQ(err->Error(), c.error) << c.in;
      EXPECT_EQ(p, c.in);  // unchanged on failure
    } else {
      ASSERT_FALSE(err) << c.in << ": " << err->Error();
      EXPECT_EQ(p, c.out) << c.in;
    }
  }
  EXPECT_EQ(ErrShellPatternMultiRes().get(), ErrShellPatternMultiRes().get());

  auto many = matchPathByShellPattern(*config_, {"*.txt", "/browse/file.txt", "th*"});
  ASSERT_TRUE(many);
  EXPECT_EQ(*many, (std::vector<std::string>{"/browse/a/one.txt", "/browse/a/two.txt", "/browse/file.txt",
                                             "/browse/a/three.md"}));
  auto failing = matchPathByShellPattern(*config_, {"*.txt", "/nope/*"});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error()->GetRemoteErrCode(), 31066);
}

TEST_F(PathMatchTest, WithoutAUserRelativePathsAreNotAbsolute) {
  std::string p = "docs";
  ErrorPtr err = matchPathByShellPatternOnce(*config_, &p);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Error(), "通配符匹配文件路径, 遇到错误, not absolute path");
}

}  // namespace
}  // namespace velmora::baidu
