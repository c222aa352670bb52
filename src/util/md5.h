// MD5 digests as lower-case hex, at hardware speed (OpenSSL).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace velmora {

std::string Md5Hex(std::string_view data);

// Incremental MD5 for data that arrives in pieces. Not thread-safe.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(Md5&&) noexcept;
  Md5& operator=(Md5&&) noexcept;
  void Update(const void* data, size_t size);
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  // The digest of everything so far; the object is spent afterwards.
  std::string HexDigest();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace velmora
