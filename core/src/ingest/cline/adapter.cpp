#include "ingest/cline/adapter.h"

#include <sys/stat.h>
#include <tbb/parallel_for.h>

#include <array>
#include <utility>

#include "fs/file_identity.h"
#include "fs/path_components.h"
#include "fs/source_text.h"
#include "ingest/helpers.h"
#include "ingest/source_names.h"
#include "ingest/store_links.h"
#include "ingest/tree_walk.h"
#include "json/member.h"
#include "json/reader.h"
#include "printable.h"
#include "text.h"

namespace quorl {

namespace {

constexpr std::string_view AGENT = "cline";
constexpr std::array<std::string_view, 5> EDITORS = {"Code", "Code - Insiders", "Cursor", "Windsurf", "VSCodium"};

// Collects issues and the merged outcome of one collect.
struct Findings {
  std::vector<SourceReadIssue> issues;
  ReadOutcome outcome = ReadOutcome::Complete;

  void report(const std::filesystem::path& path, std::string_view kind, const Error& error) {
    add(ingest::unreadable_source_issue(AGENT, path, kind, error), ReadOutcome::Skipped);
  }
  void add(SourceReadIssue issue, ReadOutcome o) {
    issues.push_back(std::move(issue));
    outcome = merge_read_outcome(outcome, o);
  }
};

// What a path is, taken without following a link: missing is quiet; any
// other failure is reported as "source-stat-failed".
enum class Kind { Missing, Other, Directory, Regular };

struct Looked {
  Kind kind = Kind::Missing;
  uint32_t mode = 0;
};

Looked look(const std::filesystem::path& path, Findings& findings) {
  auto meta = lstat_metadata(path);
  if (!meta) {
    if (meta.error().kind() != ErrorKind::not_found) findings.report(path, "source-stat-failed", meta.error());
    return {};
  }
  if (S_ISDIR(meta->mode)) return {Kind::Directory, meta->mode};
  return {meta->is_regular() ? Kind::Regular : Kind::Other, meta->mode};
}

// The task directories of one "tasks" directory (depth 1). A link there may
// stand for a task and is not followed: reported, so that the task keeps
// its last good rows. Files beside the tasks are passed over.
class TaskListing final : public ingest::TreeVisitor {
 public:
  bool enter(const ingest::TreeEntry& dir) override {
    if (dir.depth == 0) return true;
    tasks.push_back(dir.path);
    return false;
  }
  void leaf(ingest::TreeEntry& entry) override {
    if (entry.depth == 1 && S_ISLNK(entry.metadata.mode))
      found.add(ingest::misplaced_source_issue(AGENT, entry.path, entry.metadata.mode, "the task"),
                ReadOutcome::Skipped);
  }
  void problem(const std::string& path, uint32_t depth, const Error& error) override {
    if (depth == 0) {
      listing_failed_ = true;
      if (error.kind() != ErrorKind::not_found) found.report(std::filesystem::path(path), "source-read-failed", error);
      return;
    }
    entry_problems_ = true;
    found.report(std::filesystem::path(path), "source-stat-failed", error);
  }

  // Whether the listing was opened: a failure before any entry was listed
  // counts as one that kept it shut.
  bool opened() const { return !listing_failed_ || !tasks.empty() || entry_problems_; }

  std::vector<std::string> tasks;
  Findings found;

 private:
  bool listing_failed_ = false;
  bool entry_problems_ = false;
};

template <class T>
void append_moved(std::vector<T>& to, std::vector<T>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

std::filesystem::path cline_store_root_for(const ingest::StoreEnv& env) {
  if (env.cline_dir) return std::filesystem::path(*env.cline_dir);
  return env.home / ".cline";
}

std::filesystem::path cline_store_root() { return cline_store_root_for(ingest::store_env()); }

std::vector<std::filesystem::path> cline_roots_for(const ingest::StoreEnv& env) {
  std::vector<std::filesystem::path> bases;
  if (env.appdata) {
    bases.emplace_back(*env.appdata);
  } else {
    bases.push_back(env.home / "Library" / "Application Support");
    bases.push_back(env.xdg_config_home ? std::filesystem::path(*env.xdg_config_home) : env.home / ".config");
  }
  std::vector<std::filesystem::path> roots;
  roots.reserve(bases.size() * EDITORS.size() + 1);
  for (const auto& base : bases) {
    for (std::string_view editor : EDITORS) {
      roots.push_back(base / editor / "User" / "globalStorage" / CLINE_EXTENSION_FOLDER);
    }
  }
  roots.push_back(cline_store_root_for(env) / "data");
  return roots;
}

std::vector<std::filesystem::path> cline_roots() { return cline_roots_for(ingest::store_env()); }

// state/taskHistory.json: an array of {id, cwdOnTaskInitialization, modelId}
// (strings; other keys ignored). An element without a string id is skipped;
// a repeated id takes the later record.
ClineTaskHistory read_cline_task_history(const std::filesystem::path& root) {
  ClineTaskHistory out;
  Findings found;
  auto finish = [&] {
    if (!found.issues.empty()) out.issue = std::move(found.issues.front());
    out.outcome = merge_read_outcome(out.outcome, found.outcome);
    return std::move(out);
  };
  // A link or a directory where the history belongs is a history that
  // cannot be read, not one that is missing: the tasks' projects are then
  // unknown.
  auto misplaced = [&](const std::filesystem::path& path, const Looked& looked, ReadOutcome outcome) {
    found.add(ingest::misplaced_source_issue(AGENT, path, looked.mode, "the task history"), outcome);
    return finish();
  };
  const std::filesystem::path state = root / "state";
  const Looked state_kind = look(state, found);
  if (S_ISLNK(state_kind.mode)) return misplaced(state, state_kind, ReadOutcome::Skipped);
  if (state_kind.kind != Kind::Directory) return finish();
  const std::filesystem::path file = state / "taskHistory.json";
  const Looked file_kind = look(file, found);
  if (file_kind.kind == Kind::Directory) return misplaced(file, file_kind, ReadOutcome::Invalid);
  if (file_kind.kind == Kind::Other) return misplaced(file, file_kind, ReadOutcome::Skipped);
  if (file_kind.kind != Kind::Regular) return finish();
  auto text = read_source_file(file);
  if (!text) {
    if (text.error().kind() != ErrorKind::not_found) found.report(file, "source-read-failed", text.error());
    return finish();
  }
  json::Parser parser;
  auto doc = parser.parse(text->text());
  if (!doc || !doc->is_array()) {
    constexpr std::string_view NOT_AN_ARRAY = "task history is not a valid JSON array";
    warn_source_skip(AGENT, file, NOT_AN_ARRAY);
    out.issue = ingest::cline_source_invalid(file, std::string(NOT_AN_ARRAY));
    out.outcome = ReadOutcome::Invalid;
    return out;
  }
  for (json::View e : doc->elements()) {
    auto id_text = json::string_member(e, "id");
    if (!id_text) continue;
    ingest::ClineHistoryEntry entry;
    entry.cwd = json::string_member(e, "cwdOnTaskInitialization").value_or("");
    entry.model = json::string_member(e, "modelId").value_or("");
    out.tasks.insert_or_assign(std::string(*id_text), std::move(entry));
  }
  return out;
}

CollectReport cline_collect(std::span<const std::filesystem::path> roots) {
  struct Task {
    std::filesystem::path dir;
    std::optional<ingest::ClineHistoryEntry> history;
    // The root's history exists but could not be read: the task's project
    // and model are unknown.
    bool provisional = false;
  };
  std::vector<Task> tasks;
  Findings found;
  for (const std::filesystem::path& root : roots) {
    const std::filesystem::path tasks_dir = root / "tasks";
    // Tasks reached through a link are not read; their last good rows stay.
    if (auto link = ingest::linked_store_root(AGENT, tasks_dir)) {
      found.add(ingest::linked_root_issue(AGENT, *link), ReadOutcome::Skipped);
      continue;
    }
    if (look(root, found).kind != Kind::Directory) continue;
    if (look(tasks_dir, found).kind != Kind::Directory) continue;
    TaskListing listing;
    ingest::walk_tree(tasks_dir, listing);
    // A root whose tasks cannot be listed has no use for its history.
    if (listing.opened()) {
      ClineTaskHistory history = read_cline_task_history(root);
      if (history.issue) found.issues.push_back(std::move(*history.issue));
      found.outcome = merge_read_outcome(found.outcome, history.outcome);
      const bool provisional = history.outcome != ReadOutcome::Complete;
      for (std::string& dir : listing.tasks) {
        Task task{std::filesystem::path(std::move(dir)), std::nullopt, provisional};
        auto name = final_name(task.dir);
        if (auto record = history.tasks.find(lossy_utf8(name.value_or(""))); record != history.tasks.end()) {
          task.history = std::move(record->second);
          history.tasks.erase(record);
        }
        tasks.push_back(std::move(task));
      }
    }
    found.issues.insert(found.issues.end(), std::make_move_iterator(listing.found.issues.begin()),
                        std::make_move_iterator(listing.found.issues.end()));
    found.outcome = merge_read_outcome(found.outcome, listing.found.outcome);
  }

  std::vector<CollectReport> parsed(tasks.size());
  tbb::parallel_for(size_t(0), tasks.size(),
                    [&](size_t i) { parsed[i] = ingest::parse_cline_task(tasks[i].dir, tasks[i].history); });

  CollectReport out;
  for (size_t i = 0; i < parsed.size(); ++i) {
    CollectReport& r = parsed[i];
    if (r.outcome == ReadOutcome::Complete) {
      const bool provisional = tasks[i].provisional;
      append_moved(provisional ? out.provisional_messages : out.messages, std::move(r.messages));
      append_moved(provisional ? out.provisional_events : out.events, std::move(r.events));
    }
    found.issues.insert(found.issues.end(), std::make_move_iterator(r.issues.begin()),
                        std::make_move_iterator(r.issues.end()));
    found.outcome = merge_read_outcome(found.outcome, r.outcome);
  }
  out.issues = std::move(found.issues);
  out.outcome = found.outcome;
  return out;
}

Result<CollectResult> ClineAdapter::collect(IngestCache&) const {
  // Without a last-good guard, a task of unknown project is published as
  // read.
  CollectReport got = cline_collect(cline_roots());
  append_moved(got.messages, std::move(got.provisional_messages));
  append_moved(got.events, std::move(got.provisional_events));
  return CollectResult{std::move(got.messages), std::move(got.events)};
}

Result<CollectReport> ClineAdapter::collect_reported(IngestCache&) const { return cline_collect(cline_roots()); }

std::vector<std::filesystem::path> ClineAdapter::source_roots() const {
  std::vector<std::filesystem::path> roots = cline_roots();
  for (auto& root : roots) {
    // A root that cannot be looked at is named as discovery, which walks the
    // roots themselves, names it: not by the tasks that cannot be reached.
    auto meta = lstat_metadata(root);
    if (!meta && meta.error().kind() != ErrorKind::not_found) continue;
    root /= "tasks";
  }
  return roots;
}

bool ClineAdapter::is_source(const std::filesystem::path& path) const {
  auto name = utf8_final_name(path);
  return name && *name == "api_conversation_history.json";
}

bool ClineAdapter::is_watched(const std::filesystem::path& path) const {
  auto name = utf8_final_name(path);
  return name && (*name == "taskHistory.json" || *name == "api_conversation_history.json");
}

}  // namespace quorl
