#pragma once
// The search schema of `corpus.db` that the engine accepts, and its check.
// The front end builds and changes the schema; the engine only compares a
// database with these constants before it adopts it (full check) or keeps it
// read-only for readers of the previous schema version (retained check).
// Statements compare with ASCII whitespace removed and ASCII letters folded,
// so layout and keyword case are free; object names match exactly.
//
// The check changes nothing, but the two FTS5 integrity checks run as INSERT
// commands, so the connection must be writable (callers pass their private copy).

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ownership/adoption_error.h"
#include "sqlite.h"

namespace quorl::ownership {

struct SchemaObject {
  std::string_view type;  // as sqlite_schema stores it: table, view, index, trigger
  std::string_view name;
  std::string_view sql;
  bool retained;  // checked by the retained verification too
};

inline constexpr std::string_view SEARCH_SCHEMA_VERSION = "15";
inline constexpr std::string_view PREVIOUS_SEARCH_SCHEMA_VERSION = "14";
inline constexpr std::string_view FTS_TRIGGER_SCHEMA_VERSION = "4";

extern const std::array<SchemaObject, 21> SEARCH_SCHEMA_OBJECTS;
extern const std::string_view LEGACY_SESSION_FAMILY_SQL;
extern const std::array<std::string_view, 7> FTS_TRIGGER_NAMES;
extern const std::array<std::string_view, 12> MSGS_REQUIRED_COLUMNS;

// The comparison form of a CREATE statement.
std::string normalize_schema_sql(std::string_view sql);
// Whether a row's fts_text follows its text: absent unless text holds NUL
// bytes, and then text with every NUL replaced by a space.
bool fts_text_is_valid(std::optional<std::string_view> text, std::optional<std::string_view> fts_text);

std::expected<void, AdoptionError> check_trigger_inventory(const SqliteConnection& db);
// Full (`retained` false) or retained verification of an open database.
std::expected<void, AdoptionError> verify_search_schema(const SqliteConnection& db, bool retained);

}  // namespace quorl::ownership
