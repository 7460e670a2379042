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
// and otherwise recounts all of them. Both files are rewritten every time.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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
};

// Builds and writes both files; returns the number of families, or the
// error of writing them.
Result<uint64_t> build_boundary_stats(const BoundaryStatsRequest& request);

// ---- the steps, for tests and benchmarks

struct GroupedRecords {
  std::map<SessionKey, FamilyKey> sessions;
  std::vector<FamilyKey> families;                    // in order of their first record
  std::vector<std::vector<const Message*>> records;   // per family, in published order
};

// Families through parent links; a cycle is named after its smallest member.
GroupedRecords group_stats_records(std::span<const Message> records);

// Token key to token index.
class TokenIndex {
 public:
  // The index of a cache's token table; nothing when a token repeats.
  static std::optional<TokenIndex> of(const std::vector<std::string>& tokens);

  std::optional<uint32_t> find_code(uint32_t code) const;
  std::optional<uint32_t> find_text(const std::string& key) const;
  void add_code(uint32_t code, uint32_t index);
  void add_text(const std::string& key, uint32_t index);

 private:
  std::vector<uint32_t> by_code_;  // ASCII key code to index + 1; 0 for none
  std::unordered_map<std::string, uint32_t> by_text_;
};

// The index of a key, appending it with all-zero counts when it is new.
uint32_t intern_token(BoundaryCache& cache, TokenIndex& index, uint32_t code);
uint32_t intern_token(BoundaryCache& cache, TokenIndex& index, const std::string& key);

// Adds families' features to the counts and stores their bits (replacing any
// earlier bits of the same family). New keys get their indices first, ASCII
// keys in code order and other keys in the order they are met; the families
// are then added side by side on the worker pool.
void aggregate_families(BoundaryCache& cache, TokenIndex& index, std::span<const FamilyKey> families,
                        std::span<const FamilyFeatures> features);
// The same for one family.
void aggregate_family_stats(BoundaryCache& cache, TokenIndex& index, const FamilyKey& family,
                            const FamilyFeatures& features);

// Counts every family of `records` afresh.
BoundaryCache rebuild_boundary_stats(std::span<const Message> records, std::string_view generation);

// A bit set rewritten through a compaction's old-to-new index map (UINT32_MAX
// for a dropped token); bits of dropped tokens and past the map vanish.
BitSet remap_family_bits(const BitSet& bits, const std::vector<uint32_t>& old_to_new);

// Whether the all-zero tokens are many and a large share.
bool compaction_due(const BoundaryCache& cache);
// Drops the all-zero tokens when that is due; returns whether it did.
bool compact_tokens(BoundaryCache& cache);

// The published rows of a cache: every token with a non-zero count, by
// token bytes.
std::vector<TokenRow> token_rows(const BoundaryCache& cache);

}  // namespace quorl::boundary_stats
