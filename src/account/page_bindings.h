// The account subsystem's share of the page's operations (page/bindings.h): signing in and out of
// both services, who is signed in, and browsing both drives — the table's first eight entries.
#pragma once

#include "account/sign_in.h"
#include "baidu/config.h"
#include "bridge/window.h"
#include "hovana/drive_api.h"
#include "store/credential_storage.h"

namespace velmora::account {

// What the operations work on. Every member must outlive the window's bindings.
struct PageContext {
  baidu::PCSConfig& pcs_config;
  CredentialStorage& storage;  // the Hovana sign-ins
  hovana::DriveClient& drive;
  SignIn& sign_in;
};

// Registers goBdLogin, goBdLogout, goBdWho, goBdChangeDirectory, goHvLogin, goHvWho, goHvLogout and
// goHvFileList on `ui`, in the table's order. Call once, before the page loads.
void RegisterPageBindings(bridge::UI& ui, const PageContext& ctx);

}  // namespace velmora::account
