// The probe the download unit installs into the downloader: the first 32768 bytes of the link,
// with the file's length from the "x-bs-file-size" header.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "baidu/locate_download.h"
#include "download/downloader.h"

namespace velmora::download {

// GET with "Range: bytes=0-32767"; the length is "x-bs-file-size" in decimal, 0 when missing or
// not a number.
std::expected<std::pair<int64_t, ProbeAnswer>, Error> BaiduPCSURLCheckFunc(net::HTTPClient& client,
                                                                           const std::string& url);

}  // namespace velmora::download
