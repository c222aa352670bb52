/*
 * Builds the account client and the ID-token checker from the program's settings. Each function
 * only picks the settings and passes them on, so failures come back unchanged from the call it
 * makes.
 */
#include "hovana/startup.h"

namespace velmora::hovana {

std::expected<std::unique_ptr<Client>, std::string> NewAccountClient(const Settings& settings,
                                                                     net::Requester& requester, Storage& storage,
                                                                     std::string device_id) {
  return Client::NewClient(requester, settings.hovana_project_id, settings.hovana_client_id,
                           settings.hovana_client_secret, settings.hovana_account_url,
                           {SetCaptchaSalts(settings.hovana_captcha_salts), SetWebURL(settings.hovana_web_url),
                            SetDeviceID(std::move(device_id)), SetCredentailStorage(storage)});
}

std::expected<std::unique_ptr<AuthClient>, std::string> NewAuthClient(const Settings& settings, bool debug,
                                                                      net::Requester& requester) {
  // The debug flag swaps the issuer list, so tokens of the regular issuer pass only if the
  // development setting names it too.
  return Auth(requester, debug ? settings.hovana_account_dev_url : settings.hovana_account_url,
              {settings.hovana_project_id});
}

}  // namespace velmora::hovana
