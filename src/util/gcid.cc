/*
 * Picks the block size and wraps OpenSSL's SHA-1, which runs over each block and once more over
 * the block digests.
 */
#include "util/gcid.h"

#include <openssl/evp.h>

namespace velmora {

namespace {

constexpr int64_t kMiB = 1 << 20;

}  // namespace

// The limits are inclusive: exactly 128 MiB still gives 256 KiB blocks, one byte more gives 512
// KiB.
int64_t GcidBlockSize(int64_t size) {
  if (size <= 128 * kMiB) return 256 * 1024;
  if (size <= 256 * kMiB) return 512 * 1024;
  if (size <= 512 * kMiB) return kMiB;
  return 2 * kMiB;
}

struct Sha1::Ctx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(ctx); }
};

Sha1::Sha1() : ctx_(std::make_unique<Ctx>()) { EVP_DigestInit_ex(ctx_->ctx, EVP_sha1(), nullptr); }
Sha1::~Sha1() = default;
// A moved-from object has no context left; it may only be destroyed or assigned to.
Sha1::Sha1(Sha1&&) noexcept = default;
Sha1& Sha1::operator=(Sha1&&) noexcept = default;

void Sha1::Update(const void* data, size_t size) { EVP_DigestUpdate(ctx_->ctx, data, size); }

Sha1Digest Sha1::Digest() {
  Sha1Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->ctx, out.data(), &len);
  // A finalized context takes no more data, so it is set up again for the next block.
  EVP_DigestInit_ex(ctx_->ctx, EVP_sha1(), nullptr);
  return out;
}

std::string GcidOfBlocks::HexDigest() {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : total_.Digest()) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace velmora
