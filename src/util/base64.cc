/*
 * Turns bytes into unpadded URL-safe Base64 and back. The encoder takes three bytes at a time and
 * ends with a shorter group for one or two left over; the decoder gathers six bits per character
 * through a reverse table built from the same alphabet at compile time. It refuses whatever the
 * encoder could not have written, so an accepted text encodes back to itself.
 */
#include "util/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace velmora {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// -1 marks bytes outside the alphabet. Indexing by unsigned char keeps bytes from 0x80 up from
// becoming negative indexes.
constexpr std::array<int8_t, 256> MakeReverse() {
  std::array<int8_t, 256> r{};
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return r;
}
constexpr auto kReverse = MakeReverse();

}  // namespace

std::string Base64UrlEncode(std::string_view data) {
  std::string out;
  // Exact length, rounded up: 4 bytes give (16 + 2) / 3 = 6 characters.
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8 | uint8_t(data[i + 2]);
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  // One byte fills two characters, the low four bits of the second being zero.
  if (rest == 1) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
  } else if (rest == 2) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
  }
  return out;
}

std::expected<std::string, std::string> Base64UrlDecode(std::string_view text) {
  auto bad = [](size_t at) { return std::unexpected(fmt::format("illegal base64 data at input byte {}", at)); };
  // A lone trailing character carries fewer than 8 bits.
  if (text.size() % 4 == 1) return bad(text.size() - 1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int8_t v = kReverse[static_cast<unsigned char>(text[i])];
    if (v < 0) return bad(i);
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      // Bits already written stay in acc and drop off its top later; the mask takes just the next
      // eight.
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, so that every text has one decoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return bad(text.size() - 1);
  return out;
}

}  // namespace velmora
