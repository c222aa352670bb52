/*
 * Turns one ranged ProbeGet into a length and an answer; only a failed request is an error, an
 * unusable size header still succeeds with length 0.
 */
#include "download/pcs_url_check.h"

#include <charconv>

#include <fmt/format.h>

namespace velmora::download {

std::expected<std::pair<int64_t, ProbeAnswer>, Error> BaiduPCSURLCheckFunc(net::HTTPClient& client,
                                                                           const std::string& url) {
  auto answer = ProbeGet(client, url, {{"Range", fmt::format("bytes=0-{}", baidu::kInitRangeSize - 1)}});
  if (!answer) return std::unexpected(answer.error());
  std::string size = answer->Header("x-bs-file-size");
  int64_t length = 0;
  auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), length);
  // The parse stops at the first non-digit, so "12ab" yields 12 and only the pointer check turns
  // it into 0.
  if (ec != std::errc() || p != size.data() + size.size() || length < 0) length = 0;
  return std::pair{length, std::move(*answer)};
}

}  // namespace velmora::download
