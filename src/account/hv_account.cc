/*
 * Takes over, reports and removes the Hovana sign-in kept in the credential store. A sign-in is
 * stored only after its token has been verified and found unexpired, under a key of project,
 * client and user ids. Sign-out rebuilds that key from the active record's fields, so the ids in
 * the key and in the record must stay the same.
 */
#include "account/hv_account.h"

#include <ctime>
#include <system_error>

#include "account/sign_in.h"
#include "util/log.h"

namespace velmora::account {

ApiResp HvLogin(const hovana::AuthClient& auth, CredentialStorage& storage, const WebCredentials& cred,
                const std::string& captcha_token, const std::string& device_id) {
  return HvLoginAt(auth, storage, cred, captcha_token, device_id, static_cast<int64_t>(std::time(nullptr)));
}

ApiResp HvLoginAt(const hovana::AuthClient& auth, CredentialStorage& storage, const WebCredentials& cred,
                  const std::string& captcha_token, const std::string& device_id, int64_t now_unix_seconds) {
  ApiResp resp;
  auto token = auth.VerifyIDToken(cred.AccessToken);
  if (!token) {
    VLOG_ERROR("VerifyIDToken failed {}", token.error());
    resp.ErrMsg = token.error();
    return resp;
  }
  // A token that expires in this very second still passes: with expiry 1000, a current time of
  // 1000 is accepted and 1001 refused.
  if (token->expiry < now_unix_seconds) {
    VLOG_ERROR("token 过期");
    resp.ErrMsg = "token 过期";
    return resp;
  }
  Credentials stored;
  stored.access_token = cred.AccessToken;
  stored.refresh_token = cred.RefreshToken;
  stored.token_type = cred.TokenType;
  stored.expires_in = cred.ExpiresIn;
  stored.captcha_token = captcha_token;
  stored.device_id = device_id;
  // The ids and the expiry come from the verified token, not from the user id and times in the
  // page's own record.
  stored.user_id = token->user_id;
  stored.project_id = token->project_id;
  stored.client_id = token->client_id;
  stored.expires_at = token->expiry;
  stored.actived = true;
  storage.SetCredentails(CredentialKey{token->project_id, token->client_id, stored.user_id}, stored);
  resp.Data = stored;
  return resp;
}

// Reports the stored record as it is; expiry is not tested here, so an answer does not prove that
// the token still works.
ApiResp HvWho(CredentialStorage& storage) {
  auto cred = storage.GetActivedCred();
  if (!cred) {
    VLOG_ERROR("没有登录用户");
    return ApiResp::Fail("没有登录用户");
  }
  return ApiResp::Ok(*cred);
}

ApiResp HvLogout(CredentialStorage& storage, const std::filesystem::path& config_dir) {
  auto cred = storage.GetActivedCred();
  if (!cred) {
    VLOG_ERROR("没有登录用户");
    return ApiResp::Fail("没有登录用户");
  }
  // A sign-out that did not happen must not look like one.
  if (auto deleted = storage.DeleteCred(CredentialKey{cred->project_id, cred->client_id, cred->user_id}); !deleted) {
    VLOG_ERROR("DeleteCred {}", deleted.error().message);
    return ApiResp::Fail(deleted.error().message);
  }
  // The whole profile goes: a folder that kept the browser's storage would sign the account in
  // again at the next sign-in window without the user asking.
  std::error_code ec;
  // A folder that does not exist is no error for remove_all, so there need not be a profile to
  // sign out.
  std::filesystem::remove_all(config_dir / kHvLoginProfile, ec);
  return ApiResp{};
}

}  // namespace velmora::account
