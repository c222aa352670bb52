/*
 * Writes JSON values as text, compact or indented. Write walks the value recursively and lays out
 * objects and arrays itself, sends keys and strings through AppendString for escaping, and leaves
 * the other types to the library's dump. All levels append to one string owned by the public
 * function. Those functions differ in value type and indent, where an empty indent means compact;
 * GoJsonString goes straight to AppendString.
 */
#include "util/json_text.h"

#include <fmt/format.h>

namespace velmora {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8Len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, and lead bytes from 0xF5 up would pass
  // U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return 0;
  // A sequence cut off by the end of the text is invalid; this also keeps the loop below inside s.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms and surrogates: E0 80 AF yields 0x2F, below 0x800, and ED A0 80 yields
  // 0xD800.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // The remaining control characters and the HTML specials become four-digit escapes: '<'
          // is 0x3C, so its digits are 003c.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    // Each bad byte gets its own replacement and scanning resumes at the next one, so a text
    // ending in E2 80 yields two.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 is E2 80 A8 and U+2029 is E2 80 A9. A length of 3 guarantees that both following
    // bytes exist.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

template <typename Json>
void Write(std::string& out, const Json& v, std::string_view indent, int depth) {
  // Elements go one level deeper than their brackets: [1] with a two-space indent becomes "[",
  // then "  1", then "]" on lines of their own.
  auto newline = [&](int d) {
    if (indent.empty()) return;
    out.push_back('\n');
    for (int k = 0; k < d; ++k) out.append(indent);
  };
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      if (v.empty()) { out += "{}"; return; }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        AppendString(out, it.key());
        out.push_back(':');
        if (!indent.empty()) out.push_back(' ');
        Write(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      return;
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) { out += "[]"; return; }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        Write(out, e, indent, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::string:
      AppendString(out, v.template get_ref<const typename Json::string_t&>());
      return;
    default:
      out += v.dump();
  }
}

}  // namespace

std::string GoJson(const nlohmann::json& value) {
  std::string out;
  Write(out, value, "", 0);
  return out;
}
std::string GoJson(const nlohmann::ordered_json& value) {
  std::string out;
  Write(out, value, "", 0);
  return out;
}
std::string GoJsonIndent(const nlohmann::json& value, std::string_view indent) {
  std::string out;
  Write(out, value, indent, 0);
  return out;
}
std::string GoJsonIndent(const nlohmann::ordered_json& value, std::string_view indent) {
  std::string out;
  Write(out, value, indent, 0);
  return out;
}
std::string GoJsonString(std::string_view text) {
  std::string out;
  AppendString(out, text);
  return out;
}

}  // namespace velmora
