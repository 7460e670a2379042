#pragma once
// Test support for the q8 files: headers laid out by hand (independently of
// the encoders under test), a plain FNV-1a 64, and f32 matrices as bytes.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "semantic_q8/arena.h"

namespace quorl::testing {

// An owned arena holding a copy of `bytes`.
inline semantic_q8::Arena arena_of(std::string_view bytes) {
  auto* buf = static_cast<uint8_t*>(std::malloc(bytes.size() + 1));
  if (!bytes.empty()) std::memcpy(buf, bytes.data(), bytes.size());
  return semantic_q8::Arena::owned(buf, bytes.size());
}

inline uint64_t plain_fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Values in the host's order, which the engine requires to be little-endian.
template <class T>
void put_le(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}

template <class T>
void set_le(std::string& bytes, size_t offset, T v) {
  std::memcpy(bytes.data() + offset, &v, sizeof(T));
}

inline const std::string GENERATION_BYTES("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
inline const std::string GENERATION_TEXT = "00112233445566778899aabbccddeeff";

// A 64-byte header with the given fields, the identity GENERATION_BYTES and
// all reserved bytes zero; `body` follows it.
inline std::string q8_file(std::string_view magic, uint32_t version, uint32_t word8, uint32_t word12, uint64_t rows,
                           uint32_t word40, uint64_t checksum, std::string_view body) {
  std::string out(magic);
  put_le(out, version);
  put_le(out, word8);
  put_le(out, word12);
  put_le(out, rows);
  out += GENERATION_BYTES;
  put_le(out, word40);
  put_le(out, uint32_t{0});
  put_le(out, checksum);
  out.append(8, '\0');
  out += body;
  return out;
}

// A valid artifact of `rows` rows of `dim` components (bytes 1, 2, ... per row).
inline std::string artifact_bytes(uint32_t dim, uint64_t rows) {
  std::string body;
  for (uint64_t r = 0; r < rows; ++r) {
    put_le(body, 0.5f);
    for (uint32_t i = 0; i < dim; ++i) body.push_back(static_cast<char>((r + i) % 200 - 100));
  }
  return q8_file("QOQ8", 1, dim, 1, rows, dim + 4, plain_fnv1a64(body), body);
}

// A valid group map with these ids and `groups` groups.
inline std::string group_map_bytes(const std::vector<uint32_t>& ids, uint32_t groups) {
  std::string body;
  for (uint32_t id : ids) put_le(body, id);
  return q8_file("QOQG", 1, 0, groups, ids.size(), 4, plain_fnv1a64(body), body);
}

// An artifact of hand-made records: each row's inverse norm and components.
struct Record {
  float inverse_norm;
  std::vector<int8_t> components;
};
inline std::string artifact_of(uint32_t dim, const std::vector<Record>& records,
                               std::string_view identity = GENERATION_BYTES) {
  std::string body;
  for (const Record& r : records) {
    put_le(body, r.inverse_norm);
    body.append(reinterpret_cast<const char*>(r.components.data()), dim);
  }
  std::string out = q8_file("QOQ8", 1, dim, 1, records.size(), dim + 4, plain_fnv1a64(body), body);
  out.replace(24, 16, identity);
  return out;
}

inline std::string f32_bytes(const std::vector<float>& values) {
  std::string out(values.size() * 4, '\0');
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

}  // namespace quorl::testing
