/*
 * Serves a sign-in page and answers its button with a credential record built from an account
 * service's sign-in. The sign-in handler copies the settings under the lock, signs the user in,
 * swaps the ID token for one of a chosen lifetime if asked to, and returns JSON that the page's
 * script puts into local storage. The control routes change the same settings, so a change holds
 * from the next sign-in on. Route handlers and the state provider own that shared state jointly.
 */
#include "sim/hovana_web.h"

#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "sim/hovana_account.h"
#include "sim/sim.h"
#include "util/md5.h"

namespace velmora::sim {
namespace {

using json = nlohmann::json;

// An unset optional means the value is worked out at each sign-in from the account service's
// answer, the clock or the user's id, so a default never goes stale here.
struct WebConfig {
  std::string username;  // empty: the account service's seeded user
  std::string account = "hovana_account";
  std::optional<int64_t> expires_in;
  std::optional<std::string> expires_at;
  std::optional<int64_t> token_exp_in;
  bool captcha = true;
  std::optional<std::string> deviceid;
};

struct WebState {
  std::mutex mu;
  WebConfig config;  // guarded by mu
  int64_t signins = 0;  // guarded by mu
  std::string last_sub;  // guarded by mu
};

// Two hex digits per byte, so RandomHex(24) gives 48 characters. The generator is shared between
// calls and is not thread-safe by itself, hence the static mutex.
std::string RandomHex(size_t bytes) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  std::string out;
  for (size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", unsigned(rng() & 0xff));
  return out;
}

// gmtime_r fills a caller-owned struct, so handlers on different threads do not overwrite each
// other's result. UtcText(0) gives "1970-01-01T00:00:00Z".
std::string UtcText(int64_t unix_seconds) {
  std::time_t t = unix_seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void Json(httplib::Response& res, const json& j, int status = 200) {
  res.status = status;
  res.set_content(j.dump(), "application/json");
}

// An ID token of the account service with the given lifetime, through its control API.
std::optional<std::string> MintToken(const std::string& account_url, const std::string& sub, int64_t exp_in) {
  httplib::Client client(account_url);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  json body = {{"claims", {{"sub", sub}}}, {"exp_in", exp_in}};
  auto r = client.Post("/__sim/hovana/account/id_token", body.dump(), "application/json");
  if (!r || r->status != 200) return std::nullopt;
  // With exceptions turned off, text that is not JSON parses to a discarded value. That value is
  // not an object, so the next check turns it into nullopt.
  json answer = json::parse(r->body, nullptr, false);
  if (!answer.is_object() || !answer.contains("id_token")) return std::nullopt;
  return answer["id_token"].get<std::string>();
}

std::string Page(const std::string& client_id) {
  // The text is a format string: {0} takes the client id, and each doubled brace becomes a single
  // one in the script. The id goes in as dumped JSON, which supplies the quotes and escapes of a
  // JavaScript string literal.
  return fmt::format(R"html(<!doctype html><html><head><meta charset="utf-8"><title>Hovana 云盘</title></head>
<body><h1>Hovana 云盘</h1><p id="state">未登录</p>
<button id="signin" data-test="hv-signin">登录</button>
<script>
const clientId = {0};
const state = document.getElementById('state');
if (localStorage.getItem('credentials_' + clientId)) state.textContent = '已登录';
document.getElementById('signin').addEventListener('click', async () => {{
  const r = await fetch('/web/signin', {{ method: 'POST' }});
  const j = await r.json();
  if (!r.ok) {{ state.textContent = j.error; return; }}
  localStorage.setItem('credentials_' + clientId, JSON.stringify(j.credentials));
  if (j.captcha) localStorage.setItem('captcha_' + clientId, JSON.stringify(j.captcha));
  localStorage.setItem('deviceid', j.deviceid);
  state.textContent = '已登录 ' + j.credentials.sub;
}});
</script></body></html>)html",
                     json(client_id).dump());
}

}  // namespace

// The handlers keep a reference to sim, so it must outlive the server's use of these routes. The
// client id is read once here and stays fixed for the page.
void InstallHovanaWeb(Sim& sim, httplib::Server& server) {
  auto state = std::make_shared<WebState>();
  const std::string client_id = sim.VelmoraSettings().hovana_client_id;
  sim.AddStateProvider("hovana_web", [state] {
    std::lock_guard lock(state->mu);
    return json{{"signins", state->signins}, {"last_sub", state->last_sub}};
  });

  server.Get("/", [client_id](const httplib::Request&, httplib::Response& res) {
    res.set_content(Page(client_id), "text/html; charset=utf-8");
  });

  server.Post("/web/signin", [state, &sim](const httplib::Request&, httplib::Response& res) {
    WebConfig config;
    {
      // Working on a copy keeps the mutex free during the account calls and the HTTP request of
      // MintToken, and one sign-in sees one consistent set of settings even if a config request
      // arrives meanwhile.
      std::lock_guard lock(state->mu);
      config = state->config;
    }
    auto account = HovanaAccountOf(sim, config.account);
    if (!account) return Json(res, {{"error", "no account service " + config.account}}, 500);
    std::string username = config.username.empty() ? account->DefaultUser().first : config.username;
    auto signin = account->SignInAs(username);
    if (!signin) return Json(res, {{"error", "unknown user"}}, 404);
    const std::string sub = (*signin)["sub"].get<std::string>();
    std::string access_token = (*signin)["id_token"].get<std::string>();
    // This changes the token alone. With token_exp_in 60 and expires_in unset, the token is
    // requested for 60 seconds while the record still states the service's own expires_in.
    if (config.token_exp_in) {
      auto minted = MintToken(sim.Url(config.account), sub, *config.token_exp_in);
      if (!minted) return Json(res, {{"error", "cannot mint a token"}}, 500);
      access_token = *minted;
    }
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const int64_t expires_in = config.expires_in.value_or((*signin)["expires_in"].get<int64_t>());
    // expires_at follows the overridden expires_in unless it has its own text: at now = 1000 with
    // expires_in 60 it is the text for 1060.
    json credentials = {{"token_type", "Bearer"},
                        {"access_token", access_token},
                        {"refresh_token", (*signin)["refresh_token"]},
                        {"expires_in", expires_in},
                        {"sub", sub},
                        {"user_id", sub},
                        {"expires_at", config.expires_at.value_or(UtcText(now + expires_in))}};
    // The default device text is derived from the user id, so repeated sign-ins of one user report
    // the same device and different users differ.
    json answer = {{"credentials", credentials},
                   {"deviceid", config.deviceid.value_or("wdi10." + Md5Hex("device:" + sub) + "x9z")}};
    if (config.captcha)
      answer["captcha"] = {{"token", "ck0." + RandomHex(24)}, {"expires_at", UtcText(now + 300)}};
    // Both secrets are registered before the answer is filled in. The calls also stay outside
    // state->mu, because the state provider takes that mutex when the simulator asks for its
    // report.
    sim.NoteSecret(access_token);
    if (config.captcha) sim.NoteSecret(answer["captcha"]["token"].get<std::string>());
    {
      std::lock_guard lock(state->mu);
      ++state->signins;
      state->last_sub = sub;
    }
    Json(res, answer);
  });

  server.Post("/__sim/hovana/web/config", [state](const httplib::Request& req, httplib::Response& res) {
    json j = json::parse(req.body, nullptr, false);
    if (!j.is_object()) return Json(res, {{"error", "a JSON object is required"}}, 400);
    // A value of the wrong type, null included, makes get throw, which is answered with 400. An
    // absent key leaves the earlier setting alone, so an optional goes back to unset through the
    // reset route.
    try {
      std::lock_guard lock(state->mu);
      WebConfig& c = state->config;
      if (j.contains("username")) c.username = j["username"].get<std::string>();
      if (j.contains("account")) c.account = j["account"].get<std::string>();
      if (j.contains("expires_in")) c.expires_in = j["expires_in"].get<int64_t>();
      if (j.contains("expires_at")) c.expires_at = j["expires_at"].get<std::string>();
      if (j.contains("token_exp_in")) c.token_exp_in = j["token_exp_in"].get<int64_t>();
      if (j.contains("captcha")) c.captcha = j["captcha"].get<bool>();
      if (j.contains("deviceid")) c.deviceid = j["deviceid"].get<std::string>();
    } catch (const json::exception& e) {
      return Json(res, {{"error", e.what()}}, 400);
    }
    Json(res, {{"ok", true}});
  });
  server.Post("/__sim/hovana/web/reset", [state](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(state->mu);
    // The counters signins and last_sub are not part of the config and survive a reset.
    state->config = WebConfig{};
    Json(res, {{"ok", true}});
  });
}

}  // namespace velmora::sim
