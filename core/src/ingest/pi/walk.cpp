/*
 * Finds session files by walking a directory tree, and works out a nested session's root chat from
 * its path alone, without touching the disk. Both listing functions run the same SessionWalk; its
 * from_root flag decides whether a start that is no directory is reported and whether files
 * directly below it count.
 */
#include "ingest/pi/walk.h"

#include <sys/stat.h>

#include <string_view>
#include <utility>

#include "error.h"
#include "fs/path_components.h"
#include "ingest/pi/adapter.h"
#include "ingest/store_links.h"
#include "ingest/tree_walk.h"
#include "printable.h"
#include "text.h"

namespace quorl::ingest::pi {
namespace {

constexpr std::string_view AGENT = "pi";

void warn(const std::filesystem::path& path, std::string_view reason) { warn_source_skip(AGENT, path, reason); }
void warn(const std::filesystem::path& path, const Error& error) { warn_source_skip(AGENT, path, error); }

// A walk from a store root (whose own files are no sessions) or from a
// directory inside one. Links are warned about at every depth.
class SessionWalk final : public TreeVisitor {
 public:
  SessionWalk(bool from_root, std::vector<std::filesystem::path>& files) : from_root_(from_root), files_(files) {}

  bool enter(const TreeEntry&) override { return true; }

  void leaf(TreeEntry& entry) override {
    // Tested before the depth, so that a linked start and a link lying directly in a store root
    // are warned about as well.
    if (S_ISLNK(entry.metadata.mode)) return warn_link_not_followed(AGENT, entry.path);
    // A leaf at depth 0 is the start itself, found to be something other than a directory.
    if (entry.depth == 0) {
      if (!from_root_) warn(entry.path, "source is not a plain directory");
      return;
    }
    // With a store root, root/a.jsonl has depth 1 and is passed over, while root/p/a.jsonl has
    // depth 2 and is considered.
    if (from_root_ && entry.depth == 1) return;
    if (!S_ISREG(entry.metadata.mode)) return;
    // Takes the path out of the entry, which must not be used for it afterwards.
    std::filesystem::path path(std::move(entry.path));
    if (pi_is_source(path)) files_.push_back(std::move(path));
  }

  void problem(const std::string& path, uint32_t, const Error& error) override { warn(path, error); }

 private:
  bool from_root_;
  std::vector<std::filesystem::path>& files_;
};

// Counts with the same iterator that pi_root_chat_hint skips with, so both agree on what a
// component is.
size_t component_count(std::string_view path) {
  size_t n = 0;
  for (PathComponents it(path); it.next();) ++n;
  return n;
}

}  // namespace

void walk_pi_sessions(const std::filesystem::path& dir, std::vector<std::filesystem::path>& files) {
  SessionWalk walk(false, files);
  walk_tree(dir, walk, TreeWalkOptions{.quiet_missing_root = false});
}

std::vector<std::filesystem::path> pi_list_sessions(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> files;
  SessionWalk walk(true, files);
  walk_tree(root, walk, TreeWalkOptions{.store_of = AGENT});
  return files;
}

std::optional<std::string> pi_root_chat_hint(const std::filesystem::path& path,
                                             std::span<const std::filesystem::path> roots) {
  for (const std::filesystem::path& root : roots) {
    if (!path_starts_with(path.native(), root.native())) continue;
    PathComponents below(path.native());
    for (size_t skip = component_count(root.native()); skip > 0; --skip) below.next();
    // At least three components below the root, the first two of them names:
    // project directory, root-chat directory, and something in it.
    auto project = below.next();
    auto chat = below.next();
    auto rest = below.next();
    // A root that yields no hint does not end the search; the next one is tried.
    if (!rest || !project || project->kind != PathComponent::Kind::name || !chat ||
        chat->kind != PathComponent::Kind::name || !is_valid_utf8(chat->text))
      continue;
    std::string_view hint = chat->text;
    // Cuts at the first underscore only: "2025_a_b" gives "a_b". A name ending at that underscore
    // leaves nothing, and the search goes on.
    if (size_t underscore = hint.find('_'); underscore != std::string_view::npos) hint.remove_prefix(underscore + 1);
    if (!hint.empty()) return std::string(hint);
  }
  return std::nullopt;
}

}  // namespace quorl::ingest::pi
