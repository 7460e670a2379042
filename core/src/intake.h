#pragma once
// Intake: the per-source account of what the adapters read. An adapter that
// reads a source registers it and counts into the returned tally with atomic
// additions; the index run flushes every tally of the run into
// intake_stats.json once, after all adapters have finished.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "ingest/adapter.h"

namespace quorl {

struct IntakeTally {
  std::atomic<uint64_t> seen{0};
  std::atomic<uint64_t> rows{0};
  std::atomic<uint64_t> agent_rows{0};
  std::atomic<uint64_t> events{0};
  // Skip reasons.
  std::atomic<uint64_t> wrapper{0};
  std::atomic<uint64_t> meta{0};
  std::atomic<uint64_t> sidechain{0};
  std::atomic<uint64_t> non_message{0};
  std::atomic<uint64_t> non_human{0};
  std::atomic<uint64_t> empty_text{0};
  std::atomic<uint64_t> replay{0};
  std::atomic<uint64_t> unreferenced{0};
  std::atomic<uint64_t> throwaway{0};
  std::atomic<uint64_t> errors{0};

  // Relaxed atomic addition, the only way adapters count.
  static void add(std::atomic<uint64_t>& counter, uint64_t n = 1) { counter.fetch_add(n, std::memory_order_relaxed); }

  std::optional<std::string> first_error() const;

 private:
  friend void intake_note(IntakeTally& tally, std::string_view text);
  friend void intake_add(IntakeTally& into, const IntakeTally& from);
  mutable std::mutex lock_;
  std::optional<std::string> first_error_;
};

using IntakeTallyRef = std::shared_ptr<IntakeTally>;

// Registers a file (or other) source; `id` is copied, `key` taken over.
IntakeTallyRef intake_register(std::string_view agent, std::string_view id, std::string key);
// Registers one conversation inside a store under its intake token id, with
// "{path}#{session}" as the name earlier versions used.
IntakeTallyRef intake_register_token(std::string_view agent, const std::filesystem::path& store_path,
                                     std::string_view session, std::string key);
// Registers a file source from a stat the caller holds: key "s:{mtime_ms}:{size}".
IntakeTallyRef source_token_id(std::string_view agent, const std::filesystem::path& path, int64_t mtime_ns,
                               uint64_t size);

// Counts one error; the first noted text (its first 160 characters) is kept.
void intake_note(IntakeTally& tally, std::string_view text);

// Adds every counter of `from` to `into`, and gives `into` the first error of
// `from` when it has none yet: for a parser that counts a read privately and
// keeps the counts only of the read it keeps.
void intake_add(IntakeTally& into, const IntakeTally& from);

// The account of a source file that could not be read at all: the line
// "  ! {agent}: cannot read {path}: {cause}" on standard error, once per
// source, the source counted as seen and "cannot read: {error}" noted. The
// cause is the error without the steps that only name the path again; it is
// returned, with the issue code of the error's kind, for the pass to record.
// A source that kept moving while it was read (fs/moving_sources.h) is said
// "  ! {agent}: skipping {path}: {cause}", as the walk says a source it skips.
ReadCause note_unreadable_source(IntakeTally& tally, std::string_view agent, const std::filesystem::path& path,
                                 const Error& error);

// "\0quorl-intake-token-v1\0" + ["path","session"] as JSON strings.
inline constexpr std::string_view INTAKE_TOKEN_PREFIX{"\0quorl-intake-token-v1\0", 23};
std::string token_id(const std::filesystem::path& path, std::string_view session);
std::optional<std::pair<std::string, std::string>> parse_token_id(std::string_view id);

struct AgentIntakeTotals {
  uint64_t files = 0, seen = 0, rows = 0, agent_rows = 0, events = 0, skipped = 0, errors = 0;
  bool operator==(const AgentIntakeTotals&) const = default;
};

// Its name in the data directory.
inline constexpr std::string_view INTAKE_STATS_FILE = "intake_stats.json";

// Drains the process-wide intake list and merges it into the intake_stats.json
// at `path`; returns per-agent totals in ascending byte order of the name.
Result<std::map<std::string, AgentIntakeTotals>> flush_intake_stats(const std::filesystem::path& path);

}  // namespace quorl
