/*
 * Serves a small sign-in site for the simulated world's users. The page at "/" shows who is signed
 * in and gives each user a one-button form, which posts that user's uid to "/login". The login
 * handler sets the cookies and redirects back to "/", where the BDUSS cookie is looked up in the
 * world again. No session is kept here: the browser's cookies carry the sign-in.
 */
#include "sim/baidu_pan_login.h"

#include <fmt/format.h>
#include <httplib.h>

#include "sim/baidu_world.h"
#include "sim/sim.h"
#include "util/md5.h"

namespace velmora::sim {
namespace {

// Escapes both quote kinds too, so the result fits element text and quoted attributes. Text
// already escaped is escaped again: "&lt;" becomes "&amp;lt;".
std::string Html(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A missing cookie and one with an empty value both give "". From "a=1; BDUSS=xy" the name BDUSS
// gives "xy".
std::string CookieValue(const httplib::Request& req, std::string_view name) {
  std::string header = req.get_header_value("Cookie");
  std::string_view rest = header;
  while (!rest.empty()) {
    size_t end = rest.find(';');
    std::string_view piece = rest.substr(0, end);
    while (piece.starts_with(' ')) piece.remove_prefix(1);
    // The '=' must follow the name directly, so BDUSS does not match "BDUSS_X=1"; the size test
    // keeps that index in range.
    if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=')
      return std::string(piece.substr(name.size() + 1));
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // not end.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return "";
}

}  // namespace

void InstallBaiduPanLogin(Sim& sim, httplib::Server& server) {
  // The world is looked up per request: the PCS host's install starts a fresh one after this.
  server.Get("/", [&sim](const httplib::Request& req, httplib::Response& res) {
    BaiduWorld& world = BaiduWorldOf(sim);
    std::string body =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>百度网盘</title></head><body>"
        "<h1>百度网盘</h1>";
    if (auto user = world.UserByBduss(CookieValue(req, "BDUSS"))) {
      body += fmt::format("<p id=\"state\" data-uid=\"{}\">已登录 {}</p>", user->uid, Html(user->name));
    } else {
      body += "<p id=\"state\">未登录</p>";
    }
    for (const auto& u : world.Users())
      body += fmt::format(
          "<form method=\"post\" action=\"/login\"><input type=\"hidden\" name=\"uid\" value=\"{0}\">"
          "<button type=\"submit\" data-test=\"bd-signin\" data-uid=\"{0}\">登录 {1}</button></form>",
          u.uid, Html(u.name));
    body += "</body></html>";
    res.set_content(body, "text/html; charset=utf-8");
  });
  server.Post("/login", [&sim](const httplib::Request& req, httplib::Response& res) {
    BaiduWorld& world = BaiduWorldOf(sim);
    uint64_t uid = 0;
    // stoull throws on a missing, non-numeric or too large uid; uid then stays 0 and the lookup
    // below decides.
    try {
      uid = std::stoull(req.get_param_value("uid"));
    } catch (const std::exception&) {
    }
    auto user = world.UserByUid(uid);
    if (!user) {
      res.status = 404;
      res.set_content("unknown user", "text/plain");
      return;
    }
    world.Count("pan_login");
    // Host-only and persistent, so the sign-in window's profile keeps them across runs.
    constexpr const char* kAttrs = "; Path=/; Max-Age=2592000";
    res.set_header("Set-Cookie", "BDUSS=" + user->bduss + kAttrs + "; HttpOnly");
    // The headers are a multimap, so emplace adds a further Set-Cookie line beside BDUSS. Both
    // tokens derive from the bduss alone, so they stay the same for as long as it does.
    res.headers.emplace("Set-Cookie", "STOKEN=" + Md5Hex("stoken:" + user->bduss) + kAttrs);
    res.headers.emplace("Set-Cookie", "PTOKEN=" + Md5Hex("ptoken:" + user->bduss) + kAttrs);
    res.set_redirect("/");
  });
}

}  // namespace velmora::sim
