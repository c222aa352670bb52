#include "hovana/account_client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hovana/device_id.h"
#include "hovana/json_body.h"
#include "net/requester.h"
#include "net/url.h"
#include "util/json_text.h"
#include "util/log.h"
#include "util/settings.h"

namespace velmora::hovana {
namespace {

using nlohmann::ordered_json;

int64_t NowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

// "x-device-id" -> "X-Device-Id", so that a caller's header and ours name the same entry.
std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  for (char c : out)
    if (c == ' ' || c == ':' || c == '\r' || c == '\n') return out;
  bool upper = true;
  for (auto& c : out) {
    c = upper ? char(std::toupper(static_cast<unsigned char>(c))) : char(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// The address without its query, which may carry a captcha token: the only form that is logged.
std::string_view LoggableUrl(std::string_view url) { return url.substr(0, url.find('?')); }

bool ValidMethod(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method)
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos)
      return false;
  return true;
}

// Absent members stay empty; a member of another type is treated as absent.
struct CaptchaInitResponse {
  std::string url;
  std::string captcha_token;
  int64_t expires_in = 0;
};

void from_json(const nlohmann::json& j, CaptchaInitResponse& r) {
  if (!j.is_object()) throw std::invalid_argument("captcha answer: not a JSON object");
  if (auto it = j.find("url"); it != j.end() && it->is_string()) r.url = it->get<std::string>();
  if (auto it = j.find("captcha_token"); it != j.end() && it->is_string()) r.captcha_token = it->get<std::string>();
  if (auto it = j.find("expires_in"); it != j.end() && it->is_number_integer()) r.expires_in = it->get<int64_t>();
}

ErrorResponse Failure(std::string kind, std::string description, std::string uri, std::string details = "") {
  ErrorResponse r;
  r.err = std::move(kind);
  r.error_description = std::move(description);
  r.error_uri = std::move(uri);
  r.details = std::move(details);
  return r;
}

std::string UrlHost(const std::string& url) {
  auto parsed = net::ParseUrl(url);
  return parsed ? parsed->host : std::string();
}

// An answer's text with the values of its token members replaced by "****", so that an answer
// kept whole for diagnosis holds no credential. Works on the text, because an answer that failed
// to decode may be cut short or not be JSON at all; a value cut short is masked to the end.
std::string MaskTokens(std::string text) {
  static constexpr std::string_view kTokens[] = {"\"access_token\"", "\"refresh_token\"", "\"id_token\"",
                                                 "\"captcha_token\""};
  auto skip_space = [&](size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    return i;
  };
  for (std::string_view key : kTokens) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      size_t i = skip_space(at + key.size());
      if (i >= text.size() || text[i] != ':') continue;
      i = skip_space(i + 1);
      if (i >= text.size() || text[i] != '"') continue;
      size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      end = std::min(end, text.size());
      text.replace(i + 1, end - i - 1, "****");
    }
  }
  return text;
}

}  // namespace

std::vector<Algorithms> InitAlgorithms(const std::vector<std::string>& salts) {
  std::vector<Algorithms> list;
  list.reserve(salts.size());
  for (const auto& s : salts) list.push_back({"md5", s});
  return list;
}

std::string CaptchaSign(const CaptchaAlgs& algs, std::string_view device_id, int64_t timestamp_ms) {
  std::string value = fmt::format("{}{}{}{}{}", algs.client_id, algs.client_version, algs.package_name, device_id, timestamp_ms);
  // Every entry counts as MD5, whatever its "alg" says; an empty salt is still one more round.
  for (const auto& a : algs.algorithms) value = Md5V(value + a.salt);
  return "1." + value;
}

std::string parseUsername(const std::optional<std::string>& body) {
  if (!body) return "";
  auto j = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return "";
  auto it = j.find("username");
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t ExpiryOf(int64_t expires_in, int64_t now_unix_seconds) {
  return now_unix_seconds + expires_in - kExpirySlackSeconds;
}

std::optional<Credentials> DefaultStorage::GetCredentials(const CredentialKey& key) {
  std::lock_guard lock(mu_);
  auto it = records_.find(key.String());
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

void DefaultStorage::SetCredentails(const CredentialKey& key, const Credentials& cred) {
  std::lock_guard lock(mu_);
  records_[key.String()] = cred;
}

std::unique_ptr<DefaultStorage> NewDefaultStorage() { return std::make_unique<DefaultStorage>(); }

ClientOption SetCredentailStorage(Storage& storage) {
  return [&storage](Client& c) { c.cred_storage_ = &storage; };
}

ClientOption SetDeviceID(std::string device_id) {
  return [id = std::move(device_id)](Client& c) { c.device_id_ = id; };
}

ClientOption SetCaptchaSalts(std::vector<std::string> salts) {
  return [s = std::move(salts)](Client& c) { c.captcha_algs_.algorithms = InitAlgorithms(s); };
}

ClientOption SetWebURL(std::string web_url) {
  return [url = std::move(web_url)](Client& c) {
    c.captcha_algs_.package_name = UrlHost(url);
    c.captcha_algs_.redirect_uri = url;
  };
}

std::expected<std::unique_ptr<Client>, std::string> Client::NewClient(net::Requester& requester,
                                                                     std::string project_id, std::string client_id,
                                                                     std::string client_secret, std::string base_url,
                                                                     std::vector<ClientOption> options) {
  std::unique_ptr<Client> c(new Client());
  const Settings defaults;
  c->captcha_algs_.client_id = client_id;
  c->captcha_algs_.package_name = UrlHost(defaults.hovana_web_url);
  c->captcha_algs_.redirect_uri = defaults.hovana_web_url;
  c->captcha_algs_.algorithms = InitAlgorithms(defaults.hovana_captcha_salts);

  c->http_client_ = std::make_unique<net::HTTPClient>(requester);
  c->http_client_->SetTimeout(std::chrono::seconds(50));
  c->http_client_->SetResponseHeaderTimeout(std::chrono::seconds(25));
  c->http_client_->SetTLSHandshakeTimeout(std::chrono::seconds(20));
  c->http_client_->SetKeepAlive(true);
  c->http_client_->SetGzip(true);
  c->http_client_->SetAnswerCap(kApiAnswerCap);
  // Our own proxy setting is empty: the environment's proxy, never the Baidu client's.
  c->http_client_->SetProxy("");

  if (base_url.ends_with('/')) base_url.pop_back();
  c->project_id_ = std::move(project_id);
  c->client_id_ = std::move(client_id);
  c->client_secret_ = std::move(client_secret);
  c->base_url_ = std::move(base_url);
  c->default_storage_ = NewDefaultStorage();
  c->cred_storage_ = c->default_storage_.get();
  for (const auto& option : options)
    if (option) option(*c);
  if (c->project_id_.empty()) return std::unexpected(std::string("invalid project id"));
  if (c->client_id_.empty()) return std::unexpected(std::string("invalid client id"));
  return c;
}

Client::~Client() = default;

void Client::SetCredentials(Credentials* cred) {
  if (cred == nullptr) return;
  std::unique_lock lock(cred_mux_);
  if (cred->expires_at <= 0) cred->expires_at = ExpiryOf(cred->expires_in, NowUnix());
  cred_storage_->SetCredentails(CredentialKey{project_id_, client_id_, cred->user_id}, *cred);
}

std::optional<Credentials> Client::GetCredentials(const std::string& user_id) {
  std::shared_lock lock(cred_mux_);
  return cred_storage_->GetCredentials(CredentialKey{project_id_, client_id_, user_id});
}

std::expected<void, Error> Client::Request(RequestOptions* opts) {
  if (opts == nullptr) return std::unexpected(Error::Text("Invalid request options, could not be empty"));
  try {
    return DoRequest(*opts);
  } catch (const std::exception& e) {
    return std::unexpected(Error::Text(fmt::format("recover from panic: {}", e.what())));
  } catch (...) {
    return std::unexpected(Error::Text("recover from panic: unknown failure"));
  }
}

std::expected<void, Error> Client::DoRequest(RequestOptions& opts) {
  std::map<std::string, std::string> headers;
  for (auto& [k, v] : opts.headers) headers[CanonicalHeaderKey(k)] = std::move(v);
  opts.headers = std::move(headers);

  if (opts.with_credential) {
    std::optional<Credentials> record;
    if (opts.credentials != nullptr && !opts.credentials->access_token.empty()) {
      record = *opts.credentials;
    } else {
      record = GetCredentials(opts.user_id);
    }
    if (!record || record->access_token.empty()) {
      return std::unexpected(Error::Response(Failure(kErrUnauthenticated, "either credentials or access token not found", opts.url)));
    }
    // An expired record without a refresh token goes out as it is; the service has the last word.
    if (record->HasExpired() && !record->refresh_token.empty()) {
      const Credentials old = *record;
      auto fresh = refresh_single_.Do(CredentialKey{old.project_id, old.client_id, old.user_id}.String(),
                                      [&]() -> std::expected<Credentials, Error> {
                                        try {
                                          return refreshToken(old);
                                        } catch (const std::exception& e) {
                                          return std::unexpected(Error::Text(fmt::format("recover from panic: {}", e.what())));
                                        }
                                      });
      if (!fresh) return std::unexpected(fresh.error());
      if (opts.credentials != nullptr) opts.credentials->DeepCopy(&*fresh);
      record = *fresh;
    }
    opts.headers["Authorization"] = fmt::format("{} {}", record->token_type, record->access_token);
  }

  auto sent = Send(opts);
  if (sent || !(sent.error().IsKind(kErrCaptchaRequired) || sent.error().IsKind(kErrCaptchaInvalid))) return sent;

  auto token = getCaptchaToken(opts);
  if (!token) return std::unexpected(token.error());
  size_t q = opts.url.find('?');
  opts.url += (q != std::string::npos && q > 0 ? "&captcha_token=" : "?captcha_token=") + *token;
  opts.headers["X-Captcha-Token"] = *token;
  if (opts.credentials != nullptr) {
    opts.credentials->captcha_token = *token;
    SetCredentials(opts.credentials);
  }
  // A second demand is the caller's to see: the step runs once per request.
  return Send(opts);
}

std::expected<void, Error> Client::Send(RequestOptions& opts) {
  try {
    auto result = SendInner(opts);
    if (!result) VLOG_ERROR("hovana {} {}: {}", opts.method, LoggableUrl(opts.url), result.error().LogText());
    return result;
  } catch (const std::exception& e) {
    return std::unexpected(Error::Text(fmt::format("recover from panic: {}", e.what())));
  }
}

std::expected<void, Error> Client::SendInner(RequestOptions& opts) {
  net::Request req;
  if (opts.method != "GET" && opts.body) req.body = net::Body::Text(*opts.body);
  if (opts.url.starts_with('/')) opts.url = base_url_ + opts.url;
  if (!ValidMethod(opts.method)) return std::unexpected(Error::Text(fmt::format("net/http: invalid method \"{}\"", opts.method)));
  if (auto parsed = net::ParseUrl(opts.url); !parsed)
    return std::unexpected(Error::Text(fmt::format("parse \"{}\": {}", LoggableUrl(opts.url), parsed.error())));
  req.method = opts.method;
  req.url = opts.url;
  for (const auto& [k, v] : opts.headers) req.header[CanonicalHeaderKey(k)] = v;
  if (auto it = req.header.find("X-Device-Id"); it == req.header.end() || it->second.empty())
    req.header["X-Device-Id"] = device_id_;

  VLOG_INFO("hovana {} {}", opts.method, LoggableUrl(opts.url));
  auto resp = http_client_->Do(std::move(req));
  if (!resp) {
    return std::unexpected(Error::Response(Failure(kErrInternal, resp.error().message, opts.url)));
  }
  const std::string& body = resp->body;
  VLOG_INFO("hovana {} {}: status {}, {} bytes", opts.method, LoggableUrl(opts.url), resp->status_code, body.size());

  if (auto er = ParseErrorResponse(body); er && !er->err.empty()) return std::unexpected(Error::Response(std::move(*er)));
  if (opts.response) {
    if (auto decoded = opts.response(body); !decoded) {
      return std::unexpected(Error::Response(Failure(kErrInternal, decoded.error(), opts.url, GoJsonString(fmt::format("response with data: [{}]", MaskTokens(body))))));
    }
  }
  return {};
}

std::expected<Credentials, Error> Client::refreshToken(const Credentials& old) {
  nlohmann::json body = {
      {"grant_type", "refresh_token"},
      {"client_id", client_id_},
      {"client_secret", client_secret_},
      {"refresh_token", old.refresh_token},
  };
  Credentials fresh;
  RequestOptions r;
  r.method = "POST";
  r.url = base_url_ + kTokenPath;
  r.headers["User-Agent"] = kUserAgent;
  r.body = GoJson(body);
  r.response = DecodeInto(fresh);
  if (auto sent = Send(r); !sent) {
    const ErrorResponse* service = sent.error().AsResponse();
    if (service != nullptr && (service->err == kErrInvalidGrant || service->err == kErrUnauthorizedClient)) {
      return std::unexpected(Error::Response(Failure(kErrUnauthenticated, service->error_description, kTokenPath, service->Error())));
    }
    return std::unexpected(sent.error());
  }
  fresh.expires_at = ExpiryOf(fresh.expires_in, NowUnix());
  fresh.device_id = old.device_id;
  fresh.actived = old.actived;
  SetCredentials(&fresh);
  return fresh;
}

std::expected<std::string, Error> Client::getCaptchaToken(const RequestOptions& opts) {
  std::string client_id = client_id_;
  std::string device_id = device_id_;
  std::string previous;
  if (opts.credentials != nullptr) {
    if (!opts.credentials->client_id.empty()) client_id = opts.credentials->client_id;
    device_id = opts.credentials->device_id;
    previous = opts.credentials->captcha_token;
  }
  const int64_t timestamp = NowUnix() * 1000;
  const std::string sign = CaptchaSign(captcha_algs_, device_id, timestamp);

  auto parsed = net::ParseUrl(opts.url);
  if (!parsed) return std::unexpected(Error::Text(fmt::format("parse \"{}\": {}", LoggableUrl(opts.url), parsed.error())));

  // Members of "meta" in the order the service's encoder writes a map: sorted.
  ordered_json meta = ordered_json::object();
  meta["captcha_sign"] = sign;
  meta["client_version"] = captcha_algs_.client_version;
  meta["package_name"] = captcha_algs_.package_name;
  meta["timestamp"] = std::to_string(timestamp);
  meta["user_id"] = opts.credentials != nullptr ? opts.credentials->user_id : opts.user_id;
  meta["username"] = parseUsername(opts.body);
  ordered_json body = ordered_json::object();
  body["action"] = fmt::format("{}:{}", opts.method, parsed->path);
  body["client_id"] = client_id;
  body["device_id"] = device_id;
  body["captcha_token"] = previous;
  body["redirect_uri"] = captcha_algs_.redirect_uri;
  body["meta"] = std::move(meta);

  CaptchaInitResponse answer;
  RequestOptions r;
  r.method = "POST";
  r.url = base_url_ + kCaptchaInitPath;
  r.headers["User-Agent"] = kUserAgent;
  r.headers["X-Device-Id"] = device_id;
  r.headers["X-Client-Id"] = client_id;
  r.body = GoJson(body);
  r.response = DecodeInto(answer);
  if (auto sent = Send(r); !sent) {
    return std::unexpected(Error::Response(Failure(kErrInternal, sent.error().Text(), kCaptchaInitPath)));
  }
  if (!answer.url.empty()) {
    return std::unexpected(Error::Response(Failure(kErrRedirect, answer.captcha_token, answer.url)));
  }
  return answer.captcha_token;
}

std::expected<Credentials, Error> Client::Login(const std::string& username, const std::string& password) {
  ordered_json body = ordered_json::object();
  body["username"] = username;
  body["password"] = password;
  body["client_id"] = client_id_;
  Credentials cred;
  RequestOptions r;
  r.method = "POST";
  r.url = base_url_ + kSignInPath;
  r.body = GoJson(body);
  r.response = DecodeInto(cred);
  if (auto sent = Request(&r); !sent) return std::unexpected(sent.error());
  cred.expires_at = ExpiryOf(cred.expires_in, NowUnix());
  SetCredentials(&cred);
  return cred;
}

}  // namespace velmora::hovana
