#pragma once
// The publish transaction: brings the events store of one events directory up
// to date with one run's events in a single write transaction, then publishes
// what depends on the committed state (`event_stats.json`, `.generation`, the
// per-agent proofs).
//
// Only rows that differ from the stored ones are written; an unchanged row is
// recognised by its agent, session, hash, event count, digest, stats bytes and
// payload length (a complete run also re-hashes the stored payload). What the
// two kinds of run may do:
//
//                         complete                         partial
//   delete rows           every row of a listed agent      only prune names, not live,
//                         whose name is not live           whose stored agent is listed
//   statistics            rebuilt from the rows of the     deltas per row (rebuilt for all
//                         listed agents and of every       agents when the store had no
//                         agent whose rows were written    manifest)
//   proofs                always                           only when trusted (the store is
//                                                          still as the probe sealed it)
// Every group of the given events is written when it changed, whatever its
// agent. The listed agents' proofs and the global marker are removed inside
// the transaction and come back only with the proofs written after COMMIT.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "cache/event_generation.h"
#include "cache/event_rows.h"
#include "error.h"
#include "model.h"
#include "sqlite.h"

namespace quorl {

// What one run publishes.
struct EventPublishInput {
  std::span<const Event> events;                    // of the sessions this run publishes
  std::filesystem::path events_dir;                 // created when missing
  const std::set<std::string>& live_names;          // row names that belong in the store after the run
  std::span<const std::string> agents;              // rows of these agents are under this run's authority
  bool complete = false;                            // the run covers every session of those agents
  const std::set<std::string>& prune_names;         // names a partial run may remove
  const SealedEventProofs* probe_seal = nullptr;    // taken before ingest, when the probe found a publication
};

struct EventPublishCounts {
  uint64_t rows = 0;       // rows in the store after the commit
  uint64_t events = 0;     // events of every row built, written or not
  uint64_t rewritten = 0;  // rows inserted or replaced

  bool operator==(const EventPublishCounts&) const = default;
};

// On error nothing of the transaction remains; files written after COMMIT
// (statistics, generation, proofs) may already have been replaced, and the
// next publication brings them up to date. Errors are returned without
// context; "event proof publication failed after a trusted transition" when
// the committed store could not be sealed for its proofs.
Result<EventPublishCounts> publish_event_store(const EventPublishInput& in);

// Removes `.events_complete.json` and each agent's proof from the marker
// directory, in that order; missing files are fine. A bad name ends the
// operation with "unsafe event agent name" just before its file would be
// removed. Cursor files are left alone.
Status clear_event_markers(const std::filesystem::path& events_dir, std::span<const std::string> agents);

// One stored row as the unchanged-row test reads it.
struct StoredEventRow {
  std::string agent;
  std::string session;
  uint64_t hash = 0;
  uint64_t n_events = 0;
  std::string digest;
  std::string stats;
  uint64_t payload_len = 0;
  std::optional<std::string> payload;  // only when asked for
};

// The row named `name`, with its payload when `with_payload`; nothing when
// there is none. Columns are read strictly by storage class.
Result<std::optional<StoredEventRow>> read_stored_event_row(const SqliteConnection& conn, std::string_view name,
                                                            bool with_payload);

// `read_stored_event_row` through one prepared statement, for callers that
// look up many rows on one connection.
class StoredEventRowReader {
 public:
  static Result<StoredEventRowReader> prepare(const SqliteConnection& conn, bool with_payload);
  Result<std::optional<StoredEventRow>> read(std::string_view name);

 private:
  explicit StoredEventRowReader(SqliteStatement stmt) : stmt_(std::move(stmt)) {}
  SqliteStatement stmt_;
};

struct FoundEventRow {
  std::string agent;
  std::string session;
  int64_t hash = 0;
  int64_t n_events = 0;
  std::string digest;
  std::string stats;
};

Result<std::optional<FoundEventRow>> find_event_row(const SqliteConnection& conn, std::string_view name);

// Whether a built row equals its stored form: agent, session, hash, n_events,
// a 16-byte digest, stats bytes and payload length; with `verify`, the stored
// payload must also match its stored hash and digest.
bool event_row_unchanged(const EventRow& row, std::string_view encoded_stats, const StoredEventRow* stored,
                         bool verify);

// Recomputes the statistics of the listed agents (each named once), or of all
// agents without a list, from the stored rows.
Status refresh_event_stats(const SqliteConnection& conn, std::optional<std::span<const std::string>> agents);

}  // namespace quorl
