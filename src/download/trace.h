// The downloader's debug trace (module "DOWNLOADER"): only when the Baidu client's trace is on.
#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>

#include "net/trace.h"

namespace velmora::download {

template <typename... Args>
void Trace(fmt::format_string<Args...> format, Args&&... args) {
  if (!net::TraceEnabled()) return;
  std::string line = fmt::format(format, std::forward<Args>(args)...);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  net::TraceInfo("DOWNLOADER", line);
}

}  // namespace velmora::download
