/*
 * Converts a text file with one group label per line into a q8 group map with one u32 id per row.
 * build_q8_group_map takes labels from LineReader, turns each into an id, either by parsing it as
 * a number or by numbering distinct labels in order of first appearance, and streams the ids into
 * a temporary file. The checksum is part of the final name, so an equal map from an earlier build
 * can be found and reused; otherwise the new file is published, reopened and verified.
 * list_q8_candidates also serves the artifact search.
 */
#include "semantic_q8/group_map_build.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "fs/data_dir.h"
#include "fs/state_files.h"
#include "semantic_q8/arena.h"
#include "semantic_q8/artifact.h"
#include "semantic_q8/file_writer.h"
#include "semantic_q8/group_map.h"
#include "text.h"
#include "text_hash.h"

namespace quorl::semantic_q8 {
namespace {

using LabelIds = TextMap<uint32_t>;

// Reads lines of the groups file without copying those that lie whole in
// the read buffer.
class LineReader {
 public:
  explicit LineReader(int fd) : reader_(fd) {}

  // The next label (line end stripped), nothing at the end of the file.
  // A line longer than any valid label is cut short and reported as
  // `too_long`, so memory stays bounded.
  Result<std::optional<std::string_view>> next() {
    too_long_ = false;
    // held_ collects a line that spans several buffer fills. Clearing it ends the life of a view
    // returned from it, so a label must be used before the next call.
    held_.clear();
    for (;;) {
      auto avail = reader_.fill(1);
      if (!avail) return fail(std::move(avail).error());
      if (avail->empty()) break;
      const char* nl = static_cast<const char*>(std::memchr(avail->data(), '\n', avail->size()));
      if (nl != nullptr) {
        const size_t n = static_cast<size_t>(nl - avail->data());
        if (held_.empty()) {
          std::string_view line = avail->substr(0, n);
          reader_.consume(n + 1);
          return std::optional(strip_cr(line));
        }
        held_.append(avail->data(), n);
        reader_.consume(n + 1);
        return std::optional(strip_cr(held_));
      }
      held_.append(*avail);
      reader_.consume(avail->size());
      // A label plus its carriage return: anything longer is invalid.
      if (held_.size() > Q8_MAX_GROUP_LABEL + 1) {
        too_long_ = true;
        return std::optional(std::string_view(held_));
      }
    }
    // A last line without a newline still counts, while a newline at the very end adds no empty
    // label: a\nb and a\nb\n both give two labels.
    if (held_.empty()) return std::optional<std::string_view>();
    return std::optional(strip_cr(held_));
  }
  bool too_long() const { return too_long_; }
  Result<bool> at_end() { return reader_.at_end(); }

 private:
  static std::string_view strip_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  BufferedFdReader reader_;
  std::string held_;
  bool too_long_ = false;
};

std::optional<uint32_t> parse_numeric_id(std::string_view label) {
  // 4294967295 has 10 digits, so longer text is refused and the sum below cannot overflow 64 bits.
  // Leading zeros are accepted but count toward the 10: 007 gives 7, while eleven characters are
  // refused whatever their value.
  if (label.empty() || label.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : label) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// The first candidate that is this very group map: same identity, rows,
// group count and checksum, and a body that hashes to it.
std::optional<std::filesystem::path> find_reusable_group_map(const std::filesystem::path& dir,
                                                             std::string_view exact, std::string_view prefix,
                                                             const Q8Identity& identity, uint64_t rows,
                                                             uint32_t groups, uint64_t checksum,
                                                             uint64_t& length) {
  // A matching name is not enough: the header is compared and then the body hashed, and length is
  // written only for the map that passes.
  for (auto& path : list_q8_candidates(dir, exact, prefix, ".q8g")) {
    auto map = open_q8_group_map(path);
    if (!map || map->identity != identity || map->rows != rows || map->groups != groups ||
        map->checksum != checksum || !verify_q8_group_map_checksum(*map))
      continue;
    length = map->length;
    return path;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::filesystem::path> list_q8_candidates(const std::filesystem::path& dir, std::string_view exact,
                                                      std::string_view prefix, std::string_view suffix) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  // A directory that cannot be opened counts as one without candidates, and no error is reported.
  if (d == nullptr) return {};
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || !is_valid_utf8(name)) continue;
    // The builders' temporary names start with a dot, so they never match a prefix that begins
    // with groups or embeddings.
    if (name == exact || (name.starts_with(prefix) && name.ends_with(suffix))) names.emplace_back(name);
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting makes the choice among several matches repeatable.
  std::sort(names.begin(), names.end());
  std::vector<std::filesystem::path> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(dir / n);
  return out;
}

Result<Q8GroupMapBuild> build_q8_group_map(const std::filesystem::path& groups_path,
                                           const std::filesystem::path& output_dir, std::string_view generation,
                                           uint64_t rows, bool numeric) {
  auto identity = parse_generation_hex(generation);
  if (!identity) return fail(std::move(identity).error());
  if (auto st = fs::create_dir_all(output_dir); !st) return fail(std::move(st).error());
  const NameStamp stamp = take_name_stamp();
  const std::string stamp_text = std::to_string(stamp.pid) + "." + decimal_u128(stamp.nanos);

  auto groups_fd = open_read_only(groups_path);
  if (!groups_fd) return fail(std::move(groups_fd).error());
  auto out = Q8FileWriter::create(output_dir / (".groups." + stamp_text + ".tmp"));
  if (!out) return fail(std::move(out).error());

  LineReader lines(groups_fd->get());
  LabelIds ids;
  uint64_t distinct = 0;
  uint64_t max_id = 0;
  for (uint64_t row = 0; row < rows; ++row) {
    auto line = lines.next();
    if (!line) return fail(std::move(line).error());
    if (!*line) return fail("q8 group map has too few rows");
    const std::string_view label = **line;
    if (lines.too_long() || label.empty() || label.size() > Q8_MAX_GROUP_LABEL)
      return fail("q8 group label is invalid");
    uint32_t id;
    if (numeric) {
      auto parsed = parse_numeric_id(label);
      if (!parsed) return fail("q8 numeric group id is invalid");
      id = *parsed;
      max_id = std::max<uint64_t>(max_id, id);
    } else if (auto it = ids.find(label); it != ids.end()) {
      id = it->second;
    } else {
      // Keeps the cast below from wrapping. Id 4294967295 can still be given out, but that makes
      // distinct 4294967296, which is refused after the loop.
      if (distinct > UINT32_MAX) return fail("q8 group count exceeds u32");
      id = static_cast<uint32_t>(distinct++);
      // The map needs its own copy, since label points into the reader's buffers. Labels b, a, b
      // become ids 0, 1, 0.
      ids.emplace(std::string(label), id);
    }
    uint8_t bytes[4];
    std::memcpy(bytes, &id, 4);
    if (auto st = out->write(std::string_view(reinterpret_cast<const char*>(bytes), 4)); !st) return fail(st.error());
  }
  auto end = lines.at_end();
  if (!end) return fail(std::move(end).error());
  // Anything left over counts as a row, so an extra blank line is refused as well.
  if (!*end) return fail("q8 group map has too many rows");
  groups_fd->close();

  uint64_t count;
  if (numeric) {
    // Numeric ids may have gaps: 0 and 5 alone give a count of 6. An id of 4294967295 is refused
    // because the count would no longer fit in 32 bits.
    if (rows == 0 || max_id == UINT32_MAX) return fail("q8 numeric group count exceeds u32");
    count = max_id + 1;
  } else {
    if (distinct > UINT32_MAX) return fail("q8 group count exceeds u32");
    // A group map holds at least one group: refuse before anything is
    // renamed, instead of leaving a file its own reader refuses.
    if (distinct == 0) return fail("q8 group map header is invalid");
    count = distinct;
  }
  const auto group_count = static_cast<uint32_t>(count);
  // Already complete although the last ids may still be buffered, because write folds bytes in
  // before passing them on. That lets the search for a reusable map run before finish flushes and
  // syncs.
  const uint64_t checksum = out->checksum();
  const std::string hash = checksum_hex(checksum);

  Q8GroupMapBuild result;
  result.generation = std::string(generation);
  result.checksum = hash;
  result.rows = rows;
  result.group_count = group_count;

  const std::string prefix = "groups." + std::string(generation) + "." + hash + ".";
  if (auto reused = find_reusable_group_map(output_dir, prefix + "q8g", prefix, *identity, rows, group_count,
                                            checksum, result.length)) {
    // The older file is returned instead, and this one goes away without ever having received its
    // real header.
    out->discard();
    result.path = std::move(*reused);
    return result;
  }

  if (auto st = out->finish(encode_q8_group_map_header(group_count, rows, *identity, checksum)); !st)
    return fail(std::move(st).error());
  const std::filesystem::path final_path = output_dir / (prefix + stamp_text + ".q8g");
  if (auto st = out->publish(final_path); !st) return fail(std::move(st).error());
  // The writer owns no temporary file any more, so an error from here on leaves the published file
  // in place.
  auto map = open_q8_group_map(final_path);
  if (!map) return fail(std::move(map).error());
  if (auto st = verify_q8_group_map_checksum(*map); !st) return fail(std::move(st).error());
  result.path = final_path;
  result.length = map->length;
  return result;
}

}  // namespace quorl::semantic_q8
