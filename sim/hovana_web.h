// The Hovana drive web site's home page as a sign-in page. Its button asks the site for a fresh
// sign-in of the simulated account service and writes it into the page's local storage the way
// the real site keeps it: "credentials_<client id>" (the web credential record, its access token
// an RS256 ID token of the account service), "captcha_<client id>" and "deviceid".
//
// Routes: GET / (the page), POST /web/signin -> {"credentials", "captcha", "deviceid"}.
// Control API (JSON bodies):
//   POST /__sim/hovana/web/config  {"username", "account": "hovana_account" | "hovana_account_dev",
//        "expires_in": s, "expires_at": text, "token_exp_in": s, "captcha": bool, "deviceid": text}
//        what the next sign-ins hand out: whose, from which account service, the record's
//        expires_in and expires_at text (default: now + expires_in, "2006-01-02T15:04:05Z" in
//        UTC), an access token expiring token_exp_in seconds from now (default: the service's
//        hour), whether a captcha record is written (default true), the device text.
//   POST /__sim/hovana/web/reset   back to the defaults
// State: key "hovana_web": {"signins": n, "last_sub": ...}.
#pragma once

namespace httplib {
class Server;
}

namespace velmora::sim {

class Sim;

void InstallHovanaWeb(Sim& sim, httplib::Server& server);

}  // namespace velmora::sim
