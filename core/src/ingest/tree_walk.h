#pragma once
// The one directory walk under every store listing: depth first from a root,
// each entry's own metadata taken once, relative to the directory that listed
// it, so no symbolic link is ever followed. Children are met in name order, so
// files arrive in path order (component by component) whatever order the
// system lists them in. What a reader enters, keeps and warns about is its
// visitor's to decide; the walk itself only reports what it could not look at.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.h"
#include "fs/file_identity.h"

namespace quorl::ingest {

struct TreeEntry {
  std::string path;       // native bytes: the root as given, then "/" and each name
  FileMetadata metadata;  // of the entry itself, never of a link's target
  uint32_t depth = 0;     // 0 for the root, 1 for its entries, and so on
};

class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  // A directory, the root included: whether to list it.
  virtual bool enter(const TreeEntry& dir) = 0;
  // Whether the walk may list this directory ahead of time, together with
  // its siblings on the pool, before it asks `enter`: only for a visitor
  // whose `enter` is a plain function of the entry. A listing that `enter`
  // then refuses is dropped unseen.
  virtual bool list_ahead(const TreeEntry&) const { return false; }
  // Any other entry: a regular file, a link, a device, a pipe or a socket.
  // Its path may be moved from.
  virtual void leaf(TreeEntry& entry) = 0;
  // What could not be looked at, with the depth of `path`: the root's
  // metadata, a directory that could not be opened or read to its end (what
  // was listed before the failure is still walked), or the metadata of one
  // entry.
  virtual void problem(const std::string& path, uint32_t depth, const Error& error) = 0;
  // Whether entries whose name is not UTF-8 are met, with everything below
  // them. A source is known by its path as text, which such a path cannot
  // be: discovery and `stores` meet it to name it as skipped, and readers
  // never see it, so what is published agrees with what they say.
  virtual bool meets_names_not_utf8() const { return false; }
  // A store root reached through a symbolic link (store_links.h): `link` is
  // the link, already warned about; nothing below it is walked.
  virtual void linked_root(const std::string& /*link*/) {}
};

struct TreeWalkOptions {
  // A root that does not exist is no problem: a store that is not there.
  bool quiet_missing_root = true;
  // The agent whose store root this is. When set, a root reached through a
  // symbolic link is warned about for this agent (once per process), handed
  // to `linked_root` and not walked.
  std::string_view store_of = {};
};

void walk_tree(const std::filesystem::path& root, TreeVisitor& visitor, const TreeWalkOptions& options = {});

}  // namespace quorl::ingest
