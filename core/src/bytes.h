#pragma once
// The engine's compact little-endian binary encoding, shared by the parse
// cache, the source snapshot files and the boundary statistics file:
//
//   u8 / u32 / u64 / i64   fixed width, little-endian, i64 in two's complement
//   flag                   one byte, 0 or 1
//   option tag             one byte, 0 absent, 1 present followed by the value
//   variant index          u32, then the variant's fields
//   text                   u64 byte length, then UTF-8 bytes, no terminator
//   list / map             u64 element count, then the elements
//   fixed byte array       the bytes, no length
//
// Writing appends to a std::string buffer. Reading goes through `ByteReader`,
// a cursor whose first fault sticks: every later read yields a zero value and
// the caller checks `ok()` (or `status()`) once at the end of a record, so
// decoders read like the layout they decode.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace quorl {

// A declared count never reserves more than this much memory up front; a
// collection grows only as its elements actually decode.
inline constexpr size_t MAX_DECODE_RESERVE_BYTES = size_t{1} << 20;

// Encoded sizes of the fixed-width items.
inline constexpr size_t U32_LEN = 4;
inline constexpr size_t U64_LEN = 8;
inline constexpr size_t TEXT_LEN_PREFIX = 8;
inline constexpr size_t COUNT_LEN = 8;

constexpr size_t encoded_text_len(std::string_view s) { return TEXT_LEN_PREFIX + s.size(); }

void put_u8(std::string& out, uint8_t v);
void put_u32(std::string& out, uint32_t v);
void put_u64(std::string& out, uint64_t v);
void put_i64(std::string& out, int64_t v);
void put_flag(std::string& out, bool v);
void put_option_tag(std::string& out, bool present);
void put_count(std::string& out, size_t n);
void put_text(std::string& out, std::string_view s);
void put_bytes(std::string& out, std::string_view raw);
template <size_t N>
void put_bytes(std::string& out, const std::array<uint8_t, N>& raw) {
  out.append(reinterpret_cast<const char*>(raw.data()), N);
}
void put_text_list(std::string& out, const std::vector<std::string>& list);

// Why a decode stopped; the first fault wins.
enum class DecodeFault : uint8_t {
  none,
  unexpected_end,
  invalid_utf8,
  invalid_flag,
  invalid_option_tag,
  invalid_variant,
};

std::string_view decode_fault_text(DecodeFault fault);

class ByteReader {
 public:
  explicit ByteReader(std::string_view in) : in_(in) {}

  uint8_t u8();
  uint32_t u32();
  uint64_t u64();
  int64_t i64();
  // A flag byte; anything but 0 or 1 is `invalid_flag`.
  bool flag();
  // An option tag; true when a value follows. Anything but 0 or 1 is `invalid_option_tag`.
  bool option_tag();
  // A u32 variant index below `variants`; otherwise `invalid_variant`.
  uint32_t variant(uint32_t variants);
  // A u64 count. Nothing is reserved from it; see `reserve_for`.
  uint64_t count() { return u64(); }
  // A text that must be valid UTF-8; the view points into the input.
  std::string_view text_view();
  std::string text() { return std::string(text_view()); }
  // `n` raw bytes.
  std::string_view bytes(size_t n);
  template <size_t N>
  std::array<uint8_t, N> array() {
    std::array<uint8_t, N> a{};
    std::string_view b = bytes(N);
    if (b.size() == N) std::memcpy(a.data(), b.data(), N);
    return a;
  }

  bool ok() const { return fault_ == DecodeFault::none; }
  DecodeFault fault() const { return fault_; }
  // Records the fault (unless one is already recorded) and stops all further reads.
  void fail(DecodeFault fault);
  // The fault as an error (kind invalid_data), or success.
  Status status() const;

  size_t position() const { return pos_; }
  std::string_view input() const { return in_; }
  size_t remaining() const { return in_.size() - pos_; }

 private:
  std::string_view take(size_t n);

  std::string_view in_;
  size_t pos_ = 0;
  DecodeFault fault_ = DecodeFault::none;
};

// Reserves room for at most as many elements as fit in 1 MiB, whatever count
// the input declared.
template <class T>
void reserve_for(std::vector<T>& v, uint64_t declared) {
  constexpr uint64_t cap = MAX_DECODE_RESERVE_BYTES / sizeof(T);
  v.reserve(static_cast<size_t>(declared < cap ? declared : cap));
}

// A list: its count, then `read_one(reader)` per element, stopping at the
// first fault.
template <class T, class F>
std::vector<T> read_list(ByteReader& r, F&& read_one) {
  std::vector<T> out;
  uint64_t n = r.count();
  reserve_for(out, n);
  for (uint64_t i = 0; i < n && r.ok(); ++i) {
    T v = read_one(r);
    if (!r.ok()) break;
    out.push_back(std::move(v));
  }
  return out;
}

// The shared primitive readers: one text, and a list of texts.
std::string cache_wire_read_string(ByteReader& r);
std::vector<std::string> cache_wire_read_string_vec(ByteReader& r);

// Little-endian values at a fixed offset, or nothing when they do not fit.
std::optional<uint32_t> read_u32_at(std::string_view bytes, size_t offset);
std::optional<uint64_t> read_u64_at(std::string_view bytes, size_t offset);

}  // namespace quorl
