/*
 * Checks metadata, listing, folder creation, the recursive walk and pattern matching against a
 * simulated file service. The fixture gives each test a fresh simulator and a client, pcs_;
 * Files() injects faults, delays and answer sizes, and keeps a log of the requests received. Many
 * checks therefore cover both the result and what was sent, and Files().Reset() clears the log
 * before a phase whose requests are looked at. The walk may call its handler from several threads,
 * so Recorder collects the calls under a lock.
 */
#include "baidu/listing.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "baidu/file_directory.h"
#include "listing_fixture.h"
#include "util/json_text.h"

namespace velmora::baidu {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::ListingTest;

TEST_F(ListingTest, MetadataTravelsAsMultipartParamAndDecodes) {
  auto file = FilesDirectoriesMeta(*pcs_, "/browse/a/one.txt");
  ASSERT_TRUE(file) << file.error()->Error();
  EXPECT_EQ(file->Path, "/browse/a/one.txt");
  EXPECT_EQ(file->Filename, "one.txt");
  EXPECT_EQ(file->Size, 11);
  EXPECT_FALSE(file->Isdir);
  ASSERT_EQ(file->BlockList.size(), 1u);
  // The file consists of one block, so its MD5 is expected to equal that block's.
  EXPECT_EQ(file->MD5, file->BlockList[0]);

  // An empty path stands for the root and goes out as "/", as the second logged param shows.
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
  // Two single lookups and one batch make three requests: the batch sends both of its paths in
  // one.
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

  // The service does not know this session, so even the root is refused, with another code than
  // the one for a missing path.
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
  // Folders come before files and each group is in name order: sub stands before one.txt although
  // s sorts after o.
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "one.txt", "three.md", "two.txt"}));

  OrderOptions by_time{"time", "asc"};
  ASSERT_TRUE(FilesDirectoriesList(*pcs_, "", &by_time));
  auto requests = Files().Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].http_method, "GET");
  // The whole query map is compared, so an extra parameter fails the test too. It also pins the
  // default order, by name ascending, used when no OrderOptions are passed. The upper limit is the
  // largest signed 32-bit number, so that one request covers the folder without paging.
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
  // One listing of this folder is answered with HTTP 500 and then the fault is used up, which the
  // second call below relies on.
  Files().SetListFault("/browse/a", 1, 500);
  auto failed = FilesDirectoriesList(*pcs_, "/browse/a");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error()->Error(), "获取目录下的文件列表, 遇到错误, 未知返回数据: HTTP 500");
  ASSERT_TRUE(FilesDirectoriesList(*pcs_, "/browse/a")) << "the fault was spent";

  Files().SetListFault("/browse/a", 1, 502);
  std::mutex mu;
  std::vector<std::string> errors;
  // The walk starts one level above the faulty folder. The failure reaches the handler as an error
  // for that folder's path, and returning true lets the walk go on to the rest.
  FilesDirectoriesRecurseList(*pcs_, "/browse", nullptr,
                              [&](int, const std::string& path, const FileDirectoryPtr&, const ErrorPtr& err) {
                                std::lock_guard lock(mu);
                                if (err) errors.push_back(path);
                                return true;
                              });
  // Read without the lock, which relies on the walk having finished its sub-walks before it
  // returns.
  EXPECT_EQ(errors, std::vector<std::string>{"/browse/a"});
}

// Each kind of answer has its own cap; one byte over it is a clear network-kind error.
TEST_F(ListingTest, AnAnswerOneByteOverTheCapOfItsKindFails) {
  EXPECT_EQ(pcs_->AnswerCap(AnswerKind::kReply), kReplyAnswerCap);
  EXPECT_EQ(pcs_->AnswerCap(AnswerKind::kListing), kListingAnswerCap);
  // Both caps are lowered on this client to keep the answers small, and to different values so
  // that a mix-up of the two kinds would show.
  pcs_->SetAnswerCap(AnswerKind::kReply, 2048);
  pcs_->SetAnswerCap(AnswerKind::kListing, 4096);
  struct Case {
    int64_t size;
    bool meta_fits, list_fits;
  };
  // The caps are inclusive: at a cap of 2048 an answer of 2048 bytes passes and one of 2049 fails.
  // At 2049 and 4096 the metadata call fails while the listing still passes, which shows that each
  // kind is measured against its own cap.
  for (const auto& c : {Case{2048, true, true}, Case{2049, false, true}, Case{4096, false, true}, Case{4097, false, false}}) {
    SCOPED_TRACE(c.size);
    Files().SetAnswerSize(c.size);
    auto meta = FilesDirectoriesMeta(*pcs_, "/browse/a/one.txt");
    auto list = FilesDirectoriesList(*pcs_, "/browse/a");
    EXPECT_EQ(bool(meta), c.meta_fits);
    EXPECT_EQ(bool(list), c.list_fits);
    if (list) {
      // Just the size is varied: an answer that fits still holds the folder's four entries.
      EXPECT_EQ(list->size(), 4u);
    }
    if (!meta) {
      EXPECT_EQ(meta.error()->GetErrType(), ErrType::kNetwork);
      EXPECT_TRUE(meta.error()->Error().starts_with("获取文件/目录的元信息: ")) << meta.error()->Error();
      // The two ends of the text are compared, the operation in front and the cap behind; what
      // stands between them is left open.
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
  // Creating a folder that exists is an error of the service and no silent success, so a caller
  // who merely wants the folder to be there has to deal with code 31061.
  auto again = Mkdir(*pcs_, "/browse/新 目录");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error()->Error(), "创建目录: 遇到错误, 远端服务器返回错误, 代码: 31061, 消息: 文件已存在");
  auto log = Files().Requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].http_method, "POST");
  EXPECT_EQ(log[0].query.at("path"), "/browse/新 目录");

  Files().Reset();
  // The path is normalised before it is compared with the root, so "//." counts as "/" as well.
  auto root = Isdir(*pcs_, "//.");
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->isdir);
  EXPECT_EQ(root->size, 0);
  EXPECT_TRUE(Files().Requests().empty());  // the root needs no request
  auto file = Isdir(*pcs_, "/browse/a/two.txt");
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->isdir);
  EXPECT_EQ(file->size, 22);
  // A missing path is an error and not a result with isdir false, so callers can tell it from a
  // file.
  EXPECT_FALSE(Isdir(*pcs_, "/browse/nope"));
}

// The walk's handler calls, recorded from every thread.
struct Recorder {
  struct Call {
    int depth;
    std::string path;
    // False when the walk passed a null record, as it does for a path it could not look up; error
    // then holds the reason.
    bool has_record;
    std::string error;
    std::thread::id thread;
  };
  // Guards calls while a walk is running. The tests read calls directly, but only after the walk
  // has returned.
  std::mutex mu;
  std::vector<Call> calls;
  // The returned function captures this, so the Recorder has to outlive the walk. It answers true
  // to every call, so recording by itself does not cut a walk short.
  HandleFileDirectoryFunc Handler() {
    return [this](int depth, const std::string& path, const FileDirectoryPtr& fd, const ErrorPtr& err) {
      std::lock_guard lock(mu);
      calls.push_back({depth, path, fd != nullptr, err ? err->Error() : "", std::this_thread::get_id()});
      return true;
    };
  }
  // Gives the first call recorded for the path, or null. It takes no lock and points into calls,
  // so use it after the walk; a later push_back may leave the pointer dangling.
  const Call* Find(const std::string& path) {
    for (const auto& c : calls)
      if (c.path == path) return &c;
    return nullptr;
  }
};

TEST_F(ListingTest, WalkOfAFileOrAMissingPath) {
  Recorder file_calls;
  // A start path that names a file gives a list of that one entry and a single handler call at
  // depth 0.
  auto one = FilesDirectoriesRecurseList(*pcs_, "/browse/file.txt", nullptr, file_calls.Handler());
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]->Path, "/browse/file.txt");
  ASSERT_EQ(file_calls.calls.size(), 1u);
  EXPECT_EQ(file_calls.calls[0].depth, 0);
  EXPECT_TRUE(file_calls.calls[0].has_record);

  Recorder missing_calls;
  // The returned list has no place for an error, so a missing start path shows as an empty list
  // plus one handler call that carries the error.
  auto none = FilesDirectoriesRecurseList(*pcs_, "/browse/nope", nullptr, missing_calls.Handler());
  EXPECT_TRUE(none.empty());
  ASSERT_EQ(missing_calls.calls.size(), 1u);
  EXPECT_EQ(missing_calls.calls[0].depth, 0);
  EXPECT_FALSE(missing_calls.calls[0].has_record);
  EXPECT_NE(missing_calls.calls[0].error.find("31066"), std::string::npos);
}

TEST_F(ListingTest, SlowWalkOfTwelveSubFoldersUsesAtMostTenExtraThreadsAndGivesTheSameTree) {
  // The first run, without delays, is the reference. The second must give the same JSON, so
  // neither the content nor the order of the tree may depend on which thread finishes first.
  Recorder serial;
  auto reference = FilesDirectoriesRecurseList(*pcs_, "/browse/wide", nullptr, serial.Handler());
  const std::string reference_json = GoJson(ToJson(reference));
  ASSERT_EQ(reference.size(), 12u);

  // The delay makes listings overlap in time, which the in-flight checks below need.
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
        // gate_mu guards both flags. Waiting on the condition variable releases it, so blocked
        // sub-walks do not keep the caller from getting in to open the gate.
        std::unique_lock lock(gate_mu);
        if (std::this_thread::get_id() != caller) {
          // Bounded, so that a walk that never comes back fails the test instead of hanging it.
          if (!gate_cv.wait_for(lock, 60s, [&] { return gate_open; })) gate_timed_out = true;
        } else if (path == "/browse/wide/sub12") {
          // The caller reports sub12 after it has dealt with sub11. By then sub01 to sub10 hold
          // the ten slots, so sub11 had to be walked on the caller's own thread.
          gate_open = true;
          gate_cv.notify_all();
        }
        // Released before recording, because the recorder takes a lock of its own and the two need
        // not be held together.
        lock.unlock();
        return record(depth, path, fd, err);
      });
  EXPECT_FALSE(gate_timed_out);
  EXPECT_EQ(GoJson(ToJson(tree)), reference_json);

  // At most ten sub-walks besides the caller's own listing are in flight at once.
  EXPECT_LE(Files().MaxListsInFlight(), 1 + kPcsParallelSlots);
  // Two listings at the same moment show that the walk really ran in parallel, which the upper
  // bound alone would not.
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
  // Ten slots can be taken and an eleventh cannot, so the walk neither kept a slot nor gave one
  // back twice.
  EXPECT_FALSE(pcs_->TryTakeParallelSlot());
  for (int i = 0; i < kPcsParallelSlots; ++i) pcs_->ReleaseParallelSlot();
}

TEST_F(ListingTest, WalkSetsPreBaseAndChildrenAndCallsParentsFirst) {
  Recorder rec;
  auto tree = FilesDirectoriesRecurseList(*pcs_, "/browse/wide", nullptr, rec.Handler());
  ASSERT_EQ(tree.size(), 12u);
  EXPECT_EQ(tree[2]->Path, "/browse/wide/sub03");
  // PreBase is the path of the parent folder, beginning with the name of the folder the walk
  // started from. From /browse/wide, the entry sub03 has "wide" and the entry deep.txt has
  // "wide/sub03/inner".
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
  // Depth counts steps from the start: the root is 0, sub03 is 1, inner is 2 and deep.txt is 3.
  EXPECT_EQ(rec.Find("/browse/wide/sub03/inner/deep.txt")->depth, 3);
  // A path that was not reported gives calls.size(), which lies past every real index, so a
  // missing first path fails the comparisons below.
  auto position = [&](const std::string& path) {
    for (size_t i = 0; i < rec.calls.size(); ++i)
      if (rec.calls[i].path == path) return i;
    return rec.calls.size();
  };
  // Order is checked along one branch, parent before child, and between files of one folder.
  // Entries of different sub-folders may interleave, because they can be walked on different
  // threads, so no such pair is compared.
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
  // A walk from "/" has no folder name to begin with, so PreBase is then the absolute path of the
  // parent: "/" here and "/browse" one level down.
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
  // The folder was listed before the handler was asked about its first entry, so all twelve
  // entries are in the result. The children of sub01 were not fetched, and ChildrenFilled being
  // false tells that apart from an empty folder.
  EXPECT_EQ(stopped.size(), 12u);
  EXPECT_FALSE(stopped[0]->ChildrenFilled);
  std::stop_source stop;
  // The stop is requested before the walk begins: the start folder is still reported, but none of
  // its entries.
  stop.request_stop();
  std::atomic<int> after_stop{0};
  // The handler counts its calls and returns true, so it is the token and not the handler that
  // ends this walk.
  FilesDirectoriesRecurseList(
      *pcs_, "/browse/wide", nullptr,
      [&](int, const std::string&, const FileDirectoryPtr&, const ErrorPtr&) { return ++after_stop > 0; }, stop.get_token());
  EXPECT_EQ(after_stop.load(), 1);  // only the root's record
}

TEST_F(ListingTest, PatternMatching) {
  // One pattern with the paths it must give and the folders that must be listed for it, both in
  // order. An extra listing fails the case even if the paths are right.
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
    // Clears the log so that ListedFolders reports the listings of this pattern alone.
    Files().Reset();
    auto got = MatchPathByShellPattern(*pcs_, c.pattern);
    ASSERT_TRUE(got) << c.pattern << ": " << got.error()->Error();
    EXPECT_EQ(*got, c.want) << c.pattern;
    EXPECT_EQ(ListedFolders(), c.listed) << c.pattern;
  }

  // A pattern has to start at "/". This refusal is of kind kOther and not kRemote, so it does not
  // count as an answer of the service.
  auto relative = MatchPathByShellPattern(*pcs_, "data/x");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error()->GetErrType(), ErrType::kOther);
  EXPECT_EQ(relative.error()->Error(), "通配符匹配文件路径, 遇到错误, not absolute path");

  // A listing error ends the matching with that error and no paths.
  auto missing = MatchPathByShellPattern(*pcs_, "/nope/*.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error()->GetRemoteErrCode(), 31066);

}

}  // namespace
}  // namespace velmora::baidu
