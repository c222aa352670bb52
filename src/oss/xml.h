// The little XML the object-storage service answers with: flat documents whose fields are simple
// elements ("<UploadId>...</UploadId>"). Reads the text of the first element of a name and
// decodes the five predefined entities and numeric character references. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::oss {

// The decoded text of the first <tag>...</tag>; nothing when it is absent or not closed.
std::optional<std::string> XmlText(std::string_view doc, std::string_view tag);
// Text escaped for an element's content.
std::string XmlEscape(std::string_view text);

}  // namespace velmora::oss
