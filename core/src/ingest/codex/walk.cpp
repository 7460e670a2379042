#include "ingest/codex/walk.h"

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "ingest/codex/adapter.h"
#include "ingest/store_links.h"
#include "ingest/tree_walk.h"
#include "printable.h"

namespace quorl::ingest::codex {
namespace {

constexpr std::string_view AGENT = "codex";

void warn(const std::filesystem::path& path, std::string_view reason) { warn_source_skip(AGENT, path, reason); }
void warn(const std::filesystem::path& path, const Error& error) { warn_source_skip(AGENT, path, error); }

// Every directory below the walk's start is searched, without a depth limit.
// A directory that cannot be listed to its end keeps what it listed before,
// and its siblings are walked all the same.
class RolloutWalk final : public TreeVisitor {
 public:
  explicit RolloutWalk(std::vector<std::filesystem::path>& files) : files_(files) {}

  bool enter(const TreeEntry&) override { return true; }
  bool list_ahead(const TreeEntry&) const override { return true; }

  void leaf(TreeEntry& entry) override {
    if (entry.depth == 0) return warn(entry.path, "source is not a plain directory");
    if (S_ISLNK(entry.metadata.mode)) return warn_link_not_followed(AGENT, entry.path);
    if (!S_ISREG(entry.metadata.mode)) return;
    std::filesystem::path path(std::move(entry.path));
    if (codex_is_source(path)) files_.push_back(std::move(path));
  }

  void problem(const std::string& path, uint32_t, const Error& error) override { warn(path, error); }

 private:
  std::vector<std::filesystem::path>& files_;
};

}  // namespace

void walk_codex_rollouts(const std::filesystem::path& dir, std::vector<std::filesystem::path>& files, bool root) {
  RolloutWalk walk(files);
  // A missing store is no problem; a directory that vanished below it is.
  walk_tree(dir, walk, root ? TreeWalkOptions{.store_of = AGENT} : TreeWalkOptions{.quiet_missing_root = false});
}

std::vector<std::filesystem::path> codex_list_rollouts(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> files;
  // The walk meets files in path order, component by component.
  walk_codex_rollouts(root, files, true);
  return files;
}

}  // namespace quorl::ingest::codex
