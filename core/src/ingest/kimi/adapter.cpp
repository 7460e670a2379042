#include "ingest/kimi/adapter.h"

#include <sys/stat.h>
#include <tbb/parallel_for.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "digest.h"
#include "fs/file_identity.h"
#include "fs/path_components.h"
#include "fs/source_read.h"
#include "ingest/helpers.h"
#include "ingest/kimi/session.h"
#include "ingest/store_env.h"
#include "ingest/store_links.h"
#include "ingest/tree_walk.h"
#include "json/member.h"
#include "json/reader.h"
#include "printable.h"
#include "text.h"

namespace quorl {

namespace {

constexpr std::string_view AGENT = "kimi";
constexpr uint64_t SETTINGS_LIMIT = 8 * 1024 * 1024;

// Working-directory digest (MD5 of the path's bytes, lowercase hex) -> path.
using WorkDirs = std::unordered_map<std::string, std::string>;

struct Settings {
  WorkDirs work_dirs;
  bool read = true;  // false: kimi.json exists but could not be read
  // Why it could not be read.
  std::optional<SourceReadIssue> issue;
};

// kimi.json, as far as it is read: {"work_dirs": [{"path": "/abs/dir"}, ...]}.
// A document without such a list names no directory; that is the agent's
// own business. Text that is not JSON, as a write cut short leaves it, is a
// read that failed: the projects it named stay as last published. So is a
// link, a directory or another kind of entry where the document belongs.
Settings read_settings(const std::filesystem::path& file) {
  Settings out;
  auto failed = [&](SourceReadIssue issue) {
    out.issue = std::move(issue);
    out.read = false;
    return std::move(out);
  };
  auto meta = lstat_metadata(file);
  if (!meta) {
    if (meta.error().kind() == ErrorKind::not_found) return out;
    return failed(ingest::unreadable_source_issue(AGENT, file, "source-stat-failed", meta.error()));
  }
  if (!meta->is_regular()) return failed(ingest::misplaced_source_issue(AGENT, file, meta->mode, "the settings"));
  auto bytes = read_source_bounded(file, SETTINGS_LIMIT, *meta);
  if (bytes && !is_valid_utf8(bytes->bytes))
    bytes = std::unexpected(Error(ErrorKind::invalid_data, "stream did not contain valid UTF-8"));
  if (!bytes) return failed(ingest::unreadable_source_issue(AGENT, file, "source-read-failed", bytes.error()));
  json::Parser parser;
  auto doc = parser.parse(bytes->bytes);
  if (!doc) return failed(ingest::unusable_source_issue(AGENT, file, doc.error().to_string()));
  auto list = doc->find("work_dirs");
  if (!list) return out;
  for (json::View entry : list->elements()) {
    auto text = json::string_member(entry, "path");
    if (!text) continue;
    out.work_dirs.insert_or_assign(to_hex(md5(*text)), std::string(*text));
  }
  return out;
}

// 32 lowercase hexadecimal digits: a name kimi.json could map.
bool digest_name(std::string_view name) {
  if (name.size() != 32) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string lossy_name(const std::string& path) {
  auto name = final_name_of(path);
  return name ? lossy_utf8(*name) : std::string();
}

// The sessions tree: depth 1 working directories, 2 sessions, 3 a
// session's "subagents" directory, 4 subagent sessions. Files and anything
// else of the wrong kind are passed over without a word; a link where a
// directory of the tree may stand is not followed but reported, so that the
// sessions it may hold keep their last good rows.
class SessionDiscovery final : public ingest::TreeVisitor {
 public:
  explicit SessionDiscovery(const Settings& settings) : settings_(settings) {}

  bool enter(const ingest::TreeEntry& dir) override {
    switch (dir.depth) {
      case 0:
        return true;
      case 1: {
        const std::string name = lossy_name(dir.path);
        auto named = settings_.work_dirs.find(name);
        project_ = named != settings_.work_dirs.end() ? ingest::project_from_path(named->second) : "kimi";
        // Without kimi.json this directory's project is unknown.
        held_ = !settings_.read && digest_name(name);
        return true;
      }
      case 2:
        session_ = lossy_name(dir.path);
        add({dir.path, project_, ""});
        return true;
      case 3:
        return final_name_of(dir.path) == "subagents";
      case 4:
        add({dir.path, project_, session_});
        return false;
      default:
        return false;
    }
  }

  void leaf(ingest::TreeEntry& entry) override {
    if (!S_ISLNK(entry.metadata.mode)) return;
    if (entry.depth == 3 && final_name_of(entry.path) != "subagents") return;
    if (entry.depth > 4) return;
    report(ingest::misplaced_source_issue(AGENT, entry.path, entry.metadata.mode, "the session"));
  }

  void problem(const std::string& path, uint32_t depth, const Error& error) override {
    // The sessions directory vanishing is a store that is not there; inside
    // a session only its subagents directory is looked for.
    if (depth == 0 && error.kind() == ErrorKind::not_found) return;
    if (depth == 3 && (final_name_of(path) != "subagents" || error.kind() == ErrorKind::not_found)) return;
    report(ingest::unreadable_source_issue(AGENT, std::filesystem::path(path), "source-read-failed", error));
  }

  std::vector<ingest::KimiSessionJob> jobs;
  std::vector<bool> held;
  std::vector<SourceReadIssue> issues;
  bool complete = true;

 private:
  void add(ingest::KimiSessionJob job) {
    jobs.push_back(std::move(job));
    held.push_back(held_);
  }
  void report(SourceReadIssue issue) {
    issues.push_back(std::move(issue));
    complete = false;
  }

  const Settings& settings_;
  std::string project_;
  std::string session_;
  bool held_ = false;
};

template <class T>
void append_moved(std::vector<T>& to, std::vector<T>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// A directory that is missing, or is not a directory, is a store that is not
// there (a link on the way is found before); any other failure is a read
// that fell short.
enum class Presence { Absent, Directory, Failed };

Presence directory_presence(const std::filesystem::path& path, std::vector<SourceReadIssue>& issues) {
  auto meta = lstat_metadata(path);
  if (!meta) {
    if (meta.error().kind() == ErrorKind::not_found) return Presence::Absent;
    issues.push_back(ingest::unreadable_source_issue(AGENT, path, "source-stat-failed", meta.error()));
    return Presence::Failed;
  }
  return S_ISDIR(meta->mode) ? Presence::Directory : Presence::Absent;
}

}  // namespace

std::filesystem::path kimi_store_root() { return ingest::store_env().home / ".kimi"; }
std::filesystem::path kimi_sessions_root() { return kimi_store_root() / "sessions"; }
std::filesystem::path kimi_settings_file() { return kimi_store_root() / "kimi.json"; }

KimiCollect kimi_collect(const std::filesystem::path& home) {
  KimiCollect out;
  const std::filesystem::path root = home / ".kimi";
  const std::filesystem::path sessions = root / "sessions";
  if (auto link = ingest::linked_store_root(AGENT, sessions)) {
    out.linked.push_back(std::move(*link));
    return out;
  }
  for (const auto& dir : {root, sessions}) {
    switch (directory_presence(dir, out.issues)) {
      case Presence::Absent: return out;
      case Presence::Failed: out.complete = false; return out;
      case Presence::Directory: break;
    }
  }

  const std::filesystem::path settings_file = root / "kimi.json";
  Settings settings = read_settings(settings_file);
  if (!settings.read) out.complete = false;
  if (settings.issue) out.issues.push_back(std::move(*settings.issue));
  SessionDiscovery discovery(settings);
  ingest::walk_tree(sessions, discovery);
  if (!discovery.complete) out.complete = false;
  append_moved(out.issues, std::move(discovery.issues));

  std::vector<ingest::KimiSession> parsed(discovery.jobs.size());
  tbb::parallel_for(size_t(0), parsed.size(),
                    [&](size_t i) { parsed[i] = ingest::parse_kimi_session(discovery.jobs[i]); });

  // A session read only in part contributes nothing: its session id is then
  // absent from the fresh rows, and the guard keeps its last good ones.
  for (size_t i = 0; i < parsed.size(); ++i) {
    ingest::KimiSession& s = parsed[i];
    if (!s.complete) {
      out.complete = false;
      append_moved(out.issues, std::move(s.issues));
      continue;
    }
    const bool held = discovery.held[i];
    append_moved(held ? out.provisional_messages : out.messages, std::move(s.messages));
    append_moved(held ? out.provisional_events : out.events, std::move(s.events));
  }
  return out;
}

Result<CollectResult> KimiAdapter::collect(IngestCache&) const {
  // Without a last-good guard, a session of unknown project is published as
  // read.
  KimiCollect got = kimi_collect(ingest::store_env().home);
  append_moved(got.messages, std::move(got.provisional_messages));
  append_moved(got.events, std::move(got.provisional_events));
  return CollectResult{std::move(got.messages), std::move(got.events)};
}

Result<CollectReport> KimiAdapter::collect_reported(IngestCache&) const {
  KimiCollect got = kimi_collect(ingest::store_env().home);
  std::vector<SourceReadIssue> issues;
  for (const std::filesystem::path& link : got.linked) issues.push_back(ingest::linked_root_issue(AGENT, link));
  append_moved(issues, std::move(got.issues));
  return CollectReport{.messages = std::move(got.messages),
                       .events = std::move(got.events),
                       .outcome = got.complete ? ReadOutcome::Complete : ReadOutcome::Skipped,
                       .issues = std::move(issues),
                       .provisional_messages = std::move(got.provisional_messages),
                       .provisional_events = std::move(got.provisional_events)};
}

bool KimiAdapter::is_source(const std::filesystem::path& path) const {
  auto name = final_name(path);
  return name && (*name == "context.jsonl" || *name == "wire.jsonl");
}

std::vector<std::filesystem::path> KimiAdapter::watch_roots() const {
  return {kimi_sessions_root(), kimi_settings_file()};
}

bool KimiAdapter::is_watched(const std::filesystem::path& path) const {
  auto name = final_name(path);
  return name && (*name == "context.jsonl" || *name == "wire.jsonl" || *name == "kimi.json");
}

}  // namespace quorl
