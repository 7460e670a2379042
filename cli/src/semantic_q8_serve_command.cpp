#include "semantic_q8_serve_command.h"

#include <unistd.h>

#include <cstring>
#include <new>

#include "console.h"
#include "semantic_q8/arena.h"
#include "semantic_q8/protocol.h"

namespace quorl::cli {
namespace {

namespace q8 = quorl::semantic_q8;

Result<q8::Q8Target> load_target(const std::optional<std::filesystem::path>& artifact_path,
                                 const std::optional<std::filesystem::path>& groups_path,
                                 const std::optional<std::filesystem::path>& set_path) {
  if (set_path) {
    auto set = q8::load_segment_set(*set_path);
    if (!set) return fail(std::move(set).error().context("q8 segment set open"));
    return q8::Q8Target(std::move(*set));
  }
  auto artifact = q8::open_q8_artifact(*artifact_path);
  if (!artifact) return fail(std::move(artifact).error().context("q8 artifact open"));
  q8::Q8SingleTarget single{std::move(*artifact), std::nullopt};
  if (groups_path) {
    auto groups = q8::open_q8_group_map(*groups_path);
    if (!groups) return fail(std::move(groups).error().context("q8 group map open"));
    if (groups->rows != single.artifact.rows || groups->identity != single.artifact.identity)
      return fail("q8 group map does not match the matrix");
    single.groups = std::move(*groups);
  }
  return q8::Q8Target(std::move(single));
}

template <class T>
Status read_value(q8::BufferedFdReader& in, T& value) {
  return in.read_exact(&value, sizeof value);
}

// One request read in full, so that a refused one leaves the input aligned
// on the next.
struct Request {
  q8::Q8RequestKind kind{};
  uint32_t version = 0;
  uint32_t dim = 0;
  uint32_t k = 0;
  uint32_t per_group = 1;
  q8::Q8Identity generation{};
  std::string query;
  std::string bitmap;
};

Status read_request(q8::BufferedFdReader& in, q8::Q8RequestKind kind, uint64_t rows, Request& r) {
  r.kind = kind;
  r.k = 0;
  r.per_group = 1;
  if (auto st = read_value(in, r.version); !st) return st;
  if (auto st = read_value(in, r.dim); !st) return st;
  if (q8::has_k(kind)) {
    if (auto st = read_value(in, r.k); !st) return st;
  }
  if (q8::has_per_group(kind)) {
    if (auto st = read_value(in, r.per_group); !st) return st;
  }
  if (auto st = in.read_exact(r.generation.data(), 16); !st) return st;
  if (r.dim > q8::Q8_MAX_DIM) return fail("q8 request dimension exceeds the protocol limit");
  r.query.resize(size_t{r.dim} * 4);
  if (auto st = in.read_exact(r.query.data(), r.query.size()); !st) return st;
  r.bitmap.clear();
  if (q8::has_bitmap(kind)) {
    if (rows > UINT64_MAX - 7) return fail("q8 eligibility length overflow");
    try {
      r.bitmap.resize(static_cast<size_t>((rows + 7) / 8));
    } catch (const std::bad_alloc&) {
      return fail(Error::os(ENOMEM));
    } catch (const std::length_error&) {
      return fail(Error::os(ENOMEM));
    }
    if (auto st = in.read_exact(r.bitmap.data(), r.bitmap.size()); !st) return st;
  }
  return {};
}

uint32_t answer(const Request& r, const q8::Q8Target& target, q8::Q8QueryResult& result) {
  result = q8::Q8QueryResult{};
  if (r.version != 1 || r.dim != q8::target_dim(target)) return q8::ZQ8_STATUS_REJECTED;
  if (r.kind != q8::Q8RequestKind::scores &&
      (r.k == 0 || r.per_group == 0 || uint64_t{r.k} * r.per_group > q8::ZQ8_MAX_CANDIDATES))
    return q8::ZQ8_STATUS_REJECTED;
  if (r.generation != q8::target_identity(target)) return q8::ZQ8_STATUS_STALE_GENERATION;
  q8::Eligibility eligible;
  if (q8::has_bitmap(r.kind))
    eligible = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(r.bitmap.data()), r.bitmap.size());
  uint32_t status = q8::ZQ8_STATUS_OK;
  q8::score_q8_query(r.query, r.kind, r.k, r.per_group, eligible, target, result, status);
  return status;
}

}  // namespace

Status serve_semantic_q8(const std::optional<std::filesystem::path>& artifact,
                         const std::optional<std::filesystem::path>& groups,
                         const std::optional<std::filesystem::path>& set) {
  if (artifact.has_value() == set.has_value() || (groups && !artifact))
    return fail("exactly one of --artifact or --set is required");
  auto target = load_target(artifact, groups, set);
  if (!target) return fail(std::move(target).error());
  if (auto st = write_stdout(q8::encode_q8_ready(*target)); !st) return st;

  const uint64_t rows = q8::target_rows(*target);
  const q8::Q8Identity& identity = q8::target_identity(*target);
  q8::BufferedFdReader in(STDIN_FILENO);
  Request request;
  q8::Q8QueryResult result;
  std::string reply;
  for (;;) {
    auto head = in.fill(4);
    if (!head) return fail(std::move(head).error());
    if (head->size() < 4) return {};  // the input ended between requests
    auto kind = q8::q8_request_kind(head->substr(0, 4));
    if (!kind) return fail("q8 request has unknown magic");
    in.consume(4);
    if (auto st = read_request(in, *kind, rows, request); !st) return st;
    const uint32_t status = answer(request, *target, result);
    reply.clear();
    q8::append_q8_reply(reply, *kind, status, result, identity);
    if (auto st = write_stdout(reply); !st) return st;
  }
}

}  // namespace quorl::cli
