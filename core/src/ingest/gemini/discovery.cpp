#include "ingest/gemini/discovery.h"

#include <sys/stat.h>

#include <string>
#include <utility>

#include "error.h"
#include "fs/path_components.h"
#include "ingest/store_links.h"
#include "ingest/tree_walk.h"
#include "printable.h"

namespace quorl::ingest {
namespace {

constexpr std::string_view AGENT = "gemini";

void warn(const std::filesystem::path& path, std::string_view reason) { warn_source_skip(AGENT, path, reason); }
void warn(const std::filesystem::path& path, const Error& error) { warn_source_skip(AGENT, path, error); }

// The walk of the store root: every directory below it may hold a chat
// directory "chats", whose regular files with a chat name are the chats.
// Depth 1 is a directory below the root, depth 2 its "chats", depth 3 a chat.
class ChatWalk final : public TreeVisitor {
 public:
  explicit ChatWalk(std::vector<std::filesystem::path>& files) : files_(files) {}

  bool enter(const TreeEntry& dir) override { return dir.depth < 2 || (dir.depth == 2 && is_chats(dir.path)); }

  void leaf(TreeEntry& entry) override {
    if (entry.depth == 0) return warn(entry.path, "source root is not a plain directory");
    // Below a directory of the root only its "chats" is looked at.
    if (entry.depth == 2 && !is_chats(entry.path)) return;
    if (S_ISLNK(entry.metadata.mode)) return warn_link_not_followed(AGENT, entry.path);
    if (entry.depth != 3 || !S_ISREG(entry.metadata.mode)) return;
    if (is_gemini_chat_name(final_name_of(entry.path).value_or(""))) files_.emplace_back(std::move(entry.path));
  }

  void problem(const std::string& path, uint32_t depth, const Error& error) override {
    if (depth != 2 || is_chats(path)) warn(path, error);
  }

 private:
  static bool is_chats(std::string_view path) { return final_name_of(path) == "chats"; }

  std::vector<std::filesystem::path>& files_;
};

}  // namespace

bool is_gemini_chat_name(std::string_view name) {
  // The prefix ends in '-' and the suffix begins with '.', so they never
  // overlap and "session-.json" is the shortest name that passes.
  return name.starts_with("session-") && name.ends_with(".json");
}

std::vector<std::filesystem::path> gemini_list_chats(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> files;
  ChatWalk walk(files);
  walk_tree(root, walk, TreeWalkOptions{.store_of = AGENT});
  return files;
}

}  // namespace quorl::ingest
