#pragma once
// The corpus boundary statistics of a published message set: per token key,
// in how many families it is present (n), present as a whole sub-word (s),
// and how well its occurrences line up with word boundaries (q). A family is
// one agent's session tree, joined through parent links.
//
// `build_boundary_stats` is what the index run calls on every full
// publication. It keeps the previous statistics in `.boundary_stats.bin`;
// when that file belongs to the previous publication it recounts only the
// families whose sessions were added, removed, moved or named as changed,
// and otherwise recounts all of them. Both files are rewritten every time;
// an unchanged family's record goes into the new file as it is.

#include <cstdint>
#include <compare>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "boundary_stats/cache_file.h"
#include "boundary_stats/features.h"
#include "error.h"
#include "model.h"

namespace quorl::boundary_stats {

// Compaction drops all-zero tokens when more than this many are dead...
inline constexpr size_t COMPACTION_MIN_DEAD = 511;
// ...and they are at least a quarter of the table.

struct BoundaryStatsRequest {
  std::span<const Message> records;  // the published messages, in published order
  std::filesystem::path json_path;   // boundary_stats.json
  std::filesystem::path bin_path;    // .boundary_stats.bin
  std::string_view generation;       // the new ingest signature
  std::optional<std::string_view> previous_generation;  // of the previous publication
  const std::unordered_set<std::string>* changed_sessions = nullptr;  // session names treated as changed
  bool force = false;  // no reuse of the previous statistics
  // Called once the previous file has been read (or passed over), on the
  // thread that read it: from then on the file may go. Not called when the
  // read throws.
  std::function<void()> previous_read;
};

// Builds and writes both files; returns the number of families, or the
// error of writing them.
Result<uint64_t> build_boundary_stats(const BoundaryStatsRequest& request);

// The statistics of a request, counted and not yet written, so that the
// counting can run before the publication that writes them. It keeps what
// its tables view: the previous file's bytes and the records counted now.
class PreparedBoundaryStats {
 public:
  PreparedBoundaryStats(PreparedBoundaryStats&&) noexcept;
  PreparedBoundaryStats& operator=(PreparedBoundaryStats&&) noexcept;
  ~PreparedBoundaryStats();

  uint64_t families() const;
  // Writes both files to the request's paths, as build_boundary_stats does.
  Status write() const;

 private:
  struct State;
  explicit PreparedBoundaryStats(std::unique_ptr<State> state);
  friend PreparedBoundaryStats prepare_boundary_stats(const BoundaryStatsRequest& request);
  std::unique_ptr<State> state_;
};

// Everything build_boundary_stats does but the writing; reads only the
// previous `.boundary_stats.bin`.
PreparedBoundaryStats prepare_boundary_stats(const BoundaryStatsRequest& request);

// ---- the steps, for tests and benchmarks

// The families of a message set, as views into its records (only agent,
// session, parent, text and reply are read).
struct GroupedRecords {
  struct Key {
    std::string_view agent;
    std::string_view session;
    // The records of one session mostly view one text: bytes at the same
    // place need no comparison.
    friend bool operator==(const Key& a, const Key& b) {
      return same_text(a.agent, b.agent) && same_text(a.session, b.session);
    }
    auto operator<=>(const Key&) const = default;

   private:
    static bool same_text(std::string_view x, std::string_view y) {
      return x.size() == y.size() && (x.data() == y.data() || x == y);
    }
  };
  std::vector<Key> families;  // named by their root, in order of their first record

  // A family's records in published order.
  std::span<const Message* const> records(size_t family) const {
    return std::span(record_list).subspan(record_start[family], record_start[family + 1] - record_start[family]);
  }
  // A family's sessions (all under the family's agent), each once, in order
  // of their first record.
  std::span<const std::string_view> sessions(size_t family) const {
    return std::span(session_list).subspan(session_start[family], session_start[family + 1] - session_start[family]);
  }

  std::vector<uint32_t> record_start;  // per family, and one past the last
  std::vector<const Message*> record_list;
  std::vector<uint32_t> session_start;
  std::vector<std::string_view> session_list;
};

// Families through parent links; a cycle is named after its smallest member.
GroupedRecords group_stats_records(std::span<const Message> records);

inline constexpr uint32_t DROPPED_TOKEN = UINT32_MAX;

// When the all-zero tokens are many and a large share of the table: where
// each token goes (DROPPED_TOKEN for the dropped ones; the others keep their
// order). Nothing when no compaction is due.
std::optional<std::vector<uint32_t>> compaction_map(std::span<const TokenCounts> counts);
// A family's sets through such a map; indices past the map vanish.
FamilyBits remap_family_bits(const FamilyBits& bits, const std::vector<uint32_t>& old_to_new);

// The published rows: every token with a non-zero count, by token bytes.
std::vector<TokenRow> token_rows(std::span<const std::string_view> tokens, std::span<const TokenCounts> counts);

}  // namespace quorl::boundary_stats
