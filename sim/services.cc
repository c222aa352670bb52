#include "sim/sim.h"
#include "sim/baidu_content.h"

namespace velmora::sim {

// Each outside service; the routes join as the clients that talk to them are built.
const std::vector<ServiceDef>& Services() {
  static const std::vector<ServiceDef> kServices = {
      {"control", "", nullptr},
      {"baidu_pan", "baidu_pan_url", nullptr},
      {"baidu_pcs", "baidu_pcs_url", nullptr},
      {"baidu_content", "", InstallBaiduContent},
      {"baidu_forum", "baidu_forum_url", nullptr},
      {"baidu_forum_client", "baidu_forum_client_url", nullptr},
      {"baidu_passport", "baidu_passport_url", nullptr},
      {"hovana_account", "hovana_account_url", nullptr},
      {"hovana_account_dev", "hovana_account_dev_url", nullptr},
      {"hovana_drive", "hovana_drive_url", nullptr},
      {"hovana_web", "hovana_web_url", nullptr},
      {"oss", "", nullptr},
  };
  return kServices;
}

}  // namespace velmora::sim
