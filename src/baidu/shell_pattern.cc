/*
 * Normalises slash-separated paths purely as text and matches names against shell patterns.
 * ShellMatch cuts the pattern with ScanChunk into pieces, an optional star followed by the text up
 * to the next star, and MatchChunk fits one piece to the front of the name and hands back what is
 * left over. After a star the piece is tried at later and later positions. Bracket classes compare
 * whole code points through GetEsc and DecodeRune, while plain text compares byte by byte. A
 * malformed pattern travels up as an unexpected value.
 */
#include "baidu/shell_pattern.h"

#include <cstdint>
#include <vector>

namespace velmora::baidu {

std::string PathClean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." removes the element before it unless that is itself a kept "..", so a/../b gives b
      // while ../../a keeps both. With nothing left to remove, a rooted path drops it: /a/../../b
      // gives /b.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  // A relative path that cancels out, such as a/.., leaves nothing and becomes a dot; a rooted one
  // still has its slash.
  return result.empty() ? "." : result;
}

std::string PathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Only slashes were given; without this case the text after the last slash would be empty.
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string PathJoin(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return PathClean(b);
  if (b.empty()) return PathClean(a);
  std::string joined(a);
  // A doubled slash at the seam, as when "/" is joined with "x", disappears in the cleaning.
  joined += '/';
  joined += b;
  return PathClean(joined);
}

bool HasShellMeta(std::string_view element) { return element.find_first_of("*?[]") != std::string_view::npos; }

std::string EscapeOpenBrackets(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 4);
  for (size_t i = 0; i < pattern.size(); ++i) {
    // a[1] becomes a\[1]; the closing bracket needs nothing, because MatchChunk takes it as plain
    // text outside a class.
    if (pattern[i] == '[' && (i == 0 || pattern[i - 1] != '\\')) out += '\\';
    out += pattern[i];
  }
  return out;
}

namespace {

constexpr const char* kErrBadPattern = "syntax error in pattern";
constexpr char32_t kRuneError = 0xFFFD;

// One code point of valid UTF-8 and its length; an invalid byte gives (U+FFFD, 1).
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (n == 0 || b0 > 0xF4 || s.size() < n) return {kRuneError, 1};
  // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four.
  char32_t r = b0 & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, n};
}

struct Chunk {
  bool star = false;
  std::string_view chunk;
  std::string_view rest;
};

// Leading stars, then the text up to the next star outside a class.
Chunk ScanChunk(std::string_view pattern) {
  Chunk c;
  while (!pattern.empty() && pattern.front() == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char ch = pattern[i];
    // The escaped character is skipped so that \* does not end the chunk; a lone trailing
    // backslash is left for MatchChunk to report.
    if (ch == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (ch == '[') {
      in_range = true;
    } else if (ch == ']') {
      in_range = false;
    } else if (ch == '*' && !in_range) {
      break;
    }
  }
  c.chunk = pattern.substr(0, i);
  c.rest = pattern.substr(i);
  return c;
}

// A class member: one character, possibly escaped; the chunk must go on after it.
std::expected<char32_t, std::string> GetEsc(std::string_view& chunk) {
  if (chunk.empty() || chunk.front() == '-' || chunk.front() == ']') return std::unexpected(kErrBadPattern);
  if (chunk.front() == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return std::unexpected(kErrBadPattern);
  }
  auto [r, n] = DecodeRune(chunk);
  // A real U+FFFD in the pattern decodes with length 3, so only length 1 marks an invalid byte.
  bool bad = r == kRuneError && n == 1;
  chunk.remove_prefix(n);
  if (bad || chunk.empty()) return std::unexpected(kErrBadPattern);
  return r;
}

struct ChunkMatch {
  bool ok = false;
  std::string_view rest;
};

// Matches `chunk` against the start of `s`. After a mismatch the chunk is still read to the end,
// so that a malformed pattern is reported whatever the name.
std::expected<ChunkMatch, std::string> MatchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    // Once failed is set, s is no longer read, so the s.front() calls below meet a non-empty name.
    if (!failed && s.empty()) failed = true;
    char c = chunk.front();
    if (c == '[') {
      char32_t r = 0;
      if (!failed) {
        auto [rr, n] = DecodeRune(s);
        r = rr;
        s.remove_prefix(n);
      }
      chunk.remove_prefix(1);
      bool negated = false;
      if (!chunk.empty() && chunk.front() == '^') {
        negated = true;
        chunk.remove_prefix(1);
      }
      bool match = false;
      int nrange = 0;
      for (;;) {
        // The bracket closes the class only after a member, so "[]" reaches GetEsc and is an
        // error. In [a-c] lo is a and hi is c; a single member has hi equal to lo.
        if (!chunk.empty() && chunk.front() == ']' && nrange > 0) {
          chunk.remove_prefix(1);
          break;
        }
        auto lo = GetEsc(chunk);
        if (!lo) return std::unexpected(lo.error());
        char32_t hi = *lo;
        if (chunk.front() == '-') {
          chunk.remove_prefix(1);
          auto h = GetEsc(chunk);
          if (!h) return std::unexpected(h.error());
          hi = *h;
        }
        if (*lo <= r && r <= hi) match = true;
        ++nrange;
      }
      if (match == negated) failed = true;
    } else if (c == '?') {
      if (!failed) {
        if (s.front() == '/') failed = true;
        s.remove_prefix(DecodeRune(s).second);
      }
      chunk.remove_prefix(1);
    } else {
      if (c == '\\') {
        chunk.remove_prefix(1);
        if (chunk.empty()) return std::unexpected(kErrBadPattern);
      }
      if (!failed) {
        if (chunk.front() != s.front()) failed = true;
        s.remove_prefix(1);
      }
      chunk.remove_prefix(1);
    }
  }
  if (failed) return ChunkMatch{};
  return ChunkMatch{true, s};
}

}  // namespace

std::expected<bool, std::string> ShellMatch(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) return name.find('/') == std::string_view::npos;
    auto m = MatchChunk(c.chunk, name);
    // The last piece must use up the name; an earlier one may leave a remainder for the pieces
    // after it.
    if (m && m->ok && (m->rest.empty() || !pattern.empty())) {
      name = m->rest;
      continue;
    }
    if (!m) return std::unexpected(m.error());
    bool advanced = false;
    if (c.star) {
      // The star swallows name[i] and the piece is tried behind it, stopping at a slash. For *.txt
      // and a.txt, i = 0 leaves ".txt", which fits.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        auto t = MatchChunk(c.chunk, name.substr(i + 1));
        if (t && t->ok) {
          // A last piece that leaves text over is tried further on: *a on "baba" first fits at
          // index 1, leaving "ba", then at index 3.
          if (pattern.empty() && !t->rest.empty()) continue;
          name = t->rest;
          advanced = true;
          break;
        }
        if (!t) return std::unexpected(t.error());
      }
    }
    if (advanced) continue;
    // No match; the rest of the pattern must still be well formed.
    while (!pattern.empty()) {
      Chunk rest = ScanChunk(pattern);
      pattern = rest.rest;
      // An empty name fails at once, so this call checks the syntax alone.
      if (auto check = MatchChunk(rest.chunk, ""); !check) return std::unexpected(check.error());
    }
    return false;
  }
  return name.empty();
}

}  // namespace velmora::baidu
