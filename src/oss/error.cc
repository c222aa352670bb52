/*
 * Builds an error's one-line text: only service answers carry status, code and request id, with
 * "UnknownError" replacing an empty code.
 */
#include "oss/error.h"

#include <fmt/format.h>

namespace velmora::oss {

std::string Error::Text() const {
  if (kind != Kind::kService) return message;
  std::string text = fmt::format("oss: {} (status {}): {}", code.empty() ? "UnknownError" : code, status, message);
  if (!request_id.empty()) text += fmt::format(" [request {}]", request_id);
  return text;
}

}  // namespace velmora::oss
