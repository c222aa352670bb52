// The error value of the download engine's task units: the text the user sees plus what the retry
// decision needs to know about where it came from.
#pragma once

#include <string>

namespace velmora::download {

struct Error {
  enum class Kind {
    kOther,  // anything else: network, HTTP, protocol
    kBaidu,  // an error of the Baidu client; remote_code holds the service's code (0 when none)
    kPath,   // a local file-system path error
  };
  Kind kind = Kind::kOther;
  std::string text;
  int remote_code = 0;

  static Error Other(std::string text) { return Error{Kind::kOther, std::move(text), 0}; }
  static Error Path(std::string text) { return Error{Kind::kPath, std::move(text), 0}; }
  static Error Baidu(std::string text, int code) { return Error{Kind::kBaidu, std::move(text), code}; }
  const std::string& Text() const { return text; }
};

}  // namespace velmora::download
