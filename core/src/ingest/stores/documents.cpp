#include "ingest/stores/documents.h"

#include <algorithm>
#include <optional>
#include <set>
#include <variant>

#include "fs/data_dir.h"
#include "fs/path_components.h"
#include "fs/state_files.h"
#include "ingest/discovery.h"
#include "ingest/registry.h"
#include "ingest/registry_ingest.h"
#include "ingest_cache/pass_results.h"
#include "ingest_cache/stamped_pass_stages.h"
#include "ingest/store_env.h"
#include "ingest/source_health.h"
#include "printable.h"
#include "text.h"
#include "text_hash.h"

namespace quorl {

namespace {

constexpr std::string_view UNREADABLE = "source-unreadable";
// Stands in for the record's path when there is no data directory to name.
constexpr std::string_view DATA_DIR_LABEL = "agent-history data directory";

std::string string_member_or(const json::Value& value, std::string_view key, std::string_view fallback) {
  const std::string* text = value.string_member(key);
  return text ? *text : std::string(fallback);
}

json::Value issue_row(std::string_view name, std::string kind, std::string path, std::string reason) {
  json::Value row = json::Value::object();
  row["kind"] = std::move(kind);
  row["name"] = name;
  row["path"] = std::move(path);
  row["reason"] = std::move(reason);
  json_state_entry(row) = UNREADABLE;
  return row;
}

// Whether two rows are about one path of one agent (or store).
bool same_path(const json::Value& a, const json::Value& b) {
  const std::string* pa = a.string_member("path");
  const std::string* pb = b.string_member("path");
  if (!pa || !pb || *pa != *pb) return false;
  for (std::string_view key : {"agent", "name"}) {
    const std::string* na = a.string_member(key);
    const std::string* nb = b.string_member(key);
    if (na && nb && *na != *nb) return false;
  }
  return true;
}

// Whether two issues are about one source. (A listing's row of an available
// path is no issue.)
bool same_source(const json::Value& a, const json::Value& b) {
  return a.string_member("kind") && b.string_member("kind") && same_path(a, b);
}

// Whether `issue` is about a path below the source of `above` (one agent or
// store): what lies below a directory that could not be looked at was not
// looked at either, and the record names only the directory.
bool below_source(const json::Value& issue, const json::Value& above) {
  if (!issue.string_member("kind")) return false;
  const std::string* path = issue.string_member("path");
  const std::string* top = above.string_member("path");
  if (!path || !top || *path == *top || !path_starts_with(*path, *top)) return false;
  // A note on a whole store (its read kept its last good rows, its root could
  // not be enumerated): what is named below it stands.
  if (const std::string* kind = above.string_member("kind");
      kind && (*kind == SOURCE_READ_INCOMPLETE_KIND || *kind == ingest_cache::ISSUE_SOURCE_ROOT_UNAVAILABLE))
    return false;
  for (std::string_view key : {"agent", "name"}) {
    const std::string* a = issue.string_member(key);
    const std::string* b = above.string_member(key);
    if (a && b && *a != *b) return false;
  }
  return true;
}

// The rows of one listing, or the issues of one summary row, kept one issue
// per source and none below another. A record written over many broken
// files holds thousands of issues, and a walk lists as many files: a row is
// found among those of its path's text, and the issues below a directory
// among those of its normalized text, so that no merge scans every row.
class Rows {
 public:
  Rows() = default;
  explicit Rows(json::Value::Array rows) {
    for (json::Value& row : rows) push(std::move(row));
  }

  void push(json::Value row) {
    rows_.emplace_back(std::move(row));
    const size_t at = rows_.size() - 1;
    if (const std::string* path = rows_[at]->string_member("path")) {
      by_path_[*path].push_back(at);
      if (rows_[at]->string_member("kind")) below_.emplace(normalized(*path), at);
    }
  }

  // `issue` takes the place of the first issue about its source when
  // `replaces`, else it goes only where none is.
  void place(json::Value issue, bool replaces) {
    if (auto at = first(issue, [&](const json::Value& r) { return same_source(r, issue); })) {
      if (replaces) *rows_[*at] = std::move(issue);
      return;
    }
    push(std::move(issue));
  }

  // A source the last index could not use is not listed as available too:
  // `row` takes the place of the first available row of its path, if any.
  bool replace_listed(json::Value& row) {
    auto at = first(row, [&](const json::Value& r) { return !r.string_member("kind") && same_path(r, row); });
    if (!at) return false;
    *rows_[*at] = std::move(row);
    if (const std::string* kind = rows_[*at]->string_member("kind"); kind)
      below_.emplace(normalized(*rows_[*at]->string_member("path")), *at);
    return true;
  }

  // Drops the issues below the source of `above` (`below_source`).
  void drop_below(const json::Value& above) {
    const std::string* top = above.string_member("path");
    if (!top) return;
    const std::string root = normalized(*top);
    std::vector<std::pair<std::string, size_t>> found;
    auto collect = [&](const std::string& prefix) {
      for (auto it = below_.lower_bound({prefix, 0}); it != below_.end() && it->first.starts_with(prefix); ++it)
        if (below_source(*rows_[it->second], above)) found.push_back(*it);
    };
    // Below the empty path or the root lies every path that begins with it.
    if (root.empty() || root == "/") {
      collect(root);
    } else {
      for (auto it = below_.lower_bound({root, 0}); it != below_.end() && it->first == root; ++it)
        if (below_source(*rows_[it->second], above)) found.push_back(*it);
      collect(root + "/");
    }
    for (const auto& entry : found) {
      rows_[entry.second].reset();
      below_.erase(entry);
    }
  }

  json::Value::Array take() {
    json::Value::Array out;
    out.reserve(rows_.size());
    for (auto& row : rows_)
      if (row) out.push_back(std::move(*row));
    return out;
  }

 private:
  static std::string normalized(const std::string& path) {
    auto text = ingest_cache::normalized_path_text(path);
    return text ? std::move(*text) : path;
  }
  // The first row of `row`'s path that `match` takes.
  template <class Match>
  std::optional<size_t> first(const json::Value& row, Match&& match) const {
    const std::string* path = row.string_member("path");
    if (!path) return std::nullopt;
    auto bucket = by_path_.find(*path);
    if (bucket == by_path_.end()) return std::nullopt;
    for (size_t at : bucket->second)
      if (rows_[at] && match(*rows_[at])) return at;
    return std::nullopt;
  }

  std::vector<std::optional<json::Value>> rows_;  // a dropped row is empty
  TextMap<std::vector<size_t>> by_path_;          // rows with a text path, in order
  std::set<std::pair<std::string, size_t>> below_;  // issues with a text path, by its normalized text
};

// One issue per source in `issues`, none below another: a health record's
// issue carries the cause the last `index` said, so it takes the place of
// what the walk found on the same source and below it.
void add_issue_once(json::Value& row, Rows& issues, const json::Value& issue) {
  json_state_entry(row) = UNREADABLE;
  issues.drop_below(issue);
  issues.place(issue, true);
}

json::Value synthesized_row(std::string_view name, const json::Value& issue) {
  json::Value row = json::Value::object();
  row["files"] = 0;
  row["issues"] = json::Value::Array{issue};
  row["name"] = name;
  row["newest_mtime_ms"] = nullptr;
  json_state_entry(row) = UNREADABLE;
  return row;
}

std::string utf8_text(std::string text) { return is_valid_utf8(text) ? std::move(text) : lossy_utf8(text); }

std::string document_text(const json::Value& document) {
  std::string out = document.dump();
  out += '\n';
  return out;
}

}  // namespace

json::Value health_record(std::string path, std::string reason) {
  return source_issue_json("all", "health-record-unreadable", path, reason);
}

json::Value health_record(std::string path, const Error& reason) {
  return health_record(std::move(path), reason.message());
}

json::Value& json_state_entry(json::Value& row) { return row["state"]; }

StoresHealth read_stores_health() {
  StoresHealth out;
  auto data_dir = fs::resolve_data_dir();
  if (!data_dir) {
    out.issues.push_back(health_record(std::string(DATA_DIR_LABEL), data_dir.error()));
    return out;
  }
  out.record_path = display_path(*data_dir / SOURCE_HEALTH_FILE);
  auto loaded = load_source_health_issues(*data_dir);
  if (!loaded) {
    out.issues.push_back(health_record(out.record_path, loaded.error()));
    return out;
  }
  out.issues = std::move(*loaded);
  out.loaded = true;
  return out;
}

json::Value store_summary_rows(const std::vector<StorePaths>& walks, const std::vector<json::Value>& health) {
  json::Value::Array rows;
  std::vector<Rows> issues;  // each row's
  rows.reserve(walks.size());
  issues.reserve(walks.size());
  for (const StorePaths& walk : walks) {
    uint64_t newest = 0;
    for (const auto& [path, mtime_ms] : walk.paths) newest = std::max(newest, mtime_ms);
    Rows& own = issues.emplace_back();
    for (const SourceIssue& issue : walk.issues) own.place(source_issue_json(issue), false);
    json::Value row = json::Value::object();
    row["files"] = static_cast<uint64_t>(walk.paths.size());
    row["issues"] = json::Value::array();
    // A token-keyed store changes its conversations without moving its files' times.
    row["mtime_tracks_content"] = walk.fingerprint != Fingerprint::Token;
    row["name"] = walk.name;
    row["newest_mtime_ms"] = newest;
    json_state_entry(row) = walk.issues.empty() ? "available" : UNREADABLE;
    rows.push_back(std::move(row));
  }
  // The first row of each name.
  TextMap<size_t> named;
  for (size_t i = 0; i < rows.size(); ++i) named.try_emplace(*rows[i].string_member("name"), i);

  for (const json::Value& issue : health) {
    const std::string agent = string_member_or(issue, "agent", "all");
    if (agent == "all" && !rows.empty()) {
      for (size_t i = 0; i < rows.size(); ++i) add_issue_once(rows[i], issues[i], issue);
      continue;
    }
    if (auto row = named.find(agent); agent != "all" && row != named.end()) {
      add_issue_once(rows[row->second], issues[row->second], issue);
      continue;
    }
    json::Value row = synthesized_row(agent, issue);
    issues.emplace_back(std::move(row["issues"].as_array()));
    named.try_emplace(agent, rows.size());
    rows.push_back(std::move(row));
  }
  for (size_t i = 0; i < rows.size(); ++i) rows[i]["issues"] = issues[i].take();
  return json::Value(std::move(rows));
}

json::Value store_path_rows(const std::vector<StorePaths>& walks, const std::vector<json::Value>& health) {
  // One row per source: the record's issue in place of the walk's, and of
  // the path's row as available.
  Rows rows;
  for (const StorePaths& walk : walks) {
    for (const auto& [path, mtime_ms] : walk.paths) {
      json::Value row = json::Value::object();
      row["name"] = walk.name;
      row["path"] = path;
      json_state_entry(row) = "available";
      rows.push(std::move(row));
    }
    for (const SourceIssue& issue : walk.issues)
      rows.place(issue_row(walk.name, issue.kind, issue.path, issue.reason), false);
  }
  for (const json::Value& issue : health) {
    json::Value row = issue_row(string_member_or(issue, "agent", "all"),
                                string_member_or(issue, "kind", "source-read-failed"),
                                string_member_or(issue, "path", ""), string_member_or(issue, "reason", "read failed"));
    rows.drop_below(row);
    if (!rows.replace_listed(row)) rows.place(std::move(row), true);
  }
  return json::Value(rows.take());
}

json::Value store_token_rows(std::span<const Adapter* const> adapters) {
  json::Value::Array rows;
  for (const Adapter* adapter : adapters) {
    if (adapter->fingerprint() != Fingerprint::Token) continue;
    const std::string_view name = adapter->name();
    TokenSnapshot census = adapter->intake_token_snapshot();
    if (auto* tokens = std::get_if<TokenSnapshot::Tokens>(&census.form)) {
      for (auto& [id, token] : tokens->pairs) {
        json::Value row = json::Value::object();
        row["id"] = utf8_text(std::move(id));
        row["key"] = utf8_text(std::move(token));
        row["name"] = name;
        json_state_entry(row) = "token";
        rows.push_back(std::move(row));
      }
    } else if (auto* unreadable = std::get_if<TokenSnapshot::Unreadable>(&census.form)) {
      for (auto& [path, reason, kind] : unreadable->pairs) {
        if (!is_valid_utf8(path.native())) {
          // Such a path cannot be named exactly in the document; the row says
          // so instead of the census failure, and the other rows still go out.
          Error error = invalid_utf8_path_error();
          warn_source_skip(name, path, error);
          SourceIssue issue = io_error_code(name, path, error);
          rows.push_back(issue_row(name, std::move(issue.kind), std::move(issue.path), std::move(issue.reason)));
          continue;
        }
        rows.push_back(issue_row(name, "token-census-unreadable", path.native(), utf8_text(std::move(reason))));
      }
    }
  }
  return json::Value(std::move(rows));
}

std::string stores_summary_output() {
  StoresHealth health = read_stores_health();
  return document_text(store_summary_rows(probe_store_paths(), health.issues));
}

std::string stores_paths_output() {
  StoresHealth health = read_stores_health();
  return document_text(store_path_rows(probe_store_paths(), health.issues));
}

std::string stores_tokens_output() {
  ingest::PinnedStoreEnv env(ingest::read_store_env());
  return document_text(store_token_rows(ADAPTERS));
}

}  // namespace quorl
