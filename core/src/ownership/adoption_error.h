#pragma once
// How a step that inspects, verifies or takes over a `corpus.db` of another
// build fails: `Rebuild` (the database is unfit; the adoption discards it so
// that the front end builds a new one) or `Decline` (it cannot be verified or
// taken over now; every database file is left as it is). Step messages read
// "corpus.db adoption declined: {label}: {failure}".

#include <string>
#include <string_view>

#include "sqlite.h"

namespace quorl::ownership {

inline constexpr std::string_view ADOPTION_DECLINED = "corpus.db adoption declined: ";

struct AdoptionError {
  enum class Kind { Rebuild, Decline };
  Kind kind = Kind::Decline;
  std::string message;

  static AdoptionError rebuild(std::string detail) { return {Kind::Rebuild, std::string(ADOPTION_DECLINED) + detail}; }
  static AdoptionError decline(std::string detail) { return {Kind::Decline, std::string(ADOPTION_DECLINED) + detail}; }
  bool operator==(const AdoptionError&) const = default;
};

// A failure of the database layer as the adoption sorts it.
struct DbFailure {
  enum class Form {
    Sqlite,      // an SQLite result
    MissingRow,  // a lookup that must return a row returned none
    Conversion,  // a value of another storage class, or text that is not UTF-8
  };
  Form form = Form::Sqlite;
  SqliteError error;       // Sqlite: the failure; Conversion: its text in `message`
  bool in_prepare = false;  // the statement failed to prepare
  std::string statement;   // the statement, for a located prepare failure

  static DbFailure sqlite(SqliteError e) { return {Form::Sqlite, std::move(e), false, {}}; }
  static DbFailure prepare(SqliteError e, std::string_view sql) { return {Form::Sqlite, std::move(e), true, std::string(sql)}; }
  static DbFailure missing_row() { return {Form::MissingRow, {SQLITE_ERROR, "Query returned no rows", -1}, false, {}}; }
  static DbFailure conversion(std::string text) { return {Form::Conversion, {SQLITE_MISMATCH, std::move(text), -1}, false, {}}; }

  // SQLite's message; "{message} in {statement} at offset {n}" for a located
  // prepare failure; "Query returned no rows" for a missing row.
  std::string text() const;
  // A prepare failure that SQLite located at an offset of 0 or more.
  bool located() const { return form == Form::Sqlite && in_prepare && error.offset >= 0; }
};

// Rebuild for a missing row, a conversion failure, SQLITE_CORRUPT,
// SQLITE_CONSTRAINT, SQLITE_MISMATCH, SQLITE_NOTADB and the codes SQLite does
// not name as operational (SQLITE_ERROR, say), unless SQLite located the
// failure in a statement it prepared; Decline for everything else.
AdoptionError::Kind adoption_error_kind(const DbFailure& failure);
AdoptionError adoption_step_error(std::string_view label, const DbFailure& failure);

}  // namespace quorl::ownership
