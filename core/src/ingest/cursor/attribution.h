#pragma once
// Which project each cursor conversation belongs to. A conversation record
// names no project; the editor keeps, per workspace, the folder it shows and
// the conversations opened in it:
//
//   <User>/workspaceStorage/<workspace id>/workspace.json
//       {"folder": "file:///home/ada/my%20app", ...}
//   <User>/workspaceStorage/<workspace id>/state.vscdb
//       ItemTable["composer.composerData"] = {"allComposers": [{"composerId": "..."}, ...]}
//   <User>/globalStorage/state.vscdb
//       composerHeaders(composerId, workspaceId): overrides the workspace listings
//
// Workspaces are read in name order, so of several that list one conversation
// the last wins; a header row naming a known workspace wins over all of them.
// A conversation list of another type (a number, NULL, JSON that is not an
// object holding an array of objects) is a store that cannot be read, like
// one of random bytes: its conversations would silently take another
// project. One without "allComposers", or an entry without "composerId",
// lists nothing there.
// No link ever leads the engine to a workspace elsewhere: a linked
// workspaceStorage, workspace entry, workspace.json or workspace store is
// warned about once ("  ! cursor: skipping {link}: symlink sources are not
// followed") and is a problem like a file that cannot be read.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "sqlite.h"

namespace quorl {

// Conversation (composer) id to project label.
using CursorAttribution = std::map<std::string, std::string, std::less<>>;

// What an attribution could not read, each warned about once in the order
// met: links it did not follow, and files it could not inspect, open, read
// or decode ("  ! cursor: skipping {path}: {cause}").
struct CursorUnread {
  struct File {
    std::filesystem::path path;
    std::string cause;
    bool operator==(const File&) const = default;
  };
  std::vector<std::filesystem::path> links;
  std::vector<File> files;
  // The attribution failed for want of one of them: each names itself and
  // its cause, so the store they hold back need not be named for them.
  bool held_back = false;
  // The workspaces were looked at: a read of the global store that failed
  // before them leaves them unseen.
  bool walked = false;
};

inline constexpr uint64_t CURSOR_WORKSPACE_JSON_LIMIT = 4'194'304;

// The attribution of every conversation that a workspace or header names.
// Problems with one workspace or with the headers are warned about ("  !
// cursor: skipping {path}: {error}") and the first is remembered; the call
// fails only when the workspace directory cannot be listed ("cannot enumerate
// {path}: {error}"), when the global store's conversations cannot be listed,
// or when a problem was met and some conversation stayed unattributed
// ("workspace attribution for conversation {id} is incomplete: {problem}").
// What could not be read goes to `unread` where given.
Result<CursorAttribution> cursor_workspace_attribution(const SqliteConnection& global,
                                                       const std::filesystem::path& user_dir,
                                                       CursorUnread* unread = nullptr);

// The workspaces' part of the attribution alone, for a global store that
// cannot be read: what of the workspaces cannot be read is warned about and
// goes to `unread` all the same, so that it is named before the global
// store reads again. A workspaceStorage that cannot be listed is left to a
// read that gets that far.
void cursor_workspace_problems(const std::filesystem::path& user_dir, CursorUnread& unread);

// The links that the attribution does not follow, sorted: workspaceStorage
// itself when it is one, else each linked entry of it and each linked
// workspace.json or state.vscdb of an entry. Only metadata is read.
std::vector<std::filesystem::path> cursor_workspace_links(const std::filesystem::path& user_dir);

// The project label of a workspace folder URI: "file://" prefixes and leading
// "/" removed, percent escapes decoded, then `project_from_path`.
std::string cursor_folder_label(std::string_view folder);

}  // namespace quorl
