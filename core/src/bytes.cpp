/*
 * Appends values to a string buffer and decodes them again through a cursor. Integers are copied
 * with memcpy in host byte order, so the assertion below is what fixes the stored layout.
 * ByteReader's reads all come down to take, which checks the length and moves the cursor; the
 * first fault puts the cursor at the end, and later reads give empty or zero values.
 */
#include "bytes.h"

#include <bit>

#include "text.h"

namespace quorl {

static_assert(std::endian::native == std::endian::little, "the byte encoding assumes a little-endian host");

void put_u8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }

void put_u32(std::string& out, uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

void put_u64(std::string& out, uint64_t v) {
  char b[8];
  std::memcpy(b, &v, 8);
  out.append(b, 8);
}

void put_i64(std::string& out, int64_t v) { put_u64(out, static_cast<uint64_t>(v)); }
void put_flag(std::string& out, bool v) { put_u8(out, v ? 1 : 0); }
void put_option_tag(std::string& out, bool present) { put_u8(out, present ? 1 : 0); }
void put_count(std::string& out, size_t n) { put_u64(out, n); }

// "ab" becomes ten bytes: the length 2 in eight bytes, then the two letters. The text is not
// checked here, but text_view refuses invalid UTF-8, so callers must pass valid text.
void put_text(std::string& out, std::string_view s) {
  put_u64(out, s.size());
  out.append(s);
}

void put_bytes(std::string& out, std::string_view raw) { out.append(raw); }

void put_text_list(std::string& out, const std::vector<std::string>& list) {
  put_count(out, list.size());
  for (const auto& s : list) put_text(out, s);
}

std::string_view decode_fault_text(DecodeFault fault) {
  switch (fault) {
    case DecodeFault::none: return "no fault";
    case DecodeFault::unexpected_end: return "unexpected end of input";
    case DecodeFault::invalid_utf8: return "text is not valid UTF-8";
    case DecodeFault::invalid_flag: return "invalid flag value";
    case DecodeFault::invalid_option_tag: return "invalid option tag";
    case DecodeFault::invalid_variant: return "invalid variant index";
  }
  return "unknown fault";
}

// Moving to the end leaves nothing to read, so position() no longer tells where the fault
// occurred.
void ByteReader::fail(DecodeFault fault) {
  if (fault_ == DecodeFault::none) fault_ = fault;
  pos_ = in_.size();
}

Status ByteReader::status() const {
  if (ok()) return {};
  return quorl::fail(Error(ErrorKind::invalid_data, std::string(decode_fault_text(fault_))));
}

// `n` is compared with what is left, not added to `pos_`, so a huge value cannot overflow. An
// empty result means either a fault or n = 0.
std::string_view ByteReader::take(size_t n) {
  if (!ok()) return {};
  if (n > remaining()) {
    fail(DecodeFault::unexpected_end);
    return {};
  }
  std::string_view b = in_.substr(pos_, n);
  pos_ += n;
  return b;
}

uint8_t ByteReader::u8() {
  std::string_view b = take(1);
  return b.empty() ? 0 : static_cast<uint8_t>(b[0]);
}

uint32_t ByteReader::u32() {
  std::string_view b = take(4);
  uint32_t v = 0;
  if (b.size() == 4) std::memcpy(&v, b.data(), 4);
  return v;
}

uint64_t ByteReader::u64() {
  std::string_view b = take(8);
  uint64_t v = 0;
  if (b.size() == 8) std::memcpy(&v, b.data(), 8);
  return v;
}

int64_t ByteReader::i64() { return static_cast<int64_t>(u64()); }

bool ByteReader::flag() {
  uint8_t b = u8();
  if (b > 1) fail(DecodeFault::invalid_flag);
  return b == 1;
}

bool ByteReader::option_tag() {
  uint8_t b = u8();
  if (b > 1) fail(DecodeFault::invalid_option_tag);
  return b == 1;
}

// Index 0 is also what a failed read returns, so callers must check ok() before acting on it.
uint32_t ByteReader::variant(uint32_t variants) {
  uint32_t v = u32();
  if (ok() && v >= variants) {
    fail(DecodeFault::invalid_variant);
    return 0;
  }
  return v;
}

// The length is compared as 64 bits before the cast to size_t, so it cannot be cut short. The view
// is usable only while the input buffer lives.
std::string_view ByteReader::text_view() {
  uint64_t n = u64();
  if (!ok()) return {};
  if (n > remaining()) {
    fail(DecodeFault::unexpected_end);
    return {};
  }
  std::string_view s = take(static_cast<size_t>(n));
  if (!is_valid_utf8(s)) {
    fail(DecodeFault::invalid_utf8);
    return {};
  }
  return s;
}

std::string_view ByteReader::bytes(size_t n) { return take(n); }

std::string cache_wire_read_string(ByteReader& r) { return r.text(); }

// On a fault the texts decoded so far are still returned; only ok() tells a full list from a
// partial one.
std::vector<std::string> cache_wire_read_string_vec(ByteReader& r) {
  return read_list<std::string>(r, [](ByteReader& rr) { return rr.text(); });
}

// The offset is tested first because the unsigned subtraction would otherwise wrap. In 10 bytes,
// offset 6 fits and offset 7 gives nothing. memcpy permits unaligned offsets.
std::optional<uint32_t> read_u32_at(std::string_view bytes, size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 4) return std::nullopt;
  uint32_t v;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

std::optional<uint64_t> read_u64_at(std::string_view bytes, size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 8) return std::nullopt;
  uint64_t v;
  std::memcpy(&v, bytes.data() + offset, 8);
  return v;
}

}  // namespace quorl
