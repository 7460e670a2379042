#pragma once
// The fuzz targets of every reader of outside bytes. One libFuzzer binary
// serves them all: the first byte of an input picks the target and the rest
// is that target's input. Seeds are kept per target without that byte (in
// fuzz/corpus/<name>/) and written with it by the seed generator.

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorl::fuzz {

// Where a target's generated seeds come from and go to.
struct SeedSink {
  std::filesystem::path checkout;                // testdata/ and examples/ are read below it
  std::function<void(std::string_view)> add;     // one seed, without the prefix byte

  // The bytes of a file below the checkout (empty when it cannot be read).
  std::string read(const std::filesystem::path& relative) const;
  // The regular files below a directory of the checkout whose names end in
  // `suffix`, sorted.
  std::vector<std::filesystem::path> files(const std::filesystem::path& relative, std::string_view suffix) const;
};

struct Target {
  char prefix;
  std::string_view name;
  void (*run)(std::string_view input);
  void (*seed)(const SeedSink& sink);  // null: only the committed seeds
};

// Every target; no two share a prefix.
std::span<const Target> targets();

// The target an input's first byte picks; nothing for a byte that picks none.
const Target* target_of(char prefix);

// Empties the process-wide intake list, which the adapters that register
// their own tallies would otherwise grow without end.
void drain_intake();

void fuzz_json(std::string_view input);

// The seeds each target makes from the checkout's fixtures, or with the
// engine's own writers for its binary files.
void seed_claude(const SeedSink& sink);
void seed_codex(const SeedSink& sink);
void seed_pi(const SeedSink& sink);
void seed_gemini(const SeedSink& sink);
void seed_antigravity(const SeedSink& sink);
void seed_kimi(const SeedSink& sink);
void seed_cline(const SeedSink& sink);
void seed_opencode(const SeedSink& sink);
void seed_crush(const SeedSink& sink);
void seed_cursor(const SeedSink& sink);
void seed_cache_base(const SeedSink& sink);
void seed_cache_payload(const SeedSink& sink);
void seed_cache_journal(const SeedSink& sink);
void seed_source_snapshot(const SeedSink& sink);
void seed_boundary_stats(const SeedSink& sink);
void seed_intake_stats(const SeedSink& sink);
void seed_q8_artifact(const SeedSink& sink);
void seed_q8_group_map(const SeedSink& sink);
void seed_q8_serve(const SeedSink& sink);
void seed_q8_f32_matrix(const SeedSink& sink);
void seed_q8_groups_file(const SeedSink& sink);

void fuzz_claude(std::string_view input);
void fuzz_claude_subagent(std::string_view input);
void fuzz_codex(std::string_view input);
void fuzz_pi(std::string_view input);
void fuzz_pi_nested(std::string_view input);
void fuzz_gemini(std::string_view input);
void fuzz_antigravity(std::string_view input);
void fuzz_kimi(std::string_view input);
void fuzz_cline(std::string_view input);
void fuzz_opencode(std::string_view input);
void fuzz_crush(std::string_view input);
void fuzz_cursor(std::string_view input);

void fuzz_cache_base(std::string_view input);
void fuzz_cache_payload(std::string_view input);
void fuzz_cache_journal(std::string_view input);
void fuzz_source_snapshot(std::string_view input);
void fuzz_boundary_stats(std::string_view input);
void fuzz_intake_stats(std::string_view input);

void fuzz_boundary_rank(std::string_view input);
void fuzz_fallback_scan(std::string_view input);

void fuzz_q8_artifact(std::string_view input);
void fuzz_q8_group_map(std::string_view input);
void fuzz_q8_segment_set(std::string_view input);
void fuzz_q8_f32_meta(std::string_view input);
void fuzz_q8_serve(std::string_view input);
void fuzz_q8_f32_matrix(std::string_view input);
void fuzz_q8_groups_file(std::string_view input);

}  // namespace quorl::fuzz
