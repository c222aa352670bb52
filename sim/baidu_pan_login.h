// The Baidu netdisk web host's home page as a sign-in page: one button per simulated user; a press
// signs that user in the way the real host leaves it, with the BDUSS, STOKEN and PTOKEN cookies
// set for this host (BDUSS HttpOnly, all persistent).
//
// Routes: GET / (the page; says who is signed in when the BDUSS cookie names a user),
// POST /login (form "uid") -> the cookies and a redirect to "/".
// State: "baidu" counts "pan_login" per sign-in.
#pragma once

namespace httplib {
class Server;
}

namespace velmora::sim {

class Sim;

void InstallBaiduPanLogin(Sim& sim, httplib::Server& server);

}  // namespace velmora::sim
