#include "ingest/antigravity/adapter.h"

#include <sys/stat.h>
#include <tbb/parallel_for.h>

#include <iterator>
#include <utility>

#include "fs/path_components.h"
#include "ingest/antigravity/transcript.h"
#include "ingest/helpers.h"
#include "ingest/store_links.h"
#include "ingest/tree_walk.h"
#include "printable.h"

namespace quorl {
namespace {

using ingest::antigravity::AGENT;

// The listing of the store root: its directories are the conversations
// (nothing below them is listed here). A link there may stand for a
// conversation and is not followed: reported, so that the conversation keeps
// its last good rows. Anything else is passed over.
class ConversationWalk final : public ingest::TreeVisitor {
 public:
  std::vector<std::filesystem::path> conversations;
  std::vector<SourceReadIssue> issues;

  bool enter(const ingest::TreeEntry& dir) override {
    if (dir.depth == 0) return true;
    conversations.emplace_back(dir.path);
    return false;
  }
  void leaf(ingest::TreeEntry& entry) override {
    if (entry.depth == 1 && S_ISLNK(entry.metadata.mode)) {
      ingest::warn_link_not_followed(AGENT, entry.path);
      issues.push_back(ingest::linked_root_issue(AGENT, entry.path));
    }
  }
  void problem(const std::string& path, uint32_t depth, const Error& error) override {
    // A root that vanished before it was listed is a missing store.
    if (depth == 0 && error.kind() == ErrorKind::not_found) return;
    issues.push_back(ingest::unreadable_source_issue(AGENT, path, "source-read-failed", error));
  }
  void linked_root(const std::string& link) override { linked.emplace_back(link); }

  std::vector<std::filesystem::path> linked;
};

template <class T>
void append_moved(std::vector<T>& to, std::vector<T>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

std::filesystem::path antigravity_store_root() {
  return ingest::adapter_home_dir() / ".gemini" / "antigravity-cli" / "brain";
}

bool antigravity_is_source(const std::filesystem::path& path) {
  auto name = final_name(path);
  if (!name) return false;
  const std::filesystem::path dir = path.parent_path();
  auto parent = final_name(dir);
  const std::filesystem::path system = dir.parent_path();
  if (!parent || final_name(system) != ".system_generated") return false;
  if (*parent == "logs") return *name == "transcript.jsonl";
  return *parent == "messages" && name_extension(*name) == "json";
}

AntigravityRead antigravity_collect() {
  // The root is taken here, once, not by the workers.
  ConversationWalk walk;
  ingest::walk_tree(antigravity_store_root(), walk, ingest::TreeWalkOptions{.store_of = AGENT});

  std::vector<ingest::antigravity::ParsedConversation> parsed(walk.conversations.size());
  tbb::parallel_for(size_t{0}, parsed.size(), [&](size_t i) {
    parsed[i] = ingest::antigravity::parse_antigravity_transcript(walk.conversations[i]);
  });

  AntigravityRead out;
  out.complete = walk.issues.empty();
  out.linked = std::move(walk.linked);
  out.issues = std::move(walk.issues);
  for (ingest::antigravity::ParsedConversation& c : parsed) {
    // A conversation read in part is left out whole: the guard then keeps
    // what was last published for its session.
    if (!c.complete) {
      out.complete = false;
      append_moved(out.issues, c.issues);
      continue;
    }
    append_moved(out.messages, c.messages);
    append_moved(out.events, c.events);
  }
  return out;
}

Result<CollectResult> AntigravityAdapter::collect(IngestCache&) const {
  AntigravityRead read = antigravity_collect();
  return CollectResult{std::move(read.messages), std::move(read.events)};
}

Result<CollectReport> AntigravityAdapter::collect_reported(IngestCache&) const {
  AntigravityRead read = antigravity_collect();
  std::vector<SourceReadIssue> issues;
  for (const std::filesystem::path& link : read.linked) issues.push_back(ingest::linked_root_issue(AGENT, link));
  append_moved(issues, read.issues);
  return CollectReport{std::move(read.messages), std::move(read.events),
                       read.complete ? ReadOutcome::Complete : ReadOutcome::Skipped, std::move(issues)};
}

}  // namespace quorl
