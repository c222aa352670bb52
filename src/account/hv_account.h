// The Hovana account operations: taking over the web site's sign-in (the engine's HvLogin), who
// is signed in, and sign-out. Each answers with the response envelope; its data may hold tokens,
// so neither the envelope nor the record is ever logged. Thread-safe as far as the credential
// store and the token checker are (both are).
#pragma once

#include <filesystem>
#include <string>

#include "account/sign_in_data.h"
#include "hovana/id_token.h"
#include "store/credential_storage.h"
#include "util/page_api.h"

namespace velmora::account {

// Verifies the web access token as an ID token, refuses an expired one ("token 过期"), and
// stores the sign-in as the active one under (project, client, user). Data: the stored record.
ApiResp HvLogin(const hovana::AuthClient& auth, CredentialStorage& storage, const WebCredentials& cred,
                const std::string& captcha_token, const std::string& device_id);
// The same with the current time given, in Unix seconds.
ApiResp HvLoginAt(const hovana::AuthClient& auth, CredentialStorage& storage, const WebCredentials& cred,
                  const std::string& captcha_token, const std::string& device_id, int64_t now_unix_seconds);

// The active sign-in, or the message "没有登录用户".
ApiResp HvWho(CredentialStorage& storage);

// Deletes the active sign-in and empties the "hvlogin" profile inside `config_dir`, so the next
// sign-in window does not silently sign the same account in again. Nobody signed in: "没有登录用户".
ApiResp HvLogout(CredentialStorage& storage, const std::filesystem::path& config_dir);

}  // namespace velmora::account
