/*
 * Picks the address a file is fetched from, hands out the shared HTTP client set up for the
 * request, and turns error bodies, progress and worker states into values or text. Only the client
 * is kept between calls: the first Get builds it and later ones apply their settings to it again.
 */
#include "download/unit_support.h"

#include <fmt/format.h>

#include "baidu/locate_download.h"
#include "baidu/pcs_error.h"
#include "net/redirect.h"
#include "net/requester.h"
#include "net/url.h"
#include "util/size_text.h"
#include "util/time_text.h"

namespace velmora::download {

namespace {

std::string HostOf(const std::string& url) {
  auto parsed = net::ParseUrl(url);
  if (parsed) return parsed->host;
  // A bare host prefix without a scheme.
  std::string rest = url;
  if (auto p = rest.find("://"); p != std::string::npos) rest = rest.substr(p + 3);
  // Stops at the first port or path mark: "node1:80/x" gives "node1".
  return rest.substr(0, rest.find_first_of(":/"));
}

}  // namespace

std::string ChooseDownloadLink(const std::vector<std::string>& urls, int& prefer, const std::string& cache_node_prefix,
                               bool https) {
  int n = static_cast<int>(urls.size());
  // With three links a prefer of 5 becomes 2; a negative one becomes 0.
  if (prefer + 1 > n) prefer = n - 1;
  if (prefer < 0) prefer = 0;
  std::string link = urls[static_cast<size_t>(prefer)];
  std::string cache_host = HostOf(cache_node_prefix);
  // An empty cache host must be ruled out, since every string starts with the empty one. Only the
  // link moves on: prefer keeps its index, and the next link gets no cache check of its own.
  if (!cache_host.empty() && HostOf(link).starts_with(cache_host) && prefer + 1 < n)
    link = urls[static_cast<size_t>(prefer + 1)];
  // Swaps the five characters "http:"; an "https:" link does not match, as its fifth character is
  // "s".
  if (https && link.starts_with("http:")) link = "https:" + link.substr(5);
  return link;
}

NetdiskClient::NetdiskClient(net::Requester& requester) : requester_(requester) {}
NetdiskClient::~NetdiskClient() = default;

net::HTTPClient& NetdiskClient::Get(const std::string& user_agent, bool https) {
  // Only the first call's user agent takes effect.
  std::call_once(once_, [&] {
    client_ = std::make_unique<net::HTTPClient>(requester_);
    client_->SetUserAgent(user_agent);
  });
  client_->SetTimeout(std::chrono::seconds(240));
  client_->SetKeepAlive(true);
  // Set on each call because the rule captures that call's `https`.
  client_->SetCheckRedirect([https](const std::string&, int redirects) {
    if (redirects >= net::kMaxRedirects) return net::RedirectDecision{net::RedirectDecision::kError, "stopped after 10 redirects", {}};
    net::RedirectDecision follow;
    if (!https) follow.drop_headers = {"Referer"};
    return follow;
  });
  return *client_;
}

std::optional<Error> BaiduBodyCheck(const std::string& body) {
  auto err = baidu::DecodePCSJSONError(baidu::kOperationDownloadFile, body);
  if (!err) return std::nullopt;
  return Error::Baidu(err->Error(), err->GetRemoteErrCode());
}

std::string FormatDownloadStatus(std::string_view format, const std::string& id, const DownloadStatuser& status) {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(status.TimeElapsed());
  // 1237 ms becomes 1230 ms.
  elapsed -= elapsed % std::chrono::milliseconds(10);
  auto left = status.TimeLeft();
  const std::string args[] = {
      id,
      ConvertFileSize(status.Downloaded(), 2),
      ConvertFileSize(status.TotalSize(), 2),
      ConvertFileSize(status.SpeedsPerSecond(), 2),
      FormatGoDuration(elapsed),
      left < std::chrono::nanoseconds::zero() ? std::string("-") : FormatGoDuration(left),
  };
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    // A "%s" beyond the sixth prints a marker instead of reading past args; any other "%" is
    // copied as it is.
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
      out += next < std::size(args) ? args[next] : std::string("%!s(MISSING)");
      ++next;
      ++i;
    } else {
      out.push_back(format[i]);
    }
  }
  return out;
}

std::string WorkerTable(const WorkerVisitor& visitor) {
  std::string out = "#\tstatus\trange\tleft\tspeeds\terror\n";
  visitor([&](int index, Worker& w) {
    // A copy, so its text stays valid while the run thread changes the worker's error.
    auto err = w.Err();
    out += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", index, StatusText(w.GetStatus()), w.GetRange()->ShowDetails(),
                       w.GetRange()->Len(), ConvertFileSize(w.GetSpeeds(), 2) + "/s", err ? err->text : "");
    return true;
  });
  return out;
}

}  // namespace velmora::download
