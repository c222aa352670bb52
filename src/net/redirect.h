// The redirect rules of every HTTP client: which replies redirect, where they lead, whether the
// chain goes on, and how the request changes for the next hop. Pure functions; thread-safe.
#pragma once

#include <string>

#include "net/requester.h"

namespace velmora::net {

inline constexpr int kMaxRedirects = 10;

// 301, 302, 303, 307 or 308.
bool IsRedirectStatus(int status);
// A redirect status with a Location to follow.
bool IsRedirect(const Response& resp);

// What to do after a redirect reply.
struct RedirectStep {
  enum Action {
    kFollow,           // send `request` (rewritten for the next hop) to `next_url`
    kUseLastResponse,  // the redirect reply itself is the answer
    kError,            // the chain ends with `error`
  } action = kFollow;
  std::string next_url;
  HttpError error;
};

// Decides about the redirect reply `resp` to `request`, sent to `url` after `hops` earlier hops of
// a chain that began at `original_host`. `policy` (may be empty: at most kMaxRedirects hops)
// judges each next URL. On kFollow `request` is rewritten for the next hop: 301/302/303 turn
// into a GET without a body; 307/308 keep method and body, and a body that cannot be read again
// ends the chain with the reply; the caller's Cookie and Authorization headers do not travel to
// a host outside `original_host` and its subdomains.
RedirectStep NextRedirect(Request& request, const Response& resp, const std::string& url,
                          const std::string& original_host, const RedirectPolicy& policy, int hops);

}  // namespace velmora::net
