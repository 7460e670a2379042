#pragma once
// The cursor adapter: the editor's global state database
// <User>/globalStorage/state.vscdb of the first Cursor user directory that
// holds one. A Token adapter: each conversation carries a token computed from
// its stored rows.

#include <array>
#include <expected>
#include <filesystem>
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
  // "cannot inspect {path}: {error}", the path with invalid UTF-8 replaced.
  std::string text() const;
};

// The first candidate whose state.vscdb is a regular file (never a link);
// nothing when none is; an error when a candidate's inspection fails with
// anything but "not found" (the remaining candidates are not tried).
std::expected<std::optional<std::filesystem::path>, CursorInspectError> cursor_user_dir();

class CursorAdapter final : public Adapter {
 public:
  std::string_view name() const override { return "cursor"; }
  Fingerprint fingerprint() const override { return Fingerprint::Token; }
  Result<CollectResult> collect(IngestCache& cache) const override;
  // The state database of the found user directory; empty when none is found
  // or the lookup fails.
  std::vector<std::filesystem::path> source_roots() const override;
  // Every path.
  bool is_source(const std::filesystem::path&) const override { return true; }
  // Conversation tokens are not read yet: Empty without a store, Unreadable
  // for a failed lookup ("source discovery failed: ...") and for a store.
  TokenSnapshot token_snapshot() const override;
  TokenSnapshot intake_token_snapshot() const override { return token_snapshot(); }
  // The found state database, else the first candidate's.
  std::filesystem::path store_root() const override;
};

}  // namespace quorl
