/*
 * Plays the share service of a simulated netdisk over HTTP, with its state in one ShareStore per
 * Sim. A request goes from its route to a Serve function, which counts it, takes a copy of the
 * share and tests the request step by step; the first failed test decides the reply. For a share
 * with a code the path is share page, code-entry page, verify, then transfer, joined by an access
 * cookie that is recomputed from the share and not stored. A transfer writes into the user's tree
 * in BaiduWorld and into the ContentStore of the same Sim.
 */
#include "sim/baidu_share.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sim/baidu_content.h"
#include "sim/baidu_world.h"
#include "sim/sim.h"
#include "util/json_text.h"
#include "util/md5.h"

namespace velmora::sim {
namespace {

using nlohmann::json;

// Owner given to a share that is put without one. BaiduWorld seeds its users as 3000000001 and
// 3000000002, so the number meets neither of them.
constexpr uint64_t kSharerUk = 4000000001;

// Guards the registry map only; each ShareStore has its own mutex for its contents.
std::mutex registry_mu;
std::map<const Sim*, std::shared_ptr<ShareStore>>& Registry() {
  static std::map<const Sim*, std::shared_ptr<ShareStore>> r;
  return r;
}

// Replaces the entry this Sim had. Routes installed earlier hold their own shared_ptr, so the old
// store lives on for them, while ShareStoreOf finds the new one.
std::shared_ptr<ShareStore> FreshStore(Sim& sim) {
  std::lock_guard lock(registry_mu);
  auto store = std::make_shared<ShareStore>();
  Registry()[&sim] = store;
  return store;
}

void Reply(httplib::Response& res, const json& j) { res.set_content(j.dump(), "application/json"); }

// Shared by every Sim in the process and atomic because handlers may run in parallel. Replies use
// the incremented value, so the first one carries 900001.
std::atomic<int64_t> request_id{900000};

// Returns the value of one cookie, or an empty string when it is absent, so callers can't tell a
// missing cookie from an empty one. The name must be followed directly by '=': asking for "STOKEN"
// passes over "STOKEN2=x".
std::string Cookie(const httplib::Request& req, std::string_view name) {
  std::string header = req.get_header_value("Cookie");
  std::string_view rest = header;
  std::string found;
  while (!rest.empty()) {
    size_t end = rest.find(';');
    // On the last piece end is npos, and substr then takes all that is left.
    std::string_view piece = rest.substr(0, end);
    while (piece.starts_with(' ')) piece.remove_prefix(1);
    // The last one counts, as a server reading a header with duplicates usually does.
    if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=')
      found = std::string(piece.substr(name.size() + 1));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return found;
}

// The values the netdisk sign-in page of this simulator hands out for a BDUSS.
std::string StokenFor(const std::string& bduss) { return Md5Hex("stoken:" + bduss); }
// The prefix differs from the one in StokenFor, so the cookie token and the request token of a
// user are different values. Both follow from the BDUSS alone, so there is no session to store.
std::string BdstokenFor(const std::string& bduss) { return Md5Hex("bdstoken:" + bduss); }
// The access cookie of a share: proof that its code was given.
std::string AccessCookieFor(const SimShare& share) { return Md5Hex("bdclnd:" + share.surl + ":" + share.pwd); }

// The signed-in user of a request: BDUSS naming a user and the STOKEN that goes with it.
std::optional<BaiduSimUser> SignedIn(BaiduWorld& world, const httplib::Request& req) {
  std::string bduss = Cookie(req, "BDUSS");
  if (bduss.empty()) return std::nullopt;
  auto user = world.UserByBduss(bduss);
  // The STOKEN is recomputed, not looked up; one that belongs to another BDUSS counts as not
  // signed in.
  if (!user || Cookie(req, "STOKEN") != StokenFor(bduss)) return std::nullopt;
  return user;
}

// A share without a code is open to everyone. Otherwise the cookie must match the current surl and
// code, so replacing a share under a new code makes cookies given for the old one useless.
bool HasAccess(const SimShare& share, const httplib::Request& req) {
  return share.pwd.empty() || Cookie(req, "BDCLND") == AccessCookieFor(share);
}


// Item paths have no leading slash, so "说明.md" is top level and "分享 资料/a,b.txt" is not.
bool IsTopLevel(const SimShareItem& item) { return item.path.find('/') == std::string::npos; }

// Items below a top-level item (the item itself first).
std::vector<SimShareItem> Subtree(const SimShare& share, const std::string& top) {
  std::vector<SimShareItem> out;
  // The added slash keeps out siblings with a common beginning: top "a" takes "a/x" but not "ab".
  // The order of share.items is kept, and Put has placed folders before their contents.
  for (const auto& item : share.items)
    if (item.path == top || item.path.starts_with(top + "/")) out.push_back(item);
  return out;
}

// Title and body go in as raw HTML, so callers must pass finished markup. Without data the page
// has no locals.mset call at all.
std::string Page(const std::string& title, const std::string& body, const std::optional<json>& data) {
  std::string page = fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>{}</title></head><body>\n{}\n", title, body);
  if (data) page += "<script>\nlocals.mset(" + GoJson(*data) + ");\n</script>\n";
  return page + "</body></html>\n";
}

// Builds what the page script hands to the client. The bdstoken, shareid and share_uk in it are
// the values that ServeTransfer later expects back, the last one as "from".
json PageData(const SimShare& share, const BaiduSimUser& user, bool with_files) {
  json data = {{"loginstate", 1},
               {"bdstoken", BdstokenFor(user.bduss)},
               {"shareid", share.shareid},
               {"share_uk", std::to_string(share.share_uk)},
               {"uk", user.uid}};
  // The code-entry page passes false here, so the names and ids of a coded share stay hidden until
  // the code was given.
  if (with_files) {
    json list = json::array();
    for (const auto& item : share.items) {
      // A folder is listed as one entry; its contents follow only when it is transferred.
      if (!IsTopLevel(item)) continue;
      json f = {{"fs_id", item.fs_id},
                {"server_filename", item.path},
                {"path", SharerPath(item.path)},
                {"isdir", item.isdir ? 1 : 0},
                {"size", item.size},
                {"category", item.isdir ? 6 : 4}};
      if (!item.isdir) f["md5"] = Md5Hex(fmt::format("share-{}", item.fs_id));
      list.push_back(std::move(f));
    }
    data["file_list"] = list;
  }
  return data;
}

// Why a verify or transfer request breaks the service's rules; empty when it does not.
std::string CheckSharePairs(const httplib::Request& req) {
  // A missing parameter reads as an empty string and fails like a wrong one. The first mismatch is
  // named: clienttype=1 gives "bad clienttype".
  static const std::pair<const char*, const char*> kFixed[] = {
      {"app_id", "250528"}, {"channel", "chunlei"}, {"clienttype", "0"}, {"web", "1"}};
  for (auto [k, v] : kFixed)
    if (req.get_param_value(k) != v) return std::string("bad ") + k;
  // Compares only the beginning, so a charset after the type is accepted.
  if (!req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded"))
    return "not a form";
  return "";
}

// The order of the tests decides what a visitor sees: an unknown or expired share is reported even
// without sign-in, and the code is asked for only from a signed-in user.
void ServeSharePage(Sim& sim, ShareStore& store, const std::string& key, const httplib::Request& req,
                    httplib::Response& res) {
  store.Count("page");
  // The key in the link is "1" plus the surl, so "1vmOpenFile" looks up "vmOpenFile". Any other
  // first character counts as an unknown share.
  auto share = key.starts_with("1") ? store.BySurl(key.substr(1)) : std::nullopt;
  if (!share) {
    res.status = 404;
    return res.set_content(Page("百度网盘-链接不存在", "<div class=\"error-404\">啊哦，你所访问的页面不存在了。</div>",
                                std::nullopt),
                           "text/html; charset=utf-8");
  }
  if (share->expired)
    return res.set_content(
        Page("百度网盘-链接失效", "<div id=\"platform-non-found\">啊哦，你来晚了，分享的文件已经被取消了。</div>",
             std::nullopt),
        "text/html; charset=utf-8");
  auto user = SignedIn(BaiduWorldOf(sim), req);
  if (!user) return res.set_content(Page("百度网盘-请登录", "<p>请登录</p>", std::nullopt), "text/html; charset=utf-8");
  if (!HasAccess(*share, req)) return res.set_redirect("/share/init?surl=" + share->surl);
  res.set_content(Page("百度网盘-分享", "<div id=\"share\">分享的文件</div>", PageData(*share, *user, true)),
                  "text/html; charset=utf-8");
}

// Shows the form whether or not the share has expired; ServeVerify is the step that refuses an
// expired one. Without a signed-in user the form comes without page data, so there is no bdstoken
// to send on.
void ServeInitPage(Sim& sim, ShareStore& store, const httplib::Request& req, httplib::Response& res) {
  store.Count("init");
  auto share = store.BySurl(req.get_param_value("surl"));
  if (!share) {
    res.status = 404;
    return res.set_content(Page("百度网盘-链接不存在", "<div class=\"error-404\">啊哦，你所访问的页面不存在了。</div>",
                                std::nullopt),
                           "text/html; charset=utf-8");
  }
  auto user = SignedIn(BaiduWorldOf(sim), req);
  res.set_content(Page("百度网盘-请输入提取码",
                       "<form id=\"verify\"><input name=\"pwd\" maxlength=\"4\"><button>提取文件</button></form>",
                       user ? std::optional<json>(PageData(*share, *user, false)) : std::nullopt),
                  "text/html; charset=utf-8");
}

// Checks the code and hands out the access cookie. A missing user gives -6, a malformed request 2,
// and an unknown share or wrong code -9; since sign-in and form are tested first, a request with
// several faults reports the earlier one.
void ServeVerify(Sim& sim, ShareStore& store, const httplib::Request& req, httplib::Response& res) {
  store.Count("verify");
  auto fail = [&](int errno_value, const std::string& why) {
    Reply(res, {{"errno", errno_value}, {"err_msg", ""}, {"show_msg", why}, {"request_id", ++request_id}});
  };
  auto user = SignedIn(BaiduWorldOf(sim), req);
  if (!user) return fail(-6, "not signed in");
  if (auto why = CheckSharePairs(req); !why.empty()) return fail(2, why);
  std::string surl = req.get_param_value("surl");
  auto share = store.BySurl(surl);
  if (!share || share->expired) return fail(-9, "no such share");
  if (req.get_param_value("bdstoken") != BdstokenFor(user->bduss)) return fail(2, "bad bdstoken");
  // Must match exactly, including the surl from this same request, so a client has to come from
  // the entry page of the share it verifies.
  if (req.get_header_value("Referer") != sim.Url("baidu_pan") + "/share/init?surl=" + surl)
    return fail(2, "bad referer");
  // Only their presence counts; both fields may be empty.
  if (!req.has_param("vcode") || !req.has_param("vcode_str")) return fail(2, "vcode fields missing");
  // A share without a code has nothing to verify, so it fails here even when pwd is empty too.
  if (share->pwd.empty() || req.get_param_value("pwd") != share->pwd) return fail(-9, "wrong code");
  std::string access = AccessCookieFor(*share);
  // The one-day lifetime is left to the client's cookie handling; HasAccess compares just the
  // value. The reply repeats that value as "randsk".
  res.set_header("Set-Cookie", "BDCLND=" + access + "; Path=/; Max-Age=86400");
  Reply(res, {{"errno", 0}, {"err_msg", ""}, {"randsk", access}, {"request_id", ++request_id}});
}

// Every test, including limit and name clashes, comes before the first write, so a refused
// transfer leaves the user's tree as it was.
void ServeTransfer(Sim& sim, ShareStore& store, const httplib::Request& req, httplib::Response& res) {
  store.Count("transfer");
  auto fail = [&](int errno_value, const std::string& why) {
    Reply(res, {{"errno", errno_value}, {"show_msg", why}, {"request_id", ++request_id}});
  };
  BaiduWorld& world = BaiduWorldOf(sim);
  auto user = SignedIn(world, req);
  if (!user) return fail(-6, "not signed in");
  if (auto why = CheckSharePairs(req); !why.empty()) return fail(2, why);
  if (req.get_param_value("bdstoken") != BdstokenFor(user->bduss)) return fail(2, "bad bdstoken");
  uint64_t shareid = 0;
  try {
    // Throws when the text holds no number or one above 64 bits; both end as errno 2.
    shareid = std::stoull(req.get_param_value("shareid"));
  } catch (const std::exception&) {
    return fail(2, "bad shareid");
  }
  auto share = store.ByShareId(shareid);
  if (!share || share->expired) return fail(-9, "no such share");
  if (req.get_param_value("from") != std::to_string(share->share_uk)) return fail(2, "bad from");
  if (req.get_header_value("Referer") != sim.Url("baidu_pan") + "/s/1" + share->surl) return fail(2, "bad referer");
  if (!HasAccess(*share, req)) return fail(-9, "no access");
  // With exceptions turned off, broken JSON gives a discarded value, which is not an array and is
  // refused below.
  auto fsids = json::parse(req.get_param_value("fsidlist"), nullptr, false);
  if (!fsids.is_array() || fsids.empty()) return fail(2, "bad fsidlist");
  std::vector<SimShareItem> chosen;
  for (const auto& id : fsids) {
    // Ids must be plain JSON numbers; a quoted id is refused.
    if (!id.is_number_unsigned()) return fail(2, "bad fsidlist");
    // Only top-level items can be picked. In the seeded "vmThreeItems", 700000000001 is the folder
    // "分享 资料" and is accepted, while 700000000002 is a file inside it and is refused.
    auto it = std::find_if(share->items.begin(), share->items.end(), [&](const SimShareItem& item) {
      return item.fs_id == id.get<uint64_t>() && IsTopLevel(item);
    });
    if (it == share->items.end()) return fail(2, "fs_id not in share");
    chosen.push_back(*it);
  }
  std::string dest = req.get_param_value("path");
  auto dest_dir = world.Meta(user->uid, dest);
  if (!dest_dir || !dest_dir->isdir) return fail(2, "no such folder");

  // Folders don't count towards the limit: "分享 资料" brings four entries but adds 2, and all three
  // top-level items together give 4.
  int files = 0;
  for (const auto& item : chosen)
    for (const auto& e : Subtree(*share, item.path)) files += e.isdir ? 0 : 1;
  int limit = store.Limit(user->uid);
  // The root needs its own case, or "a" would become "//a"; with "/资料" it becomes "/资料/a".
  auto dest_of = [&](const std::string& rel) { return (dest == "/" ? "" : dest) + "/" + rel; };
  // Exactly the limit still passes. The reply shares errno 12 with a name clash, but its one info
  // entry has errno 0 instead of -30.
  if (files > limit) {
    return Reply(res, {{"errno", 12},
                       {"info", {{{"path", SharerPath(chosen[0].path)}, {"errno", 0}, {"fsid", chosen[0].fs_id}}}},
                       {"target_file_nums", files},
                       {"target_file_nums_limit", limit},
                       {"request_id", ++request_id}});
  }
  // Only the chosen top-level names are compared, so an existing folder is a clash and is not
  // merged. One clash stops the whole transfer, and all of them are reported.
  json clashes = json::array();
  for (const auto& item : chosen)
    if (world.Meta(user->uid, dest_of(item.path)))
      clashes.push_back({{"path", SharerPath(item.path)}, {"errno", -30}, {"fsid", item.fs_id}});
  if (!clashes.empty()) {
    return Reply(res, {{"errno", 12},
                       {"info", clashes},
                       {"target_file_nums", files},
                       {"target_file_nums_limit", limit},
                       {"request_id", ++request_id}});
  }

  ContentStore& content = ContentStoreOf(sim);
  json info = json::array(), moved = json::array();
  for (const auto& item : chosen) {
    // Folders come before their contents here. Otherwise AddEntry would create the missing folder
    // itself and then refuse the shared one as a duplicate.
    for (const auto& e : Subtree(*share, item.path)) {
      BaiduSimEntry entry;
      entry.path = dest_of(e.path);
      entry.isdir = e.isdir;
      entry.size = e.size;
      if (!e.isdir) {
        // The same bytes for everyone who saves this item; their MD5 is what the tree reports.
        std::string name = fmt::format("share-{}", e.fs_id);
        // The name depends on the fs_id alone, so the content is made on the first save and reused
        // for later users.
        if (!content.Get(name)) content.PutGenerated(name, e.size);
        entry.md5 = content.Md5Of(name);
        content.MapBaiduPath(user->uid, entry.path, name);
      }
      // The share's fs_id is not copied; AddEntry numbers entries that arrive with 0. The old id
      // appears in the reply as from_fs_id.
      world.AddEntry(user->uid, entry);
    }
    info.push_back({{"path", SharerPath(item.path)}, {"fsid", item.fs_id}, {"errno", 0}});
    moved.push_back({{"from", SharerPath(item.path)}, {"to", dest_of(item.path)}, {"from_fs_id", item.fs_id}});
  }
  // Counts successful transfers only, while the store's "transfer" count above includes refused
  // ones.
  world.Count("share/transfer/saved");
  Reply(res, {{"errno", 0},
              {"info", info},
              {"extra", {{"list", moved}}},
              {"show_msg", ""},
              {"task_id", 0},
              {"request_id", ++request_id}});
}

// Leaves each fs_id at 0 for Put to fill in.
std::vector<SimShareItem> Items(std::initializer_list<std::tuple<const char*, bool, int64_t>> list) {
  std::vector<SimShareItem> out;
  for (auto [path, isdir, size] : list) out.push_back({path, isdir, size, 0});
  return out;
}

}  // namespace

// The order of these calls and of their items fixes the ids: the six items of the first share get
// 700000000001 to 700000000006, the next two shares 700000000007 and 700000000008. A share added
// in front would shift them.
ShareStore::ShareStore() {
  Put({"vmThreeItems", "vm42", false, 0, 0,
       Items({{"分享 资料", true, 0},
              {"分享 资料/a,b.txt", false, 2000},
              {"分享 资料/子目录", true, 0},
              {"分享 资料/子目录/深 层.bin", false, 70000},
              {"说明.md", false, 300},
              {"逗号,名字.txt", false, 50}})});
  Put({"vmOpenFile", "", false, 0, 0, Items({{"公开 文件.txt", false, 1234}})});
  Put({"vmExpired", "dead", true, 0, 0, Items({{"旧.txt", false, 10}})});
}

// Normalizes the share, then stores it over any other with the same surl. Items put with fs_id 0
// get new ids on each call, so a replaced share no longer answers to its old ones.
void ShareStore::Put(SimShare share) {
  std::lock_guard lock(mu_);
  // Derived from the surl, so replacing a share keeps its shareid within one run. The result lies
  // between 1000000 and 9000999999.
  if (share.shareid == 0) share.shareid = 1000000 + std::hash<std::string>{}(share.surl) % 9000000000ULL;
  if (share.share_uk == 0) share.share_uk = kSharerUk;
  // Missing parents first, so each folder precedes what it holds.
  std::vector<SimShareItem> items;
  std::set<std::string> seen;
  for (auto& item : share.items) {
    // Each slash ends one parent: "a/b/c.txt" yields "a", then "a/b", before the file itself is
    // added below.
    for (size_t slash = item.path.find('/'); slash != std::string::npos; slash = item.path.find('/', slash + 1)) {
      std::string parent = item.path.substr(0, slash);
      if (seen.insert(parent).second) items.push_back({parent, true, 0, 0});
    }
    // The first mention of a path wins. A folder listed after its own contents is already there
    // and is dropped.
    if (seen.insert(item.path).second) items.push_back(item);
  }
  // Numbering waits until the order is settled, so added parents get ids too.
  for (auto& item : items) {
    if (item.fs_id == 0) item.fs_id = next_fs_id_++;
    if (item.isdir) item.size = 0;
  }
  share.items = std::move(items);
  // std::move is only a cast here, so the key is still read from share.surl before the assignment
  // empties it.
  shares_[share.surl] = std::move(share);
}

// Returns a copy, so a handler can go on using it without the lock while Put replaces the share.
std::optional<SimShare> ShareStore::BySurl(const std::string& surl) const {
  std::lock_guard lock(mu_);
  if (auto it = shares_.find(surl); it != shares_.end()) return it->second;
  return std::nullopt;
}

std::optional<SimShare> ShareStore::ByShareId(uint64_t shareid) const {
  std::lock_guard lock(mu_);
  for (const auto& [surl, share] : shares_)
    if (share.shareid == shareid) return share;
  return std::nullopt;
}

void ShareStore::SetLimit(uint64_t uid, int limit) {
  std::lock_guard lock(mu_);
  limits_[uid] = limit;
}

// A limit of 0 set on purpose is kept apart from no limit set: it blocks every transfer that holds
// a file.
int ShareStore::Limit(uint64_t uid) const {
  std::lock_guard lock(mu_);
  auto it = limits_.find(uid);
  return it == limits_.end() ? kDefaultShareTransferLimit : it->second;
}

void ShareStore::Count(const std::string& what) {
  std::lock_guard lock(mu_);
  ++counts_[what];
}

// Uses find, so asking about a route that was not called adds no entry to the counts.
int ShareStore::Requests(const std::string& what) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(what);
  return it == counts_.end() ? 0 : it->second;
}

json ShareStore::State() const {
  std::lock_guard lock(mu_);
  json shares = json::array();
  for (const auto& [surl, s] : shares_) {
    json items = json::array();
    for (const auto& i : s.items) items.push_back({{"path", i.path}, {"isdir", i.isdir}, {"size", i.size}, {"fs_id", i.fs_id}});
    shares.push_back({{"surl", surl}, {"pwd", s.pwd}, {"expired", s.expired}, {"shareid", s.shareid}, {"items", items}});
  }
  json limits = json::object();
  // JSON object keys are strings, so the uid is written as text.
  for (const auto& [uid, limit] : limits_) limits[std::to_string(uid)] = limit;
  return {{"shares", shares}, {"limits", limits}, {"requests", counts_}};
}

// The inner block releases registry_mu before FreshStore locks it again; std::mutex is not
// recursive, so holding it across the call would deadlock.
ShareStore& ShareStoreOf(Sim& sim) {
  {
    std::lock_guard lock(registry_mu);
    auto it = Registry().find(&sim);
    if (it != Registry().end()) return *it->second;
  }
  return *FreshStore(sim);
}

std::string SharerPath(const std::string& item_path) { return "/我的分享/" + item_path; }

// Starts over with the seeded shares on each call. The handlers own the store jointly but hold the
// Sim by reference, so the Sim must outlive the server.
void InstallBaiduShare(Sim& sim, httplib::Server& server) {
  auto store = FreshStore(sim);
  sim.AddStateProvider("baidu_share", [store] { return store->State(); });
  // Captures one path segment, such as "1vmOpenFile", leading "1" included.
  server.Get(R"(/s/([^/]+))", [&sim, store](const httplib::Request& req, httplib::Response& res) {
    ServeSharePage(sim, *store, req.matches[1], req, res);
  });
  server.Get("/share/init", [&sim, store](const httplib::Request& req, httplib::Response& res) {
    ServeInitPage(sim, *store, req, res);
  });
  server.Post("/share/verify", [&sim, store](const httplib::Request& req, httplib::Response& res) {
    ServeVerify(sim, *store, req, res);
  });
  server.Post("/share/transfer", [&sim, store](const httplib::Request& req, httplib::Response& res) {
    ServeTransfer(sim, *store, req, res);
  });

  server.Post("/__sim/baidu/shares", [&sim, store](const httplib::Request& req, httplib::Response& res) {
    auto j = json::parse(req.body, nullptr, false);
    if (!j.is_object() || !j.contains("surl") || !j["surl"].is_string() || !j.contains("items") ||
        !j["items"].is_array()) {
      res.status = 400;
      return Reply(res, {{"error", "surl and items are required"}});
    }
    // Filled completely before Put, so one bad item rejects the request and leaves an existing
    // share untouched.
    SimShare share;
    share.surl = j["surl"].get<std::string>();
    share.pwd = j.value("pwd", std::string());
    share.expired = j.value("expired", false);
    for (const auto& item : j["items"]) {
      if (!item.is_object() || !item.contains("path") || !item["path"].is_string()) {
        res.status = 400;
        return Reply(res, {{"error", "every item needs a path"}});
      }
      share.items.push_back({item["path"].get<std::string>(), item.value("isdir", false), item.value("size", int64_t{0}), 0});
    }
    // Passes a copy, which keeps share.surl usable for the link below.
    store->Put(share);
    Reply(res, {{"link", sim.Url("baidu_pan") + "/s/1" + share.surl}});
  });
  server.Post("/__sim/baidu/share/limit", [store](const httplib::Request& req, httplib::Response& res) {
    auto j = json::parse(req.body, nullptr, false);
    if (!j.is_object() || !j.contains("uid") || !j.contains("limit")) {
      res.status = 400;
      return Reply(res, {{"error", "uid and limit are required"}});
    }
    // The uid is not looked up, so a limit can be set before the user is added.
    store->SetLimit(j["uid"].get<uint64_t>(), j["limit"].get<int>());
    Reply(res, {{"ok", true}});
  });
}

}  // namespace velmora::sim
