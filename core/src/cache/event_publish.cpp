/*
 * Writes a run's session rows into the SQLite store in one transaction, then brings the files
 * beside it into line. publish_event_store opens the store and takes the write lock;
 * run_transaction clears the old proofs, upserts changed rows, deletes dead ones, updates
 * statistics and stores the new generation before COMMIT. Statistics are either adjusted row by
 * row or recomputed from the final rows, never both in one run. After the commit come the
 * statistics file, the checkpoint, `.generation` and last the proofs, because a proof seals the
 * identity of the files written before it.
 */
#include "cache/event_publish.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "cache/event_files.h"
#include "cache/event_layout.h"
#include "cache/event_proofs.h"
#include "cache/event_sql.h"
#include "cache/event_stats.h"
#include "cache/event_stats_file.h"
#include "cache/event_store_open.h"
#include "fs/state_files.h"

namespace quorl {

namespace fs = std::filesystem;

namespace {

// Both queries keep the same eight columns, with NULL in the payload's place here, so
// read_stored_row can decode either one by position.
constexpr const char* READ_ROW_SQL =
    "SELECT agent,session,hash,n_events,digest,stats,length(payload),NULL FROM event_sessions WHERE name=?1";
constexpr const char* READ_ROW_WITH_PAYLOAD_SQL =
    "SELECT agent,session,hash,n_events,digest,stats,length(payload),payload FROM event_sessions WHERE name=?1";
// Parameters 1 to 8 follow the bind order in write_row. A conflict on the name replaces every
// other column, so no old value survives beside new ones.
constexpr const char* UPSERT_ROW_SQL =
    "INSERT INTO event_sessions (name,agent,session,hash,n_events,payload,digest,stats) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8) ON CONFLICT(name) DO UPDATE SET agent=excluded.agent, "
    "session=excluded.session, hash=excluded.hash, n_events=excluded.n_events, payload=excluded.payload, "
    "digest=excluded.digest, stats=excluded.stats";
// Must equal the LIMIT in the sweep's query. If this were larger than the LIMIT, a full page would
// look short and the sweep would stop early.
constexpr int SWEEP_PAGE = 512;

// Binary search: the list must be sorted in byte order, as run_transaction prepares it.
bool listed(std::span<const std::string> sorted, std::string_view agent) {
  return std::binary_search(sorted.begin(), sorted.end(), agent, std::less<>());
}

// Reads the stored row through a statement prepared by the caller.
Result<std::optional<StoredEventRow>> read_stored_row(SqliteStatement& stmt, std::string_view name) {
  // An earlier read that failed may have left the statement on a row, and SQLite refuses to bind
  // until it is reset.
  if (auto st = stmt.reset(); !st) return sql_fail(st.error());
  if (auto st = stmt.bind_text(1, name); !st) return sql_fail(st.error());
  auto row = stmt.step();
  if (!row) return sql_fail(row.error());
  if (!*row) return std::optional<StoredEventRow>();
  StoredEventRow out;
  auto agent = column_text_strict(stmt, 0);
  if (!agent) return fail(std::move(agent).error());
  auto session = column_text_strict(stmt, 1);
  if (!session) return fail(std::move(session).error());
  auto hash = column_u64_bits(stmt, 2);
  if (!hash) return fail(std::move(hash).error());
  auto n_events = column_count_strict(stmt, 3);
  if (!n_events) return fail(std::move(n_events).error());
  auto digest = column_blob_strict(stmt, 4);
  if (!digest) return fail(std::move(digest).error());
  auto stats = column_blob_strict(stmt, 5);
  if (!stats) return fail(std::move(stats).error());
  auto len = column_count_strict(stmt, 6);
  if (!len) return fail(std::move(len).error());
  // Copied before the reset below, which ends the life of SQLite's column memory.
  out.agent = std::string(*agent);
  out.session = std::string(*session);
  out.hash = *hash;
  out.n_events = *n_events;
  out.digest = std::string(*digest);
  out.stats = std::string(*stats);
  out.payload_len = *len;
  // NULL leaves the payload unset, which is the normal case for the query without payloads.
  const int type = stmt.column_type(7);
  if (type == SQLITE_BLOB) {
    out.payload = std::string(stmt.column_blob(7));
  } else if (type != SQLITE_NULL) {
    auto payload = column_blob_strict(stmt, 7);  // the conversion error
    return fail(std::move(payload).error());
  }
  // Ends the read so that no cursor stays open on the table while the caller writes the same row.
  if (auto st = stmt.reset(); !st) return sql_fail(st.error());
  return std::optional<StoredEventRow>(std::move(out));
}

Status write_row(SqliteStatement& stmt, const EventRow& row, std::string_view encoded_stats) {
  // SQLite integers are signed. A count of 9223372036854775808, one above INT64_MAX, would turn
  // negative in the cast below, so it is refused.
  if (row.n_events > static_cast<uint64_t>(INT64_MAX)) {
    return fail("event count " + std::to_string(row.n_events) + " of " + row.name + " is out of range");
  }
  // The first failure is carried past the remaining binds and reported once after them.
  SqliteStatus st = stmt.reset();
  if (st) st = stmt.bind_text(1, row.name);
  if (st) st = stmt.bind_text(2, row.agent);
  if (st) st = stmt.bind_text(3, row.session);
  // The hash keeps its 64 bits and may change sign: 0xFFFFFFFFFFFFFFFF is stored as -1. The count
  // cannot, thanks to the range check above.
  if (st) st = stmt.bind_int64(4, static_cast<int64_t>(row.hash));
  if (st) st = stmt.bind_int64(5, static_cast<int64_t>(row.n_events));
  if (st) st = stmt.bind_blob(6, row.payload);
  if (st) st = stmt.bind_blob(7, row.digest_bytes());
  if (st) st = stmt.bind_blob(8, encoded_stats);
  if (!st) return sql_fail(st.error());
  if (auto r = stmt.step(); !r) return sql_fail(r.error());
  return {};
}

// True when a row was really removed; a name without a row is not an error. sqlite3_changes must
// be read before another write on this connection.
Result<bool> delete_row(const SqliteConnection& conn, SqliteStatement& stmt, std::string_view name) {
  if (auto st = stmt.reset(); !st) return sql_fail(st.error());
  if (auto st = stmt.bind_text(1, name); !st) return sql_fail(st.error());
  if (auto r = stmt.step(); !r) return sql_fail(r.error());
  return sqlite3_changes(conn.get()) > 0;
}

Result<bool> manifest_present(const SqliteConnection& conn) {
  auto stmt = conn.prepare("SELECT 1 FROM event_meta WHERE key='manifest'");
  if (!stmt) return sql_fail(stmt.error());
  auto row = stmt->step();
  if (!row) return sql_fail(row.error());
  return *row;
}

// `sql` must take the value as its one parameter; it is bound as a blob, not as text.
Status upsert_meta(const SqliteConnection& conn, const char* sql, std::string_view value) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return sql_fail(stmt.error());
  if (auto st = stmt->bind_blob(1, value); !st) return sql_fail(st.error());
  if (auto r = stmt->step(); !r) return sql_fail(r.error());
  return {};
}

// What the steps after COMMIT need to know about the transaction.
struct TransactionOutcome {
  EventPublishCounts counts;
  // The probe's seal still matched once the write lock was held, so proofs may be published after
  // a partial run.
  bool trusted = false;
  // At least one row was written or deleted; this forces a new write of `.generation`.
  bool changed = false;
  std::string generation;
};

// Steps from the sorted agent list to COMMIT, on an open IMMEDIATE
// transaction; the caller rolls back on error.
Result<TransactionOutcome> run_transaction(const SqliteConnection& conn, const EventPublishInput& in,
                                           const std::vector<SessionGroup>& groups, bool manifest_missing) {
  TransactionOutcome out;
  // A repeated agent would count its rows twice and XOR its roots to zero.
  std::vector<std::string> sorted(in.agents.begin(), in.agents.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

  // Sealed under the write lock and before the first write, so no other writer can slip in between
  // the comparison and the commit. The probe's agents must already be sorted and free of repeats,
  // or they do not compare equal.
  if (in.probe_seal) {
    auto seal = seal_event_generation(in.events_dir, conn);
    if (!seal) return fail(std::move(seal).error());
    out.trusted = in.probe_seal->agents == sorted && event_store_seal_eq(in.probe_seal->seal, *seal);
  }
  // Done before any row changes, so a run that stops halfway leaves no proof vouching for the old
  // state. Files are outside the transaction: a rollback does not bring the proofs back.
  if (auto st = clear_event_markers(in.events_dir, in.agents); !st) return fail(std::move(st).error());

  // When set, statistics are recomputed from the rows at the end, so the row-by-row deltas below
  // are skipped; doing both would be wasted work. Without a manifest there are no dependable
  // statistics to adjust.
  const bool rebuild_stats = manifest_missing || in.complete;
  std::vector<std::string> written_agents;
  {
    // Payloads are loaded only for a complete run, the one that verifies them.
    auto reader = StoredEventRowReader::prepare(conn, in.complete);
    if (!reader) return fail(std::move(reader).error());
    auto upsert = conn.prepare(UPSERT_ROW_SQL);
    if (!upsert) return sql_fail(upsert.error());
    AgentStatsDelta delta(conn);

    // Rows are built a chunk at a time, so the encoded payloads of all sessions are not held in
    // memory together.
    for (size_t begin = 0; begin < groups.size(); begin += EVENT_ROW_CHUNK) {
      const size_t n = std::min(EVENT_ROW_CHUNK, groups.size() - begin);
      std::vector<std::optional<EventRow>> rows = build_event_rows(std::span(groups).subspan(begin, n));
      for (std::optional<EventRow>& row : rows) {
        // A group that yields no row counts nothing and leaves its stored row, if there is one, to
        // the deletion steps.
        if (!row) continue;
        const std::string encoded = encode_event_file_stats(row->stats);
        auto stored = reader->read(row->name);
        if (!stored) return fail(std::move(stored).error());
        const StoredEventRow* old = *stored ? &**stored : nullptr;
        // An unchanged row adds to the events but not to `rewritten`, and does not set `changed`.
        if (event_row_unchanged(*row, encoded, old, in.complete)) {
          out.counts.events += row->n_events;
          continue;
        }
        if (old) {
          // Decoded even when the deltas are skipped, so an old row with unreadable statistics
          // fails the run in either mode.
          auto old_stats = decode_row_stats(row->name, old->agent, old->stats);
          if (!old_stats) return fail(std::move(old_stats).error());
          if (!rebuild_stats) {
            // A replacement is a removal of the old values followed by an addition of the new: a
            // row going from 5 to 8 events takes off 5 here and adds 8 after the write.
            EventStatsRow removed{row->name, old->session, old->digest, &*old_stats, old->hash, old->n_events};
            if (auto st = delta.apply(removed, StatsDirection::remove); !st) return fail(std::move(st).error());
          }
        }
        if (auto st = write_row(*upsert, *row, encoded); !st) return fail(std::move(st).error());
        if (!rebuild_stats) {
          EventStatsRow added{row->name, row->session, row->digest_bytes(), &row->stats, row->hash, row->n_events};
          if (auto st = delta.apply(added, StatsDirection::add); !st) return fail(std::move(st).error());
        }
        // Drops only neighbouring repeats to keep the list short; the refresh below sorts it and
        // removes the rest.
        if (written_agents.empty() || written_agents.back() != row->agent) written_agents.push_back(row->agent);
        out.counts.rewritten += 1;
        out.counts.events += row->n_events;
        out.changed = true;
      }
    }

    auto del = conn.prepare("DELETE FROM event_sessions WHERE name=?1");
    if (!del) return sql_fail(del.error());
    if (in.complete) {
      // Pages continue after the last name seen. Each page is read in full and the statement reset
      // before its rows are deleted, so no deletion happens under an open cursor.
      auto page_stmt = conn.prepare("SELECT name,agent FROM event_sessions WHERE name>?1 ORDER BY name LIMIT 512");
      if (!page_stmt) return sql_fail(page_stmt.error());
      std::string cursor;
      std::vector<std::pair<std::string, std::string>> page;
      for (;;) {
        page.clear();
        if (auto st = page_stmt->reset(); !st) return sql_fail(st.error());
        if (auto st = page_stmt->bind_text(1, cursor); !st) return sql_fail(st.error());
        for (;;) {
          auto r = page_stmt->step();
          if (!r) return sql_fail(r.error());
          if (!*r) break;
          auto name = column_text_strict(*page_stmt, 0);
          if (!name) return fail(std::move(name).error());
          auto agent = column_text_strict(*page_stmt, 1);
          if (!agent) return fail(std::move(agent).error());
          page.emplace_back(std::string(*name), std::string(*agent));
        }
        if (auto st = page_stmt->reset(); !st) return sql_fail(st.error());
        if (page.empty()) break;
        for (const auto& [name, agent] : page) {
          // Rows of agents outside the run are kept even though `live_names` may not mention them.
          if (!listed(sorted, agent) || in.live_names.contains(name)) continue;
          auto gone = delete_row(conn, *del, name);
          if (!gone) return fail(std::move(gone).error());
          out.changed = out.changed || *gone;
        }
        // The comparison is by value, so it does not matter that this row may just have been
        // deleted.
        cursor = page.back().first;
        // With 1000 rows the pages hold 512 and 488, and the second ends the loop. With 1024 both
        // are full, and a third, empty page ends it above.
        if (page.size() < static_cast<size_t>(SWEEP_PAGE)) {
          // One more query would only confirm the end.
          break;
        }
      }
    } else {
      // A partial run deletes only names it was given, and a name that is also live wins over its
      // pruning.
      for (const std::string& name : in.prune_names) {
        if (in.live_names.contains(name)) continue;
        auto found = find_event_row(conn, name);
        if (!found) return fail(std::move(found).error());
        // A name with no row, or with a row of an agent outside the run, is passed over.
        if (!*found || !listed(sorted, (*found)->agent)) continue;
        const FoundEventRow& row = **found;
        auto stats = decode_row_stats(name, row.agent, row.stats);
        if (!stats) return fail(std::move(stats).error());
        // The removal uses the stored values, so it must take what it needs from the row found
        // before the deletion.
        if (!rebuild_stats) {
          EventStatsRow removed{name, row.session, row.digest, &*stats, static_cast<uint64_t>(row.hash),
                                static_cast<uint64_t>(row.n_events)};
          if (auto st = delta.apply(removed, StatsDirection::remove); !st) return fail(std::move(st).error());
        }
        auto gone = delete_row(conn, *del, name);
        if (!gone) return fail(std::move(gone).error());
        out.changed = out.changed || *gone;
      }
    }
  }

  if (rebuild_stats) {
    Status st;
    if (manifest_missing) {
      // No agent list means all agents: without a manifest, those outside the run need their
      // statistics built too.
      st = refresh_event_stats(conn, std::nullopt);
    } else {
      // Rows written for an agent outside the list change its statistics
      // too: refresh it with the listed ones, so the generation, the
      // statistics file and the rows agree.
      std::vector<std::string> refresh = sorted;
      refresh.insert(refresh.end(), written_agents.begin(), written_agents.end());
      std::sort(refresh.begin(), refresh.end());
      refresh.erase(std::unique(refresh.begin(), refresh.end()), refresh.end());
      st = refresh_event_stats(conn, std::span<const std::string>(refresh));
    }
    if (!st) return fail(std::move(st).error());
  }

  // Computed once rows and statistics are final, over this connection, which sees its own
  // uncommitted changes.
  auto generation = compute_event_generation(conn);
  if (!generation) return fail(std::move(generation).error());
  out.generation = std::move(*generation);
  // Committed together with the rows and statistics, so the migration gate cannot find a manifest
  // on a half-built store.
  if (auto st = upsert_meta(conn,
                            "INSERT INTO event_meta(key,value) VALUES('manifest',?1) "
                            "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                            EVENT_MANIFEST_VALUE);
      !st)
    return fail(std::move(st).error());
  if (auto st = upsert_meta(conn,
                            "INSERT INTO event_meta(key,value) VALUES('generation',?1) "
                            "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                            out.generation);
      !st)
    return fail(std::move(st).error());
  if (auto st = execute_sql(conn, "COMMIT"); !st) return fail(std::move(st).error());
  return out;
}

}  // namespace

Status clear_event_markers(const fs::path& events_dir, std::span<const std::string> agents) {
  // The global marker goes first. Each agent name is checked before a path is formed from it; an
  // unsafe name stops the loop with the earlier agents' proofs already removed.
  if (auto st = remove_file_if_exists(event_marker_dir(events_dir) / EVENT_GLOBAL_MARKER_FILE); !st) return st;
  for (const std::string& agent : agents) {
    if (auto st = check_event_agent_name(agent); !st) return st;
    if (auto st = remove_file_if_exists(event_proof_path(events_dir, agent)); !st) return st;
  }
  return {};
}

// The prepared statement moves into the reader, so many names can be read without preparing it
// again.
Result<StoredEventRowReader> StoredEventRowReader::prepare(const SqliteConnection& conn, bool with_payload) {
  auto stmt = conn.prepare(with_payload ? READ_ROW_WITH_PAYLOAD_SQL : READ_ROW_SQL);
  if (!stmt) return sql_fail(stmt.error());
  return StoredEventRowReader(std::move(*stmt));
}

Result<std::optional<StoredEventRow>> StoredEventRowReader::read(std::string_view name) {
  return read_stored_row(stmt_, name);
}

Result<std::optional<StoredEventRow>> read_stored_event_row(const SqliteConnection& conn, std::string_view name,
                                                            bool with_payload) {
  auto reader = StoredEventRowReader::prepare(conn, with_payload);
  if (!reader) return fail(std::move(reader).error());
  return reader->read(name);
}

// Unlike the reader above, this returns hash and count as SQLite's signed integers and no payload;
// callers that feed statistics cast them back.
Result<std::optional<FoundEventRow>> find_event_row(const SqliteConnection& conn, std::string_view name) {
  auto stmt = conn.prepare("SELECT agent,session,hash,n_events,digest,stats FROM event_sessions WHERE name=?1");
  if (!stmt) return sql_fail(stmt.error());
  if (auto st = stmt->bind_text(1, name); !st) return sql_fail(st.error());
  auto row = stmt->step();
  if (!row) return sql_fail(row.error());
  if (!*row) return std::optional<FoundEventRow>();
  FoundEventRow out;
  auto agent = column_text_strict(*stmt, 0);
  if (!agent) return fail(std::move(agent).error());
  auto session = column_text_strict(*stmt, 1);
  if (!session) return fail(std::move(session).error());
  auto hash = column_i64_strict(*stmt, 2);
  if (!hash) return fail(std::move(hash).error());
  auto n_events = column_i64_strict(*stmt, 3);
  if (!n_events) return fail(std::move(n_events).error());
  auto digest = column_blob_strict(*stmt, 4);
  if (!digest) return fail(std::move(digest).error());
  auto stats = column_blob_strict(*stmt, 5);
  if (!stats) return fail(std::move(stats).error());
  out.agent = std::string(*agent);
  out.session = std::string(*session);
  out.hash = *hash;
  out.n_events = *n_events;
  out.digest = std::string(*digest);
  out.stats = std::string(*stats);
  return std::optional<FoundEventRow>(std::move(out));
}

// False means the row must be written, which is also the answer when none is stored.
bool event_row_unchanged(const EventRow& row, std::string_view encoded_stats, const StoredEventRow* stored,
                         bool verify) {
  if (!stored) return false;
  if (stored->agent != row.agent || stored->session != row.session || stored->hash != row.hash ||
      stored->n_events != row.n_events || stored->digest != row.digest_bytes() || stored->stats != encoded_stats ||
      stored->payload_len != row.payload.size()) {
    return false;
  }
  // Matching columns say nothing about damage inside the payload. A complete run checks the stored
  // bytes against hash and digest, so a damaged or absent payload is replaced from the run's
  // events.
  if (!verify) return true;
  return stored->payload && verify_event_payload(stored->hash, stored->digest, *stored->payload);
}

// All wanted agents are collected into one map before the rebuild; no list means every row is
// scanned.
Status refresh_event_stats(const SqliteConnection& conn, std::optional<std::span<const std::string>> agents) {
  AgentStatsMap map;
  if (agents) {
    for (const std::string& agent : *agents) {
      if (auto st = rescan_event_rows(conn, map, agent); !st) return st;
    }
  } else if (auto st = rescan_event_rows(conn, map, std::nullopt); !st) {
    return st;
  }
  return rebuild_event_stats(conn, map, agents);
}

Result<EventPublishCounts> publish_event_store(const EventPublishInput& in) {
  auto events_dir = create_events_dir(in.events_dir);
  if (!events_dir) return fail(std::move(events_dir).error());
  TransactionOutcome outcome;
  {
    // The block closes this connection before `.generation` and the proofs are written.
    auto conn = open_event_store_writable(in.events_dir);
    if (!conn) return fail(std::move(conn).error());
    auto manifest = manifest_present(*conn);
    if (!manifest) return fail(std::move(manifest).error());
    // Grouped before BEGIN, so this work does not hold the write lock.
    const std::vector<SessionGroup> groups = group_session_events(in.events);
    // IMMEDIATE takes the write lock at once, so what the transaction reads cannot be outdated by
    // another writer before it writes.
    if (auto st = execute_sql(*conn, "BEGIN IMMEDIATE"); !st) return fail(std::move(st).error());
    auto done = run_transaction(*conn, in, groups, !*manifest);
    if (!done) {
      // Autocommit is off while a transaction is open. SQLite rolls back by itself on some errors,
      // and then there is nothing left to undo.
      if (!sqlite3_get_autocommit(conn->get())) (void)conn->execute("ROLLBACK");
      return fail(std::move(done).error());
    }
    outcome = std::move(*done);

    // Written after COMMIT, so the file does not show statistics that a rollback took back.
    if (auto st = write_event_stats_json(*conn, event_stats_json_path(in.events_dir)); !st)
      return fail(std::move(st).error());
    auto rows = count_event_rows(*conn);
    if (!rows) return fail(std::move(rows).error());
    outcome.counts.rows = *rows;
    // The log is folded into the store before the proofs seal the files, so
    // that they describe the store as it stays. Done here rather than left to
    // the close, which drops the error of a write that fails (a full disk).
    if (auto st = execute_sql(*conn, "PRAGMA wal_checkpoint(PASSIVE)"); !st) return fail(std::move(st).error());
  }

  const fs::path generation_path = event_generation_path(in.events_dir);
  auto current = read_event_path(generation_path);
  // A file that is missing or unreadable is written anew. After a row change it is written even
  // when the value is equal.
  if (!current || *current != outcome.generation || outcome.changed) {
    if (auto st = write_generation_file(*events_dir, outcome.generation); !st) return fail(std::move(st).error());
  }
  // Any other partial run leaves the proofs cleared, because nothing showed that the agents' rows
  // outside its own changes were current.
  if (in.complete || outcome.trusted) {
    auto published = publish_event_proofs(in.events_dir, in.agents);
    if (!published) return fail(std::move(published).error());
    // False means the store could not be sealed or opened and the proofs were withdrawn; the rows
    // are already committed at this point.
    if (!*published) return fail("event proof publication failed after a trusted transition");
  }
  return outcome.counts;
}

}  // namespace quorl
