#pragma once
// `sessions.jsonl` and `session_family.meta.json`.
//
// sessions.jsonl: one compact object per session, ordered by the session id's
// bytes, each line ended by a line feed:
//   {"session","agent","project","n","first_ts","last_ts","first_text","parent"}
//   agent and project are those of the session's first message; n counts its
//   messages; first_ts / last_ts are the smallest / largest positive ts (0
//   when none is positive); first_text is the first non-blank text of a
//   message whose who is not "recap", its words joined by single spaces and
//   cut to 120 characters; "parent" (the first non-empty parent) only when
//   there is one. A session is keyed by its id alone: two agents using one id
//   share a row, which takes the first message's agent and project.
//
// session_family.meta.json: one compact object, no line feed at the end:
//   {"version":2,"algorithm":"md5-fnv64-v1","ingest_signature","count","digest"}
//   digest = MD5 (32 hex digits) then FNV-1a 64 (16 hex digits, the hash
//   started from that of the single byte 0x01) of the same stream:
//   "quorl-session-family-v1", 0x00, then per session in id order
//   len(id) u64 LE, id, len(parent) u64 LE, parent.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "fs/atomic_writer.h"
#include "model.h"

namespace quorl {

inline constexpr std::string_view SESSIONS_FILE = "sessions.jsonl";
inline constexpr std::string_view SESSION_FAMILY_FILE = "session_family.meta.json";

inline constexpr uint64_t FIRST_TEXT_CHARS = 120;

// One session's summary. Its texts are views into the messages it was made
// from, which must outlive it; first_text is made from `first_text_source`
// when the row is rendered.
struct SessionAggregate {
  std::string_view session;
  std::string_view agent;
  std::string_view project;
  std::string_view parent;
  uint32_t n = 0;
  int64_t first_ts = INT64_MAX;  // INT64_MAX until a positive ts is seen
  int64_t last_ts = 0;
  std::string_view first_text_source;  // the first non-blank text of a message whose who is not "recap"

  bool operator==(const SessionAggregate&) const = default;
};

// Ordered by the session id's bytes, one per id.
using SessionAggregates = std::vector<SessionAggregate>;

// One aggregate per session id, each filled in list order. A message whose
// non-empty parent differs from the session's is counted as a conflict; the
// first one in list order prints "  ! session {} has conflicting parents {}
// and {}; keeping the first" and, when there were two or more, the end prints
// "  ! {n} conflicting parent claims absorbed (first claim kept)" (standard
// error).
SessionAggregates aggregate_sessions(std::span<const Message> messages);
// The same, the warnings appended to `notes` rather than printed.
SessionAggregates aggregate_sessions(std::span<const Message> messages, std::string& notes);

// The words of `text` (split at Unicode white space) joined by single spaces,
// cut to its first 120 characters.
std::string first_text_of(std::string_view text);
// The same, appended to `out` as a JSON string.
void append_first_text_json(std::string& out, std::string_view text);

// One row without its line feed, appended to `out`.
void append_session_row(std::string& out, const SessionAggregate& a);

// The family digest text, 48 lowercase hex digits.
std::string session_family_digest(const SessionAggregates& sessions);

// The text of session_family.meta.json; trims the signature itself.
std::string session_family_meta(const SessionAggregates& sessions, std::string_view ingest_signature);

// Writes session_family.meta.json atomically; trims the signature itself.
Status write_session_family_meta(const SessionAggregates& sessions, const std::filesystem::path& path,
                                 std::string_view ingest_signature);

// The session ids in exactly one of `sessions` and the published
// sessions.jsonl at `path`: those entering or leaving the published set, in id
// order (every one of `sessions` when the file is absent). Nothing when the
// file cannot be read or a row's session cannot be made out.
std::optional<std::vector<std::string>> published_session_set_changes(const SessionAggregates& sessions,
                                                                      const std::filesystem::path& path);
// Whether the session family record at `published` has the count and digest
// of `family` (a record's text): then both name the same sessions.
bool same_session_family(const std::filesystem::path& published, std::string_view family);

// sessions.jsonl rendered into a temporary sibling and the family record
// made, neither in place; dropped uncommitted, the temporary file goes.
struct StagedSessionsIndex {
  std::optional<Result<AtomicFileWriter>> rows;
  std::filesystem::path family_path;
  std::string family;
  std::string notes;  // the aggregation's warnings, printed on commit
  size_t sessions = 0;
  // With `compare_published`: the sessions entering or leaving the set of
  // the sessions.jsonl being replaced (none when the family record it
  // replaces has the same digest).
  std::optional<std::vector<std::string>> set_changes;

  // The warnings, the family record (on its failure sessions.jsonl is not put
  // in place), then sessions.jsonl; the number of sessions.
  Result<size_t> commit();
};

StagedSessionsIndex stage_sessions_index(std::span<const Message> messages, const std::filesystem::path& sessions_path,
                                         const std::filesystem::path& family_path, std::string_view ingest_signature,
                                         bool compare_published = false);

// stage_sessions_index, then commit.
Result<size_t> write_sessions_index(std::span<const Message> messages, const std::filesystem::path& sessions_path,
                                    const std::filesystem::path& family_path, std::string_view ingest_signature);

// Rewrites only the family record (for published files that lack it), with
// the run's signature; sessions.jsonl is not touched. The number of sessions.
Result<size_t> refresh_session_family_meta(std::span<const Message> messages, const std::filesystem::path& family_path,
                                           std::string_view ingest_signature);

}  // namespace quorl
