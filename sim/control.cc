/*
 * Answers two GET routes with data gathered from the other simulated services at request time, and
 * keeps no state of its own. The file listing walks one user's Baidu tree and joins each file to
 * its stored content, while the secrets listing concatenates what each service reports. The
 * handlers hold the Sim by reference, so it must outlive the server.
 */
#include "sim/control.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "sim/baidu_content.h"
#include "sim/baidu_world.h"
#include "sim/hovana_account.h"
#include "sim/sim.h"
#include "util/md5.h"

namespace velmora::sim {
namespace {

using nlohmann::json;

void Reply(httplib::Response& res, const json& j, int status = 200) {
  res.status = status;
  res.set_content(j.dump(), "application/json");
}

// Every file below `dir` of the user's tree, folders first searched breadth-first.
void CollectFiles(Sim& sim, uint64_t uid, const std::string& dir, json& out) {
  BaiduWorld& world = BaiduWorldOf(sim);
  ContentStore& store = ContentStoreOf(sim);
  std::vector<std::string> folders{dir};
  // Goes by index because the body appends to folders, which can reallocate the vector and would
  // invalidate iterators. Subfolders join the end of the queue, so the loop ends once no folder is
  // left unread.
  for (size_t i = 0; i < folders.size(); ++i) {
    for (const auto& e : world.List(uid, folders[i])) {
      if (e.isdir) {
        folders.push_back(e.path);
        continue;
      }
      json file = {{"path", e.path}, {"size", e.size}, {"md5", e.md5}, {"fs_id", e.fs_id}};
      auto name = ContentNameOfBaiduFile(sim, uid, e.path);
      // A file without a content name, or whose content the store lacks, is still listed, just
      // without gcid and content_size.
      auto content = name ? store.Get(*name) : std::nullopt;
      if (content) {
        file["gcid"] = ContentGcid(store, *content);
        file["content_size"] = content->size;
      }
      out.push_back(std::move(file));
    }
  }
}

}  // namespace

void InstallControl(Sim& sim, httplib::Server& server) {
  server.Get("/__sim/baidu/files", [&sim](const httplib::Request& req, httplib::Response& res) {
    uint64_t uid = 0;
    try {
      uid = std::stoull(req.get_param_value("uid"));
    } catch (const std::exception&) {
      return Reply(res, {{"error", "uid is required"}}, 400);
    }
    // Tells an unknown user (404) from a known one with no files, who gets an empty list.
    if (!BaiduWorldOf(sim).UserByUid(uid)) return Reply(res, {{"error", "unknown user"}}, 404);
    json files = json::array();
    CollectFiles(sim, uid, "/", files);
    Reply(res, {{"uid", uid}, {"files", files}});
  });

  server.Get("/__sim/secrets", [&sim](const httplib::Request&, httplib::Response& res) {
    json secrets = json::array();
    for (const auto& u : BaiduWorldOf(sim).Users()) {
      secrets.push_back(u.bduss);
      // The sign-in page derives the other two cookies from the BDUSS.
      secrets.push_back(Md5Hex("stoken:" + u.bduss));
      secrets.push_back(Md5Hex("ptoken:" + u.bduss));
    }
    // HovanaAccountOf returns null for a service that was not installed, which is then skipped.
    for (const char* service : {"hovana_account", "hovana_account_dev"})
      if (auto account = HovanaAccountOf(sim, service))
        for (auto& s : account->IssuedSecrets()) secrets.push_back(std::move(s));
    for (auto& s : sim.NotedSecrets()) secrets.push_back(std::move(s));
    Reply(res, {{"secrets", secrets}});
  });
}

}  // namespace velmora::sim
