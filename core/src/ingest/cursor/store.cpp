/*
 * Hashes the rows of the global store into one token for each conversation. cursor_read_generation
 * drives a StoreRead through one transaction: composers() starts a digest for each conversation,
 * bubbles() folds the bubble rows into those digests, and finish() mixes in the project labels
 * and, on census runs, adds a token over the whole read. That order is needed because bubbles()
 * looks up what composers() stored. cursor_composer_rows is a separate entry that supplies the
 * project labels.
 */
#include "ingest/cursor/store.h"

#include <cstring>
#include <set>

#include "ingest/cursor/kv.h"
#include "ingest/sqlite_identity.h"
#include "json/reader.h"
#include "text.h"

namespace quorl {

namespace {

constexpr uint64_t CENSUS_BASIS = 0x311099b190a33a33ULL;
constexpr std::string_view COMPOSER_PREFIX = "composerData:";
constexpr std::string_view BUBBLE_PREFIX = "bubbleId:";

// Feeds the low byte first whatever the host's byte order, so equal numbers hash alike on every
// machine: 258 goes in as 02 01 and six zero bytes.
void absorb_u64(Fnv1a64& state, uint64_t v) {
  for (int i = 0; i < 8; ++i) state.update_u8(static_cast<uint8_t>(v >> (8 * i)));
}

// Walks from the top four bits down and keeps leading zeros, so the width is fixed: 0xAB gives
// h:00000000000000ab.
std::string hex_token(uint64_t v) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "h:";
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(HEX[(v >> shift) & 0xF]);
  return out;
}

// Callers check text_or_blob first. The view borrows SQLite's memory and ends with the statement's
// next step, so it has to be hashed or copied before then.
std::string_view value_bytes(const SqliteStatement& stmt, int column) {
  return stmt.column_type(column) == SQLITE_TEXT ? stmt.column_text(column) : stmt.column_blob(column);
}

bool text_or_blob(int type) { return type == SQLITE_TEXT || type == SQLITE_BLOB; }

// The rows of one read, folded into digests as they are stepped.
class StoreRead {
 public:
  explicit StoreRead(bool census) : census_(census) {}

  SqliteStatus composers(const SqliteConnection& db);
  SqliteStatus bubbles(const SqliteConnection& db);
  CursorStoreRead finish(const CursorAttribution& attribution);

 private:
  void census_row(std::string_view key, const SqliteStatement& stmt) {
    if (!census_) return;
    // No separator is needed after the key, because the value digest opens with a NUL.
    census_digest_.update(key);
    cursor_value_digest(census_digest_, stmt.get(), 1);
  }

  bool census_;
  // Conversation id to the running hash of its rows: composers() starts an entry, bubbles()
  // continues it.
  std::map<std::string, uint64_t, std::less<>> digests_;
  uint64_t composers_ = 0, bubbles_ = 0, unreferenced_ = 0;
  std::set<std::string, std::less<>> listed_;  // census runs only
  Fnv1a64 census_digest_;
};

SqliteStatus StoreRead::composers(const SqliteConnection& db) {
  // The semicolon is the character right after the colon, so this range holds the keys that begin
  // with the prefix and can use an index on key, where one exists.
  auto stmt = db.prepare(
      "SELECT key, value FROM cursorDiskKV WHERE key >= 'composerData:' AND key < 'composerData;' ORDER BY key");
  if (!stmt) return std::unexpected(stmt.error());
  json::Parser parser;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    if (stmt->column_type(0) != SQLITE_TEXT) continue;
    std::string_view key = stmt->column_text(0);
    if (!key.starts_with(COMPOSER_PREFIX)) continue;
    // Counted before the value is looked at, so dropped conversations are part of this number.
    ++composers_;
    // A NULL value is the editor's way to drop a conversation; an id that is
    // not UTF-8 could name no published one: such rows count as rows without
    // a value.
    const int type = stmt->column_type(1);
    if (type == SQLITE_NULL || !is_valid_utf8(key)) {
      census_row(key, *stmt);
      continue;
    }
    std::string id(key.substr(COMPOSER_PREFIX.size()));
    if (!text_or_blob(type)) {
      // A number where the record should be: a conversation that cannot be
      // read, which its reader names; its token follows the value.
      Fnv1a64 state;
      cursor_value_digest(state, stmt->get(), 1);
      digests_.insert_or_assign(std::move(id), state.finish());
      continue;
    }
    std::string_view value = value_bytes(*stmt, 1);
    if (census_) {
      // Parsed only to learn which bubbles the conversation lists. A value that is not JSON, or
      // has no header array, lists none but still gets its token from the bytes below.
      auto doc = parser.parse(value);
      auto headers = doc && doc->is_object() ? doc->find("fullConversationHeadersOnly") : std::nullopt;
      if (headers && headers->is_array()) {
        for (json::View header : headers->elements()) {
          auto bubble = header.is_object() ? header.find("bubbleId") : std::nullopt;
          auto name = bubble ? bubble->get_string() : std::nullopt;
          // Stored as the full row key so that bubbles() can compare it directly: id a with
          // bubbleId b1 becomes bubbleId:a:b1.
          if (name) listed_.insert(std::string(BUBBLE_PREFIX) + id + ":" + std::string(*name));
        }
      }
    }
    digests_.insert_or_assign(std::move(id), Fnv1a64{}.update(value).finish());
  }
}

SqliteStatus StoreRead::bubbles(const SqliteConnection& db) {
  auto stmt =
      db.prepare("SELECT key, value FROM cursorDiskKV WHERE key >= 'bubbleId:' AND key < 'bubbleId;' ORDER BY key");
  if (!stmt) return std::unexpected(stmt.error());
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    if (stmt->column_type(0) != SQLITE_TEXT) continue;
    std::string_view key = stmt->column_text(0);
    ++bubbles_;
    // Unreferenced means that no conversation's headers list the key. Such a bubble can still
    // belong to a known conversation, and is then both counted here and folded into its digest
    // below.
    if (census_ && (listed_.empty() || !listed_.contains(key))) ++unreferenced_;
    if (key.starts_with(BUBBLE_PREFIX)) {
      std::string_view rest = key.substr(BUBBLE_PREFIX.size());
      // The id ends at the first colon after the prefix: bubbleId:a:b1 leaves a:b1, and the id is
      // a.
      size_t colon = rest.find(':');
      if (colon != std::string_view::npos) {
        auto it = digests_.find(rest.substr(0, colon));
        if (it != digests_.end()) {
          // An FNV-1a hash is its own whole state, so the stored value can be picked up again and
          // continued. The result depends on the order of the rows, which is why the query sorts
          // by key.
          Fnv1a64 state{it->second};
          state.update(key);
          if (text_or_blob(stmt->column_type(1))) state.update(value_bytes(*stmt, 1));
          it->second = state.finish();
          continue;
        }
      }
    }
    // Reached by rows that joined no digest: a key without the prefix or the second colon, or an
    // id that composers() did not store. A row therefore goes to a conversation or to the census,
    // not to both.
    census_row(key, *stmt);
  }
}

CursorStoreRead StoreRead::finish(const CursorAttribution& attribution) {
  CursorStoreRead read;
  read.conversations = cursor_project_tokens(digests_, attribution);  // the map's order is id order
  if (census_)
    read.census = cursor_generation_token(read.conversations, census_digest_.finish(), composers_, bubbles_,
                                          unreferenced_);
  return read;
}

// False means the live store has moved on from the snapshot; an error means its generation could
// not be read at all.
Result<bool> generation_unmoved(const SqliteSnapshot& snapshot, const std::filesystem::path& store) {
  auto now = sqlite_generation_token(store);
  if (!now) return std::unexpected(std::move(now.error()));
  return *now == snapshot.generation;
}

}  // namespace

void cursor_value_digest(Fnv1a64& state, sqlite3_stmt* stmt, int column) {
  state.update_u8(0);
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      state.update("integer").update_u8(0);
      absorb_u64(state, static_cast<uint64_t>(sqlite3_column_int64(stmt, column)));
      break;
    case SQLITE_FLOAT: {
      state.update("real").update_u8(0);
      double d = sqlite3_column_double(stmt, column);
      uint64_t bits;
      // The exact bits are hashed, not a printed form, so no rounding can hide a change.
      std::memcpy(&bits, &d, sizeof bits);
      absorb_u64(state, bits);
      break;
    }
    case SQLITE_TEXT: {
      // The pointer is fetched before the length, since fetching text may convert it and the byte
      // count must describe the converted form.
      const auto* p = sqlite3_column_text(stmt, column);
      state.update("text").update_u8(0);
      state.update(std::string_view(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt, column)));
      break;
    }
    case SQLITE_BLOB: {
      // SQLite gives a null pointer for an empty blob; its length is then 0, and the view is
      // simply empty.
      const void* p = sqlite3_column_blob(stmt, column);
      state.update("blob").update_u8(0);
      state.update(std::string_view(static_cast<const char*>(p), sqlite3_column_bytes(stmt, column)));
      break;
    }
    default: state.update("null").update_u8(0); break;
  }
}

// The label goes in last, on top of the finished row digest, so a conversation that moves to
// another project gets a new token without its rows being read again.
std::string cursor_conversation_token(uint64_t digest, std::string_view project) {
  Fnv1a64 state{digest};
  state.update_u8(0).update("project").update_u8(0).update(project);
  return hex_token(state.finish());
}

std::vector<std::pair<std::string, std::string>> cursor_project_tokens(
    const std::map<std::string, uint64_t, std::less<>>& digests, const CursorAttribution& attribution) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(digests.size());
  for (const auto& [id, digest] : digests) {
    auto label = attribution.find(id);
    out.emplace_back(id, cursor_conversation_token(digest, label == attribution.end() ? "cursor" : label->second));
  }
  return out;
}

CursorCensus cursor_generation_token(const std::vector<std::pair<std::string, std::string>>& conversations,
                                     uint64_t census_digest, uint64_t composers, uint64_t bubbles,
                                     uint64_t unreferenced) {
  Fnv1a64 state{CENSUS_BASIS};
  // The NUL after each part keeps the boundaries: id ab with token c feeds other bytes than id a
  // with token bc.
  for (const auto& [id, token] : conversations) state.update(id).update_u8(0).update(token).update_u8(0);
  absorb_u64(state, census_digest);
  absorb_u64(state, composers);
  absorb_u64(state, bubbles);
  absorb_u64(state, unreferenced);
  return CursorCensus{hex_token(state.finish()), composers, unreferenced};
}

Result<CursorStoreRead> cursor_read_generation(const SqliteSnapshot& snapshot, const std::filesystem::path& store,
                                               const CursorAttribution& attribution, bool census) {
  auto before = generation_unmoved(snapshot, store);
  if (!before) return std::unexpected(std::move(before.error()));
  if (!*before) return fail("SQLite generation moved before reading");
  const SqliteConnection& db = snapshot.connection;
  // A deferred transaction takes its read lock at the first query, and from then on all queries
  // below see the same state of the snapshot.
  if (auto begun = db.execute("BEGIN DEFERRED"); !begun) return fail(begun.error().to_error());

  // The lambda gathers every SQLite failure into one value, so that the transaction is ended in
  // one place below, whichever step failed.
  auto read = [&]() -> SqliteResult<CursorStoreRead> {
    auto has = cursor_has_kv_table(db);
    if (!has) return std::unexpected(has.error());
    if (!*has) {
      // Tells a store not written yet from one of another layout: with ItemTable present but no
      // cursorDiskKV, the sentinel is returned instead of an empty list.
      auto unwritten = sqlite_lacks_tables(db, {"cursorDiskKV", "ItemTable", "composerHeaders"});
      if (!unwritten) return std::unexpected(unwritten.error());
      if (*unwritten) return CursorStoreRead{{}, std::nullopt, false};
      return CursorStoreRead{{{std::string(CURSOR_SCHEMA_ABSENT_ID), std::string(CURSOR_SCHEMA_ABSENT_TOKEN)}},
                             std::nullopt, true};
    }
    StoreRead rows(census);
    if (auto done = rows.composers(db); !done) return std::unexpected(done.error());
    if (auto done = rows.bubbles(db); !done) return std::unexpected(done.error());
    return rows.finish(attribution);
  }();
  // Checked while the read still holds the store: a writer that waited for
  // it commits the moment it ends, which says nothing of what was read.
  Result<bool> after = read ? generation_unmoved(snapshot, store) : Result<bool>(false);
  if (!read || !after || !*after) {
    // SQLite ends the transaction by itself on some errors. Autocommit is 0 only while one is
    // still open, so ROLLBACK is not sent without need.
    if (sqlite3_get_autocommit(db.get()) == 0) (void)db.execute("ROLLBACK");
    // The read's own error comes first; the generation was not checked again in that case.
    if (!read) return fail(read.error().to_error());
    if (!after) return std::unexpected(std::move(after.error()));
    return fail("SQLite generation changed while reading");
  }
  if (auto committed = db.execute("COMMIT"); !committed) return fail(committed.error().to_error());
  return std::move(*read);
}

Result<CursorAttribution> cursor_composer_rows(const SqliteConnection& db, const std::filesystem::path& user_dir,
                                               CursorUnread* unread) {
  auto has = cursor_has_kv_table(db);
  if (!has) return fail(has.error().to_error());
  if (!*has) return CursorAttribution{};
  auto stmt = db.prepare(
      "SELECT EXISTS(SELECT 1 FROM cursorDiskKV WHERE key >= 'composerData:' AND key < 'composerData;' AND value IS "
      "NOT NULL LIMIT 1)");
  if (!stmt) return fail(stmt.error().to_error());
  auto row = stmt->step();
  if (!row) return fail(row.error().to_error());
  // With only NULL values there is no conversation to label, so the workspace stores are not
  // consulted.
  if (!*row || stmt->column_int64(0) == 0) return CursorAttribution{};
  return cursor_workspace_attribution(db, user_dir, unread);
}

}  // namespace quorl
