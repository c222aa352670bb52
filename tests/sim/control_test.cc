// velmora-sim's control service as the demo uses it: the gcid it states for every Baidu file is
// the one Velmora computes from the bytes the content service serves, and every secret it hands
// out is listed.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "hovana/gcid.h"
#include "testkit/testkit.h"

namespace velmora {
namespace {

using json = nlohmann::json;

// Fetches and parses one JSON answer. No reply gives a null value and a recorded failure; a body
// that is not JSON gives a discarded value instead of an exception, so callers that only want to
// check an error status can ignore the result.
json GetJson(const std::string& base, const std::string& path, int want_status = 200) {
  httplib::Client c(base);
  c.set_read_timeout(30, 0);
  auto r = c.Get(path);
  EXPECT_TRUE(r) << base << path;
  if (!r) return json();
  EXPECT_EQ(r->status, want_status) << path << ": " << r->body;
  return json::parse(r->body, nullptr, false);
}

TEST(SimControlTest, BaiduFilesCarryTheGcidOfTheBytesTheirDownloadServes) {
  testkit::SimProcess sim({"--seed", "7"});
  json state = GetJson(sim.control_url(), "/__sim/state");
  const std::string content = state["services"]["baidu_content"];
  json files = GetJson(sim.control_url(), "/__sim/baidu/files?uid=3000000001")["files"];
  ASSERT_GE(files.size(), 5u) << files;

  std::set<std::string> paths;
  // Gathered over the whole loop and checked after it, so the test fails if the sample ever loses
  // its file above 262144 bytes or its empty one, even when each remaining gcid matches.
  bool multi_block = false, empty = false;
  testkit::TempDir dir;
  for (const auto& f : files) {
    const std::string path = f["path"];
    paths.insert(path);
    const int64_t size = f["size"];
    multi_block = multi_block || size > 256 * 1024;
    empty = empty || size == 0;
    // The file the PCS host's download link points at for this path.
    httplib::Client c(content);
    c.set_read_timeout(30, 0);
    // The content service names the file "u", the uid, "-" and the fs_id, so an fs_id of 12 would
    // be fetched as /file/u3000000001-12.
    auto r = c.Get("/file/u3000000001-" + std::to_string(f["fs_id"].get<uint64_t>()));
    ASSERT_TRUE(r && r->status == 200) << path;
    // Compared before hashing, so a cut-off body shows up as a wrong length and not as a puzzling
    // gcid mismatch.
    ASSERT_EQ(int64_t(r->body.size()), size) << path;
    // CalcFileGcid takes a path, so the body goes to disk first. Each round reuses the same name
    // and depends on WriteFile replacing the previous content.
    auto local = dir / "f.bin";
    testkit::WriteFile(local, r->body);
    auto gcid = hovana::CalcFileGcid(local);
    ASSERT_TRUE(gcid.has_value()) << path;
    EXPECT_EQ(f["gcid"], gcid->gcid) << path;
  }
  EXPECT_TRUE(multi_block && empty) << "the sample holds a file of several blocks and an empty one";
  // Non-ASCII letters, "&" and "?" have to arrive in the JSON as they are, not URL-escaped.
  EXPECT_TRUE(paths.contains("/资料/子目录/c&d?.bin")) << files;

  // A well-formed uid that has no account answers 404, while one that is not a number answers 400.
  GetJson(sim.control_url(), "/__sim/baidu/files?uid=1", 404);
  GetJson(sim.control_url(), "/__sim/baidu/files?uid=x", 400);
}

TEST(SimControlTest, ListsEverySecretItHandedOut) {
  testkit::SimProcess sim;
  httplib::Client web(sim.settings().hovana_web_url);
  auto signin = web.Post("/web/signin", "", "application/json");
  ASSERT_TRUE(signin && signin->status == 200);
  json answer = json::parse(signin->body);

  // Read after the sign-in, since the list has to include the tokens that answer just handed out.
  json state = GetJson(sim.control_url(), "/__sim/state");
  json secrets = GetJson(sim.control_url(), "/__sim/secrets")["secrets"];
  auto listed = [&](const std::string& s) { return std::find(secrets.begin(), secrets.end(), s) != secrets.end(); };
  EXPECT_TRUE(listed(answer["credentials"]["access_token"]));
  EXPECT_TRUE(listed(answer["credentials"]["refresh_token"]));
  EXPECT_TRUE(listed(answer["captcha"]["token"]));
  // With no users the loop below would pass without checking anything.
  ASSERT_FALSE(state["baidu"]["users"].empty());
  for (const auto& u : state["baidu"]["users"]) EXPECT_TRUE(listed(u["bduss"])) << u;
}

}  // namespace
}  // namespace velmora
