/*
 * Sends the GET that opens a download and reads file lengths out of headers. ProbeGet runs one
 * request and fills a ProbeAnswer from two callbacks, or from the returned response when neither
 * saw a head. DefaultDURLCheck builds on it, while ParseContentRange works on a header value
 * alone; both give -1 for a length they cannot read.
 */
#include "download/probe.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "net/requester.h"
#include "util/ascii.h"

namespace velmora::download {

namespace {

constexpr size_t kProbeBodyLimit = 65536;

// True for empty text, so callers that need a number test for emptiness too. It also keeps out a
// minus sign, which from_chars would accept.
bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace


std::string ProbeAnswer::Header(std::string_view name) const {
  for (const auto& [k, v] : header)
    if (IEquals(k, name)) return v;
  return "";
}

std::expected<ProbeAnswer, Error> ProbeGet(net::HTTPClient& client, const std::string& url,
                                           const std::vector<std::pair<std::string, std::string>>& headers) {
  ProbeAnswer answer;
  bool seen = false;
  net::Request req;
  req.url = url;
  for (const auto& [k, v] : headers) req.header[k] = v;
  req.on_response = [&](const net::Response& head) {
    seen = true;
    answer.status_code = head.status_code;
    answer.status = head.status;
    answer.header = head.header.Items();
    // A successful answer's body is the downloader's business, not the probe's: stop here.
    return head.status_code >= 400;
  };
  req.on_body = [&](std::string_view piece) {
    // Never negative: with 65000 bytes held, a piece of 1000 adds 536, and the return value then
    // asks to stop.
    size_t room = kProbeBodyLimit - std::min(kProbeBodyLimit, answer.body.size());
    answer.body.append(piece.substr(0, room));
    return answer.body.size() < kProbeBodyLimit;
  };
  auto res = client.Req(std::move(req));
  // Tested before `res`: once a head was captured the answer stands, whatever Req returned after a
  // callback asked it to stop.
  if (seen) return answer;
  if (!res) return std::unexpected(Error::Other(res.error().message));
  answer.status_code = res->status_code;
  answer.status = res->status;
  answer.header = res->header.Items();
  answer.body = res->body.substr(0, kProbeBodyLimit);
  return answer;
}

std::expected<std::pair<int64_t, ProbeAnswer>, Error> DefaultDURLCheck(net::HTTPClient& client,
                                                                       const std::string& url) {
  auto answer = ProbeGet(client, url, {});
  if (!answer) return std::unexpected(answer.error());
  int64_t length = -1;
  std::string cl = answer->Header("Content-Length");
  // A value too large for int64_t leaves `length` untouched, so it stays -1.
  if (!cl.empty() && AllDigits(cl)) std::from_chars(cl.data(), cl.data() + cl.size(), length);
  return std::pair{length, std::move(*answer)};
}

int64_t ParseContentRange(std::string_view header) {
  // "<unit> <first>-<last>/<total>", digits possibly empty; the total is what matters.
  auto space = header.rfind(' ');
  if (space == std::string_view::npos) return -1;
  std::string_view rest = header.substr(space + 1);
  auto dash = rest.find('-');
  auto slash = rest.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return -1;
  std::string_view first = rest.substr(0, dash), last = rest.substr(dash + 1, slash - dash - 1),
                   total = rest.substr(slash + 1);
  if (!AllDigits(first) || !AllDigits(last) || !AllDigits(total) || total.empty()) return -1;
  int64_t v = -1;
  auto [p, ec] = std::from_chars(total.data(), total.data() + total.size(), v);
  if (ec != std::errc() || p != total.data() + total.size()) return -1;
  return v;
}

}  // namespace velmora::download
