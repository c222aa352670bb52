/*
 * Works out the step after a redirect reply: resolve Location against the current URL, ask the
 * policy, then rewrite the request in place for the next hop. HTTPClient::Send calls it once per
 * redirect reply and reuses the changed request, so whatever is removed here stays removed for the
 * rest of the chain.
 */
#include "net/redirect.h"

#include <curl/curl.h>

#include "net/http_words.h"
#include "net/url.h"

namespace velmora::net {
namespace {

// `ref` read against `base`, as a browser resolves a Location header.
std::expected<std::string, std::string> ResolveReference(const std::string& base, const std::string& ref) {
  CURLU* u = curl_url();
  if (!u) return std::unexpected("out of memory");
  std::string out;
  std::string err;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_set(u, CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    err = "failed to parse Location header \"" + ref + "\"";
  } else {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK && s) {
      out = s;
      // The text was allocated by libcurl, so it must be copied and then released with curl_free.
      curl_free(s);
    } else {
      err = "failed to parse Location header \"" + ref + "\"";
    }
  }
  curl_url_cleanup(u);
  if (!err.empty()) return std::unexpected(err);
  return out;
}

// Works one way only: from "a.test" to "x.a.test" is accepted, from "x.a.test" to "a.test" is not.
// The dot test rejects "xa.test".
bool SameOrSubdomain(const std::string& from_host, const std::string& to_host) {
  return to_host == from_host ||
         (to_host.size() > from_host.size() && to_host.ends_with(from_host) &&
          to_host[to_host.size() - from_host.size() - 1] == '.');
}

RedirectStep Fail(HttpErrorKind kind, std::string message) {
  return RedirectStep{RedirectStep::kError, "", HttpError{kind, std::move(message)}};
}

}  // namespace

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool IsRedirect(const Response& resp) {
  return IsRedirectStatus(resp.status_code) && !resp.header.Get("Location").empty();
}

RedirectStep NextRedirect(Request& request, const Response& resp, const std::string& url,
                          const std::string& original_host, const RedirectPolicy& policy, int hops) {
  auto next = ResolveReference(url, resp.header.Get("Location"));
  if (!next) return Fail(HttpErrorKind::kRedirect, TransportErrorText(request.method, url, next.error()));
  // A body that cannot be sent again ends the chain here.
  const bool keep_body = resp.status_code == 307 || resp.status_code == 308;
  // Decided before the policy is asked, so the policy never sees this redirect.
  if (keep_body && request.body.kind() == Body::Kind::kReader) return {RedirectStep::kUseLastResponse, "", {}};
  RedirectDecision decision;
  if (policy) {
    decision = policy(*next, hops + 1);
  } else if (hops + 1 >= kMaxRedirects) {
    decision = {RedirectDecision::kError, "stopped after 10 redirects", {}};
  }
  if (decision.action == RedirectDecision::kUseLastResponse) return {RedirectStep::kUseLastResponse, "", {}};
  if (decision.action == RedirectDecision::kError)
    return Fail(HttpErrorKind::kRedirect, TransportErrorText(request.method, *next, decision.error));

  if (!keep_body) {
    // HEAD stays HEAD, as turning it into GET would fetch a body the caller did not want.
    if (request.method != "GET" && request.method != "HEAD") request.method = "GET";
    if (request.body.kind() != Body::Kind::kNone) {
      request.body = Body();
      request.header.erase("Content-Type");
    }
  }
  // A Host given by the caller belonged to the URL just answered and would misdirect the next hop.
  request.header.erase("Host");
  // Send stored the header names in canonical form, so the policy's names must take that form to
  // be found.
  for (const auto& name : decision.drop_headers) request.header.erase(CanonicalHeaderKey(name));
  auto next_url = ParseUrl(*next);
  if (!next_url) return Fail(HttpErrorKind::kBadUrl, next_url.error());
  // Credentials the caller gave for one site do not travel to another.
  if (!SameOrSubdomain(original_host, next_url->host)) {
    request.header.erase("Cookie");
    request.header.erase("Authorization");
  }
  return {RedirectStep::kFollow, *next, {}};
}

}  // namespace velmora::net
