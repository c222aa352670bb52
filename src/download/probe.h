// The probe of a download address: one GET whose answer tells the file's length and whether
// ranges can be asked for, and the "Content-Range" reader the workers use.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "download/error.h"

namespace velmora::net {
class HTTPClient;
}  // namespace velmora::net

namespace velmora::download {

// The probe's findings.
struct DownloadFirstInfo {
  int64_t ContentLength = -1;  // negative: unknown
  std::string ContentMD5;
  std::string ContentCRC32;
  std::string AcceptRanges;  // "bytes" when the length is known
  std::string Referer;
};

// An answer as the probe saw it; the body holds at most the first 64 KiB, and only of 4xx/5xx answers.
struct ProbeAnswer {
  int status_code = 0;
  std::string status;  // "206 Partial Content"
  std::vector<std::pair<std::string, std::string>> header;
  std::string body;
  std::string Header(std::string_view name) const;
};

// The probe: (client, address) -> (content length, answer) or error.
using DURLCheckFunc =
    std::function<std::expected<std::pair<int64_t, ProbeAnswer>, Error>(net::HTTPClient&, const std::string&)>;
// Turns the body of a 4xx/5xx answer into an error, or none.
using StatusCodeBodyCheckFunc = std::function<std::optional<Error>(const std::string& body)>;

// Sends GET to `url` with the extra headers and reports the answer without reading a 2xx body.
std::expected<ProbeAnswer, Error> ProbeGet(net::HTTPClient& client, const std::string& url,
                                           const std::vector<std::pair<std::string, std::string>>& headers);
// The default probe: GET and the answer's content length.
std::expected<std::pair<int64_t, ProbeAnswer>, Error> DefaultDURLCheck(net::HTTPClient& client, const std::string& url);

// The total length from a "Content-Range" value, or -1.
int64_t ParseContentRange(std::string_view header);

}  // namespace velmora::download
