#pragma once
// Digests: MD5 for identities and payload digests, SHA-256 for audit boundaries
// and content change tokens (both from libcrypto), FNV-1a 64 for row hashes and
// quick fingerprints.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quorl {

using Md5Digest = std::array<uint8_t, 16>;
using Sha256Digest = std::array<uint8_t, 32>;

Md5Digest md5(std::string_view bytes);
Sha256Digest sha256(std::string_view bytes);

// Lowercase hexadecimal text of any byte sequence.
std::string to_hex(const uint8_t* data, size_t len);
template <size_t N>
std::string to_hex(const std::array<uint8_t, N>& d) {
  return to_hex(d.data(), N);
}
std::string sha256_hex(std::string_view bytes);

// Incremental digests, for inputs fed in pieces.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  Md5& update(std::string_view bytes);
  Md5& update_u8(uint8_t b) { return update(std::string_view(reinterpret_cast<const char*>(&b), 1)); }
  Md5Digest finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256& update(std::string_view bytes);
  Sha256& update_u8(uint8_t b) { return update(std::string_view(reinterpret_cast<const char*>(&b), 1)); }
  Sha256Digest finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// FNV-1a 64-bit: offset basis 0xcbf29ce484222325, prime 0x100000001b3.
struct Fnv1a64 {
  static constexpr uint64_t OFFSET_BASIS = 0xcbf29ce484222325ULL;
  static constexpr uint64_t PRIME = 0x100000001b3ULL;
  uint64_t state = OFFSET_BASIS;

  constexpr Fnv1a64& update(std::string_view bytes) {
    for (unsigned char c : bytes) {
      state ^= c;
      state *= PRIME;
    }
    return *this;
  }
  constexpr Fnv1a64& update_u8(uint8_t b) {
    state ^= b;
    state *= PRIME;
    return *this;
  }
  constexpr uint64_t finish() const { return state; }
};

constexpr uint64_t fnv1a64(std::string_view bytes) { return Fnv1a64{}.update(bytes).finish(); }

// FNV-1a 64 of each text: out[i] = fnv1a64(texts[i]); `out` holds at least as
// many values as there are texts. One text's hash is a chain of multiplies,
// each waiting for the one before; hashing four texts side by side keeps the
// multiplier busy, so a batch runs several times faster than text by text.
void fnv1a64_each(std::span<const std::string_view> texts, std::span<uint64_t> out);

}  // namespace quorl
