/*
 * Holds the table that ties each prefix byte to a target's name, its run function and its optional
 * seed function, and gives lookups over it. The table is constant and has static storage, so the
 * span and pointers handed out stay valid for the whole run. SeedSink's methods find and read
 * fixtures for the seed functions: paths from files can go straight to read, as both are relative
 * to the checkout.
 */
#include "targets.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "intake.h"
#include "support.h"

namespace quorl::fuzz {

namespace {

// Letters, so that a seed reads as its target's input behind one character.
constexpr Target TARGETS[] = {
    {'j', "json", fuzz_json, nullptr},
    {'c', "claude", fuzz_claude, seed_claude},
    {'C', "claude-subagent", fuzz_claude_subagent, seed_claude},
    {'x', "codex", fuzz_codex, seed_codex},
    {'p', "pi", fuzz_pi, seed_pi},
    {'P', "pi-nested", fuzz_pi_nested, seed_pi},
    {'g', "gemini", fuzz_gemini, seed_gemini},
    {'a', "antigravity", fuzz_antigravity, seed_antigravity},
    {'k', "kimi", fuzz_kimi, seed_kimi},
    {'l', "cline", fuzz_cline, seed_cline},
    {'o', "opencode", fuzz_opencode, seed_opencode},
    {'r', "crush", fuzz_crush, seed_crush},
    {'u', "cursor", fuzz_cursor, seed_cursor},
    {'B', "cache-base", fuzz_cache_base, seed_cache_base},
    {'b', "cache-payload", fuzz_cache_payload, seed_cache_payload},
    {'J', "cache-journal", fuzz_cache_journal, seed_cache_journal},
    {'S', "source-snapshot", fuzz_source_snapshot, seed_source_snapshot},
    {'T', "boundary-stats", fuzz_boundary_stats, seed_boundary_stats},
    {'I', "intake-stats", fuzz_intake_stats, seed_intake_stats},
    {'R', "boundary-rank", fuzz_boundary_rank, nullptr},
    {'F', "fallback-scan", fuzz_fallback_scan, nullptr},
    {'Q', "q8-artifact", fuzz_q8_artifact, seed_q8_artifact},
    {'G', "q8-group-map", fuzz_q8_group_map, seed_q8_group_map},
    {'M', "q8-segment-set", fuzz_q8_segment_set, nullptr},
    {'E', "q8-f32-meta", fuzz_q8_f32_meta, nullptr},
    {'Z', "q8-serve", fuzz_q8_serve, seed_q8_serve},
    {'W', "q8-f32-matrix", fuzz_q8_f32_matrix, seed_q8_f32_matrix},
    {'L', "q8-groups-file", fuzz_q8_groups_file, seed_q8_groups_file},
};

}  // namespace

std::span<const Target> targets() { return TARGETS; }

// Case matters: 'c' picks claude and 'C' claude-subagent. The scan returns the first match, so a
// second entry with the same prefix could never be reached. Callers must handle null, since many
// bytes pick no target.
const Target* target_of(char prefix) {
  for (const Target& t : TARGETS)
    if (t.prefix == prefix) return &t;
  return nullptr;
}

// Every call uses the same file name and removes the file of the call before, so repeated draining
// leaves at most one file in the scratch directory. The result of the flush is dropped.
void drain_intake() {
  const std::filesystem::path file = scratch() / "drained_intake_stats.json";
  std::error_code ec;
  std::filesystem::remove(file, ec);
  (void)flush_intake_stats(file);
}

std::string SeedSink::read(const std::filesystem::path& relative) const {
  // A stream that failed to open yields no characters, so a missing file and an empty one look
  // alike to the caller. An absolute path would replace the checkout instead of being joined to
  // it.
  std::ifstream in(checkout / relative, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::filesystem::path> SeedSink::files(const std::filesystem::path& relative,
                                                   std::string_view suffix) const {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // A missing directory sets ec and gives an empty list. increment sets ec anew at each step, so
  // an error in the walk ends it with the files found so far.
  for (auto it = std::filesystem::recursive_directory_iterator(checkout / relative, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_regular_file(ec) && name.ends_with(suffix))
      out.push_back(std::filesystem::relative(it->path(), checkout, ec));
  }
  // Directory order is unspecified, so sorting is what gives the same seed order on every machine.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quorl::fuzz
