/*
 * Reads and writes the binary header of a q8 artifact and turns float embeddings into int8
 * components. `open_q8_artifact` loads a file, and `parse_q8_artifact` checks its header against
 * the real length before it hands the arena to a `Q8Artifact`. Parsing does not compare the
 * checksum; `verify_q8_artifact_checksum` is a separate step that callers must ask for.
 * `encode_q8_artifact_header` writes at the offsets the parser reads, so the two must change
 * together.
 */
#include "semantic_q8/artifact.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "bytes.h"
#include "digest.h"
#include "semantic_q8/kernels.h"

namespace quorl::semantic_q8 {

static_assert(std::endian::native == std::endian::little, "q8 files are read in place as little-endian");

namespace {

constexpr char ARTIFACT_MAGIC[4] = {'Q', 'O', 'Q', '8'};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<Q8Identity> parse_generation_hex(std::string_view text) {
  // The exact length also keeps the indexes below within the text, the highest being 31.
  if (text.size() != 32) return fail("embedding generation is not 16-byte hex");
  Q8Identity out{};
  for (size_t i = 0; i < 16; ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("embedding generation is not hex");
    // The first digit is the high half: `4` and `f` give 4 << 4 | 15, which is 0x4f.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string checksum_hex(uint64_t checksum) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the last digit backwards, so leading zeros stay: 0x2a becomes fourteen zeros and
  // then 2a.
  for (int i = 15; i >= 0; --i) {
    out[static_cast<size_t>(i)] = DIGITS[checksum & 0xf];
    checksum >>= 4;
  }
  return out;
}

// A caller-supplied state lets a checksum continue over several pieces; the overload without one
// starts at the offset basis.
uint64_t q8_checksum(std::string_view bytes, uint64_t state) { return Fnv1a64{state}.update(bytes).finish(); }

uint64_t q8_checksum(std::string_view bytes) { return q8_checksum(bytes, Fnv1a64::OFFSET_BASIS); }

// `values` is a byte pointer, but `n` counts floats, and `out` must have room for `n` components.
// The kernel chosen through `q8_active_isa` also fills `sum`, from which the inverse norm is
// derived.
Result<float> quantize_embedding_into(const uint8_t* values, size_t n, int8_t* out) {
  uint64_t sum = 0;
  if (!quantize_row_for(q8_active_isa())(values, n, out, &sum))
    return fail("embedding contains a non-finite value");
  return inverse_norm(sum);
}

Result<QuantizedEmbedding> quantize_embedding(std::span<const float> values) {
  QuantizedEmbedding q;
  // Sized beforehand, because the kernel writes through a raw pointer.
  q.components.resize(values.size());
  auto inv = quantize_embedding_into(reinterpret_cast<const uint8_t*>(values.data()), values.size(),
                                     q.components.data());
  if (!inv) return fail(std::move(inv).error());
  q.inverse_norm = *inv;
  return q;
}

Result<Q8Artifact> parse_q8_artifact(Arena arena) {
  const std::string_view b = arena.bytes();
  const size_t length = b.size();
  // This must come first: the reads below dereference their results unchecked, and the furthest of
  // them ends at byte 64.
  if (length < Q8_HEADER_LEN) return fail("q8 artifact is shorter than its header");
  if (std::memcmp(b.data(), ARTIFACT_MAGIC, 4) != 0) return fail("q8 artifact has bad magic");
  if (*read_u32_at(b, 4) != 1) return fail("q8 artifact version mismatch");
  if (*read_u32_at(b, 12) != 1) return fail("q8 artifact flags are unsupported");
  const uint32_t dim = *read_u32_at(b, 8);
  const uint32_t stride = *read_u32_at(b, 40);
  // A row takes `dim` bytes plus four more, so a `dim` of 384 requires a stride of 388.
  if (dim == 0 || dim > Q8_MAX_DIM || stride != dim + 4 || *read_u32_at(b, 44) != 0)
    return fail("q8 artifact has invalid dimensions");
  if (*read_u64_at(b, 56) != 0) return fail("q8 artifact reserved bytes are nonzero");
  const uint64_t rows = *read_u64_at(b, 16);
  uint64_t payload = 0;
  // `rows` comes from the file, and a huge value could wrap round to a plausible length. With 10
  // rows of stride 388 the payload is 3880 bytes, and the file must be exactly that plus the
  // header; trailing bytes are refused too.
  if (__builtin_mul_overflow(rows, uint64_t{stride}, &payload)) return fail("q8 payload length overflow");
  uint64_t total = 0;
  if (__builtin_add_overflow(payload, uint64_t{Q8_HEADER_LEN}, &total) || total != length)
    return fail("q8 artifact length mismatch");
  Q8Artifact a;
  std::memcpy(a.identity.data(), b.data() + 24, 16);
  a.checksum = *read_u64_at(b, 48);
  a.length = length;
  a.rows = rows;
  a.dim = dim;
  a.stride = stride;
  a.arena = std::move(arena);
  return a;
}

Result<Q8Artifact> open_q8_artifact(const std::filesystem::path& path) {
  auto arena = load_q8_file(path);
  if (!arena) return fail(std::move(arena).error());
  return parse_q8_artifact(std::move(*arena));
}

Status verify_q8_artifact_checksum(const Q8Artifact& artifact) {
  if (q8_checksum(artifact.payload()) != artifact.checksum) return fail("q8 artifact checksum mismatch");
  return {};
}

std::array<uint8_t, Q8_HEADER_LEN> encode_q8_artifact_header(uint32_t dim, uint64_t rows, const Q8Identity& identity,
                                                             uint64_t checksum) {
  // Zero-filled, so bytes 44 to 47 and 56 to 63, which the parser requires to be zero, need no
  // write of their own.
  std::array<uint8_t, Q8_HEADER_LEN> h{};
  const uint32_t version = 1, flags = 1, stride = dim + 4;
  std::memcpy(h.data(), ARTIFACT_MAGIC, 4);
  std::memcpy(h.data() + 4, &version, 4);
  std::memcpy(h.data() + 8, &dim, 4);
  std::memcpy(h.data() + 12, &flags, 4);
  std::memcpy(h.data() + 16, &rows, 8);
  std::memcpy(h.data() + 24, identity.data(), 16);
  std::memcpy(h.data() + 40, &stride, 4);
  std::memcpy(h.data() + 48, &checksum, 8);
  return h;
}

}  // namespace quorl::semantic_q8
