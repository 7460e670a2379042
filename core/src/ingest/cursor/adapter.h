#pragma once
// The cursor adapter: the editor's global state database
// <User>/globalStorage/state.vscdb of the first Cursor user directory that
// holds one. A Token adapter: each conversation carries a token computed from
// its stored rows.

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "ingest/adapter.h"

namespace quorl {

// The candidate user directories under `home`, always tried in this order:
// .config/Cursor/User, AppData/Roaming/Cursor/User,
// Library/Application Support/Cursor/User.
std::array<std::filesystem::path, 3> cursor_store_paths(const std::filesystem::path& home);

// <user_dir>/globalStorage/state.vscdb.
std::filesystem::path cursor_state_db(const std::filesystem::path& user_dir);

// A candidate's store path could not be inspected.
struct CursorInspectError {
  std::filesystem::path path;  // <candidate>/globalStorage/state.vscdb
  Error error;
};

// The first candidate whose state.vscdb is a regular file (never a link);
// nothing when none is; an error when a candidate's inspection fails with
// anything but "not found" (the remaining candidates are not tried). A
// candidate whose state.vscdb is reached through a symbolic link, or has a
// linked sidecar, is passed over, warned about (ingest/store_links.h) and its
// links added to `linked`;
// one whose state.vscdb is something other than a regular file (a directory)
// is passed over and that path added to `not_files`.
std::expected<std::optional<std::filesystem::path>, CursorInspectError> cursor_user_dir(
    std::vector<std::filesystem::path>* linked = nullptr, std::vector<std::filesystem::path>* not_files = nullptr);

using CursorUserDir = std::expected<std::optional<std::filesystem::path>, CursorInspectError>;

// The conversation tokens of the found store: Empty without a store,
// Unreadable when the lookup, the snapshot or the read fails, or when the
// first candidate's state database is no file (a directory), with the cause
// that the collection says after the store's path (or, where workspaces held
// the attribution back, with each link, "symlink sources are not followed",
// and each file that could not be read, with its cause); keyed by
// conversation id, or by intake token id with the store's census last.
TokenSnapshot cursor_snapshot_tokens(const CursorUserDir& user_dir, bool keyed_by_intake);

// Every current message of the cursor store and the events of the
// conversations read anew, through the run's parse cache: conversations whose
// token is unchanged are served from it. Never fails: a store that cannot be
// found, snapshotted or read (a store being written is read again while the
// snapshots' patience lasts, ingest/sqlite_snapshot.h; one that stays busy
// cannot be read) serves the cached conversations, is said on one
// line, "{step} {store}: {cause}", and becomes a "source-read-failed" issue
// of that cause (a lookup that fails: "skipping {store}: {cause}", a
// "source-stat-failed" issue; a state database that is a directory: "cannot
// read {store}: the database is a directory, not a file"), or, where a
// workspace link or file that could not be read holds the attribution back,
// by that link's "unsupported-link" issue or that file's
// "source-read-failed" one, as its warning named it. A workspace file that
// could not be read is such an issue also where the attribution does without
// it. A store that gave rows and now lists none keeps them (see
// ingest_cache/token_pass.h).
CollectResult cursor_collect(IngestCache& cache);
// The same, calling `snapshot_taken` in every attempt at reading the store
// (ingest/sqlite_snapshot.h), once its snapshot is open and before it is
// read: tests write to the live store there.
CollectResult cursor_collect(IngestCache& cache, const std::function<void()>& snapshot_taken);

class CursorAdapter final : public Adapter {
 public:
  std::string_view name() const override { return "cursor"; }
  Fingerprint fingerprint() const override { return Fingerprint::Token; }
  Result<CollectResult> collect(IngestCache& cache) const override;
  // The links by which a candidate's state database would have been reached,
  // then the state database of the found user directory, if any, and the
  // links on the way to its workspaces (`cursor_workspace_links`); or the
  // state database whose inspection failed.
  std::vector<std::filesystem::path> source_roots() const override;
  // Every path.
  bool is_source(const std::filesystem::path&) const override { return true; }
  TokenSnapshot token_snapshot() const override { return cursor_snapshot_tokens(cursor_user_dir(), false); }
  TokenSnapshot intake_token_snapshot() const override { return cursor_snapshot_tokens(cursor_user_dir(), true); }
  // The found state database, else the first candidate's.
  std::filesystem::path store_root() const override;
};

}  // namespace quorl
