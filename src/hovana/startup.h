// The Hovana pieces start-up builds, from the settings of the build:
//
//   std::string device_id = hovana::DeviceID();              // first of GetMacAddrs()
//   auto account = hovana::NewAccountClient(settings, requester, credential_storage, device_id);
//   if (!account) { print account.error(); exit 2; }
//   ...
//   auto auth = hovana::NewAuthClient(settings, debug, requester);
//   if (!auth) { print auth.error(); exit 2; }                // discovery failed
//
// `requester` is the process-wide one (its "requester/tcp" host-name cache is shared with the
// Baidu client); it and the storage must outlive the clients.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "hovana/account_client.h"
#include "hovana/device_id.h"
#include "hovana/id_token.h"
#include "util/settings.h"

namespace velmora::hovana {

// NewClient with the settings' project id, client id, secret and account service address, the
// captcha salts and web site, then SetDeviceID(device_id) and SetCredentailStorage(storage).
std::expected<std::unique_ptr<Client>, std::string> NewAccountClient(const Settings& settings,
                                                                     net::Requester& requester, Storage& storage,
                                                                     std::string device_id);

// Auth with one issuer, the account service (the development one when `debug` is set), and the
// settings' project id as the only allowed project.
std::expected<std::unique_ptr<AuthClient>, std::string> NewAuthClient(const Settings& settings, bool debug,
                                                                      net::Requester& requester);

}  // namespace velmora::hovana
