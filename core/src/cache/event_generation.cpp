/*
 * Computes the generation value from the per-agent state rows and seals it to the files on disk.
 * Sealing takes the file identities, reads the generation file, compares it with the stored value
 * and with a fresh computation, then takes the identities again. The result is returned only if
 * both snapshots match, so the file reads and queries must stay between them. The name collector
 * at the end is a separate helper for callers' own queries.
 */
#include "cache/event_generation.h"

#include "bytes.h"
#include "cache/event_layout.h"
#include "cache/event_sql.h"
#include "digest.h"

namespace quorl {

namespace fs = std::filesystem;

namespace {

struct StoreIdentities {
  FileIdentitySeal store;
  std::optional<FileIdentitySeal> wal;
  FileIdentitySeal generation;
};

Result<std::optional<FileIdentitySeal>> wal_identity(const fs::path& events_dir) {
  auto wal = event_path_identity(event_store_sidecar_path(events_dir, "-wal"));
  if (!wal) {
    // Only a missing log counts as absent. Any other error, such as a link at that name, must fail
    // the seal, or a log with commits could be taken for none.
    if (wal.error().kind() == ErrorKind::not_found) return std::optional<FileIdentitySeal>();
    return fail(std::move(wal).error());
  }
  // An empty log holds no commit: the store reads as the main file alone.
  if (wal->size == 0) return std::optional<FileIdentitySeal>();
  return std::optional<FileIdentitySeal>(*wal);
}

// The three identities are taken one after another, not as one atomic step. A change between them
// is caught by comparing this snapshot with a second one.
Result<StoreIdentities> take_identities(const fs::path& events_dir) {
  StoreIdentities ids;
  auto store = event_path_identity(event_store_path(events_dir));
  if (!store) return fail(std::move(store).error());
  ids.store = *store;
  auto wal = wal_identity(events_dir);
  if (!wal) return fail(std::move(wal).error());
  ids.wal = *wal;
  auto gen = event_path_identity(event_generation_path(events_dir));
  if (!gen) return fail(std::move(gen).error());
  ids.generation = *gen;
  return ids;
}

}  // namespace

// The agents list takes part too, so a seal copied for one agent differs from the same seal with
// an empty list.
bool event_store_seal_eq(const EventStoreSeal& a, const EventStoreSeal& b) { return a == b; }

Result<std::string> compute_event_generation(const SqliteConnection& conn) {
  auto stmt = conn.prepare("SELECT agent,row_count,root_a,root_b FROM event_agent_state ORDER BY agent");
  if (!stmt) return sql_fail(stmt.error());
  Md5 md5;
  std::string record;
  for (;;) {
    auto row = stmt->step();
    if (!row) return sql_fail(row.error());
    if (!*row) break;
    auto agent = column_text_strict(*stmt, 0);
    if (!agent) return fail(std::move(agent).error());
    record.assign(*agent);
    // The zero byte ends the name, and the three integers after it take 24 bytes, so agent "ab"
    // gives a record of 2 + 1 + 24 = 27 bytes.
    record.push_back('\0');
    for (int i = 1; i <= 3; ++i) {
      auto v = column_i64_strict(*stmt, i);
      if (!v) return fail(std::move(v).error());
      put_i64(record, *v);
    }
    md5.update(record);
  }
  return to_hex(md5.finish());
}

Result<EventStoreSeal> seal_event_generation(const fs::path& events_dir, const SqliteConnection& conn) {
  auto first = take_identities(events_dir);
  if (!first) return fail(std::move(first).error());
  auto file_bytes = read_event_path(event_generation_path(events_dir));
  if (!file_bytes) return fail(std::move(file_bytes).error());

  {
    auto stmt = conn.prepare("SELECT value FROM event_meta WHERE key='generation'");
    if (!stmt) return sql_fail(stmt.error());
    auto row = stmt->step();
    if (!row) return sql_fail(row.error());
    if (!*row) return fail(no_rows_error());
    auto stored = column_blob_strict(*stmt, 0);
    if (!stored) return fail(std::move(stored).error());
    // Compared byte for byte: a line end after the digits in the file is already a mismatch.
    if (*stored != *file_bytes) return fail("event store generation does not match manifest");
  }
  auto computed = compute_event_generation(conn);
  if (!computed) return fail(std::move(computed).error());
  // Two equal stored copies can both be stale, so the value is also derived again from the rows
  // themselves.
  if (*computed != *file_bytes) return fail("event store inventory does not match its generation");

  auto second = take_identities(events_dir);
  if (!second) return fail(std::move(second).error());
  // A commit that creates the log in between turns an absent wal into a present one, which makes
  // the snapshots differ even if the main file is untouched.
  if (second->store != first->store || second->wal != first->wal || second->generation != first->generation) {
    return fail("event store changed while sealing its generation");
  }
  return EventStoreSeal{{}, first->store, first->wal, first->generation, std::move(*file_bytes)};
}

// Reads from the statement's current position and does not reset it. No rows give an empty list,
// and an error drops the names gathered so far.
Result<std::vector<std::string>> collect_name_rows(SqliteStatement& stmt) {
  std::vector<std::string> names;
  for (;;) {
    auto row = stmt.step();
    if (!row) return sql_fail(row.error());
    if (!*row) return names;
    auto name = column_text_strict(stmt, 0);
    if (!name) return fail(std::move(name).error());
    names.emplace_back(*name);
  }
}

}  // namespace quorl
