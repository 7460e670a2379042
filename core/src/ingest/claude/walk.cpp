#include "ingest/claude/walk.h"

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "error.h"
#include "fs/file_identity.h"
#include "ingest/helpers.h"
#include "ingest/source_names.h"
#include "ingest/store_links.h"
#include "ingest/tree_walk.h"
#include "printable.h"

namespace quorl::ingest {
namespace {

constexpr std::string_view AGENT = "claude";
// Project directories are depth 0; deeper than this nothing is read.
constexpr int MAX_DIR_DEPTH = 5;

void warn(const std::filesystem::path& path, std::string_view reason) { warn_source_skip(AGENT, path, reason); }
void warn(const std::filesystem::path& path, const Error& error) { warn_source_skip(AGENT, path, error); }

// A walk from a directory at project depth `base` (-1 for the store root).
// Files count from a project directory down; links are warned about, other
// kinds of files passed over.
class TranscriptWalk final : public TreeVisitor {
 public:
  TranscriptWalk(int base, std::string_view not_a_directory, std::vector<std::filesystem::path>& files)
      : base_(base), not_a_directory_(not_a_directory), files_(files) {}

  bool enter(const TreeEntry& dir) override { return project_depth(dir) <= MAX_DIR_DEPTH; }

  void leaf(TreeEntry& entry) override {
    if (entry.depth == 0) return warn(entry.path, not_a_directory_);
    if (S_ISLNK(entry.metadata.mode)) return warn_link_not_followed(AGENT, entry.path);
    if (!S_ISREG(entry.metadata.mode) || project_depth(entry) < 1) return;
    std::filesystem::path path(std::move(entry.path));
    if (is_jsonl_source(path)) files_.push_back(std::move(path));
  }

  void problem(const std::string& path, uint32_t, const Error& error) override { warn(path, error); }

 private:
  int project_depth(const TreeEntry& entry) const { return base_ + static_cast<int>(entry.depth); }

  int base_;
  std::string_view not_a_directory_;
  std::vector<std::filesystem::path>& files_;
};

}  // namespace

void walk_claude_projects(const std::filesystem::path& dir, std::vector<std::filesystem::path>& files, uint8_t depth) {
  if (depth > MAX_DIR_DEPTH) return;
  TranscriptWalk walk(depth, "source is not a plain directory", files);
  walk_tree(dir, walk, TreeWalkOptions{.quiet_missing_root = false});
}

std::vector<std::filesystem::path> claude_list_transcripts(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> files;
  // Files lying in the root itself are not transcripts. The walk meets files
  // in component-wise order: everything below P before P-x.
  TranscriptWalk walk(-1, "source root is not a plain directory", files);
  walk_tree(root, walk, TreeWalkOptions{.store_of = AGENT});
  return files;
}

}  // namespace quorl::ingest
