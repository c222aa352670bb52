/*
 * Finds one element by plain text search and decodes its content, and escapes text for the
 * opposite direction. There is no parser or nesting: a start tag matches only when written
 * exactly, without attributes.
 */
#include "oss/xml.h"

#include <cstdint>

namespace velmora::oss {
namespace {

// Code points of 0x110000 and above append nothing. For example, 0xE9 takes the two-byte branch
// and becomes C3 A9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x110000) {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

std::string Decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    size_t semi = s.find(';', i);
    // A reference has at most 9 characters between "&" and ";". Anything longer or unknown keeps
    // its "&" literally, and the following characters are copied as ordinary text.
    if (semi == std::string_view::npos || semi - i > 10) {
      out += s[i];
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp") out += '&';
    else if (ent == "lt") out += '<';
    else if (ent == "gt") out += '>';
    else if (ent == "quot") out += '"';
    else if (ent == "apos") out += '\'';
    else if (ent.size() > 1 && ent[0] == '#') {
      uint32_t cp = 0;
      bool hex = ent[1] == 'x' || ent[1] == 'X';
      // Requires at least one digit after "#" or "#x", so "&#;" and "&#x;" stay as text.
      bool ok = ent.size() > (hex ? 2u : 1u);
      for (size_t k = hex ? 2 : 1; k < ent.size() && ok; ++k) {
        char c = ent[k];
        int d = c >= '0' && c <= '9' ? c - '0'
                : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
        // Checking cp before each multiplication keeps it from overflowing: at most 0x10FFFF * 16
        // + 15, well within 32 bits.
        if (d < 0 || cp > 0x10FFFF) ok = false;
        else cp = cp * (hex ? 16 : 10) + uint32_t(d);
      }
      if (!ok) {
        out += s[i];
        continue;
      }
      AppendUtf8(out, cp);
    } else {
      out += s[i];
      continue;
    }
    // Moves to the ";" so that the loop's increment continues just after the reference.
    i = semi;
  }
  return out;
}

}  // namespace

std::optional<std::string> XmlText(std::string_view doc, std::string_view tag) {
  std::string open = "<" + std::string(tag) + ">";
  std::string close = "</" + std::string(tag) + ">";
  size_t a = doc.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  a += open.size();
  size_t b = doc.find(close, a);
  if (b == std::string_view::npos) return std::nullopt;
  // Cutting at the end tag before decoding means an escaped "&lt;/Key&gt;" inside the text cannot
  // close the element.
  return Decode(doc.substr(a, b - a));
}

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A single pass over the source means the "&" of an emitted entity is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace velmora::oss
