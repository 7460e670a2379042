#pragma once
// The vocabulary every parse-cache pass speaks: what a pass hands back to its
// adapter, the shapes a parser's result may take, and the rule that only a
// complete read may replace what the cache holds.

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ingest/adapter.h"
#include "model.h"

namespace quorl::ingest_cache {

// One adapter pass's result.
struct Pass {
  // Every current message under the pass's root: cached rows of unchanged
  // sources, fresh rows of re-parsed ones, last good rows of guarded ones.
  std::vector<Message> messages;
  // Events of the sessions touched by this pass only; untouched sessions keep
  // their published event files, and sessions that cannot be rebuilt whole
  // this run are left out.
  std::vector<Event> events;
  // Source files actually parsed (changed files plus re-parsed siblings).
  uint64_t parsed = 0;
};

// A parser's result brought to one form. An absent outcome comes from a
// parser that reports no read health: it does not refuse replacement, but it
// proves no completeness either.
struct ParsedRead {
  std::vector<Message> messages;
  std::vector<Event> events;
  std::optional<ReadOutcome> outcome;
  // The parser's own account of a refused read; the pass records it.
  std::optional<ReadCause> cause = std::nullopt;
};

// The result shapes a parser may return (`IntoParsed`).
inline ParsedRead into_parsed(std::pair<std::vector<Message>, std::vector<Event>>&& r) {
  return {std::move(r.first), std::move(r.second), std::nullopt};
}
// A flag: true for Complete, false for Invalid.
inline ParsedRead into_parsed(std::tuple<std::vector<Message>, std::vector<Event>, bool>&& r) {
  return {std::move(std::get<0>(r)), std::move(std::get<1>(r)),
          std::get<2>(r) ? ReadOutcome::Complete : ReadOutcome::Invalid};
}
inline ParsedRead into_parsed(std::tuple<std::vector<Message>, std::vector<Event>, ReadOutcome>&& r) {
  return {std::move(std::get<0>(r)), std::move(std::get<1>(r)), std::get<2>(r)};
}
inline ParsedRead into_parsed(ParsedSource&& r) {
  return {std::move(r.messages), std::move(r.events), r.outcome, std::move(r.cause)};
}
inline ParsedRead into_parsed(ParsedRead&& r) { return std::move(r); }

// Only a complete read may replace a cached entry wholesale, and so publish
// the deletion of rows, sessions or events the new read no longer holds.
constexpr bool licenses_replacement(ReadOutcome outcome) { return outcome == ReadOutcome::Complete; }

// The reason recorded for a read whose outcome refused replacement.
std::string_view read_issue_reason(std::optional<ReadOutcome> outcome);

// Issue codes the stamped pass records, and their fixed reasons.
inline constexpr std::string_view ISSUE_SOURCE_ROOT_UNAVAILABLE = "source-root-unavailable";
inline constexpr std::string_view REASON_SOURCE_ROOT_UNAVAILABLE = "source root disappeared or could not be enumerated";
inline constexpr std::string_view ISSUE_SOURCE_VANISHED = "source-vanished";
inline constexpr std::string_view REASON_SOURCE_VANISHED = "source vanished before stat";
inline constexpr std::string_view ISSUE_SOURCE_STAT_FAILED = "source-stat-failed";
inline constexpr std::string_view ISSUE_SOURCE_READ_FAILED = "source-read-failed";
inline constexpr std::string_view ISSUE_SOURCE_EMPTY_AFTER_READ = "source-empty-after-read";
inline constexpr std::string_view REASON_SOURCE_EMPTY_AFTER_READ =
    "source produced no material after previously producing rows";

}  // namespace quorl::ingest_cache
