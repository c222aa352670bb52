/*
 * Holds the one table Sim::Start walks to bring the simulator up: each row becomes its own HTTP
 * server, has its address written to the named settings member, if any, and gets its routes from
 * the row's function.
 */
#include "sim/sim.h"
#include "sim/baidu_content.h"
#include "sim/control.h"
#include "sim/baidu_pan_login.h"
#include "sim/baidu_share.h"
#include "sim/hovana_account.h"
#include "sim/hovana_drive.h"
#include "sim/hovana_web.h"
#include "sim/oss_service.h"
#include "sim/baidu_world.h"

namespace velmora::sim {

// Each outside service; the routes join as the clients that talk to them are built.
const std::vector<ServiceDef>& Services() {
  // Row order sets the ports: with port_base 9000, control gets 9000 and oss 9011, so inserting a
  // row shifts those after it. Static, since each Running keeps a pointer to its row.
  static const std::vector<ServiceDef> kServices = {
      {"control", "", InstallControl},
      {"baidu_pan", "baidu_pan_url",
       [](Sim& sim, httplib::Server& server) {
         // Both installers add routes to the same server, so they share one port.
         InstallBaiduPanLogin(sim, server);
         InstallBaiduShare(sim, server);
       }},
      {"baidu_pcs", "baidu_pcs_url",
       [](Sim& sim, httplib::Server& server) {
         InstallBaiduPcs(sim, server);
         InstallBaiduLocateDownload(sim, server);
       }},
      {"baidu_content", "", InstallBaiduContent},
      {"baidu_forum", "baidu_forum_url", InstallBaiduForum},
      {"baidu_forum_client", "baidu_forum_client_url", InstallBaiduForumClient},
      {"baidu_passport", "baidu_passport_url", InstallBaiduPassport},
      {"hovana_account", "hovana_account_url", InstallHovanaAccount},
      {"hovana_account_dev", "hovana_account_dev_url", InstallHovanaAccountDev},
      {"hovana_drive", "hovana_drive_url", InstallHovanaDrive},
      {"hovana_web", "hovana_web_url", InstallHovanaWeb},
      {"oss", "", InstallOss},
  };
  return kServices;
}

}  // namespace velmora::sim
