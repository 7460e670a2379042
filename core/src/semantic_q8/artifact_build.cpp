#include "semantic_q8/artifact_build.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "json/reader.h"
#include "semantic_q8/group_map_build.h"

namespace quorl::semantic_q8 {
namespace {

constexpr json::FieldSpec MATRIX_FIELDS[] = {{"size", json::Presence::required}};
constexpr json::RecordShape MATRIX_SHAPE{"F32Matrix", MATRIX_FIELDS};
constexpr json::FieldSpec COMMIT_FIELDS[] = {{"version", json::Presence::required},
                                             {"generation", json::Presence::required},
                                             {"rows", json::Presence::required},
                                             {"matrix", json::Presence::required}};
constexpr json::RecordShape COMMIT_SHAPE{"F32Commit", COMMIT_FIELDS};
constexpr json::FieldSpec META_FIELDS[] = {{"dim", json::Presence::required}, {"commit", json::Presence::required}};
constexpr json::RecordShape META_SHAPE{"F32Meta", META_FIELDS};

json::ParseStatus decode_commit(json::View v, F32Meta& m) {
  return json::read_record(v, COMMIT_SHAPE, [&](size_t i, json::View f) -> json::ParseStatus {
    switch (i) {
      case 0: return json::decode(f, m.version);
      case 1: return json::decode(f, m.generation);
      case 2: return json::decode(f, m.rows);
      default:
        return json::read_record(f, MATRIX_SHAPE,
                                 [&](size_t, json::View size) { return json::decode(size, m.matrix_size); });
    }
  });
}

}  // namespace

Result<F32Meta> parse_f32_meta(std::string_view bytes) {
  json::Parser parser;
  F32Meta meta;
  auto root = parser.parse(bytes);
  json::ParseStatus st = root ? json::read_record(*root, META_SHAPE,
                                                  [&](size_t i, json::View f) -> json::ParseStatus {
                                                    if (i == 0) return json::decode(f, meta.dim);
                                                    return decode_commit(f, meta);
                                                  })
                              : json::ParseStatus(std::unexpected(root.error()));
  if (!st) return fail(Error(ErrorKind::invalid_data, "invalid f32 metadata: " + st.error().to_string()));
  return meta;
}

Result<Q8FileWriter> write_q8_artifact(const std::filesystem::path& embeddings, const std::filesystem::path& temp_path,
                                       uint32_t dim, uint64_t rows, const Q8Identity& identity) {
  int raw;
  do {
    raw = ::open(embeddings.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail(Error::last_os());
  FileHandle matrix(raw);
  if (uint64_t{dim} + 4 > UINT32_MAX) return fail("q8 row stride overflow");
  auto out = Q8FileWriter::create(temp_path);
  if (!out) return fail(std::move(out).error());

  BufferedFdReader reader(matrix.get());
  const size_t row_bytes = size_t{dim} * 4;
  const size_t stride = size_t{dim} + 4;
  for (uint64_t row = 0; row < rows; ++row) {
    auto avail = reader.fill(row_bytes);
    if (!avail) return fail(std::move(avail).error());
    if (avail->size() < row_bytes) return fail(unexpected_eof_error());
    auto dst = out->reserve(stride);
    if (!dst) return fail(std::move(dst).error());
    auto inv = quantize_embedding_into(reinterpret_cast<const uint8_t*>(avail->data()), dim,
                                       reinterpret_cast<int8_t*>(*dst + 4));
    if (!inv) return fail(std::move(inv).error());
    std::memcpy(*dst, &*inv, 4);
    out->commit(*dst, stride);
    reader.consume(row_bytes);
  }
  auto end = reader.at_end();
  if (!end) return fail(std::move(end).error());
  if (!*end) return fail("f32 matrix has trailing bytes");
  if (auto st = out->finish(encode_q8_artifact_header(dim, rows, identity, out->checksum())); !st)
    return fail(std::move(st).error());
  return out;
}

std::optional<ReusableQ8Artifact> find_reusable_q8_artifact(const std::filesystem::path& output_dir,
                                                            std::string_view generation, uint64_t rows,
                                                            const Q8Identity& identity, uint32_t dim) {
  const std::string prefix = "embeddings." + std::string(generation) + ".";
  for (auto& path : list_q8_candidates(output_dir, prefix + "q8", prefix, ".q8")) {
    auto artifact = open_q8_artifact(path);
    if (!artifact || artifact->identity != identity || artifact->rows != rows || artifact->dim != dim ||
        !verify_q8_artifact_checksum(*artifact))
      continue;
    const uint64_t checksum = artifact->checksum;
    return ReusableQ8Artifact{std::move(path), std::move(*artifact), checksum};
  }
  return std::nullopt;
}

}  // namespace quorl::semantic_q8
