/*
 * Sorts a database failure into one that condemns the database or one that only stops this
 * attempt, and words the message. The step error takes its verdict and its text from the same
 * failure, so a located prepare error affects both.
 */
#include "ownership/adoption_error.h"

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

}  // namespace

std::string DbFailure::text() const {
  if (located()) return error.message + " in " + statement + " at offset " + std::to_string(error.offset);
  return error.message;
}

AdoptionError::Kind adoption_error_kind(const DbFailure& failure) {
  using Kind = AdoptionError::Kind;
  // Missing rows and conversions are settled by their form, before the code they carry is looked
  // at.
  if (failure.form != DbFailure::Form::Sqlite) return Kind::Rebuild;
  const int code = failure.error.code();
  // These four are also in the operational list, so testing them later would turn them into
  // Decline.
  if (code == SQLITE_CORRUPT || code == SQLITE_CONSTRAINT || code == SQLITE_MISMATCH || code == SQLITE_NOTADB)
    return Kind::Rebuild;
  // SQLITE_ERROR located at offset 7 of a statement declines; with offset -1 it means Rebuild.
  if (!is_operational_code(code)) return failure.located() ? Kind::Decline : Kind::Rebuild;
  return Kind::Decline;
}

AdoptionError adoption_step_error(std::string_view label, const DbFailure& failure) {
  return {adoption_error_kind(failure), std::string(ADOPTION_DECLINED) + std::string(label) + ": " + failure.text()};
}

}  // namespace quorl::ownership
