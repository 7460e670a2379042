#include "ingest/cursor/adapter.h"

#include <tuple>

#include "fs/file_identity.h"
#include "ingest/cursor/conversation.h"
#include "ingest/cursor/store.h"
#include "ingest/helpers.h"
#include "ingest/sqlite_snapshot.h"
#include "ingest/store_links.h"
#include "ingest_cache/token_pass.h"
#include "intake.h"
#include "printable.h"

namespace quorl {

namespace {
constexpr std::string_view AGENT = "cursor";
constexpr std::string_view READ_FAILED = "source-read-failed";
constexpr std::string_view CONVERSATION_ISSUE = "a conversation of the store could not be read completely";
}

std::array<std::filesystem::path, 3> cursor_store_paths(const std::filesystem::path& home) {
  return {home / ".config" / "Cursor" / "User", home / "AppData" / "Roaming" / "Cursor" / "User",
          home / "Library" / "Application Support" / "Cursor" / "User"};
}

std::filesystem::path cursor_state_db(const std::filesystem::path& user_dir) {
  return user_dir / "globalStorage" / "state.vscdb";
}

std::expected<std::optional<std::filesystem::path>, CursorInspectError> cursor_user_dir(
    std::vector<std::filesystem::path>* linked, std::vector<std::filesystem::path>* not_files) {
  for (const std::filesystem::path& candidate : cursor_store_paths(ingest::adapter_home_dir())) {
    std::filesystem::path store = cursor_state_db(candidate);
    if (auto link = ingest::linked_store_root(AGENT, store)) {
      if (linked) linked->push_back(std::move(*link));
      continue;
    }
    auto meta = lstat_metadata(store);
    if (!meta) {
      if (meta.error().kind() == ErrorKind::not_found) continue;
      return std::unexpected(CursorInspectError{std::move(store), std::move(meta).error()});
    }
    if (meta->is_regular()) {
      // A store whose sidecar is a link is passed over like a linked store.
      std::vector<std::filesystem::path> links = ingest::linked_sqlite_sidecars(store);
      if (links.empty()) return std::optional<std::filesystem::path>(candidate);
      for (std::filesystem::path& link : links) {
        ingest::warn_link_not_followed(AGENT, link);
        if (linked) linked->push_back(std::move(link));
      }
      continue;
    }
    if (not_files) not_files->push_back(std::move(store));
  }
  return std::optional<std::filesystem::path>();
}

CollectResult cursor_collect(IngestCache& cache) { return cursor_collect(cache, [] {}); }

CollectResult cursor_collect(IngestCache& cache, const std::function<void()>& snapshot_taken) {
  ingest_cache::TokenStore store;
  CursorReadContext context;
  CursorUnread workspaces;
  std::optional<SqliteSnapshot> snapshot;
  // Every step that fails leaves the listing absent: the cached
  // conversations are served and the run retries. The failure is said once,
  // "{step} {store}: {cause}", and its cause recorded as the store's issue.
  auto unreadable = [&](std::string_view step, std::string cause) {
    warn_source(AGENT, context.store, std::string(step) + " " + display_path(context.store) + ": " + cause);
    cache.record_source_read_issue(AGENT, context.store, READ_FAILED, std::move(cause));
  };
  auto read_store = [&](const std::filesystem::path& user_dir) {
    context.store = cursor_state_db(user_dir);
    // Read on a new snapshot again while the store moves under it.
    Result<CursorAttribution> projects = CursorAttribution{};
    Result<CursorStoreRead> read = CursorStoreRead{};
    bool held_back = false;
    auto opened = read_sqlite_store(context.store, [&](const SqliteSnapshot& taken) -> std::optional<std::string> {
      snapshot_taken();
      workspaces = CursorUnread{};
      projects = cursor_composer_rows(taken.connection, user_dir, &workspaces);
      // What held the attribution back has named itself, with its own cause;
      // the store's conversations are what went unread (below).
      held_back = !projects && workspaces.held_back;
      if (held_back) return std::nullopt;
      if (!projects) return projects.error().message();
      read = cursor_read_generation(taken, context.store, *projects, true);
      if (!read) return read.error().message();
      return std::nullopt;
    });
    if (!opened) {
      unreadable(opened.error().step, std::move(opened.error().cause));
      // A workspace that cannot be read either is named now, not only once
      // the global store reads again.
      if (!workspaces.walked) cursor_workspace_problems(user_dir, workspaces);
      return;
    }
    if (held_back) return;
    snapshot.emplace(std::move(*opened));
    context.db = &snapshot->connection;
    if (read->census) {
      IntakeTallyRef census = intake_register_token(AGENT, context.store, CURSOR_CENSUS_ID, read->census->token);
      IntakeTally::add(census->seen, read->census->composers + read->census->unreferenced);
      IntakeTally::add(census->meta, read->census->composers);
      IntakeTally::add(census->unreferenced, read->census->unreferenced);
    }
    context.projects = std::move(*projects);
    store.tokens.emplace();
    for (auto& [id, token] : read->conversations) {
      store.tokens->push_back(ingest_cache::TokenListing{id, id, token});
      context.tokens.emplace(std::move(id), std::move(token));
    }
    store.preserve_unlisted = read->schema_absent;
    store.has_readable_source = true;
    store.sources.emplace_back("", context.store);
    if (read->schema_absent) {
      // A store without its conversations' table lists none, and keeps every
      // cached one: said with what it lacks.
      const std::string_view missing[] = {"cursorDiskKV"};
      unreadable("cannot read", missing_tables_text(missing));
    }
    if (store.tokens->empty()) store.emptied.emplace_back("", context.store);
  };

  std::vector<std::filesystem::path> linked, not_files;
  auto dir = cursor_user_dir(&linked, &not_files);
  if (!dir) {
    // Said as discovery and the walk of the roots say it, once.
    warn_source_skip(AGENT, dir.error().path, dir.error().error);
    cache.record_source_read_issue(AGENT, dir.error().path, "source-stat-failed", dir.error().error.message());
  } else if (!*dir) {
    // Something else where the database should be is a store that cannot be
    // read, not one that is gone: its cached conversations stay.
    std::optional<std::string> no_file;
    if (!not_files.empty()) no_file = ingest::database_not_a_file(not_files.front());
    if (no_file) {
      context.store = not_files.front();
      unreadable("cannot read", std::move(*no_file));
    } else {
      store.tokens.emplace();
      store.has_readable_source = linked.empty();
    }
  } else {
    read_store(**dir);
  }
  // A store behind a link is not read: the conversations cached from it stay.
  for (const std::filesystem::path& link : linked)
    cache.record_source_read_issue(AGENT, link, ingest::UNSUPPORTED_LINK, std::string(ingest::SYMLINK_SOURCES_NOT_FOLLOWED));
  if (!linked.empty()) store.preserve_unlisted = true;
  // A workspace link or file that could not be read is an issue of its own
  // path, with the cause its warning gave. Where it held the attribution
  // back, what went unread is the whole store. Where every conversation
  // found its project without it, that project may be another than the
  // file would give: the run is retried until the file reads.
  const std::filesystem::path unread_scope = workspaces.held_back ? context.store : std::filesystem::path();
  for (const std::filesystem::path& link : workspaces.links)
    cache.record_source_read_issue(AGENT, link, ingest::UNSUPPORTED_LINK,
                                   std::string(ingest::SYMLINK_SOURCES_NOT_FOLLOWED), unread_scope);
  for (CursorUnread::File& file : workspaces.files)
    cache.record_source_read_issue(AGENT, file.path, READ_FAILED, std::move(file.cause), unread_scope);
  if (!workspaces.files.empty()) cache.mark_guarded_stale();

  // The store is named once for its conversations that could not be read
  // whole, by the first of them and its first problem.
  std::optional<std::string> incomplete;
  ingest_cache::Pass pass = ingest_cache::collect_token_cached_keyed_partial(
      cache, AGENT, store, [&](std::string_view, std::string_view id) {
        CursorConversation read = cursor_parse_conversation(context, id);
        if (!read.complete && !incomplete)
          incomplete = read.cause.empty() ? std::string(CONVERSATION_ISSUE)
                                          : "conversation " + std::string(id) + ": " + read.cause;
        return std::tuple{std::move(read.messages), std::move(read.events), read.complete};
      });
  if (incomplete) {
    warn_source(AGENT, context.store, "cannot read " + display_path(context.store) + ": " + *incomplete);
    cache.record_source_read_issue(AGENT, context.store, READ_FAILED, std::move(*incomplete));
  }
  return CollectResult{std::move(pass.messages), std::move(pass.events)};
}

TokenSnapshot cursor_snapshot_tokens(const CursorUserDir& user_dir, bool keyed_by_intake) {
  // Each reason is the cause that the collection says after the store's path.
  if (!user_dir)
    return TokenSnapshot{TokenSnapshot::Unreadable{{{user_dir.error().path, user_dir.error().error.message()}}}};
  if (!*user_dir) {
    // Nothing where a store was looked for, or something that is no database.
    for (const std::filesystem::path& candidate : cursor_store_paths(ingest::adapter_home_dir())) {
      const std::filesystem::path store = cursor_state_db(candidate);
      if (auto cause = ingest::database_not_a_file(store))
        return TokenSnapshot{TokenSnapshot::Unreadable{{{store, std::move(*cause)}}}};
    }
    return TokenSnapshot{TokenSnapshot::Empty{}};
  }
  const std::filesystem::path store = cursor_state_db(**user_dir);
  CursorUnread workspaces;
  bool held_back = false;
  Result<CursorStoreRead> read = CursorStoreRead{};
  auto snapshot = read_sqlite_store(store, [&](const SqliteSnapshot& taken) -> std::optional<std::string> {
    workspaces = CursorUnread{};
    auto projects = cursor_composer_rows(taken.connection, **user_dir, &workspaces);
    held_back = !projects && workspaces.held_back;
    if (held_back || (projects && !workspaces.files.empty())) return std::nullopt;
    if (!projects) return projects.error().message();
    read = cursor_read_generation(taken, store, *projects, keyed_by_intake);
    if (!read) return read.error().message();
    return std::nullopt;
  });
  // What of the workspaces could not be used: the links as the walk of its
  // roots reports them, the files with the causes their warnings gave.
  auto workspace_issues = [&](TokenSnapshot::Unreadable unread) {
    for (std::filesystem::path& link : workspaces.links)
      unread.pairs.push_back(
          {std::move(link), std::string(ingest::SYMLINK_SOURCES_NOT_FOLLOWED), ingest::UNSUPPORTED_LINK});
    for (CursorUnread::File& file : workspaces.files) unread.pairs.push_back({std::move(file.path), std::move(file.cause)});
    return TokenSnapshot{std::move(unread)};
  };
  if (!snapshot) {
    // Named beside the store, as the collection names them.
    if (!workspaces.walked) cursor_workspace_problems(**user_dir, workspaces);
    return workspace_issues({{{store, std::move(snapshot.error().cause)}}});
  }
  // What held the attribution back are the store's issues. A file that
  // could not be read is one also where every conversation found its
  // project without it, which may not be the project the file would give.
  if (held_back || !workspaces.files.empty()) return workspace_issues({});
  TokenSnapshot::Tokens tokens;
  for (auto& [id, token] : read->conversations)
    tokens.pairs.emplace_back(keyed_by_intake ? token_id(store, id) : std::move(id), std::move(token));
  if (keyed_by_intake && read->census) tokens.pairs.emplace_back(token_id(store, CURSOR_CENSUS_ID), read->census->token);
  if (tokens.pairs.empty()) return TokenSnapshot{TokenSnapshot::Empty{}};
  return TokenSnapshot{std::move(tokens)};
}

Result<CollectResult> CursorAdapter::collect(IngestCache& cache) const { return cursor_collect(cache); }

std::vector<std::filesystem::path> CursorAdapter::source_roots() const {
  // A link met before the store is a root of its own: whoever walks the
  // roots meets it and reports it, and finds nothing behind it.
  std::vector<std::filesystem::path> roots;
  auto dir = cursor_user_dir(&roots);
  // So is a store that could not be inspected: the walk meets the same
  // failure, where an empty list would say there is no store.
  if (!dir) roots.push_back(dir.error().path);
  if (dir && *dir) {
    roots.push_back(cursor_state_db(**dir));
    // So is a link on the way to the workspaces, which give the projects.
    for (std::filesystem::path& link : cursor_workspace_links(**dir)) roots.push_back(std::move(link));
  }
  return roots;
}

std::filesystem::path CursorAdapter::store_root() const {
  auto dir = cursor_user_dir();
  if (dir && *dir) return cursor_state_db(**dir);
  return cursor_state_db(cursor_store_paths(ingest::adapter_home_dir())[0]);
}

}  // namespace quorl
