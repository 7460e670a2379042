#include "digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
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

// Fetched once: initialising with the built-in method object fetches the
// implementation again on every digest, a search of the provider store under
// its lock. Should the fetch fail, the built-in object still serves.
//
// The library is first initialised without its clean-up at exit: that
// clean-up frees what the per-thread state of the pool's threads still
// points to, and those threads end while the process exits, freeing it again
// (a crash or hang at the end of a run that did its work).
const EVP_MD* fetched_md(const char* name, const EVP_MD* (*fallback)()) {
  static const bool initialised = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)initialised;
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md != nullptr ? md : fallback();
}

}  // namespace

struct Md5::Ctx : EvpCtx {
  Ctx() : EvpCtx(md()) {}
  static const EVP_MD* md() {
    static const EVP_MD* const MD = fetched_md("MD5", &EVP_md5);
    return MD;
  }
};
struct Sha256::Ctx : EvpCtx {
  Ctx() : EvpCtx(md()) {}
  static const EVP_MD* md() {
    static const EVP_MD* const MD = fetched_md("SHA2-256", &EVP_sha256);
    return MD;
  }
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

namespace {

struct Lane {
  const unsigned char* p;
  size_t left;
  size_t index;
  uint64_t h;
};

// Advances K lanes by `n` bytes each, interleaved.
template <size_t K>
void advance(Lane* lanes, size_t n) {
  uint64_t h[K];
  const unsigned char* p[K];
  for (size_t j = 0; j < K; ++j) h[j] = lanes[j].h, p[j] = lanes[j].p;
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < K; ++j) h[j] = (h[j] ^ p[j][i]) * Fnv1a64::PRIME;
  }
  for (size_t j = 0; j < K; ++j) lanes[j].h = h[j], lanes[j].p += n, lanes[j].left -= n;
}

}  // namespace

void fnv1a64_each(std::span<const std::string_view> texts, std::span<uint64_t> out) {
  constexpr size_t LANES = 4;
  Lane lanes[LANES];
  size_t active = 0, next = 0;
  for (;;) {
    // Fill the free lanes; an empty text needs no lane.
    while (active < LANES && next < texts.size()) {
      const std::string_view t = texts[next];
      if (t.empty()) {
        out[next++] = Fnv1a64::OFFSET_BASIS;
        continue;
      }
      lanes[active++] = {reinterpret_cast<const unsigned char*>(t.data()), t.size(), next++, Fnv1a64::OFFSET_BASIS};
    }
    if (active == 0) return;
    size_t n = lanes[0].left;
    for (size_t j = 1; j < active; ++j) n = std::min(n, lanes[j].left);
    switch (active) {
      case 4: advance<4>(lanes, n); break;
      case 3: advance<3>(lanes, n); break;
      case 2: advance<2>(lanes, n); break;
      default: advance<1>(lanes, n); break;
    }
    // Retire the finished lanes, keeping the others packed at the front.
    size_t kept = 0;
    for (size_t j = 0; j < active; ++j) {
      if (lanes[j].left == 0) {
        out[lanes[j].index] = lanes[j].h;
      } else {
        lanes[kept++] = lanes[j];
      }
    }
    active = kept;
  }
}

}  // namespace quorl
