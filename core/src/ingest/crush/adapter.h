#pragma once
// The crush adapter: one SQLite database "crush.db" per project, inside a
// per-project data directory that the project list "projects.json" of the
// global data directory names, plus the global and home-level databases. A
// Token adapter: each conversation carries a token, and the databases found
// by discovery are its roots. Discovery only inspects; it never follows a
// symbolic link to a store.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ingest/adapter.h"

namespace quorl {

// The candidate global data directories: [chosen] or [chosen, default], the
// default being <home>/.local/share/crush. With QUORL_HOME set (even empty)
// the default is chosen; otherwise CRUSH_GLOBAL_DATA, else XDG_DATA_HOME/crush
// (each only when set and not empty), else the default.
std::vector<std::filesystem::path> crush_data_dir();

// Where the crush stores lie, as the environment said when this was made:
// made once per run, on the run's thread, and handed to everything that
// discovers, so that no pool worker reads the environment.
struct CrushRoots {
  std::vector<std::filesystem::path> data_dirs;  // crush_data_dir()
  std::filesystem::path home;                    // adapter_home_dir()
};
CrushRoots crush_roots();

struct CrushDatabase {
  std::filesystem::path path;  // the "crush.db" file
  std::string project;         // the label of its messages

  bool operator==(const CrushDatabase&) const = default;
};

// A store that could not be looked at: the store itself, or a directory on
// the way to it, could not be inspected, or the store holds something other
// than a database file (a directory in its place). It may well have held
// conversations: they are kept as those of a database that cannot be opened.
struct CrushUninspected {
  std::filesystem::path store;  // the "crush.db" it would be
  std::filesystem::path path;   // what could not be inspected, as its warning names it
  std::string cause;

  bool operator==(const CrushUninspected&) const = default;
};

struct CrushDiscovery {
  std::vector<CrushDatabase> databases;  // by path then project, one per path
  // (path, reason) of every project list that exists but could not be read
  // or parsed, and of every data directory that could not be inspected, in
  // the order met: what they name is not known.
  std::vector<std::pair<std::filesystem::path, std::string>> failures;
  // Project lists that are directories: not read by rule, named as the walk
  // names a directory in a source's place; what they would name is not known.
  std::vector<std::filesystem::path> misplaced;
  // Stores named or expected but not read (sorted by store, once each).
  std::vector<CrushUninspected> uninspected;
  // The "crush.db" files one directory below a data directory that no
  // project list names (sorted); they are reported, never read.
  std::vector<std::filesystem::path> unreferenced;
  // The symbolic links by which a data directory or a store would have been
  // reached, and the linked sidecars of databases left unread for them
  // (sorted, once each); they are not followed (ingest/store_links.h).
  std::vector<std::filesystem::path> linked;
  bool incomplete = false;  // a failure was met
};

// The largest "projects.json" read.
inline constexpr uint64_t CRUSH_PROJECT_LIST_LIMIT = 4'194'304;
// Entries of a data directory examined for unreferenced stores.
inline constexpr size_t CRUSH_UNREFERENCED_SCAN_LIMIT = 64;

// The databases that the project list "projects.json" of each candidate data
// directory names, each data directory's own "crush.db" and
// <home>/.crush/crush.db. A project list is an object whose "projects" member
// is an array of entries or an object of entries keyed by project path, or
// such an array or object itself; anything else names nothing. A list that
// cannot be read or parsed is a failure ("  ! crush: cannot read {path}:
// {reason}") and makes the result incomplete. Stores one level below a data
// directory that no entry names are reported once per process ("  ! crush:
// {path} exists but is not referenced by projects.json; not ingested"); a
// data directory whose list failed is not searched for them, since its list
// may well name them. A data directory or a store reached through a symbolic
// link, or a store with a linked sidecar, is not read (ingest/store_links.h):
// the link goes to `linked`. A store that could not be inspected, lies below
// a directory that could not be, or holds no database file, goes to
// `uninspected`: it is no proof that there is none. Never fails.
CrushDiscovery crush_discover(const CrushRoots& roots);
inline CrushDiscovery crush_discover() { return crush_discover(crush_roots()); }

enum class CrushPathKind { directory, regular_file };

// Whether the path itself (never a link's target) is of the kind. A link is
// reported "symlink sources are not followed" (once per process) and added to
// `linked`, and any inspection error other than a missing path is reported
// and added, with its cause, to `unreadable`; both give false.
bool crush_check_symlink(const std::filesystem::path& path, CrushPathKind kind,
                         std::vector<std::filesystem::path>* linked = nullptr,
                         std::vector<std::pair<std::filesystem::path, std::string>>* unreadable = nullptr);

enum class CrushContainment { outside, inside, refused };

// Whether `path` lies under `base` through plain directories only: outside
// when `base` is not a leading part of it; refused when `base` or any
// directory from there down to `path` is not a plain directory, or a ".."
// stands in the way; inside otherwise. A directory that could not be
// inspected goes, with its cause, to `unreadable`.
CrushContainment crush_path_within(const std::filesystem::path& path, const std::filesystem::path& base,
                                   std::vector<std::filesystem::path>* linked = nullptr,
                                   std::vector<std::pair<std::filesystem::path, std::string>>* unreadable = nullptr);

// The members of one project-list entry that matter, each present only when
// it is a string.
struct CrushProjectEntry {
  std::optional<std::string> path;
  std::optional<std::string> data_dir;
};

// Resolves one entry of a project list under the global data directory
// `data_dir` and appends its database, when it has one, to `databases`.
// `default_path` is the key under which the entry was listed, if any. A
// database reached through a link, or one with a linked sidecar, is refused,
// the link added to `linked`; a database path that holds something other
// than a regular file ("  ! crush: cannot read {path}: the database is a
// directory, not a file"), or that or a directory on the way to it could not
// be inspected, is added to `uninspected`.
void crush_project_db_path(const CrushProjectEntry& entry, const std::optional<std::string>& default_path,
                           const std::filesystem::path& data_dir, std::vector<CrushDatabase>& databases,
                           std::vector<std::filesystem::path>* linked = nullptr,
                           std::vector<CrushUninspected>* uninspected = nullptr);

// Every current message of the crush stores and the events of the
// conversations read anew, through the run's parse cache: conversations whose
// token is unchanged are served from it. Discovery failures, databases that
// cannot be opened or listed (each said on one line with its cause), stores
// that could not be inspected, and conversations that read incomplete become
// "source-read-failed" issues on the cache; the conversations of a database
// not read are kept, and so are those of a database that gave rows and now
// lists none (see ingest_cache/token_pass.h). Never fails.
CollectResult crush_collect(IngestCache& cache, const CrushRoots& roots);

class CrushAdapter final : public Adapter {
 public:
  std::string_view name() const override { return "crush"; }
  Fingerprint fingerprint() const override { return Fingerprint::Token; }
  Result<CollectResult> collect(IngestCache& cache) const override;
  // The discovered databases, in discovery order, then the links by which a
  // store would have been reached and the paths that could not be inspected
  // on the way to a store or a project list: whoever walks the roots meets
  // them as discovery did.
  std::vector<std::filesystem::path> source_roots() const override;
  // The last name is valid UTF-8 and exactly "crush.db".
  bool is_source(const std::filesystem::path& path) const override;
  // The roots, then the project list of each candidate data directory that
  // can be inspected: a list is observed with the stores, as what they are
  // known by. Where one cannot be read, what was published from the stores
  // it named still has a place in the observation, and a change to it is a
  // change of the store.
  std::vector<std::filesystem::path> watch_roots() const override;
  // A store, or a file named "projects.json".
  bool is_watched(const std::filesystem::path& path) const override;
  // The conversation tokens by cache id (token_snapshot) or by intake token
  // id (intake_token_snapshot).
  TokenSnapshot token_snapshot() const override;
  TokenSnapshot intake_token_snapshot() const override;
  // The first candidate data directory.
  std::filesystem::path store_root() const override { return crush_data_dir().front(); }
};

}  // namespace quorl
