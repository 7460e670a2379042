// Fuzz targets of the semantic q8 files and worker protocol: artifacts and
// group maps (whose bodies serving trusts once the header passed, so each is
// searched), segment-set manifests with the files they name, what the build
// reads (the f32 description, the f32 matrix and the groups file), and the
// request stream of the worker.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "semantic_q8/arena.h"
#include "semantic_q8/artifact.h"
#include "semantic_q8/artifact_build.h"
#include "semantic_q8/group_map.h"
#include "semantic_q8/group_map_build.h"
#include "semantic_q8/protocol.h"
#include "semantic_q8/search.h"
#include "semantic_q8/segment_set.h"
#include "support.h"
#include "targets.h"

namespace quorl::fuzz {
namespace {

namespace q8 = semantic_q8;

constexpr q8::Q8Identity IDENTITY{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
constexpr std::string_view GENERATION = "00112233445566778899aabbccddeeff";

q8::Arena arena_of(std::string_view bytes) {
  auto* buf = static_cast<uint8_t*>(std::malloc(bytes.size() + 1));
  if (!bytes.empty()) std::memcpy(buf, bytes.data(), bytes.size());
  return q8::Arena::owned(buf, bytes.size());
}

std::string header_bytes(const std::array<uint8_t, q8::Q8_HEADER_LEN>& h) {
  return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

// An artifact of `rows` rows whose components follow the row and column.
std::string artifact_bytes(uint32_t dim, uint64_t rows, const q8::Q8Identity& identity) {
  std::string body;
  for (uint64_t r = 0; r < rows; ++r) {
    const float inverse_norm = 0.01f;
    body.append(reinterpret_cast<const char*>(&inverse_norm), 4);
    for (uint32_t i = 0; i < dim; ++i) body.push_back(static_cast<char>(static_cast<int>((r * 7 + i * 3) % 255) - 127));
  }
  return header_bytes(q8::encode_q8_artifact_header(dim, rows, identity, q8::q8_checksum(body))) + body;
}

std::string group_map_bytes(const std::vector<uint32_t>& ids, uint32_t groups, const q8::Q8Identity& identity) {
  std::string body(ids.size() * 4, '\0');
  if (!ids.empty()) std::memcpy(body.data(), ids.data(), body.size());
  return header_bytes(q8::encode_q8_group_map_header(groups, ids.size(), identity, q8::q8_checksum(body))) + body;
}

std::vector<float> query_of(size_t dim, uint64_t seed) {
  std::vector<float> q(dim);
  for (size_t i = 0; i < dim; ++i) q[i] = static_cast<float>(static_cast<int>((seed + i * 5) % 11) - 5);
  return q;
}

// Every search a worker may run over a single target.
void search_single(const q8::Q8Artifact& artifact, const q8::Q8GroupMap* groups) {
  const std::vector<float> query = query_of(artifact.dim, artifact.rows);
  (void)q8::q8_scores(artifact, query);
  (void)q8::q8_top_k(artifact, query, 3, std::nullopt);
  std::vector<uint8_t> bitmap(static_cast<size_t>((artifact.rows + 7) / 8), 0x55);
  if (artifact.rows % 8) bitmap.back() &= static_cast<uint8_t>((1u << (artifact.rows % 8)) - 1);
  (void)q8::q8_top_k(artifact, query, 2, std::span<const uint8_t>(bitmap));
  if (groups) {
    (void)q8::q8_grouped_top_k(artifact, *groups, query, 2, 2, std::nullopt);
    (void)q8::q8_grouped_top_k(artifact, *groups, query, 3, 1, std::span<const uint8_t>(bitmap));
  }
}

// Rows beyond this are not searched: a header may claim any number within
// its file's length, and a large one only costs time.
constexpr uint64_t SEARCHED_ROWS = 4096;

}  // namespace

void fuzz_q8_artifact(std::string_view input) {
  auto artifact = q8::parse_q8_artifact(arena_of(input));
  if (!artifact) return;
  (void)q8::verify_q8_artifact_checksum(*artifact);
  if (artifact->rows * artifact->dim <= SEARCHED_ROWS * 16) search_single(*artifact, nullptr);
}

// A group map, searched with an artifact of its rows and identity, as the
// worker pairs them.
void fuzz_q8_group_map(std::string_view input) {
  auto groups = q8::parse_q8_group_map(arena_of(input));
  if (!groups) return;
  (void)q8::verify_q8_group_map_checksum(*groups);
  if (groups->rows > SEARCHED_ROWS) return;
  auto artifact = q8::parse_q8_artifact(arena_of(artifact_bytes(4, groups->rows, groups->identity)));
  if (!artifact) fail("q8-group-map", "the paired artifact does not parse", input);
  search_single(*artifact, &*groups);
}

namespace {

// Two segments of 100 rows (dim 2, three groups) and a shadow file naming
// two of their rows, beside the manifest.
const std::filesystem::path& segment_dir() {
  static const std::filesystem::path dir = [] {
    std::filesystem::path d = fresh_dir("q8-segments");
    std::vector<uint32_t> ids;
    for (uint32_t r = 0; r < 100; ++r) ids.push_back(r % 3);
    for (const char* name : {"a", "b"}) {
      put_file(d / (std::string(name) + ".q8"), artifact_bytes(2, 100, IDENTITY));
      put_file(d / (std::string(name) + ".q8g"), group_map_bytes(ids, 3, IDENTITY));
    }
    std::string shadow;
    for (uint64_t row : {uint64_t{5}, uint64_t{160}}) shadow.append(reinterpret_cast<const char*>(&row), 8);
    put_file(d / "s1.bin", shadow);
    return d;
  }();
  return dir;
}

void search_set(const q8::Q8SegmentSet& set) {
  const std::vector<float> query = query_of(set.dim, set.row_high_water);
  (void)q8::q8_scores_set(set, query);
  (void)q8::q8_top_k_set(set, query, 3, std::nullopt);
  (void)q8::q8_grouped_top_k_set(set, query, 2, 2, std::nullopt);
}

}  // namespace

// A manifest, then after a NUL the bytes of "f.bin", which it may name as an
// artifact, a group map or a shadow file; "a.q8", "a.q8g", "b.q8", "b.q8g"
// and "s1.bin" are always there.
void fuzz_q8_segment_set(std::string_view input) {
  const std::filesystem::path& dir = segment_dir();
  const std::vector<std::string_view> parts = split_nul(input, 2);
  put_file(dir / "set.json", parts[0]);
  put_file(dir / "f.bin", parts.size() > 1 ? parts[1] : std::string_view());
  auto set = q8::load_segment_set(dir / "set.json");
  if (set && set->row_high_water <= SEARCHED_ROWS * 16) search_set(*set);
}

// The f32 description `semantic-q8-build` reads.
void fuzz_q8_f32_meta(std::string_view input) {
  if (auto meta = q8::parse_f32_meta(input)) (void)q8::parse_generation_hex(meta->generation);
}

// The f32 matrix the build quantises: the first byte picks the dim, the rest
// is the matrix, of as many rows as it holds whole (the command has compared
// its length with the description). A derived artifact must read back with
// its rows, dim and checksum, and be found again for reuse.
void fuzz_q8_f32_matrix(std::string_view input) {
  if (input.empty()) return;
  const uint32_t dim = 1 + static_cast<uint8_t>(input[0]) % 24;
  input.remove_prefix(1);
  const uint64_t rows = input.size() / (uint64_t{dim} * 4);
  const std::filesystem::path dir = fresh_dir("q8-f32-matrix");
  put_file(dir / "matrix.f32", input);
  auto derived = q8::write_q8_artifact(dir / "matrix.f32", dir / ".embeddings.tmp", dim, rows, IDENTITY);
  if (!derived) return;
  const std::filesystem::path final_path = dir / ("embeddings." + std::string(GENERATION) + ".1.2.q8");
  if (!derived->publish(final_path)) fail("q8-f32-matrix", "a derived artifact cannot be published", input);
  auto artifact = q8::open_q8_artifact(final_path);
  if (!artifact || artifact->rows != rows || artifact->dim != dim || artifact->checksum != derived->checksum() ||
      !q8::verify_q8_artifact_checksum(*artifact))
    fail("q8-f32-matrix", "a derived artifact does not read back as written", input);
  auto reused = q8::find_reusable_q8_artifact(dir, GENERATION, rows, IDENTITY, dim);
  if (!reused || reused->path != final_path) fail("q8-f32-matrix", "a derived artifact is not found for reuse", input);
}

// The front end's groups file, one label per row: the first byte picks
// numeric ids (odd) and a row count of one less, as many as or one more than
// the file's lines. A map that is built must read back with the rows, groups
// and checksum the build reports, hold only ids below its group count, and
// be reused by a second build of the same file.
void fuzz_q8_groups_file(std::string_view input) {
  if (input.empty()) return;
  const bool numeric = input[0] & 1;
  const int shift = (static_cast<uint8_t>(input[0]) >> 1) % 3 - 1;
  input.remove_prefix(1);
  const uint64_t lines =
      static_cast<uint64_t>(std::count(input.begin(), input.end(), '\n')) + (!input.empty() && input.back() != '\n');
  const uint64_t rows = lines == 0 && shift < 0 ? 0 : lines + shift;
  const std::filesystem::path dir = fresh_dir("q8-groups-file");
  put_file(dir / "groups.txt", input);
  auto built = q8::build_q8_group_map(dir / "groups.txt", dir / "out", GENERATION, rows, numeric);
  if (!built) return;
  auto map = q8::open_q8_group_map(built->path);
  if (!map || map->rows != rows || map->groups != built->group_count || map->identity != IDENTITY ||
      q8::checksum_hex(map->checksum) != built->checksum || !q8::verify_q8_group_map_checksum(*map))
    fail("q8-groups-file", "a built group map does not read back as reported", input);
  for (uint64_t r = 0; r < map->rows; ++r)
    if (map->group_of(r) >= map->groups) fail("q8-groups-file", "a built group map holds an id out of range", input);
  auto again = q8::build_q8_group_map(dir / "groups.txt", dir / "out", GENERATION, rows, numeric);
  if (!again || again->path != built->path) fail("q8-groups-file", "a second build does not reuse the map", input);
}

namespace {

// The worker's targets: an artifact with its group map, and the segment set.
const q8::Q8Target& serve_target(bool set) {
  static const q8::Q8Target single = [] {
    std::vector<uint32_t> ids;
    for (uint32_t r = 0; r < 20; ++r) ids.push_back(r % 4);
    auto artifact = q8::parse_q8_artifact(arena_of(artifact_bytes(4, 20, IDENTITY)));
    auto groups = q8::parse_q8_group_map(arena_of(group_map_bytes(ids, 4, IDENTITY)));
    if (!artifact || !groups) std::abort();
    return q8::Q8Target(q8::Q8SingleTarget{std::move(*artifact), std::move(*groups)});
  }();
  static const q8::Q8Target segments = [] {
    const std::filesystem::path& dir = segment_dir();
    put_file(dir / "serve.json",
             R"({"version":1,"generation":"00112233445566778899aabbccddeeff","dim":2,"row_high_water":300,)"
             R"("live_rows":198,"group_count":3,"segments":[{"row_base":0,"rows":100,"artifact":"a.q8",)"
             R"("groups":"a.q8g"},{"row_base":150,"rows":100,"artifact":"b.q8","groups":"b.q8g"}],)"
             R"("shadows":[{"path":"s1.bin","rows":2}]})");
    auto loaded = q8::load_segment_set(dir / "serve.json");
    if (!loaded) std::abort();
    return q8::Q8Target(std::move(*loaded));
  }();
  return set ? segments : single;
}

}  // namespace

// The bytes a worker reads on standard input after its ready header, served
// as `semantic-q8-serve` does: the first byte picks the target (odd: the
// segment set).
void fuzz_q8_serve(std::string_view input) {
  if (input.empty()) return;
  const q8::Q8Target& target = serve_target(input[0] & 1);
  input.remove_prefix(1);
  static const int fd = [] {
    int f = ::memfd_create("quorl-fuzz-q8", MFD_CLOEXEC);
    if (f < 0) std::abort();
    return f;
  }();
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, input.data(), input.size(), 0) != static_cast<ssize_t>(input.size()) ||
      ::lseek(fd, 0, SEEK_SET) != 0)
    std::abort();
  const uint64_t rows = q8::target_rows(target);
  const q8::Q8Identity& identity = q8::target_identity(target);
  q8::BufferedFdReader in(fd);
  q8::Q8Request request;
  q8::Q8QueryResult result;
  std::string reply;
  for (;;) {
    auto head = in.fill(4);
    if (!head || head->size() < 4) return;
    auto kind = q8::q8_request_kind(head->substr(0, 4));
    if (!kind) return;
    in.consume(4);
    if (!q8::read_q8_request(in, *kind, rows, request)) return;
    const uint32_t status = q8::answer_q8_request(request, target, result);
    if (status == q8::ZQ8_STATUS_PANICKED) fail("q8-serve", "a search panicked", input);
    reply.clear();
    q8::append_q8_reply(reply, *kind, status, result, identity);
  }
}

// Seeds, laid out by the engine's header encoders.

void seed_q8_artifact(const SeedSink& sink) {
  sink.add(artifact_bytes(4, 20, IDENTITY));
  sink.add(artifact_bytes(2, 3, IDENTITY));
  sink.add(artifact_bytes(1, 0, IDENTITY));
}

void seed_q8_group_map(const SeedSink& sink) {
  sink.add(group_map_bytes({0, 1, 2, 0, 1, 2, 3, 3}, 4, IDENTITY));
  sink.add(group_map_bytes({0}, 1, IDENTITY));
}

void seed_q8_f32_matrix(const SeedSink& sink) {
  auto matrix = [](uint8_t dim, std::initializer_list<float> values) {
    std::string out(1, static_cast<char>(dim - 1));
    for (float v : values) out.append(reinterpret_cast<const char*>(&v), 4);
    return out;
  };
  sink.add(matrix(4, {0.5f, -1.0f, 2.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1e30f, -1e-30f, 3.0f, 7.0f}));
  sink.add(matrix(2, {1.0f, 2.0f, std::numeric_limits<float>::quiet_NaN(), 1.0f}));
  sink.add(matrix(3, {1.0f, 2.0f, 3.0f, 4.0f}));
}

void seed_q8_groups_file(const SeedSink& sink) {
  // Label mode with the lines as rows, numeric mode likewise.
  sink.add(std::string("\x02") + "alpha\nbeta\nalpha\r\n\xff label\ngamma");
  sink.add(std::string("\x03") + "0\n5\n4294967294\n2\n");
  sink.add(std::string("\x02") + "\n\n");
}

namespace {

// A request of `kind` for the target, with a bitmap of every row.
std::string request_bytes(std::string_view magic, uint32_t dim, uint32_t k, uint32_t per_group, uint64_t rows) {
  const std::optional<q8::Q8RequestKind> kind = q8::q8_request_kind(magic);
  std::string out(magic);
  auto put = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  put(1);
  put(dim);
  if (q8::has_k(*kind)) put(k);
  if (q8::has_per_group(*kind)) put(per_group);
  out.append(reinterpret_cast<const char*>(IDENTITY.data()), IDENTITY.size());
  for (float f : query_of(dim, k)) out.append(reinterpret_cast<const char*>(&f), 4);
  if (q8::has_bitmap(*kind)) {
    std::string bitmap(static_cast<size_t>((rows + 7) / 8), '\xff');
    if (rows % 8) bitmap.back() = static_cast<char>((1u << (rows % 8)) - 1);
    out += bitmap;
  }
  return out;
}

}  // namespace

// The first byte picks the target: even the artifact of 20 rows, dim 4;
// odd the segment set of 300 rows, dim 2.
void seed_q8_serve(const SeedSink& sink) {
  for (auto [pick, dim, rows] : {std::tuple<char, uint32_t, uint64_t>{'\0', 4, 20}, {'\1', 2, 300}}) {
    std::string seed(1, pick);
    for (std::string_view magic : {"ZQ8Q", "ZQ8K", "ZQ8F", "ZQ8G", "ZQ8H"}) seed += request_bytes(magic, dim, 3, 2, rows);
    sink.add(seed);
  }
}

}  // namespace quorl::fuzz
