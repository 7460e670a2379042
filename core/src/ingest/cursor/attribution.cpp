/*
 * Builds the map from conversation id to project label that the rest of the cursor reading uses. A
 * walk of workspaceStorage gives each workspace's folder label and conversation list; rows of
 * composerHeaders then overwrite those entries, and a last pass over the stored conversations
 * decides whether the map can be used. That order matters, since header rows are resolved against
 * the workspace labels gathered before. A problem on the way does not stop the work: the first is
 * remembered, and it fails the call only when some stored conversation is left without a label.
 * Two further entry points report only the problems or only the links.
 */
#include "ingest/cursor/attribution.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "fs/dir_listing.h"
#include "fs/file_identity.h"
#include "fs/source_read.h"
#include "ingest/cursor/kv.h"
#include "ingest/helpers.h"
#include "ingest/sqlite_snapshot.h"
#include "ingest/store_links.h"
#include "ingest/tree_walk.h"
#include "json/reader.h"
#include "printable.h"
#include "text.h"

namespace quorl {

namespace {

constexpr std::string_view AGENT = "cursor";

// The entries of workspaceStorage: every one is taken for a workspace, links
// included (they are not followed). A linked workspaceStorage lists nothing.
class WorkspaceList final : public ingest::TreeVisitor {
 public:
  // Depth 0 is workspaceStorage itself, the one directory the walk goes down into. Directories
  // below it are recorded and refused, so their contents are left to workspace().
  bool enter(const ingest::TreeEntry& dir) override {
    if (dir.depth == 0) return true;
    entries.push_back({dir.path, false});
    return false;
  }
  void leaf(ingest::TreeEntry& entry) override {
    // A leaf at depth 0 means that workspaceStorage is no directory. A link there is only flagged,
    // as workspaces() reports it and carries on with no entries; anything else becomes ENOTDIR,
    // which fails the attribution.
    if (entry.depth == 0) {
      if (S_ISLNK(entry.metadata.mode)) {
        linked_root = true;
      } else if (!failure) {
        failure = Error::os(ENOTDIR);
      }
      return;
    }
    entries.push_back({std::move(entry.path), S_ISLNK(entry.metadata.mode)});
  }
  // The first problem is enough to reject the listing: workspaces() returns it before any entry is
  // read.
  void problem(const std::string&, uint32_t, const Error& error) override {
    if (!failure) failure = error;
  }

  std::vector<std::pair<std::string, bool>> entries;  // (path, is a link)
  std::optional<Error> failure;
  bool linked_root = false;
};

// Serves one attribution: check_complete() moves `map_` out. The connection, the user directory
// and `unread_` are borrowed and must outlive the object. Built without a global store, it may run
// only workspaces(), because headers() and check_complete() dereference `global_`.
class Attribution {
 public:
  Attribution(const SqliteConnection& global, const std::filesystem::path& user_dir, CursorUnread* unread)
      : global_(&global), user_dir_(user_dir), unread_(unread) {}
  // The workspaces alone, without a global store.
  Attribution(const std::filesystem::path& user_dir, CursorUnread* unread) : user_dir_(user_dir), unread_(unread) {}

  Result<CursorAttribution> run();
  // Reads every workspace; fails only when workspaceStorage cannot be listed.
  std::optional<Error> workspaces();

 private:
  // Remembers the first problem; later ones never replace it.
  void record(std::string text) {
    if (!failure_) failure_ = std::move(text);
  }
  // A link on the way to a workspace: not followed, said once, and a problem
  // like any other file that cannot be read.
  void linked(const std::filesystem::path& link) {
    ingest::warn_link_not_followed(AGENT, link);
    record(display_path(link) + ": " + std::string(ingest::SYMLINK_SOURCES_NOT_FOLLOWED));
    if (unread_) unread_->links.push_back(link);
  }
  // A file problem goes to three places: the warning, the remembered failure and `unread_`. `verb`
  // appears only in the remembered text.
  void skip(const std::filesystem::path& path, std::string_view verb, const std::string& error) {
    warn_source_skip(AGENT, path, error);
    record(std::string(verb) + " " + display_path(path) + ": " + error);
    if (unread_) unread_->files.push_back({path, error});
  }
  void workspace(const std::filesystem::path& dir);
  void workspace_store(const std::filesystem::path& store, const std::string& label);
  void headers();
  Result<CursorAttribution> check_complete();

  const SqliteConnection* global_ = nullptr;
  const std::filesystem::path& user_dir_;
  CursorUnread* unread_;
  CursorAttribution map_;
  // Filled by workspace() and read by headers(), which needs it complete to turn a header's
  // workspace id into a label.
  std::map<std::string, std::string, std::less<>> workspaces_;  // workspace id to label
  std::optional<std::string> failure_;
};

bool is_link(const std::filesystem::path& path) {
  auto meta = lstat_metadata(path);
  return meta && S_ISLNK(meta->mode);
}

void Attribution::workspace(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / "workspace.json";
  const std::filesystem::path store = dir / "state.vscdb";
  // A linked store is said whatever else the workspace holds.
  if (is_link(store)) linked(store);
  // The metadata is that of the entry itself, so a linked workspace.json shows as a link here
  // instead of as its target.
  auto meta = lstat_metadata(file);
  if (!meta) {
    const ErrorKind kind = meta.error().kind();
    // A workspace without workspace.json has no label to give, so its store is not opened and this
    // is no problem.
    if (kind == ErrorKind::not_found) return;
    // The listing reached the workspace, so a workspace that cannot be
    // searched, or is no directory, is what failed: workspace.json may not
    // even exist.
    const bool dir_failed = kind == ErrorKind::permission_denied || kind == ErrorKind::not_a_directory;
    return skip(dir_failed ? dir : file, "cannot read", meta.error().message());
  }
  // Returning here also leaves the store unread: without a folder there is no label for the
  // conversations it lists.
  if (S_ISLNK(meta->mode)) return linked(file);
  auto read = read_source_bounded(file, CURSOR_WORKSPACE_JSON_LIMIT, *meta);
  if (!read) return skip(file, "cannot read", read.error().message());
  json::Parser parser;
  auto doc = parser.parse(read->bytes);
  if (!doc) return skip(file, "cannot decode", doc.error().to_string());
  auto folder = doc->is_object() ? doc->find("folder") : std::nullopt;
  auto text = folder ? folder->get_string() : std::nullopt;
  // A workspace with no "folder", or one that is not a string, is passed over without a warning,
  // and its conversations get no label from it.
  if (!text) return;
  std::string label = cursor_folder_label(*text);
  const std::string name = dir.filename().native();
  // Only a usable UTF-8 name becomes an id that headers can refer to. The store is read under the
  // label either way.
  if (!name.empty() && name != "." && name != ".." && is_valid_utf8(name)) workspaces_[name] = label;
  workspace_store(store, label);
}

// Copies the conversation list out of a snapshot, then decodes it once the snapshot read is over.
// Nothing reaches `map_` until the whole list has proved well formed.
void Attribution::workspace_store(const std::filesystem::path& store, const std::string& label) {
  // A linked store was already reported by workspace(), so the link check below returns without a
  // second warning.
  auto meta = lstat_metadata(store);
  if (!meta) {
    if (meta.error().kind() != ErrorKind::not_found) skip(store, "cannot inspect", meta.error().message());
    return;
  }
  // A link is never followed: it could make the engine open any database.
  if (S_ISLNK(meta->mode)) return;
  // The editor writes its workspace stores too: one is read again on a new
  // snapshot while it moves.
  std::optional<std::string> composers;
  // Tells which part of the callback was running when it failed, as the snapshot reader names just
  // the step as a whole.
  std::string_view failed_step;
  auto snapshot = read_sqlite_store(store, [&](const SqliteSnapshot& taken) -> std::optional<std::string> {
    // The callback runs again for each attempt, so a list taken from an earlier snapshot must not
    // survive into this one.
    composers.reset();
    const SqliteConnection& db = taken.connection;
    auto probe = db.prepare(
        "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'ItemTable' COLLATE NOCASE)");
    // A failed prepare is carried into `has`, so one check below handles both errors.
    auto has = probe ? probe->step() : std::unexpected(probe.error());
    failed_step = "cannot inspect";
    if (!has) return has.error().message;
    // Without an ItemTable the read succeeds with `composers` empty, and the workspace lists no
    // conversations.
    if (!*has || probe->column_int64(0) == 0) return std::nullopt;
    auto value = cursor_kv_record(db, CursorKvTable::item_table, "composer.composerData");
    failed_step = "cannot read";
    if (!value) return value.error().message;
    // A number or NULL where the list belongs is a list that cannot be read:
    // its conversations would silently take another workspace's project.
    if (auto number = cursor_number_kind(value->type); !number.empty())
      return "composer.composerData holds " + std::string(number) + ", not text";
    // `found` tells a row that holds NULL, which is a problem, from a missing row, which is not.
    if (value->found && value->type == SQLITE_NULL) return "composer.composerData holds NULL, not text";
    composers = std::move(value->text);
    return std::nullopt;
  });
  if (!snapshot) {
    // If the probe query fails inside the callback, the reader's step is "cannot read" but the
    // message says "cannot inspect", from `failed_step`. A busy store keeps the reader's own step.
    const StoreReadFailure& failure = snapshot.error();
    // A read that failed is named by the step that did.
    return skip(store, failure.step == "cannot read" && !failure.busy ? failed_step : std::string_view(failure.step),
                failure.cause);
  }
  if (!composers) return;
  // The ids gathered below are views into the parsed list, so `parser` and `composers` must live
  // until `map_` has made its own strings.
  json::Parser parser;
  auto doc = parser.parse(*composers);
  if (!doc) return skip(store, "cannot decode", doc.error().to_string());
  // So is a list of another shape; a missing list or id lists nothing.
  auto wrong = [&](const json::View& value, std::string_view expected) {
    skip(store, "cannot decode", value.invalid_type(expected).to_string());
  };
  if (!doc->is_object()) return wrong(*doc, "a map");
  auto all = doc->find("allComposers");
  if (!all) return;
  if (!all->is_array()) return wrong(*all, "a sequence");
  // Collected first and stored last: with entries "c1" and then a number, the number is reported
  // and "c1" is not mapped either.
  std::vector<std::string_view> ids;
  for (json::View element : all->elements()) {
    if (!element.is_object()) return wrong(element, "a map");
    auto id = element.find("composerId");
    if (!id) continue;
    auto text = id->get_string();
    if (!text) return wrong(*id, "a string");
    ids.push_back(*text);
  }
  // Overwriting is what lets the later workspace win. If workspaces "a" and "b" both list "c1",
  // "b" is read second and its label stays.
  for (std::string_view id : ids) map_.insert_or_assign(std::string(id), label);
}

// Applies the header rows on top of the workspace listings. An error is recorded and ends the
// loop, but the rows applied before it stay in `map_`; check_complete() then judges whether the
// error matters.
void Attribution::headers() {
  const std::filesystem::path global = user_dir_ / "globalStorage" / "state.vscdb";
  auto fail = [&](const SqliteError& e) { skip(global, "cannot read", e.message); };
  auto probe = global_->prepare(
      "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'composerHeaders' COLLATE NOCASE)");
  if (!probe) return fail(probe.error());
  auto has = probe->step();
  if (!has) return fail(has.error());
  if (!*has || probe->column_int64(0) == 0) return;
  auto rows = global_->prepare("SELECT composerId, workspaceId FROM composerHeaders ORDER BY composerId");
  if (!rows) return fail(rows.error());
  while (true) {
    auto row = rows->step();
    if (!row) return fail(row.error());
    if (!*row) return;
    // The type is checked before the text is asked for, because SQLite would convert a number to
    // text without an error.
    if (rows->column_type(0) != SQLITE_TEXT)
      return fail(SqliteError{SQLITE_MISMATCH, "composerHeaders.composerId is not text", -1});
    const int wtype = rows->column_type(1);
    if (wtype != SQLITE_TEXT && wtype != SQLITE_NULL)
      return fail(SqliteError{SQLITE_MISMATCH, "composerHeaders.workspaceId is not text", -1});
    // A NULL workspace says nothing about the conversation, so a label from a workspace listing
    // stands.
    if (wtype == SQLITE_NULL) continue;
    // An id that no labelled workspace has is ignored too, instead of removing the label already
    // there.
    auto ws = workspaces_.find(rows->column_text(1));
    if (ws != workspaces_.end()) map_.insert_or_assign(std::string(rows->column_text(0)), ws->second);
  }
}

// Decides whether a remembered problem matters. With "c1" and "c2" stored and just "c1" mapped, a
// problem makes the call fail and name "c2"; with both mapped, or with no problem met, the map is
// returned. An unmapped conversation alone is no error.
Result<CursorAttribution> Attribution::check_complete() {
  auto has = cursor_has_kv_table(*global_);
  if (!has) return fail(has.error().to_error());
  // Without the table there are no stored conversations to leave unattributed, so even a
  // remembered problem does not fail the call.
  if (!*has) return std::move(map_);
  // ';' is the byte after ':', so the half-open range covers the keys that begin with
  // "composerData:". Rows holding NULL or a number are left out and cannot hold the attribution
  // back.
  auto keys = global_->prepare(
      "SELECT key FROM cursorDiskKV\n         WHERE key >= 'composerData:' AND key < 'composerData;'\n         AND "
      "typeof(value) IN ('text', 'blob') ORDER BY key");
  if (!keys) return fail(keys.error().to_error());
  std::optional<std::string> unattributed;
  while (true) {
    auto row = keys->step();
    if (!row) return fail(row.error().to_error());
    if (!*row) break;
    if (keys->column_type(0) != SQLITE_TEXT) return fail(Error("cursorDiskKV key is not text"));
    std::string_view key = keys->column_text(0);
    // The store read makes no conversation of an id that is not UTF-8.
    if (!key.starts_with("composerData:") || !is_valid_utf8(key)) continue;
    // 13 is the length of "composerData:".
    std::string_view id = key.substr(13);
    if (!map_.contains(id)) {
      unattributed = std::string(id);
      break;
    }
  }
  if (failure_ && unattributed) {
    // Set only on this path, so the caller can tell this failure from one of the global store
    // itself.
    if (unread_) unread_->held_back = true;
    return fail(Error("workspace attribution for conversation " + *unattributed + " is incomplete: " + *failure_));
  }
  return std::move(map_);
}

Result<CursorAttribution> Attribution::run() {
  if (auto failed = workspaces()) return fail(std::move(*failed));
  headers();
  return check_complete();
}

std::optional<Error> Attribution::workspaces() {
  // Set before the walk, so it holds also when the listing fails.
  if (unread_) unread_->walked = true;
  const std::filesystem::path storage = user_dir_ / "workspaceStorage";
  WorkspaceList list;
  ingest::walk_tree(storage, list);
  if (list.failure) return Error("cannot enumerate " + display_path(storage) + ": " + list.failure->message());
  if (list.linked_root) linked(storage);
  // Directory order is arbitrary; sorting makes the warnings and the choice among workspaces
  // listing one conversation the same on every run.
  std::sort(list.entries.begin(), list.entries.end());
  for (const auto& [path, link] : list.entries) {
    if (link) {
      linked(path);
    } else {
      // A plain file among the entries comes here too. Looking up workspace.json below it fails
      // with "not a directory", and the file itself is reported.
      workspace(path);
    }
  }
  return std::nullopt;
}

// The value of one hex digit, or -1 for any other character.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<std::filesystem::path> cursor_workspace_links(const std::filesystem::path& user_dir) {
  const std::filesystem::path storage = user_dir / "workspaceStorage";
  // Nothing below a linked workspaceStorage is looked at, so the link itself is the whole answer.
  if (is_link(storage)) return {storage};
  std::vector<std::filesystem::path> links;
  DirListing listing(AT_FDCWD, storage.c_str());
  if (!listing.is_open()) return links;
  while (const char* name = listing.next()) {
    std::filesystem::path entry = storage / name;
    auto meta = lstat_metadata_at(listing.fd(), name);
    // An entry that cannot be inspected, such as one removed since it was listed, is left out
    // without a warning.
    if (!meta) continue;
    if (S_ISLNK(meta->mode)) {
      links.push_back(std::move(entry));
    } else if (S_ISDIR(meta->mode)) {
      for (const char* file : {"workspace.json", "state.vscdb"})
        if (is_link(entry / file)) links.push_back(entry / file);
    }
  }
  std::sort(links.begin(), links.end());
  return links;
}

Result<CursorAttribution> cursor_workspace_attribution(const SqliteConnection& global,
                                                       const std::filesystem::path& user_dir, CursorUnread* unread) {
  return Attribution(global, user_dir, unread).run();
}

void cursor_workspace_problems(const std::filesystem::path& user_dir, CursorUnread& unread) {
  // The map goes away with the temporary object; what remains is the warnings and what linked()
  // and skip() put into `unread`.
  Attribution(user_dir, &unread).workspaces();
}

std::string cursor_folder_label(std::string_view folder) {
  while (folder.starts_with("file://")) folder.remove_prefix(7);
  while (folder.starts_with('/')) folder.remove_prefix(1);
  std::string bytes;
  bytes.reserve(folder.size());
  for (size_t i = 0; i < folder.size(); ++i) {
    // Both characters after '%' must exist. A cut-off "%2" at the end, or an escape such as "%zz",
    // is copied as it stands.
    if (folder[i] == '%' && i + 2 < folder.size()) {
      const int hi = hex_value(folder[i + 1]), lo = hex_value(folder[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
      // A sign before one digit reads as that digit's value.
      if (folder[i + 1] == '+' && lo >= 0) {
        // "%+5" gives the byte 5.
        bytes.push_back(static_cast<char>(lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(folder[i]);
  }
  // UTF-8 is checked only after decoding, since one character can span several escapes, as in
  // "%C3%A9".
  return ingest::project_from_path(is_valid_utf8(bytes) ? bytes : lossy_utf8(bytes));
}

}  // namespace quorl
