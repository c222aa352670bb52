// The simulator's own control service, which only tests and the demo talk to: what the world
// holds, for checking a migration's outcome, and which secrets the services handed out, for
// checking that none of them reached a log.
//
// Routes (JSON answers):
//   GET /__sim/baidu/files?uid=N  every file of the user's netdisk tree (share transfers
//                                 included) with its "path", "size", "md5", "fs_id" and the
//                                 "gcid" of the bytes its download serves
//   GET /__sim/secrets            {"secrets": [...]} the BDUSS, STOKEN and PTOKEN of every Baidu
//                                 user, every token the Hovana account services and the web
//                                 sign-in issued, and the account passwords; test data only
#pragma once

namespace httplib {
class Server;
}

namespace velmora::sim {

class Sim;

void InstallControl(Sim& sim, httplib::Server& server);

}  // namespace velmora::sim
