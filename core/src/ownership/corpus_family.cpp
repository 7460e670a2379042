/*
 * Takes edge reads of the database files in a fixed order and compares two such probes. Both
 * public probes share one helper and differ in whether the database itself comes first and in the
 * error prefix. The comparison goes by position, so only probes of the same kind can be compared
 * meaningfully.
 */
#include "ownership/corpus_family.h"

#include "printable.h"

namespace quorl::ownership {

namespace {

std::expected<FamilyProbe, std::string> probe(const std::filesystem::path& db, bool with_db,
                                              std::string_view failure) {
  FamilyProbe out;
  out.reserve(4);
  // Returns the error text on failure and nothing on success, so a set result means stop.
  auto take = [&](const std::filesystem::path& path) -> std::optional<std::string> {
    auto edges = read_plain_file_checked(path, FAMILY_EDGE_BYTES);
    if (!edges) return std::string(failure) + display_path(path) + ": " + edges.error().to_string();
    // An absent file still adds its empty entry, which keeps the later files at their positions.
    out.push_back(std::move(*edges));
    return std::nullopt;
  };
  if (with_db) {
    if (auto bad = take(db)) return std::unexpected(std::move(*bad));
  }
  for (std::string_view suffix : SIDECAR_SUFFIXES) {
    if (auto bad = take(with_suffix(db, suffix))) return std::unexpected(std::move(*bad));
  }
  return out;
}

}  // namespace

std::filesystem::path with_suffix(const std::filesystem::path& db, std::string_view suffix) {
  // Appending to the raw bytes gives corpus.db-wal, where the path operator / would make a child
  // of corpus.db.
  std::string bytes = db.native();
  bytes += suffix;
  return std::filesystem::path(std::move(bytes));
}

bool file_identity_eq(const EdgeRead& a, const EdgeRead& b) {
  return a.len == b.len && a.modified == b.modified && a.change_token == b.change_token && a.head == b.head &&
         a.tail == b.tail;
}

bool edge_reads_eq(const FamilyProbe& a, const FamilyProbe& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].has_value() != b[i].has_value()) return false;
    if (a[i] && !file_identity_eq(*a[i], *b[i])) return false;
  }
  return true;
}

std::expected<FamilyProbe, std::string> probe_corpus_sidecars(const std::filesystem::path& db) {
  return probe(db, false, "corpus.db sidecar ownership is unreadable at ");
}

std::expected<FamilyProbe, std::string> probe_corpus_family(const std::filesystem::path& db) {
  return probe(db, true, "cannot inspect corpus.db ownership member ");
}

}  // namespace quorl::ownership
