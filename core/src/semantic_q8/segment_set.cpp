/*
 * Turns a JSON manifest into a servable segment set, checking it against the files it names before
 * anything is returned. The manifest is first decoded into plain records; the loader then resolves
 * paths below the manifest's directory, reads the row and group files through the handles that
 * were checked, and appends segments in ascending row order. Shadow files come last, because their
 * rows are tested against the finished segment list and collected in one bitmap shared by the
 * whole set. The first failure ends the load, so a caller gets a complete set or an error.
 */
#include "semantic_q8/segment_set.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <set>
#include <string>

#include "json/reader.h"
#include "semantic_q8/arena.h"

namespace quorl::semantic_q8 {
namespace {

struct SegmentRecord {
  // Global row of the segment's first row; record j of its artifact is row row_base + j.
  uint64_t row_base = 0;
  uint64_t rows = 0;
  std::string artifact;
  std::string groups;
};

struct ShadowRecord {
  std::string path;
  // Count of u64 row numbers in the file, which must therefore be exactly 8 x rows bytes long.
  uint64_t rows = 0;
};

struct SegmentSetRecord {
  uint32_t version = 0;
  std::string generation;
  uint32_t dim = 0;
  uint64_t row_high_water = 0;
  uint64_t live_rows = 0;
  // Exclusive upper bound for the group ids of all segments, so one id means the same group across
  // the set.
  uint32_t group_count = 0;
  std::vector<SegmentRecord> segments;
  std::vector<ShadowRecord> shadows;
};

// The position of a field here is the index the decoder switches on, so reordering an entry means
// changing the matching case too.
constexpr json::FieldSpec SEGMENT_FIELDS[] = {{"row_base", json::Presence::required},
                                              {"rows", json::Presence::required},
                                              {"artifact", json::Presence::required},
                                              {"groups", json::Presence::required}};
constexpr json::RecordShape SEGMENT_SHAPE{"SegmentRecord", SEGMENT_FIELDS, true, true};
constexpr json::FieldSpec SHADOW_FIELDS[] = {{"path", json::Presence::required}, {"rows", json::Presence::required}};
constexpr json::RecordShape SHADOW_SHAPE{"ShadowRecord", SHADOW_FIELDS, true, true};
constexpr json::FieldSpec SET_FIELDS[] = {
    {"version", json::Presence::required},        {"generation", json::Presence::required},
    {"dim", json::Presence::required},            {"row_high_water", json::Presence::required},
    {"live_rows", json::Presence::required},      {"group_count", json::Presence::required},
    {"segments", json::Presence::required},       {"shadows", json::Presence::required}};
constexpr json::RecordShape SET_SHAPE{"SegmentSetRecord", SET_FIELDS, true, true};

json::ParseStatus decode_segment(json::View v, SegmentRecord& s) {
  return json::read_record(v, SEGMENT_SHAPE, [&](size_t i, json::View f) -> json::ParseStatus {
    switch (i) {
      case 0: return json::decode(f, s.row_base);
      case 1: return json::decode(f, s.rows);
      case 2: return json::decode(f, s.artifact);
      default: return json::decode(f, s.groups);
    }
  });
}

json::ParseStatus decode_shadow(json::View v, ShadowRecord& s) {
  return json::read_record(v, SHADOW_SHAPE, [&](size_t i, json::View f) -> json::ParseStatus {
    return i == 0 ? json::decode(f, s.path) : json::decode(f, s.rows);
  });
}

// Decodes an array element by element, stopping at the first bad one. The failed element stays
// half filled in `out`, which is harmless here because parse_manifest discards the whole record on
// error.
template <class T, class F>
json::ParseStatus decode_records(json::View v, std::vector<T>& out, F&& decode_one) {
  if (!v.is_array()) return std::unexpected(v.invalid_type("a sequence"));
  out.clear();
  for (json::View e : v.elements()) {
    if (auto st = decode_one(e, out.emplace_back()); !st) return st;
  }
  return {};
}

// Text that does not parse and a record of the wrong shape end in the same `st`, so both are
// reported as invalid_data under one prefix. The range and consistency checks are left to
// load_segment_set.
Result<SegmentSetRecord> parse_manifest(std::string_view bytes) {
  json::Parser parser;
  SegmentSetRecord r;
  auto root = parser.parse(bytes);
  json::ParseStatus st =
      root ? json::read_record(*root, SET_SHAPE,
                               [&](size_t i, json::View f) -> json::ParseStatus {
                                 switch (i) {
                                   case 0: return json::decode(f, r.version);
                                   case 1: return json::decode(f, r.generation);
                                   case 2: return json::decode(f, r.dim);
                                   case 3: return json::decode(f, r.row_high_water);
                                   case 4: return json::decode(f, r.live_rows);
                                   case 5: return json::decode(f, r.group_count);
                                   case 6: return decode_records(f, r.segments, decode_segment);
                                   default: return decode_records(f, r.shadows, decode_shadow);
                                 }
                               })
           : json::ParseStatus(std::unexpected(root.error()));
  if (!st) return fail(Error(ErrorKind::invalid_data, "invalid q8 segment set: " + st.error().to_string()));
  return r;
}

Error not_normal_path() { return Error(ErrorKind::invalid_input, "q8 segment artifact path is not a normal relative path"); }
Error not_regular_file() { return Error(ErrorKind::invalid_input, "q8 segment artifact is not a regular file"); }

// A link met on the way (ELOOP), or a socket at the end (ENXIO).
Error open_error(int err) {
  if (err == ELOOP || err == ENXIO) return not_regular_file();
  return Error::os(err);
}

Result<FileHandle> open_at(int dir, const char* name, int flags) {
  for (;;) {
    // O_NOFOLLOW guards only the last component of a path, which is enough because callers pass a
    // single name relative to an open directory.
    int fd = ::openat(dir, name, flags | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return FileHandle(fd);
    if (errno != EINTR) return fail(open_error(errno));
  }
}

// The shadow rows of one file, set in the bitmap.
Status read_shadow_rows(int fd, uint64_t rows, const std::vector<Q8Segment>& segments, std::vector<uint64_t>& bitmap) {
  BufferedFdReader reader(fd);
  uint64_t previous = 0;
  for (uint64_t i = 0; i < rows; ++i) {
    uint64_t row;
    if (auto st = reader.read_exact(&row, 8); !st) return st;
    // The segment test must come before the bitmap access: a row inside a segment is below
    // row_high_water, so its word exists. The test on i lets row 0 be the first entry, although
    // `previous` also starts at 0.
    if ((i > 0 && row <= previous) || !segment_contains_row(row, segments))
      return fail("q8 shadows are not sorted unique live row references");
    // Row 130, for example, is bit 2 of word 2, the layout the search's row filter reads.
    uint64_t& word = bitmap[row >> 6];
    const uint64_t bit = uint64_t{1} << (row & 63);
    // Rows strictly ascend within one file, so a bit already set here comes from an earlier shadow
    // file of the same set.
    if (word & bit) return fail("q8 shadow row is duplicated");
    word |= bit;
    previous = row;
  }
  return {};
}

}  // namespace

// Needs segments in ascending row_base order without overlap, as the loader enforces. The last
// segment starting at or before the row is the only one that can hold it, and the subtraction
// cannot wrap. With segments of 100 rows at 0 and 50 rows at 200, row 150 picks the first and
// fails on 150 < 100, while row 249 picks the second and passes on 49 < 50.
bool segment_contains_row(uint64_t row, const std::vector<Q8Segment>& segments) {
  auto after = std::upper_bound(segments.begin(), segments.end(), row,
                                [](uint64_t r, const Q8Segment& s) { return r < s.row_base; });
  if (after == segments.begin()) return false;
  const Q8Segment& s = *(after - 1);
  return row - s.row_base < s.artifact.rows;
}

Result<SegmentFile> resolve_segment_artifact_path(const std::filesystem::path& manifest_dir, std::string_view value) {
  if (value.empty() || value.front() == '/') return fail(not_normal_path());
  std::vector<std::string> names;
  bool first = true;
  // Empty names and later "." names are dropped, so "a/./b//c" becomes a, b, c, while "./a" and
  // any ".." are refused. The first name is thus always kept, which leaves `names` non-empty for
  // the back() call below.
  for (size_t pos = 0; pos <= value.size();) {
    size_t end = value.find('/', pos);
    if (end == std::string_view::npos) end = value.size();
    std::string_view name = value.substr(pos, end - pos);
    pos = end + 1;
    if (name == "..") return fail(not_normal_path());
    if (name == "." && first) return fail(not_normal_path());
    first = false;
    if (name.empty() || name == ".") continue;
    names.emplace_back(name);
  }

  SegmentFile file;
  file.path = manifest_dir;
  for (const auto& n : names) file.path /= n;
  // Walk down from the manifest's directory one name at a time, so no link
  // anywhere below it is followed and the file checked is the file read.
  // The manifest's own directory is the front end's choice and may be
  // reached through a link.
  int raw = ::open(manifest_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return fail(Error::last_os());
  FileHandle dir(raw);
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    auto next = open_at(dir.get(), names[i].c_str(), O_DIRECTORY);
    if (!next) {
      // A link refused as a directory reports ENOTDIR, like a plain file.
      struct stat st;
      // The open error was captured before this call can change errno. A plain file in a
      // directory's place is not a link and keeps its own error.
      if (::fstatat(dir.get(), names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return fail(not_regular_file());
      return fail(std::move(next).error());
    }
    dir = std::move(*next);
  }
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the regular-file check on the
  // open handle then refuses it.
  auto handle = open_at(dir.get(), names.back().c_str(), O_NONBLOCK);
  if (!handle) return fail(std::move(handle).error());
  struct stat st;
  if (::fstat(handle->get(), &st) != 0) return fail(Error::last_os());
  if (!S_ISREG(st.st_mode)) return fail(not_regular_file());
  file.handle = std::move(*handle);
  return file;
}

Result<Q8SegmentSet> load_segment_set(const std::filesystem::path& manifest) {
  auto bytes = read_whole_path(manifest);
  if (!bytes) return fail(std::move(bytes).error());
  auto record = parse_manifest(*bytes);
  if (!record) return fail(std::move(record).error());
  if (record->version != 1) return fail("q8 segment set version mismatch");
  auto generation = parse_generation_hex(record->generation);
  if (!generation) return fail(std::move(generation).error());
  if (record->dim == 0 || record->dim > Q8_MAX_DIM || record->row_high_water == 0 || record->live_rows == 0 ||
      record->group_count == 0 || record->segments.empty())
    return fail("q8 segment set header is invalid");

  // A bare file name has an empty parent path, which could not be opened as a directory.
  const std::filesystem::path dir = manifest.has_parent_path() ? manifest.parent_path() : std::filesystem::path(".");
  Q8SegmentSet set;
  set.generation = *generation;
  set.dim = record->dim;
  set.row_high_water = record->row_high_water;
  set.live_rows = record->live_rows;
  set.group_count = record->group_count;
  // Shared by artifacts, group maps and shadow files, so a path may serve in only one role and
  // only once. Paths are compared after resolving, so "a/b" and "a//b" count as the same.
  std::set<std::string> paths;
  auto claim = [&](const std::filesystem::path& p) -> Status {
    if (!paths.insert(p.native()).second) return fail("q8 segment set reuses an artifact path");
    return {};
  };

  uint64_t physical = 0;
  uint64_t previous_end = 0;
  for (size_t i = 0; i < record->segments.size(); ++i) {
    const SegmentRecord& s = record->segments[i];
    uint64_t end = 0;
    // Checked first, since a wrapped end could pass the range comparisons below.
    if (__builtin_add_overflow(s.row_base, s.rows, &end)) return fail("q8 segment row range overflow");
    // Gaps are allowed, overlaps are not: after a segment ending at 100, a base of 100 or 200 is
    // accepted and 99 is refused. Rows in a gap belong to no segment.
    if (s.rows == 0 || end > record->row_high_water || (i > 0 && s.row_base < previous_end))
      return fail("q8 segment ranges overlap or are out of order");
    previous_end = end;
    auto artifact_file = resolve_segment_artifact_path(dir, s.artifact);
    if (!artifact_file) return fail(std::move(artifact_file).error());
    auto groups_file = resolve_segment_artifact_path(dir, s.groups);
    if (!groups_file) return fail(std::move(groups_file).error());
    if (auto st = claim(artifact_file->path); !st) return fail(std::move(st).error());
    if (auto st = claim(groups_file->path); !st) return fail(std::move(st).error());

    auto artifact_arena = load_q8_fd(artifact_file->handle.get());
    if (!artifact_arena) return fail(std::move(artifact_arena).error());
    auto artifact = parse_q8_artifact(std::move(*artifact_arena));
    if (!artifact) return fail(std::move(artifact).error());
    auto groups_arena = load_q8_fd(groups_file->handle.get());
    if (!groups_arena) return fail(std::move(groups_arena).error());
    auto groups = parse_q8_group_map(std::move(*groups_arena));
    if (!groups) return fail(std::move(groups).error());

    bool matches = artifact->rows == s.rows && groups->rows == s.rows && artifact->dim == record->dim &&
                   groups->identity == artifact->identity && groups->groups <= record->group_count;
    // The grouped search over a set runs without its own id check and uses ids to index its slots,
    // so this scan is what keeps those accesses in range. It is skipped once the row counts or
    // another property already disagree.
    for (uint64_t r = 0; matches && r < groups->rows; ++r) matches = groups->group_of(r) < record->group_count;
    if (!matches) return fail("q8 segment artifacts do not match their descriptor");
    if (__builtin_add_overflow(physical, s.rows, &physical)) return fail("q8 physical row count overflow");
    set.segments.push_back(Q8Segment{std::move(*artifact), std::move(*groups), s.row_base});
  }

  // Keeps the rounding up to whole 64-bit words from wrapping; 130 rows give (130 + 63) / 64 = 3
  // words.
  if (record->row_high_water > UINT64_MAX - 64) return fail("q8 shadow bitmap length overflow");
  // The size follows a number claimed by the manifest, so an allocation too large to satisfy is
  // returned as an error instead of escaping as an exception.
  try {
    set.shadow.assign(static_cast<size_t>((record->row_high_water + 63) / 64), 0);
  } catch (const std::bad_alloc&) {
    return fail(Error::os(ENOMEM));
  } catch (const std::length_error&) {
    return fail(Error::os(ENOMEM));
  }

  uint64_t shadowed = 0;
  for (const ShadowRecord& s : record->shadows) {
    auto file = resolve_segment_artifact_path(dir, s.path);
    if (!file) return fail(std::move(file).error());
    if (auto st = claim(file->path); !st) return fail(std::move(st).error());
    // Below 2^61 the product rows x 8 fits in 64 bits, so the length comparison is exact.
    if (s.rows >= uint64_t{1} << 61) return fail("q8 shadow length overflow");
    struct stat st;
    if (::fstat(file->handle.get(), &st) != 0) return fail(Error::last_os());
    if (static_cast<uint64_t>(st.st_size) != s.rows * 8) return fail("q8 shadow length mismatch");
    // An overflowing sum is pinned to the maximum, which cannot pass the live row check at the
    // end.
    if (__builtin_add_overflow(shadowed, s.rows, &shadowed)) shadowed = UINT64_MAX;
    if (auto read = read_shadow_rows(file->handle.get(), s.rows, set.segments, set.shadow); !read)
      return fail(std::move(read).error());
  }
  // Shadow rows are distinct and lie inside segments by now, so the difference is the number of
  // rows served: 150 physical rows with 10 shadowed must declare 140 live. The first test keeps
  // the unsigned subtraction from wrapping.
  if (shadowed > physical || physical - shadowed != record->live_rows)
    return fail("q8 segment live row count does not match its shadows");
  return set;
}

}  // namespace quorl::semantic_q8
