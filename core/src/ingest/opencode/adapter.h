#pragma once
// The opencode adapter: SQLite databases directly in opencode's data
// directories, plus one database that OPENCODE_DB may name. A Stat adapter:
// each database file (with its "-wal" sidecar) is one source.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "ingest/adapter.h"

namespace quorl {

// The data roots in order: XDG_DATA_HOME/opencode when QUORL_HOME is unset and
// XDG_DATA_HOME is set and not empty, else <home>/.local/share/opencode;
// followed by <home>/.local/share/opencode when that differs.
std::vector<std::filesystem::path> opencode_data_dir();

// The database OPENCODE_DB names: an absolute value as it is, a bare file name
// inside `first_root`; nothing when unset, empty or any other relative value.
std::optional<std::filesystem::path> opencode_db_override(const std::filesystem::path& first_root);

// A database name: the last name, valid UTF-8 and lowered in ASCII, is at
// least 8 bytes, begins with "opencode", ends with ".db" and contains neither
// ".bak" nor ".corrupted".
bool is_opencode_db(const std::filesystem::path& path);

// Whether a database path may be read: a regular file, not reached through a
// link (ingest/store_links.h). A link is warned about ("symlink sources are
// not followed"), and so is metadata that cannot be read for another reason
// than absence.
bool opencode_check_symlink(const std::filesystem::path& path);

// The database files directly inside a data root, sorted by path. A missing
// root lists nothing quietly; a root reached through a link, a listing that
// fails and a database name that is a link are warned about. Database names
// that hold something else (a directory) go to `not_files`, sorted.
std::vector<std::filesystem::path> opencode_list_databases(const std::filesystem::path& root,
                                                           std::vector<std::filesystem::path>* not_files = nullptr);

// Every data root's databases through the stamped pass, then the explicit
// database in a pass of its own when no root listed it: every pass's
// messages, then every pass's events. A database name that holds no file is
// said, "  ! opencode: cannot read {path}: the database is a directory, not a
// file", and becomes a "source-read-failed" issue of that cause.
CollectResult opencode_collect(IngestCache& cache);

class OpencodeAdapter final : public Adapter {
 public:
  std::string_view name() const override { return "opencode"; }
  Fingerprint fingerprint() const override { return Fingerprint::Stat; }
  Result<CollectResult> collect(IngestCache& cache) const override;
  // The data roots, then the explicit database when one is named.
  std::vector<std::filesystem::path> source_roots() const override;
  // A database name, or the explicit database itself.
  bool is_source(const std::filesystem::path& path) const override;
  // The first data root.
  std::filesystem::path store_root() const override;
};

}  // namespace quorl
