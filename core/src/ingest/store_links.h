#pragma once
// Store roots are never reached through a symbolic link. A root lies below a
// location that the person or the environment names (the home directory, the
// XDG data and configuration homes or their defaults under the home, APPDATA,
// CLINE_DIR, CRUSH_GLOBAL_DATA), which is taken as it is given; every
// component from there down to the root, the root itself included, must be
// no link. A root reached through one contributes nothing: the link is
// reported as "  ! {agent}: skipping {link}: symlink sources are not
// followed", once per process and agent however often the stores are looked
// at, and as an "unsupported-link" issue wherever the looker keeps issues.
//
// Discovery, the `stores` walk, the adapters' own walks and the parse-cache
// passes all ask this one test, so that what `stores` lists is what `index`
// reads, for every agent alike.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "ingest/adapter.h"

namespace quorl::ingest {

inline constexpr std::string_view UNSUPPORTED_LINK = "unsupported-link";
inline constexpr std::string_view SYMLINK_SOURCES_NOT_FOLLOWED = "symlink sources are not followed";

// The first symbolic link on the way down to `root` from the nearest named
// location that holds it (for a root outside them, `root` itself only).
// Nothing when there is none, or when a component is missing or cannot be
// examined: whoever walks the root then meets that on its own. Nothing
// either when the link leads to a directory in which the root is not there
// (it may be what another agent keeps); a link that leads nowhere, or that
// is the root itself, always counts, a named location that is a link
// leading nowhere included.
std::optional<std::filesystem::path> store_root_link(const std::filesystem::path& root);

// The sidecars of the SQLite database `database` ("-wal", "-shm",
// "-journal", in that order) that are symbolic links. A database is read
// together with its sidecars, never without them (its log holds committed
// rows) nor through a link, so one linked sidecar leaves the whole database
// unread: the link is what a reader reports, as for a linked root.
std::vector<std::filesystem::path> linked_sqlite_sidecars(const std::filesystem::path& database);

// The warning for a symbolic link that a reader of `agent`'s store does not
// follow, on the way to a root or inside one: printed the first time this
// process meets that link for that agent. One run looks at the stores more
// than once (discovery before and after the ingest, the adapter itself).
void warn_link_not_followed(std::string_view agent, const std::filesystem::path& link);

// `store_root_link`, with the link warned about.
std::optional<std::filesystem::path> linked_store_root(std::string_view agent, const std::filesystem::path& root);

// The issue of a link that a reader did not follow: it tells the run that
// the rows it kept for what lies behind the link are last good rows.
SourceReadIssue linked_root_issue(std::string_view agent, const std::filesystem::path& link);

}  // namespace quorl::ingest
