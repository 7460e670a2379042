/*
 * Tells whether a run's events would leave the event store as it is. The probe ties the selected
 * agents' proofs to the store's seal before ingest; the delta check later rebuilds rows from the
 * staged events and compares them with the stored ones. Both use event_proofs_match_seal. The
 * functions returning Result keep errors apart from a plain "no", while check_event_delta turns
 * both into an empty answer.
 */
#include "cache/event_delta.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "cache/event_files.h"
#include "cache/event_layout.h"
#include "cache/event_proofs.h"
#include "cache/event_rows.h"
#include "cache/event_sql.h"
#include "cache/event_stats.h"
#include "cache/event_stats_file.h"
#include "cache/event_store_open.h"
#include "cache/event_verify.h"
#include "event_fname.h"

namespace quorl {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds STORE_BUSY_TIMEOUT{5};

// A stored meta value: nothing without a row, the conversion error for a
// value that is not a BLOB.
Result<std::optional<std::string>> read_meta(const SqliteConnection& conn, const char* sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return sql_fail(stmt.error());
  auto row = stmt->step();
  if (!row) return sql_fail(row.error());
  if (!*row) return std::optional<std::string>();
  auto value = column_blob_strict(*stmt, 0);
  if (!value) return fail(std::move(value).error());
  // Copied into a string because SQLite's column memory does not outlive the statement, which ends
  // with this function.
  return std::optional<std::string>(std::string(*value));
}

bool selected(std::span<const std::string> agents, std::string_view agent) {
  return std::find(agents.begin(), agents.end(), agent) != agents.end();
}

// An error counts as false here, which lets check_event_delta treat a failed check like a failed
// match.
bool is_true(const Result<bool>& r) { return r && *r; }

// The events of the staged groups when every one equals its stored row;
// nothing at the first difference or failure.
std::optional<uint64_t> staged_rows_unchanged(const EventDeltaInput& in, const SqliteConnection& conn) {
  // Groups are handled in chunks of EVENT_ROW_CHUNK, so only one chunk's built rows are held at a
  // time. Within a chunk, `stored[i]` and `rows[i]` both belong to `chunk[i]`.
  const std::vector<SessionGroup> groups = group_session_events(in.events);
  auto reader = StoredEventRowReader::prepare(conn, false);
  if (!reader) return std::nullopt;
  uint64_t events = 0;
  std::vector<std::optional<StoredEventRow>> stored;
  for (size_t begin = 0; begin < groups.size(); begin += EVENT_ROW_CHUNK) {
    const std::span<const SessionGroup> chunk = std::span(groups).subspan(begin, std::min(EVENT_ROW_CHUNK, groups.size() - begin));
    // The cheap comparisons first: a changed session is found before any
    // row is built.
    stored.clear();
    // A group with an empty session gets an empty placeholder to keep the indices in step. The
    // second loop skips it too, so its events are not counted.
    for (const SessionGroup& g : chunk) {
      if (g.session.empty()) {
        stored.emplace_back();
        continue;
      }
      // A staged group of an agent outside the selection ends the check, even if its row is the
      // same.
      if (!selected(in.agents, g.agent)) return std::nullopt;
      auto row = reader->read(event_fname(g.agent, g.session));
      if (!row || !*row) return std::nullopt;
      const StoredEventRow& s = **row;
      // The row was found by file name alone, so its agent and session are compared as well.
      if (s.agent != g.agent || s.session != g.session || s.n_events != g.events.size()) return std::nullopt;
      stored.push_back(std::move(*row));
    }
    std::vector<std::optional<EventRow>> rows = build_event_rows(chunk);
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (chunk[i].session.empty()) continue;
      if (!rows[i]) return std::nullopt;
      // The statistics are compared in encoded form, so a different encoding of the same numbers
      // also counts as a change.
      const std::string encoded = encode_event_file_stats(rows[i]->stats);
      if (!event_row_unchanged(*rows[i], encoded, &*stored[i], false)) return std::nullopt;
      events += rows[i]->n_events;
    }
  }
  // With no staged groups this is 0, which is still a positive answer and differs from nothing.
  return events;
}

// Whether a partial publication would delete a row of a selected agent.
Result<bool> would_prune(const EventDeltaInput& in, const SqliteConnection& conn) {
  auto stmt = conn.prepare("SELECT agent FROM event_sessions WHERE name=?1");
  if (!stmt) return sql_fail(stmt.error());
  // Three kinds of name do not count as a deletion: one still live, one without a stored row, and
  // one whose row belongs to an unselected agent. The first name left over settles the answer.
  for (const std::string& name : in.prune_names) {
    if (in.live_names.contains(name)) continue;
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset must
    // come before the bind.
    if (auto st = stmt->reset(); !st) return sql_fail(st.error());
    if (auto st = stmt->bind_text(1, name); !st) return sql_fail(st.error());
    auto row = stmt->step();
    if (!row) return sql_fail(row.error());
    if (!*row) continue;
    auto agent = column_text_strict(*stmt, 0);
    if (!agent) return fail(std::move(agent).error());
    if (selected(in.agents, *agent)) return true;
  }
  return false;
}

}  // namespace

EventDelta check_event_delta(const EventDeltaInput& in) {
  auto conn = open_event_store_readonly(in.events_dir, STORE_BUSY_TIMEOUT);
  if (!conn || !*conn) return std::nullopt;
  // This seal is the reference for the whole check: the proofs must name it, and the seal taken at
  // the end must equal it.
  auto first = seal_event_generation(in.events_dir, **conn);
  if (!first) return std::nullopt;
  if (!is_true(event_proofs_match_seal(in.events_dir, in.agents, *first))) return std::nullopt;
  if (!is_true(event_meta_is_current(**conn, in.events_dir))) return std::nullopt;

  const std::optional<uint64_t> events = staged_rows_unchanged(in, **conn);
  if (!events) return std::nullopt;
  auto prune = would_prune(in, **conn);
  if (!prune || *prune) return std::nullopt;
  auto rows = count_event_rows(**conn);
  if (!rows) return std::nullopt;

  // The rows were read over some time, and a writer may have changed the store meanwhile. A
  // different second seal discards the answer. The meta check is repeated because it also reads
  // two files from the events directory, which may have changed since the first pass.
  auto second = seal_event_generation(in.events_dir, **conn);
  if (!second || !event_store_seal_eq(*first, *second)) return std::nullopt;
  if (!is_true(event_meta_is_current(**conn, in.events_dir))) return std::nullopt;
  // `rows` covers the whole store and `events` only this run: with 10 stored sessions and two
  // staged ones of 3 and 4 events, the answer is 10 rows and 7 events.
  return EventPublishCounts{.rows = *rows, .events = *events, .rewritten = 0};
}

Result<bool> event_meta_is_current(const SqliteConnection& conn, const fs::path& events_dir) {
  auto manifest = read_meta(conn, "SELECT value FROM event_meta WHERE key='manifest'");
  if (!manifest) return fail(std::move(manifest).error());
  if (!*manifest || **manifest != EVENT_MANIFEST_VALUE) return false;

  // The generation exists three times: computed from the store, in its meta row and in a file. The
  // row is matched with the computed value first and the file with the row next, so passing both
  // steps makes all three equal.
  auto computed = compute_event_generation(conn);
  if (!computed) return fail(std::move(computed).error());
  auto stored = read_meta(conn, "SELECT value FROM event_meta WHERE key='generation'");
  if (!stored) return fail(std::move(stored).error());
  if (!*stored) return fail(no_rows_error());
  if (**stored != *computed) return false;

  auto file = read_event_path(event_generation_path(events_dir));
  if (!file) return fail(std::move(file).error());
  if (*file != **stored) return false;

  auto summary = read_event_stats_summary(conn);
  if (!summary) return fail(std::move(summary).error());
  auto stats_file = read_event_path(event_stats_json_path(events_dir));
  if (!stats_file) return fail(std::move(stats_file).error());
  // The file must match the encoded summary byte for byte; equal numbers in another layout give
  // false.
  return *stats_file == encode_event_stats_summary(*summary);
}

Result<bool> event_proofs_match_seal(const fs::path& events_dir, std::span<const std::string> agents,
                                     const EventStoreSeal& seal) {
  // Agents are checked in the given order and the first mismatch returns at once, so an unreadable
  // proof of a later agent is then not reported.
  for (const std::string& agent : agents) {
    auto read = read_event_proof(events_dir, agent);
    if (!read) return fail(std::move(read).error());
    const EventProof& p = read->proof;
    // The size test must precede front(), which is undefined on an empty list.
    if (p.version != EVENT_PROOF_VERSION || p.agents.size() != 1 || p.agents.front() != agent ||
        !event_proof_names_seal(p, seal)) {
      return false;
    }
  }
  return true;
}

Result<std::optional<SealedEventProofs>> probe_event_publication(const fs::path& events_dir,
                                                                 std::span<const std::string> agents) {
  // Verification comes first because it may rewrite or withdraw proofs. The seal is read after it,
  // and the proofs are then read again and compared with that seal.
  auto verified = verify_event_proofs(events_dir, agents);
  if (!verified) return fail(std::move(verified).error());
  if (!*verified) return std::optional<SealedEventProofs>();
  auto seal = read_event_generation_seal(events_dir);
  if (!seal) return fail(std::move(seal).error());
  auto matches = event_proofs_match_seal(events_dir, agents, *seal);
  if (!matches) return fail(std::move(matches).error());
  if (!*matches) return std::optional<SealedEventProofs>();
  // Sorted and de-duplicated, as the publish transaction lists its agents.
  std::vector<std::string> sorted(agents.begin(), agents.end());
  // std::unique removes only neighbouring duplicates, so the sort is required: b, a, b becomes a,
  // b, b and then a, b.
  std::stable_sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return std::optional<SealedEventProofs>(SealedEventProofs{std::move(*seal), std::move(sorted)});
}

}  // namespace quorl
