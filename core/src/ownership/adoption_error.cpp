#include "ownership/adoption_error.h"

#include "text.h"

namespace quorl::ownership {

namespace {

// The primary codes that say something about the operation rather than the
// database's content (besides the four that say it is damaged).
bool is_operational_code(int code) {
  switch (code) {
    case SQLITE_INTERNAL:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_NOTFOUND:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_SCHEMA:
    case SQLITE_TOOBIG:
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_MISUSE:
    case SQLITE_NOLFS:
    case SQLITE_AUTH:
    case SQLITE_RANGE:
    case SQLITE_NOTADB: return true;
    default: return false;
  }
}

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_BLOB: return "Blob";
    case SQLITE_NULL: return "Null";
    default: return "Text";
  }
}

}  // namespace

std::expected<std::optional<std::string_view>, std::string> text_column(const SqliteStatement& st, int i,
                                                                        bool nullable) {
  const int type = st.column_type(i);
  if (type == SQLITE_NULL && nullable) return std::optional<std::string_view>();
  if (type != SQLITE_TEXT)
    return std::unexpected(std::string("Invalid column type ") + storage_class_name(type) + " at index: " +
                           std::to_string(i) + ", name: " + std::string(st.column_name(i)));
  std::string_view text = st.column_text(i);
  if (!is_valid_utf8(text))
    return std::unexpected("invalid UTF-8 in column " + std::to_string(i) + " (" + std::string(st.column_name(i)) + ")");
  return std::optional<std::string_view>(text);
}

std::string DbFailure::text() const {
  if (located()) return error.message + " in " + statement + " at offset " + std::to_string(error.offset);
  return error.message;
}

AdoptionError::Kind adoption_error_kind(const DbFailure& failure) {
  using Kind = AdoptionError::Kind;
  if (failure.form != DbFailure::Form::Sqlite) return Kind::Rebuild;
  const int code = failure.error.code();
  if (code == SQLITE_CORRUPT || code == SQLITE_CONSTRAINT || code == SQLITE_MISMATCH || code == SQLITE_NOTADB)
    return Kind::Rebuild;
  if (!is_operational_code(code)) return failure.located() ? Kind::Decline : Kind::Rebuild;
  return Kind::Decline;
}

AdoptionError adoption_step_error(std::string_view label, const DbFailure& failure) {
  return {adoption_error_kind(failure), std::string(ADOPTION_DECLINED) + std::string(label) + ": " + failure.text()};
}

}  // namespace quorl::ownership
