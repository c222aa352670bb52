// The Hovana account client: the application's identity towards the account service, one shared
// HTTP client, a credential storage and the captcha signing configuration.
//
// Its central call, Request, sends one JSON request for a caller: it attaches the caller's access
// token (refreshing an expired one first, one refresh per account however many requests wait
// for it), obtains a captcha token and retries once when the service demands one, decodes the
// answer and turns every failure into an Error (an ErrorResponse or a plain text).
//
//   hovana::RequestOptions opts;
//   opts.method = "GET";
//   opts.url = "/v1/user/me";
//   opts.with_credential = true;
//   opts.credentials = &cred;             // refreshed and captcha tokens land here
//   opts.response = hovana::DecodeInto(me);  // hovana/json_body.h
//   if (auto done = client.Request(&opts); !done) show(done.error().Text());
//
// Client is thread-safe. Tokens, refresh tokens, captcha tokens and passwords never reach a log:
// the client logs methods, paths without their query and error kinds only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hovana/error_response.h"
#include "store/credentials.h"

namespace velmora::net {
class Requester;
class HTTPClient;
}  // namespace velmora::net

namespace velmora::hovana {

// The "User-Agent" of refresh and captcha requests and of every drive call.
inline constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/101.0.4951.54 Safari/537.36 Korvane/1.0";
inline constexpr const char* kCaptchaClientVersion = "1.50.0";
inline constexpr const char* kSignInPath = "/v1/auth/signin";
inline constexpr const char* kTokenPath = "/v1/auth/token";
inline constexpr const char* kCaptchaInitPath = "/v1/shield/captcha/init";
// Seconds taken off a token's lifetime, so that it is renewed before the service rejects it.
inline constexpr int64_t kExpirySlackSeconds = 12;
// The most bytes read of an answer of the account service or the drive API (a drive listing page
// holds at most a few hundred entries); a longer one is an error, not a memory hog.
inline constexpr int64_t kApiAnswerCap = 4 << 20;

// Decodes an answer body into the caller's record; the error is the decoder's text.
using ResponseDecoder = std::function<std::expected<void, std::string>(std::string_view body)>;

// One request. Not thread-safe: one request at a time per options object.
struct RequestOptions {
  std::string url;     // absolute, or a path beginning with "/" (joined to the base address)
  std::string method;  // "GET", "POST", ...
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;  // the JSON text; none: no body (a "GET" never sends one)
  bool with_credential = false;     // attach (and if needed refresh) an access token
  std::string user_id;              // whose stored sign-in is used when `credentials` has no token
  Credentials* credentials = nullptr;  // the caller's sign-in; updated in place; must outlive the call
  ResponseDecoder response;            // empty: the answer is not decoded
};

// One entry of the captcha signing list.
struct Algorithms {
  std::string alg;  // "alg"; always "md5"
  std::string salt;  // "salt"
};

// The captcha signing configuration. Value type.
struct CaptchaAlgs {
  std::string client_id;
  std::string client_version = kCaptchaClientVersion;
  std::string package_name;  // host of the drive web site
  std::string redirect_uri;  // the drive web site's address
  std::vector<Algorithms> algorithms;
};

// The signing list from the salts, in order, each with "alg" "md5".
std::vector<Algorithms> InitAlgorithms(const std::vector<std::string>& salts);
// "1." + the chained MD5 over client id, version, package name, device id and time stamp.
std::string CaptchaSign(const CaptchaAlgs& algs, std::string_view device_id, int64_t timestamp_ms);
// The request body's "username" when it is a JSON object with a text member of that name.
std::string parseUsername(const std::optional<std::string>& body);
// ExpiresAt of a token arriving now: now + ExpiresIn - 12.
int64_t ExpiryOf(int64_t expires_in, int64_t now_unix_seconds);

// The storage a new client starts with: a map from the key's text to the record. Thread-safe.
class DefaultStorage : public Storage {
 public:
  std::optional<Credentials> GetCredentials(const CredentialKey& key) override;
  void SetCredentails(const CredentialKey& key, const Credentials& cred) override;

 private:
  std::mutex mu_;
  std::map<std::string, Credentials> records_;  // guarded by mu_
};
std::unique_ptr<DefaultStorage> NewDefaultStorage();

// Concurrent calls for one key run the work once; every caller receives that result. Once the
// work ends the key is free again. Thread-safe.
template <typename T>
class SingleFlight {
 public:
  T Do(const std::string& key, const std::function<T()>& work) {
    std::unique_lock lock(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      std::shared_ptr<Call> call = it->second;
      done_.wait(lock, [&] { return call->result.has_value(); });
      return *call->result;
    }
    auto call = std::make_shared<Call>();
    calls_.emplace(key, call);
    lock.unlock();
    T result = work();
    lock.lock();
    call->result = result;
    calls_.erase(key);
    lock.unlock();
    done_.notify_all();
    return result;
  }

 private:
  struct Call {
    std::optional<T> result;  // guarded by mu_
  };
  std::mutex mu_;
  std::condition_variable done_;
  std::map<std::string, std::shared_ptr<Call>> calls_;  // guarded by mu_
};

class Client;
using ClientOption = std::function<void(Client&)>;

// Installs `storage` as the credential storage; it must outlive the client.
ClientOption SetCredentailStorage(Storage& storage);
ClientOption SetDeviceID(std::string device_id);
// The 15 captcha salts, in the order the service checks them.
ClientOption SetCaptchaSalts(std::vector<std::string> salts);
// The drive web site: its host is the captcha package name, the address the redirect address.
ClientOption SetWebURL(std::string web_url);

class Client {
 public:
  // Builds the client on the process-wide requester (which must outlive it): its connections
  // share the "requester/tcp" host-name cache. One trailing "/" of base_url is dropped. Errors:
  // "invalid project id", "invalid client id" (start-up stops on them).
  static std::expected<std::unique_ptr<Client>, std::string> NewClient(net::Requester& requester,
                                                                       std::string project_id,
                                                                       std::string client_id,
                                                                       std::string client_secret,
                                                                       std::string base_url,
                                                                       std::vector<ClientOption> options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& ClientID() const { return client_id_; }
  const std::string& ClientSecret() const { return client_secret_; }
  const std::string& DeviceID() const { return device_id_; }
  const std::string& ProjectID() const { return project_id_; }
  const std::string& Host() const { return base_url_; }
  const CaptchaAlgs& CaptchaConfig() const { return captcha_algs_; }

  // Stores the record under (project id, client id, record's user). An ExpiresAt of 0 or less is
  // computed first, in the caller's record. Nothing happens for a null record.
  void SetCredentials(Credentials* cred);
  // The stored record of the user under this client's project and client id, or none.
  std::optional<Credentials> GetCredentials(const std::string& user_id);

  // Sends one request (see the file comment). A null `opts` is the error "Invalid request options,
  // could not be empty"; `opts` is updated (absolute URL, headers, captcha token).
  std::expected<void, Error> Request(RequestOptions* opts);

  // Password sign-in; the new record is stored and returned.
  std::expected<Credentials, Error> Login(const std::string& username, const std::string& password);

 private:
  friend ClientOption SetCredentailStorage(Storage& storage);
  friend ClientOption SetDeviceID(std::string device_id);
  friend ClientOption SetCaptchaSalts(std::vector<std::string> salts);
  friend ClientOption SetWebURL(std::string web_url);

  Client() = default;
  std::expected<void, Error> DoRequest(RequestOptions& opts);
  std::expected<void, Error> Send(RequestOptions& opts);
  std::expected<void, Error> SendInner(RequestOptions& opts);
  std::expected<Credentials, Error> refreshToken(const Credentials& old);
  std::expected<std::string, Error> getCaptchaToken(const RequestOptions& opts);

  std::string project_id_;
  std::string client_id_;
  std::string client_secret_;
  std::string device_id_;
  std::string base_url_;
  std::unique_ptr<net::HTTPClient> http_client_;
  std::unique_ptr<DefaultStorage> default_storage_;
  Storage* cred_storage_ = nullptr;  // never null once built
  CaptchaAlgs captcha_algs_;
  SingleFlight<std::expected<Credentials, Error>> refresh_single_;
  std::shared_mutex cred_mux_;  // around every storage call
};

}  // namespace velmora::hovana
