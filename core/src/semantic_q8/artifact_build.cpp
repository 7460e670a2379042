/*
 * Turns an f32 embedding matrix into a q8 artifact, and searches for an existing artifact that can
 * take the place of a new one. parse_f32_meta flattens the JSON description into F32Meta.
 * write_q8_artifact opens the matrix, creates the temporary file, lets derive_rows stream the rows
 * through a TBB pipeline, and writes the header last because it carries the payload checksum. The
 * pipeline stages pass recycled chunks along and share a stop flag. find_reusable_q8_artifact
 * works separately on the output directory and hashes a candidate before returning it.
 */
#include "semantic_q8/artifact_build.h"

#include <fcntl.h>
#include <tbb/concurrent_queue.h>
#include <tbb/parallel_pipeline.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "fs/source_read.h"
#include "semantic_q8/kernels.h"

#include "json/reader.h"
#include "semantic_q8/group_map_build.h"

namespace quorl::semantic_q8 {
namespace {

constexpr json::FieldSpec MATRIX_FIELDS[] = {{"size", json::Presence::required}};
constexpr json::RecordShape MATRIX_SHAPE{"F32Matrix", MATRIX_FIELDS};
// The position in this table is the index decode_commit switches on, so the two must change
// together.
constexpr json::FieldSpec COMMIT_FIELDS[] = {{"version", json::Presence::required},
                                             {"generation", json::Presence::required},
                                             {"rows", json::Presence::required},
                                             {"matrix", json::Presence::required}};
constexpr json::RecordShape COMMIT_SHAPE{"F32Commit", COMMIT_FIELDS};
constexpr json::FieldSpec META_FIELDS[] = {{"dim", json::Presence::required}, {"commit", json::Presence::required}};
constexpr json::RecordShape META_SHAPE{"F32Meta", META_FIELDS};

// Index 3, the matrix record, lands in the default case, and its only field goes straight into
// m.matrix_size. The values are decoded here but not compared with one another.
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

// Rows travel in chunks of about 1 MiB of f32 input through four stages:
// read (in order), quantise (in parallel), checksum and write (in order),
// and read back from the file with a second checksum (in order). The two
// checksums are serial byte chains, each about as slow as reading the
// matrix, so they run beside each other and beside the reading instead of
// one after the other. The read-back checksum verifies what the file holds
// before it is renamed; memory stays at a few chunks whatever the matrix
// size.
struct Chunk {
  std::vector<uint8_t> in;  // f32 rows
  std::vector<uint8_t> out;  // row records
  std::string check;         // the records as read back
  size_t rows = 0;
  uint64_t offset = 0;  // of the records in the file
  // Travels with the chunk so that the in-order write stage reports the failure earliest in the
  // matrix, not the one a parallel worker happened to meet first.
  std::optional<Error> error;
  bool written = false;
};

constexpr size_t CHUNK_TOKENS = 8;

// dim must be nonzero because row_bytes is a divisor, and out must hold no payload yet because the
// read-back checksum starts fresh. For dim 1024 a row is 4096 bytes in and 1028 out.
Status derive_rows(int matrix, Q8FileWriter& out, uint32_t dim, uint64_t rows) {
  const size_t row_bytes = size_t{dim} * 4;
  const size_t stride = size_t{dim} + 4;
  const size_t chunk_rows = std::max<size_t>(1, Q8_IO_BUFFER / row_bytes);
  const QuantizeRowFn quantize = quantize_row_for(q8_active_isa());

  std::vector<std::unique_ptr<Chunk>> storage;
  tbb::concurrent_queue<Chunk*> free_chunks;
  for (size_t i = 0; i < CHUNK_TOKENS; ++i) {
    storage.push_back(std::make_unique<Chunk>());
    free_chunks.push(storage.back().get());
  }
  uint64_t next_row = 0;
  // Relaxed order is enough: the flag only ends reading early, and the errors themselves are read
  // after the pipeline has returned.
  std::atomic<bool> stop{false};
  // Each written by one in-order stage only.
  std::optional<Error> first_error;
  std::optional<Error> check_error;
  Fnv1a64 check;

  auto read_chunk = [&](tbb::flow_control& fc) -> Chunk* {
    if (next_row == rows || stop.load(std::memory_order_relaxed)) {
      fc.stop();
      return nullptr;
    }
    Chunk* c = nullptr;
    // There are as many chunks as tokens, so one is free or about to be.
    while (!free_chunks.try_pop(c)) std::this_thread::yield();
    c->rows = static_cast<size_t>(std::min<uint64_t>(chunk_rows, rows - next_row));
    c->error.reset();
    c->written = false;
    c->in.resize(c->rows * row_bytes);
    auto got = read_up_to(matrix, reinterpret_cast<char*>(c->in.data()), c->in.size());
    if (!got) {
      // The empty chunk still goes down the pipeline, since that is how the error reaches
      // write_chunk.
      c->rows = 0;
      c->error = std::move(got).error();
    } else if (*got < c->in.size()) {
      // With 8-byte rows, a short read of 20 bytes keeps 2 rows and drops the 4-byte tail.
      c->rows = *got / row_bytes;  // whole rows before the end are still checked in order
      c->error = unexpected_eof_error();
    }
    if (c->error) stop.store(true, std::memory_order_relaxed);
    next_row += c->rows;
    return c;
  };
  auto quantize_chunk = [&](Chunk* c) {
    c->out.resize(c->rows * stride);
    for (size_t r = 0; r < c->rows; ++r) {
      uint8_t* rec = c->out.data() + r * stride;
      uint64_t sum = 0;
      if (!quantize(c->in.data() + r * row_bytes, dim, reinterpret_cast<int8_t*>(rec + 4), &sum)) {
        // Keeps the records before the bad row. The new error replaces an end-of-file error from
        // the reader, because this row comes earlier in the matrix.
        c->out.resize(r * stride);
        c->error = Error("embedding contains a non-finite value");
        break;
      }
      const float inv = inverse_norm(sum);
      // A record can start at any alignment, hence memcpy: with dim 3 the stride is 7, so record 1
      // begins at byte 7. Components 127 and -64 have a sum of 20225 and an inverse norm of about
      // 0.00703.
      std::memcpy(rec, &inv, 4);
    }
    return c;
  };
  auto write_chunk = [&](Chunk* c) {
    if (first_error) return c;
    const std::string_view bytes(reinterpret_cast<const char*>(c->out.data()), c->out.size());
    c->offset = Q8_HEADER_LEN + out.payload_len();
    // Continues the chain from the previous chunk's checksum, and fold replaces the state with the
    // result. This holds only because the stage runs in row order.
    out.fold(q8_checksum(bytes, out.checksum()));
    if (auto st = out.write_block(bytes); !st) {
      first_error = std::move(st).error();
    } else {
      c->written = true;
      // Recorded only once the good rows ahead of it are written; later chunks then pass through
      // unwritten.
      if (c->error) first_error = std::move(c->error);
    }
    if (first_error) stop.store(true, std::memory_order_relaxed);
    return c;
  };
  auto check_chunk = [&](Chunk* c) {
    if (c->written && !check_error && !c->out.empty()) {
      c->check.resize(c->out.size());
      if (auto st = read_exact_at(out.fd(), c->offset, c->check); !st)
        check_error = std::move(st).error();
      else
        check.update(c->check);
    }
    // Must happen after a failure too: a chunk that is not returned could leave read_chunk
    // spinning on an empty queue.
    free_chunks.push(c);
  };

  tbb::parallel_pipeline(
      CHUNK_TOKENS,
      tbb::make_filter<void, Chunk*>(tbb::filter_mode::serial_in_order, read_chunk) &
          tbb::make_filter<Chunk*, Chunk*>(tbb::filter_mode::parallel, quantize_chunk) &
          tbb::make_filter<Chunk*, Chunk*>(tbb::filter_mode::serial_in_order, write_chunk) &
          tbb::make_filter<Chunk*, void>(tbb::filter_mode::serial_in_order, check_chunk));
  if (first_error) return fail(std::move(*first_error));
  if (check_error) return fail(std::move(*check_error));
  if (check.finish() != out.checksum()) return fail("q8 artifact checksum mismatch");

  char extra;
  // The announced rows have all been read by now, so one more byte means the matrix is longer than
  // that.
  auto more = read_up_to(matrix, &extra, 1);
  if (!more) return fail(std::move(more).error());
  if (*more != 0) return fail("f32 matrix has trailing bytes");
  return {};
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
  // Opened before the temporary file is created, so a missing matrix leaves nothing to remove.
  auto opened = open_read_only(embeddings);
  if (!opened) return fail(std::move(opened).error());
  FileHandle matrix = std::move(*opened);
  // The largest dim that passes is 4294967291, whose stride is 4294967295.
  if (uint64_t{dim} + 4 > UINT32_MAX) return fail("q8 row stride overflow");
  auto out = Q8FileWriter::create(temp_path);
  if (!out) return fail(std::move(out).error());
  if (auto st = derive_rows(matrix.get(), *out, dim, rows); !st) return fail(std::move(st).error());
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
    // Header fields are compared first because hashing reads the whole payload. A candidate that
    // fails to open is skipped, not reported.
    if (!artifact || artifact->identity != identity || artifact->rows != rows || artifact->dim != dim ||
        !verify_q8_artifact_checksum(*artifact))
      continue;
    const uint64_t checksum = artifact->checksum;
    return ReusableQ8Artifact{std::move(path), std::move(*artifact), checksum};
  }
  return std::nullopt;
}

}  // namespace quorl::semantic_q8
