#include "digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace quorl {

namespace {

struct EvpCtx {
  EVP_MD_CTX* ctx;
  explicit EvpCtx(const EVP_MD* md) : ctx(EVP_MD_CTX_new()) {
    if (!ctx || EVP_DigestInit_ex(ctx, md, nullptr) != 1) throw std::runtime_error("digest init failed");
  }
  ~EvpCtx() { EVP_MD_CTX_free(ctx); }
  void update(std::string_view b) { EVP_DigestUpdate(ctx, b.data(), b.size()); }
  template <size_t N>
  std::array<uint8_t, N> finish() {
    std::array<uint8_t, N> out{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    return out;
  }
};

}  // namespace

struct Md5::Ctx : EvpCtx {
  Ctx() : EvpCtx(EVP_md5()) {}
};
struct Sha256::Ctx : EvpCtx {
  Ctx() : EvpCtx(EVP_sha256()) {}
};

Md5::Md5() : ctx_(std::make_unique<Ctx>()) {}
Md5::~Md5() = default;
Md5& Md5::update(std::string_view bytes) {
  ctx_->update(bytes);
  return *this;
}
Md5Digest Md5::finish() { return ctx_->finish<16>(); }

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {}
Sha256::~Sha256() = default;
Sha256& Sha256::update(std::string_view bytes) {
  ctx_->update(bytes);
  return *this;
}
Sha256Digest Sha256::finish() { return ctx_->finish<32>(); }

Md5Digest md5(std::string_view bytes) { return Md5().update(bytes).finish(); }
Sha256Digest sha256(std::string_view bytes) { return Sha256().update(bytes).finish(); }

std::string to_hex(const uint8_t* data, size_t len) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.resize(len * 2);
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = hex[data[i] >> 4];
    out[2 * i + 1] = hex[data[i] & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

}  // namespace quorl
