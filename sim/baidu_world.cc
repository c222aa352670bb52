/*
 * Keeps the simulated accounts and their file trees, one BaiduWorld per Sim, and installs the HTTP
 * routes of the forum, passport and file services that work on them. Each tree is a vector of
 * entries with two indexes holding positions in it, by path and by parent folder, and all of them
 * change together under the world's mutex. InstallBaiduPcs starts a fresh world; most other routes
 * look up the current one at each request, so they follow a replacement. Content MD5s are worked
 * out on first reading and then kept in the tree.
 */
#include "sim/baidu_world.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sim/baidu_content.h"
#include "sim/baidu_pcs_files.h"
#include "sim/sim.h"
#include "util/md5.h"

namespace velmora::sim {
namespace {

// Guards the registry map only, not the worlds in it.
std::mutex registry_mu;
std::map<const Sim*, std::shared_ptr<BaiduWorld>>& Registry() {
  static std::map<const Sim*, std::shared_ptr<BaiduWorld>> r;
  return r;
}

// Replaces the world this Sim had; the seed makes the new one start with the same users and ids.
std::shared_ptr<BaiduWorld> FreshWorld(Sim& sim) {
  std::lock_guard lock(registry_mu);
  auto world = std::make_shared<BaiduWorld>(sim.Seed());
  Registry()[&sim] = world;
  return world;
}

void Json(httplib::Response& res, const nlohmann::json& j) { res.set_content(j.dump(), "application/json"); }

// Both signature checks compare against this form, so a sign in lower case is refused. The cast is
// there because toupper is undefined for negative char values.
std::string UpperMd5(std::string_view s) {
  std::string h = Md5Hex(s);
  for (auto& c : h) c = char(std::toupper(static_cast<unsigned char>(c)));
  return h;
}


// Gives "" for the root, "/" for "/apps" and "/资料" for "/资料/a b.txt". The path must contain a
// slash; AddEntryLocked makes sure of that first, since its recursion ends only by reaching the
// root.
std::string Parent(const std::string& path) {
  if (path == "/") return "";
  auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Called by several installers, so users can be added through any of those servers. The world is
// looked up for each request, which makes the order of installation unimportant here.
void AddUserRoute(Sim& sim, httplib::Server& server) {
  server.Post("/__sim/baidu/users", [&sim](const httplib::Request& req, httplib::Response& res) {
    auto j = nlohmann::json::parse(req.body, nullptr, false);
    if (!j.is_object() || !j.contains("uid") || !j.contains("name") || !j.contains("bduss")) {
      res.status = 400;
      Json(res, {{"error", "uid, name and bduss are required"}});
      return;
    }
    BaiduSimUser u;
    u.uid = j["uid"].get<uint64_t>();
    u.name = j["name"].get<std::string>();
    u.bduss = j["bduss"].get<std::string>();
    u.sex = j.value("sex", 0);
    u.age = j.value("age", std::string("1"));
    BaiduWorldOf(sim).PutUser(u);
    Json(res, {{"ok", true}});
  });
}

}  // namespace

BaiduWorld::BaiduWorld(uint64_t seed) : seed_(seed) {
  // Ties the seeded BDUSS values to the seed, as eight hex digits: seed 1 gives "9e3779b1", seed 0
  // gives "00000000".
  std::string tag = fmt::format("{:08x}", seed * 2654435761u % 0xffffffffu);
  PutUser({3000000001, "velmora_alice", "alice-" + tag + "-Zm9vYmFy~LWRlZmF1bHQ", 1, "5.5"});
  PutUser({3000000002, "Bob 测试&x", "bob-" + tag + "-YmFyYmF6~LWJvYg", 2, "2"});
}

// Builds the starting tree of one user and both its indexes. The caller must hold mu_, as PutUser
// does.
void BaiduWorld::SeedTree(uint64_t uid) {
  std::vector<BaiduSimEntry> tree;
  // Makes ids repeatable for a given seed. With uid 3000000001 and seed 7 the base is
  // 3000000001007, so "/" gets 3000000001008 and the mtime 1700001008.
  uint64_t id = uid * 1000 + seed_ % 1000;
  auto add = [&](std::string path, bool isdir, int64_t size) {
    BaiduSimEntry e;
    e.path = std::move(path);
    e.isdir = isdir;
    e.size = size;
    e.fs_id = ++id;
    e.mtime = 1700000000 + int64_t(id % 100000);
    tree.push_back(std::move(e));
  };
  // Folders are added before what they hold, and List later returns children in this order. A new
  // line in the middle shifts the ids and times of those after it.
  add("/", true, 0);
  add("/资料", true, 0);
  add("/资料/a b.txt", false, 1234);
  add("/资料/子目录", true, 0);
  add("/资料/子目录/c&d?.bin", false, 1 << 20);
  add("/资料/子目录/..hidden", false, 7);
  add("/apps", true, 0);
  add("/apps/notes<1>.md", false, 42);
  add("/empty", true, 0);
  add("/top.zip", false, 0);
  auto& index = by_path_[uid];
  auto& children = by_parent_[uid];
  index.clear();
  children.clear();
  // The indexes store positions, not pointers, because the vector may move its entries when it
  // grows. Entries must therefore not be removed or reordered without rebuilding both.
  for (size_t i = 0; i < tree.size(); ++i) {
    index[tree[i].path] = i;
    if (tree[i].path != "/") children[Parent(tree[i].path)].push_back(i);
  }
  trees_[uid] = std::move(tree);
}

bool BaiduWorld::AddEntry(uint64_t uid, BaiduSimEntry entry) {
  std::lock_guard lock(mu_);
  return AddEntryLocked(uid, std::move(entry));
}

// Does the work of AddEntry with mu_ already held; it calls itself for missing folders, and
// locking again there would deadlock. Returns false for an unknown user, a path that is the root
// or not absolute, a path already taken, or a parent that is a file.
bool BaiduWorld::AddEntryLocked(uint64_t uid, BaiduSimEntry entry) {
  auto tree = trees_.find(uid);
  if (tree == trees_.end() || entry.path.empty() || entry.path.front() != '/' || entry.path == "/") return false;
  auto& index = by_path_[uid];
  if (index.contains(entry.path)) return false;
  std::string parent = Parent(entry.path);
  // For "/x/y/z.txt" this creates "/x", then "/x/y", then the file. The recursion climbs to an
  // existing ancestor before it adds anything, so a failure such as "/top.zip/a/b.txt" leaves no
  // half-made folders.
  if (auto p = index.find(parent); p == index.end()) {
    BaiduSimEntry dir;
    dir.path = parent;
    dir.isdir = true;
    if (!AddEntryLocked(uid, dir)) return false;
  } else if (!tree->second[p->second].isdir) {
    return false;
  }
  if (entry.fs_id == 0) entry.fs_id = ++next_added_id_;
  if (entry.mtime == 0) entry.mtime = 1700000000 + int64_t(entry.fs_id % 100000);
  if (entry.isdir) entry.size = 0;
  // Read only now, because creating the parents above has appended to the same vector.
  size_t at = tree->second.size();
  // Both indexes are updated before the move below, which empties entry.path.
  index[entry.path] = at;
  by_parent_[uid][parent].push_back(at);
  tree->second.push_back(std::move(entry));
  return true;
}

// Adds a user or replaces the one with the same uid. The tree of an existing uid is kept, so files
// saved earlier survive a change of name or BDUSS.
void BaiduWorld::PutUser(BaiduSimUser user) {
  std::lock_guard lock(mu_);
  std::erase_if(users_, [&](const BaiduSimUser& u) { return u.uid == user.uid; });
  // Copied out because user is moved from on the next line.
  uint64_t uid = user.uid;
  users_.push_back(std::move(user));
  if (!trees_.contains(uid)) SeedTree(uid);
}

std::optional<BaiduSimUser> BaiduWorld::UserByBduss(const std::string& bduss) const {
  std::lock_guard lock(mu_);
  // An empty BDUSS matches nobody, even if a user was added with an empty one.
  for (const auto& u : users_)
    if (!bduss.empty() && u.bduss == bduss) return u;
  return std::nullopt;
}

std::optional<BaiduSimUser> BaiduWorld::UserByUid(uint64_t uid) const {
  std::lock_guard lock(mu_);
  for (const auto& u : users_)
    if (u.uid == uid) return u;
  return std::nullopt;
}

std::optional<BaiduSimUser> BaiduWorld::UserByName(const std::string& name) const {
  std::lock_guard lock(mu_);
  for (const auto& u : users_)
    if (u.name == name) return u;
  return std::nullopt;
}

std::vector<BaiduSimUser> BaiduWorld::Users() const {
  std::lock_guard lock(mu_);
  return users_;
}

// Fills missing MD5s in copies of tree entries and stores them back for the next reader. Call it
// without mu_: the hashing runs unlocked so that it holds up no other caller, and the lock is
// taken only for storing.
void BaiduWorld::FillMd5(uint64_t uid, std::vector<BaiduSimEntry>& entries) const {
  bool filled = false;
  for (auto& e : entries) {
    // Entries that already carry an MD5, such as files saved from a share, keep it.
    if (e.isdir || !e.md5.empty()) continue;
    e.md5 = GeneratedContentMd5(ContentKeyOf(TreeContentName(uid, e.fs_id), seed_), e.size);
    filled = true;
  }
  if (!filled) return;
  // The tree may have changed during the hashing, so each entry is found again by path and must
  // still have the same fs_id.
  std::lock_guard lock(mu_);
  auto tree = trees_.find(uid);
  if (tree == trees_.end()) return;
  // SeedTree creates the tree and both indexes together, so at() finds the index of any uid that
  // has a tree.
  const auto& index = by_path_.at(uid);
  for (const auto& e : entries) {
    auto at = index.find(e.path);
    if (at == index.end()) continue;
    BaiduSimEntry& kept = tree->second[at->second];
    if (kept.fs_id == e.fs_id && kept.md5.empty()) kept.md5 = e.md5;
  }
}

// Copies the entry under the lock and lets go before FillMd5, which locks again. The vector of one
// element is there to fit its parameter.
std::optional<BaiduSimEntry> BaiduWorld::Meta(uint64_t uid, const std::string& path) const {
  std::vector<BaiduSimEntry> found;
  {
    std::lock_guard lock(mu_);
    auto it = trees_.find(uid);
    if (it == trees_.end()) return std::nullopt;
    const auto& index = by_path_.at(uid);
    auto at = index.find(path);
    if (at == index.end()) return std::nullopt;
    found.push_back(it->second[at->second]);
  }
  FillMd5(uid, found);
  return found.front();
}

// Returns direct children only, in the order they were added. An unknown user, a missing folder, a
// file and an empty folder all give an empty list.
std::vector<BaiduSimEntry> BaiduWorld::List(uint64_t uid, const std::string& dir) const {
  std::vector<BaiduSimEntry> out;
  {
    std::lock_guard lock(mu_);
    auto it = trees_.find(uid);
    if (it == trees_.end()) return out;
    const auto& children = by_parent_.at(uid);
    if (auto c = children.find(dir); c != children.end())
      for (size_t at : c->second) out.push_back(it->second[at]);
  }
  FillMd5(uid, out);
  return out;
}

// Reads only the isdir flags, so it stays under one lock and computes no MD5.
bool BaiduWorld::HasSubfolder(uint64_t uid, const std::string& dir) const {
  std::lock_guard lock(mu_);
  auto it = trees_.find(uid);
  if (it == trees_.end()) return false;
  const auto& children = by_parent_.at(uid);
  auto c = children.find(dir);
  if (c == children.end()) return false;
  return std::any_of(c->second.begin(), c->second.end(), [&](size_t at) { return it->second[at].isdir; });
}

void BaiduWorld::Count(const std::string& what) {
  std::lock_guard lock(mu_);
  ++counts_[what];
}

nlohmann::json BaiduWorld::State() const {
  std::lock_guard lock(mu_);
  nlohmann::json users = nlohmann::json::array();
  for (const auto& u : users_)
    users.push_back({{"uid", u.uid}, {"name", u.name}, {"bduss", u.bduss}, {"sex", u.sex}, {"age", u.age}});
  nlohmann::json counts = nlohmann::json::object();
  for (const auto& [k, v] : counts_) counts[k] = v;
  return {{"users", users}, {"requests", counts}};
}

// The block drops registry_mu before FreshWorld takes it again.
BaiduWorld& BaiduWorldOf(Sim& sim) {
  {
    std::lock_guard lock(registry_mu);
    auto it = Registry().find(&sim);
    if (it != Registry().end()) return *it->second;
  }
  return *FreshWorld(sim);
}

// Starts a new world even if BaiduWorldOf has already made one, so users added before this call
// are gone from the current world. The state provider shares ownership of the world it reports.
void InstallBaiduPcs(Sim& sim, httplib::Server& server) {
  // The first of the Baidu services to be installed starts a fresh world for this simulator.
  auto world = FreshWorld(sim);
  sim.AddStateProvider("baidu", [world] { return world->State(); });
  AddUserRoute(sim, server);
  // Metadata, listing and folder creation: sim/baidu_pcs_files.cc.
  InstallBaiduPcsFiles(sim, server, world);
}

void InstallBaiduForum(Sim& sim, httplib::Server& server) {
  AddUserRoute(sim, server);
  // Copied at installation; a later change of the setting does not reach the installed handler.
  const std::string salt = sim.VelmoraSettings().baidu_forum_salt;
  server.Post("/c/s/login", [&sim, salt](const httplib::Request& req, httplib::Response& res) {
    BaiduWorld& world = BaiduWorldOf(sim);
    world.Count("forum/login");
    // The form signature: MD5 of every field but "sign" in key order, then the salt.
    std::map<std::string, std::string> form;
    // The map sorts the fields by key, as the signature needs, and keeps the last of any repeated
    // field.
    for (const auto& [k, v] : req.params) form[k] = v;
    std::string sign = form["sign"];
    form.erase("sign");
    std::string plain;
    // Fields are joined without a separator: b=2 and a=1 give "a=1b=2".
    for (const auto& [k, v] : form) plain += k + "=" + v;
    // Comes after plain is built, because form[...] inserts an empty field when the key is missing
    // and would change the signed text.
    bool device_ok = form.contains("_phone_imei") && form.contains("model") && form.contains("cuid") &&
                     form["_client_version"] == "7.0.0.0" && form["from"] == "mini_ad_wandoujia";
    // Missing or wrong device fields get the same reply and the same count as a wrong signature.
    if (sign != UpperMd5(plain + salt) || !device_ok) {
      world.Count("forum/login/bad_sign");
      return Json(res, {{"error_code", "1990055"}, {"error_msg", "sign error"}});
    }
    std::string token = form["bdusstoken"];
    // The token is the BDUSS plus "|null"; cutting those 5 characters turns "abc|null" into "abc".
    if (!token.ends_with("|null")) return Json(res, {{"error_code", "1"}, {"error_msg", "param error"}});
    auto user = world.UserByBduss(token.substr(0, token.size() - 5));
    if (!user) return Json(res, {{"error_code", "1"}, {"error_msg", "BDUSS invalid"}});
    Json(res, {{"error_code", "0"},
               {"error_msg", ""},
               {"user", {{"id", std::to_string(user->uid)}, {"name", user->name}, {"portrait", "p"}}},
               {"anti", {{"tbs", Md5Hex(user->bduss).substr(0, 26)}}}});
  });
  // Looks a user up by name and needs no signature. The id is a JSON number here, while the login
  // reply gives it as text.
  server.Get("/home/get/panel", [&sim](const httplib::Request& req, httplib::Response& res) {
    BaiduWorld& world = BaiduWorldOf(sim);
    world.Count("forum/panel");
    auto user = world.UserByName(req.get_param_value("un"));
    if (!user) return Json(res, {{"no", 1130004}, {"error", "user not found"}, {"data", nlohmann::json::object()}});
    Json(res, {{"no", 0}, {"error", "success"}, {"data", {{"id", user->uid}, {"name", user->name}}}});
  });
}

void InstallBaiduForumClient(Sim& sim, httplib::Server& server) {
  AddUserRoute(sim, server);
  const std::string salt = sim.VelmoraSettings().baidu_forum_salt;
  server.Get("/c/u/user/profile", [&sim, salt](const httplib::Request& req, httplib::Response& res) {
    BaiduWorld& world = BaiduWorldOf(sim);
    world.Count("forum_client/profile");
    // The raw-query signature: MD5 of the query before "&sign=" without its "&", then the salt.
    std::string target = req.target;
    // Works on the raw target because the parsed parameters are already decoded, and the signature
    // covers the text as it was sent.
    auto q = target.find('?');
    std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    // The last "&sign=" counts, and everything after it is taken as the signature. For
    // "uid=5&a=1&sign=X" the signed text is "uid=5a=1".
    auto at = query.rfind("&sign=");
    if (at == std::string::npos) return Json(res, {{"error_code", "220034"}, {"error_msg", "sign missing"}});
    std::string signed_part = query.substr(0, at);
    std::string plain = signed_part;
    std::erase(plain, '&');
    // 6 is the length of "&sign=".
    if (query.substr(at + 6) != UpperMd5(plain + salt)) {
      world.Count("forum_client/profile/bad_sign");
      return Json(res, {{"error_code", "220034"}, {"error_msg", "sign error"}});
    }
    // Stays 0 when the parameter is missing or not a number, and the lookup then goes on with 0.
    uint64_t uid = 0;
    try {
      uid = std::stoull(req.get_param_value("uid"));
    } catch (...) {
    }
    auto user = world.UserByUid(uid);
    // An unknown uid is not an error here: the code is still "0" and the user object is empty.
    if (!user) return Json(res, {{"error_code", "0"}, {"user", nlohmann::json::object()}});
    Json(res, {{"error_code", "0"},
               {"user",
                {{"id", user->uid},
                 {"name", user->name},
                 {"name_show", user->name + "_show"},
                 {"sex", user->sex},
                 {"tb_age", user->age},
                 {"like_forum_num", 3},
                 {"post_num", 17}}}});
  });
}

// Answers with fixed content that depends on no user or earlier call; the world is used only to
// count the requests.
void InstallBaiduPassport(Sim& sim, httplib::Server& server) {
  server.Get("/wp/api/security/antireplaytoken", [&sim](const httplib::Request&, httplib::Response& res) {
    BaiduWorldOf(sim).Count("passport/antireplaytoken");
    res.set_content(R"({"errno":0,"time":"18a4f3c2b1","msg":"ok"})", "application/json");
  });
  server.Get("/static/touch/js/login_d9bffc9.js", [&sim](const httplib::Request&, httplib::Response& res) {
    BaiduWorldOf(sim).Count("passport/login_js");
    res.set_content(
        "define(function(){var cfg={cert:\"x\",rsa:\"B3C61EBBA4659C4CE3639287EE871F1F48F7930EA977991C7AFE3CC442FEA4"
        "9643212E7D570C853F368065CC57A2014666DA8AE7D493FD47D171C0D894EEE3ED7F99F6798B7FFD7B5873227038AD23E3197631A8"
        "CB642213B9F27D4901AB0D92BFA27542AE890855396ED92775255C977F5C302F1E7ED4B1E369C12CB6B1822F\",error:{}};return "
        "cfg;});",
        "application/javascript");
  });
  server.Get("/", [&sim](const httplib::Request&, httplib::Response& res) {
    BaiduWorldOf(sim).Count("passport/root");
    // Built from the seed, so it is the same for every request to one Sim.
    res.set_header("Trace-Id", "sim-trace-" + std::to_string(sim.Seed()));
    res.set_content("<html><body>passport</body></html>", "text/html");
  });
}

}  // namespace velmora::sim
