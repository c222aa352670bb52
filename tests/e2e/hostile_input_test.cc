// Hostile input through the whole program: every page operation called from the page with wrong
// argument counts and types, huge texts, NUL bytes and hostile paths; Baidu listings and share
// answers with hostile names. Nothing may crash, what is legitimate must still work, every refusal
// must say why, and nothing may be written outside the configuration folder, the log folder, the
// temporary folder and the save folder in use.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "e2e/whole_program.h"
#include "page/bindings.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace std::string_literals;

// A JS value of a type the parameter does not take.
std::string WrongValue(ParamType type) {
  switch (type) {
    case ParamType::kText: return "12345";
    case ParamType::kBool: return "'yes'";
    case ParamType::kInt: return "'7'";
    case ParamType::kInt64: return "{}";
    case ParamType::kObject: return "'folder'";
    case ParamType::kTextArray: return "[1, 2]";
  }
  return "undefined";
}

// A JS value the parameter takes.
std::string RightValue(ParamType type) {
  switch (type) {
    case ParamType::kText: return "''";
    case ParamType::kBool: return "false";
    case ParamType::kInt: return "1";
    case ParamType::kInt64: return "1";
    case ParamType::kObject: return "{}";
    case ParamType::kTextArray: return "[]";
  }
  return "null";
}

class HostileInputTest : public testing::WholeProgramTest {
 protected:
  // Every regular file below the test's tree that is not in a place the program may write to.
  std::vector<std::string> StrayFiles(const std::vector<fs::path>& save_folders) {
    std::vector<fs::path> allowed = {config_, cwd_ / "logs", tmp_};
    allowed.insert(allowed.end(), save_folders.begin(), save_folders.end());
    // The browser's own per-user folders (certificate store, caches) come with any browser window.
    for (const char* browser_own : {".pki", ".cache", ".local", ".config/chromium"})
      allowed.push_back(home_ / browser_own);
    std::vector<std::string> stray;
    for (auto it = fs::recursive_directory_iterator(root_.path()); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory() || it->is_symlink()) continue;
      const std::string p = it->path().string();
      bool ok = false;
      for (const auto& a : allowed) ok = ok || p.starts_with(a.string() + "/");
      if (!ok) stray.push_back(p);
    }
    return stray;
  }

  // The program still answers its page.
  void ExpectAlive(testing::DevToolsPage& page) {
    EXPECT_FALSE(velmora_->Wait(0ms).has_value()) << "velmora ended:\n" << Output().substr(0, 4000);
    EXPECT_EQ(Call(page, "goBdWho()")["data"]["name"], "velmora_alice");
  }

  fs::path DefaultSaveFolder() const { return home_ / "Downloads" / "Velmora"; }
};

TEST_F(HostileInputTest, PageOperationsRefuseBadCallsClearlyAndAcceptGoodOnes) {
  SignedIn session;
  ASSERT_NO_FATAL_FAILURE(StartSignedIn(session));
  auto& page = session.page;
  const std::string& dest = session.dest;

  // Wrong argument counts and wrong types, for every operation of the table: refused by the
  // bridge with its message, the operation never runs (goBdLogin opens no window).
  for (const auto& b : kPageBindings) {
    std::vector<std::string> right;
    for (ParamType t : b.params()) right.push_back(RightValue(t));
    auto call = [&](std::vector<std::string> args) {
      std::string text = std::string(b.name) + "(";
      for (size_t i = 0; i < args.size(); ++i) text += (i ? ", " : "") + args[i];
      return Call(*page, text + ")");
    };
    auto more = right;
    more.push_back("null");
    EXPECT_EQ(call(more), json({{"rejected", "function arguments mismatch"}})) << b.name << " with one too many";
    if (!right.empty()) {
      auto fewer = right;
      fewer.pop_back();
      EXPECT_EQ(call(fewer), json({{"rejected", "function arguments mismatch"}})) << b.name << " with one too few";
    }
    for (size_t i = 0; i < right.size(); ++i) {
      auto wrong = right;
      wrong[i] = WrongValue(b.params()[i]);
      json r = call(wrong);
      ASSERT_TRUE(r.is_object() && r.contains("rejected")) << b.name << " argument " << i << ": " << r.dump();
      EXPECT_FALSE(r["rejected"].get<std::string>().empty()) << b.name;
    }
  }
  EXPECT_EQ(Call(*page, "goListTasks(1.5, 0, 10)"), json({{"rejected", "number 1.5 is not an integer"}}));
  EXPECT_EQ(Call(*page, "goDeleteTask(2 ** 40)"), json({{"rejected", "number 1099511627776 overflows the parameter"}}));
  ExpectAlive(*page);

  // Out-of-range numbers are the page's own business: answered, never refused by a crash.
  for (const char* c : {"goListTasks(-1, -5, 0)", "goListTasks(2, 2147483647, 2147483647)", "goDeleteTask(-1)",
                        "goListTransferFileLog(2 ** 53, 1, -1, -1)"}) {
    json r = Call(*page, c);
    EXPECT_TRUE(r.is_object() && r.contains("message")) << c << ": " << r.dump();
  }

  // A folder change cleans "..": the Baidu side sees the folder it names.
  json apps = Call(*page, "goBdChangeDirectory('/资料/../apps', true)");
  ASSERT_EQ(apps["message"], "") << apps.dump();
  ASSERT_TRUE(apps["data"].is_array());
  EXPECT_EQ(apps["data"].size(), 1u);
  EXPECT_EQ(apps["data"][0]["Path"], "/apps/notes<1>.md");
  json up = Call(*page, "goBdChangeDirectory('../../../..', true)");
  EXPECT_EQ(up["message"], "") << up.dump();

  // Huge texts (10 MB), NUL bytes and paths that name nothing: a clear message each.
  const std::string big = "'x'.repeat(10 << 20)";
  struct Refusal {
    std::string call;
  };
  const std::vector<Refusal> refused = {
      {"goBdChangeDirectory('/' + " + big + ", true)"},
      {"goBdChangeDirectory('/资料\\u0000x', true)"},
      {"goBdChangeDirectory('/资料/a b.txt', true)"},
      {"goLinkTransfer(" + big + ", " + big + ", " + json(dest).dump() + ")"},
      {"goLinkTransfer(" + json(sim_.settings().baidu_pan_url + "/s/1vmThreeItems\0"s).dump() + ", 'vm42', " +
       json(dest).dump() + ")"},
      {"goLinkTransfer('file:///etc/passwd', '', " + json(dest).dump() + ")"},
      {"goHvFileList({parent_id: " + big + ", page_token: '', limit: 10})"},
      {"goHvFileList({parent_id: '../..\\u0000', page_token: '\\u0000', limit: -1})"},
      // A save folder must be absolute and free of NUL bytes: anything else names a place the
      // user did not mean.
      {"goTransfer(['/资料'], '../../escape', " + json(dest).dump() + ")"},
      {"goTransfer(['/资料'], " + json(root_.path().string() + "/save\0/../../escape"s).dump() + ", " + json(dest).dump() + ")"},
  };
  for (const auto& r : refused) {
    json got = Call(*page, r.call);
    ASSERT_TRUE(got.is_object()) << r.call.substr(0, 120);
    const bool has_message = got.contains("message") && got["message"].is_string() && !got["message"].empty();
    const bool rejected = got.contains("rejected") && !got["rejected"].get<std::string>().empty();
    EXPECT_TRUE(has_message || rejected) << r.call.substr(0, 120) << ": " << got.dump().substr(0, 300);
  }
  EXPECT_EQ(Call(*page, "goPluginRun(" + big + ")"), json());
  ExpectAlive(*page);

  // A save folder the user names is used, reserved characters and all; a Baidu path with ".."
  // is cleaned as a Baidu path.
  const fs::path named = root_ / "my save <dir>:|?*";
  EXPECT_EQ(Call(*page, "goTransfer(['/资料'], " + json(named.string()).dump() + ", " + json(dest).dump() + ")"),
            json::parse(R"({"message":"","data":null})"));
  EXPECT_EQ(Call(*page, "goTransfer(['/资料/../../apps/./'], '', " + json(dest).dump() + ")")["message"], "");
  json tasks = WaitForTasksToEnd(*page, 2, kBound);
  ASSERT_EQ(tasks.size(), 2u) << Output().substr(0, 4000);
  bool named_done = false;
  for (const auto& t : tasks) {
    if (t.value("saveto", "") != named.string()) continue;
    named_done = true;
    EXPECT_EQ(t["status"], 2) << t.dump();
  }
  EXPECT_TRUE(named_done) << tasks.dump();
  EXPECT_TRUE(fs::exists(named / "资料")) << "the named save folder was not used";
  ExpectAlive(*page);
  const auto stray = StrayFiles({DefaultSaveFolder(), named});
  EXPECT_TRUE(stray.empty()) << stray.front();
}

TEST_F(HostileInputTest, HostileNamesFromBaiduStayInsideTheSaveFolder) {
  const std::string pcs = sim_.settings().baidu_pcs_url;
  const std::string long_name = std::string(4000, 'n') + ".txt";
  // Names the netdisk hands out: "..", a "/" inside a listed name, a NUL byte, 4,000 characters,
  // reserved characters; beside them one ordinary file that must arrive.
  json entries = json::array({
      {{"path", "/hostile/.."}, {"size", 10}},
      {{"path", "/hostile/..."}, {"size", 11}},
      {{"path", "/hostile/nul\0name.txt"s}, {"size", 12}},
      {{"path", "/hostile/" + long_name}, {"size", 13}},
      {{"path", "/hostile/<>:\"|?*.txt"}, {"size", 14}},
      {{"path", "/hostile/slash"}, {"name", "../../逃逸/x.txt"}, {"size", 15}},
      {{"path", "/hostile/plain.txt"}, {"size", 16}},
  });
  ASSERT_EQ(SimPost(pcs, "/__sim/baidu/pcs/entries", {{"uid", kAliceUid}, {"entries", entries}})["added"], 7);
  // Share answers with hostile names, each beside an ordinary item.
  const std::vector<std::pair<std::string, std::string>> shares = {
      {"vmDots", "../上层.txt"}, {"vmNul", "名\0字.txt"s}, {"vmLong", long_name}};
  std::vector<std::string> links;
  for (const auto& [surl, name] : shares)
    links.push_back(SimPost(sim_.settings().baidu_pan_url, "/__sim/baidu/shares",
                            {{"surl", surl},
                             {"pwd", "vm42"},
                             {"items", json::array({{{"path", name}, {"size", 20}},
                                                    {{"path", surl + " 正常.txt"}, {"size", 23}}})}})["link"]);

  SignedIn session;
  ASSERT_NO_FATAL_FAILURE(StartSignedIn(session));
  auto& page = session.page;
  const std::string& hv_user = session.hv_user;
  const std::string& dest = session.dest;

  json listed = Call(*page, "goBdChangeDirectory('/hostile', true)");
  ASSERT_EQ(listed["message"], "") << listed.dump().substr(0, 300);
  ASSERT_TRUE(listed["data"].is_array());
  EXPECT_EQ(listed["data"].size(), 7u);
  ASSERT_EQ(Call(*page, "goBdChangeDirectory('/', false)")["message"], "");

  EXPECT_EQ(Call(*page, "goTransfer(['/hostile'], '', " + json(dest).dump() + ")"),
            json::parse(R"({"message":"","data":null})"));
  ASSERT_EQ(WaitForTasksToEnd(*page, 1, kBound).size(), 1u) << Output().substr(0, 4000);
  size_t accepted = 0;
  std::vector<std::string> accepted_shares;
  for (size_t i = 0; i < links.size(); ++i) {
    json link = Call(*page, "goLinkTransfer(" + json(links[i]).dump() + ", 'vm42', " + json(dest).dump() + ")");
    ASSERT_TRUE(link.is_object() && link.contains("message")) << link.dump();
    if (link["message"] == "") {
      accepted_shares.push_back(shares[i].first);
      WaitForTasksToEnd(*page, 2 + accepted++, kBound);
    }
  }
  json tasks = Tasks(*page);
  EXPECT_EQ(accepted_shares.size(), shares.size()) << "the ordinary item of each share is migrated";
  ExpectAlive(*page);

  // Every refused file says why.
  for (const auto& t : tasks) {
    json failed = Call(*page, "goListTransferFileLog(" + t["id"].dump() + ", 2, 0, 100)");
    for (const auto& l : failed["data"]["list"]) EXPECT_FALSE(l.value("reason", "").empty()) << l.dump();
  }
  const auto drive = DriveFiles(hv_user);
  const std::string under = "/" + std::string(kDest);
  EXPECT_TRUE(drive.contains(under + "/hostile/plain.txt"));
  EXPECT_TRUE(drive.contains(under + "/hostile/..."));
  EXPECT_TRUE(drive.contains(under + "/hostile/<>:\"|?*.txt"));
  for (const auto& surl : accepted_shares) EXPECT_TRUE(drive.contains(under + "/" + surl + " 正常.txt")) << surl;
  // A hostile name never widens a task: nothing the user did not pick reached the drive. Under
  // the destination there is the picked folder and, straight inside, single files: the items of
  // the accepted shares, each under its own name ("../上层.txt" is one name, not a way up).
  std::set<std::string> share_items;
  for (const auto& [surl, name] : shares)
    if (std::find(accepted_shares.begin(), accepted_shares.end(), surl) != accepted_shares.end())
      for (const std::string& item : {name, surl + " 正常.txt"}) share_items.insert(under + "/" + item);
  for (const auto& [path, files] : drive) {
    if (!path.starts_with(under + "/")) continue;
    EXPECT_TRUE(path.starts_with(under + "/hostile/") || !path.substr(under.size() + 1).contains('/') ||
                share_items.contains(path))
        << path;
  }
  EXPECT_FALSE(drive.contains(under + "/资料/a b.txt"));
  EXPECT_FALSE(drive.contains(under + "/apps/notes<1>.md"));

  const auto stray = StrayFiles({DefaultSaveFolder()});
  EXPECT_TRUE(stray.empty()) << stray.front();
}

}  // namespace
}  // namespace velmora
