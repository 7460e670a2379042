#include "ingest/cursor/adapter.h"

#include "fs/file_identity.h"
#include "ingest/helpers.h"
#include "printable.h"

namespace quorl {

namespace {

constexpr std::string_view TOKENS_PENDING = "cursor conversation token snapshot is not implemented yet";

}  // namespace

std::array<std::filesystem::path, 3> cursor_store_paths(const std::filesystem::path& home) {
  return {home / ".config" / "Cursor" / "User", home / "AppData" / "Roaming" / "Cursor" / "User",
          home / "Library" / "Application Support" / "Cursor" / "User"};
}

std::filesystem::path cursor_state_db(const std::filesystem::path& user_dir) {
  return user_dir / "globalStorage" / "state.vscdb";
}

std::string CursorInspectError::text() const { return "cannot inspect " + display_path(path) + ": " + error.message(); }

std::expected<std::optional<std::filesystem::path>, CursorInspectError> cursor_user_dir() {
  for (const std::filesystem::path& candidate : cursor_store_paths(ingest::adapter_home_dir())) {
    std::filesystem::path store = cursor_state_db(candidate);
    auto meta = lstat_metadata(store);
    if (!meta) {
      if (meta.error().kind() == ErrorKind::not_found) continue;
      return std::unexpected(CursorInspectError{std::move(store), std::move(meta).error()});
    }
    if (meta->is_regular()) return std::optional<std::filesystem::path>(candidate);
  }
  return std::optional<std::filesystem::path>();
}

Result<CollectResult> CursorAdapter::collect(IngestCache&) const { return fail(collect_not_implemented(name())); }

std::vector<std::filesystem::path> CursorAdapter::source_roots() const {
  auto dir = cursor_user_dir();
  if (!dir || !*dir) return {};
  return {cursor_state_db(**dir)};
}

TokenSnapshot CursorAdapter::token_snapshot() const {
  auto dir = cursor_user_dir();
  if (!dir) {
    return TokenSnapshot{
        TokenSnapshot::Unreadable{{{dir.error().path, "source discovery failed: " + dir.error().text()}}}};
  }
  if (!*dir) return TokenSnapshot{TokenSnapshot::Empty{}};
  return TokenSnapshot{TokenSnapshot::Unreadable{{{cursor_state_db(**dir), std::string(TOKENS_PENDING)}}}};
}

std::filesystem::path CursorAdapter::store_root() const {
  auto dir = cursor_user_dir();
  if (dir && *dir) return cursor_state_db(**dir);
  return cursor_state_db(cursor_store_paths(ingest::adapter_home_dir())[0]);
}

}  // namespace quorl
