#include "ingest/source_health.h"

#include <algorithm>
#include <map>
#include <numeric>

#include "fs/moving_sources.h"
#include "fs/path_components.h"
#include "fs/state_files.h"
#include "harness_policy.h"
#include "ingest/discovery.h"
#include "ingest/helpers.h"
#include "ingest/registry.h"
#include "ingest/registry_ingest.h"
#include "ingest/sqlite_snapshot.h"
#include "ingest_cache/agent_paths.h"
#include "ingest_cache/pass_results.h"
#include "json/reader.h"
#include "printable.h"
#include "text.h"

namespace quorl {

namespace {

// .source-health.json, one compact object without a final line feed:
//   {"code":"source-unreadable","issues":[issue, ...]}
// Issues this module creates have the four text members agent, kind, path,
// reason; issues read back stay whatever objects they are. The members of
// every object are written in byte order of their names, and each issue's
// text is also its sort key, so the escaping is part of the format.
constexpr std::string_view RECORD_HEAD = R"({"code":"source-unreadable","issues":[)";
constexpr std::string_view RECORD_TAIL = "]}";
constexpr std::string_view SOURCE_UNREADABLE_CODE = "source-unreadable";
constexpr std::string_view MALFORMED = "source health record is malformed";

std::filesystem::path record_path(const std::filesystem::path& data_dir) { return data_dir / SOURCE_HEALTH_FILE; }

std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

bool agent_is(const json::Value& issue, std::string_view selection) {
  const std::string* agent = issue.string_member("agent");
  return agent && *agent == selection;
}

void drop_selection(std::vector<json::Value>& issues, std::string_view selection) {
  std::erase_if(issues, [&](const json::Value& issue) { return agent_is(issue, selection); });
}

std::string omitted_issue_text(std::string_view agent, uint64_t omitted) {
  return source_issue_json(agent, ISSUES_OMITTED_KIND, "",
                      std::to_string(omitted) + " more issue(s) left out to keep this record within " +
                          std::to_string(SOURCE_HEALTH_LIMIT) + " bytes")
      .dump();
}

// Which of several issues on one source a report keeps: the one whose cause
// the run said. Discovery says each issue of its walk as it meets it, before
// anything is read; a token census says nothing, as the collection that reads
// its store says the cause; a read issue was said by its reader.
enum class Said : uint8_t { by_discovery, by_reader, nowhere };

// One issue per (agent, path), the paths compared component by component:
// the preflight's and the read's issues, in that order, each replaced only by
// one said earlier. None below another of its agent that was said: what
// lies below a directory that could not be looked at was not looked at
// either, and its warning names only the directory. A census's issue was
// said nowhere, and what its store's reader said below it stands; so does
// what is named below a store whose read kept its last good rows.
// A note that a store's read kept its last good rows, or that its root could
// not be enumerated, names no path that could not be looked at: what is
// named below it stands.
bool retained_note(const json::Value& issue) {
  const std::string* kind = issue.string_member("kind");
  return kind && (*kind == SOURCE_READ_INCOMPLETE_KIND || *kind == ingest_cache::ISSUE_SOURCE_ROOT_UNAVAILABLE);
}

std::vector<json::Value> one_issue_per_source(std::span<const SourceIssue> source_issues,
                                              std::span<const SourceReadIssue> read_issues) {
  using Source = std::pair<std::string_view, std::string>;  // agent, path text
  auto before = [](const Source& a, const Source& b) {
    if (a.first != b.first) return a.first < b.first;
    return compare_paths(std::string_view(a.second), std::string_view(b.second)) < 0;
  };
  std::map<Source, size_t, decltype(before)> position(before);
  std::vector<std::pair<Said, json::Value>> kept;
  auto offer = [&](std::string_view agent, std::string path, std::string_view kind, std::string_view reason,
                   Said said) {
    auto [at, first] = position.try_emplace(Source{agent, path}, kept.size());
    if (first) {
      kept.emplace_back(said, source_issue_json(agent, kind, path, reason));
    } else if (said < kept[at->second].first) {
      kept[at->second] = {said, source_issue_json(agent, kind, path, reason)};
    }
  };
  for (const SourceIssue& i : source_issues)
    offer(i.agent, i.path, i.kind, i.reason, i.kind == CENSUS_UNREADABLE_KIND ? Said::nowhere : Said::by_discovery);
  for (const SourceReadIssue& i : read_issues) offer(i.agent, lossy_utf8(i.path), i.kind, i.reason, Said::by_reader);

  // The map holds an agent's paths in component order, so the paths below
  // one follow it.
  std::vector<bool> below(kept.size(), false);
  const Source* above = nullptr;
  for (auto it = position.begin(); it != position.end(); ++it) {
    const auto& [source, at] = *it;
    // A note on a whole store gives way to what is named below it, which
    // says the cause.
    if (retained_note(kept[at].second)) {
      auto next = std::next(it);
      if (next != position.end() && next->first.first == source.first &&
          path_starts_with(next->first.second, source.second)) {
        below[at] = true;
        continue;
      }
    }
    if (above && above->first == source.first && path_starts_with(source.second, above->second)) {
      below[at] = true;
    } else if (kept[at].first != Said::nowhere && !retained_note(kept[at].second)) {
      above = &source;
    } else {
      above = nullptr;
    }
  }
  std::vector<json::Value> out;
  out.reserve(kept.size());
  for (size_t i = 0; i < kept.size(); ++i)
    if (!below[i]) out.push_back(std::move(kept[i].second));
  return out;
}

}  // namespace

json::Value source_issue_json(std::string_view agent, std::string_view kind, std::string_view path,
                              std::string_view reason) {
  json::Value v = json::Value::object();
  v["agent"] = json::Value(agent);
  v["kind"] = json::Value(kind);
  v["path"] = json::Value(path);
  v["reason"] = json::Value(reason);
  return v;
}

json::Value source_issue_json(const SourceIssue& issue) {
  return source_issue_json(issue.agent, issue.kind, issue.path, issue.reason);
}

Status write_source_health(const std::filesystem::path& data_dir, std::vector<json::Value> issues) {
  // Render each key once and sort (text, position) pairs; the stable sort
  // keeps equal texts in their order, and equal neighbours are duplicates.
  std::vector<std::string> texts;
  texts.reserve(issues.size());
  for (const json::Value& issue : issues) texts.push_back(issue.dump());
  std::vector<size_t> order(issues.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return texts[a] < texts[b]; });
  order.erase(std::unique(order.begin(), order.end(), [&](size_t a, size_t b) { return texts[a] == texts[b]; }),
              order.end());

  const uint64_t frame = RECORD_HEAD.size() + RECORD_TAIL.size();
  uint64_t all = frame + (order.empty() ? 0 : order.size() - 1);
  for (size_t i : order) all += texts[i].size();

  std::vector<std::string_view> kept;
  std::string omitted_text;
  if (all <= SOURCE_HEALTH_LIMIT) {
    kept.reserve(order.size());
    for (size_t i : order) kept.emplace_back(texts[i]);
  } else {
    // A record the reader refuses would fail every later run for good, so the
    // tail of the sorted list gives way to one issue that counts it.
    // common[k]: the agent text shared by every issue from position k on, if any.
    std::vector<std::optional<std::string_view>> common(order.size() + 1);
    bool shared = true;
    for (size_t k = order.size(); k-- > 0;) {
      const json::Value& issue = issues[order[k]];
      const std::string* agent = nullptr;
      if (issue.is_object()) {
        auto it = issue.as_object().find("agent");
        if (it != issue.as_object().end()) agent = it->second.if_string();
      }
      shared = shared && agent && (k + 1 == order.size() || *common[k + 1] == *agent);
      if (shared) common[k] = *agent;
    }
    // Longest prefix that fits with a comma per kept issue, then shorten it
    // until the counting issue fits as well.
    uint64_t used = frame;
    size_t k = 0;
    while (k < order.size() && used + texts[order[k]].size() + 1 <= SOURCE_HEALTH_LIMIT) {
      used += texts[order[k]].size() + 1;
      ++k;
    }
    for (;; --k) {
      omitted_text = omitted_issue_text(common[k].value_or("all"), order.size() - k);
      if (used + omitted_text.size() <= SOURCE_HEALTH_LIMIT || k == 0) break;
      used -= texts[order[k - 1]].size() + 1;
    }
    kept.reserve(k + 1);
    for (size_t i = 0; i < k; ++i) kept.emplace_back(texts[order[i]]);
    kept.insert(std::upper_bound(kept.begin(), kept.end(), std::string_view(omitted_text)), omitted_text);
  }

  std::string out;
  out.reserve(std::min<uint64_t>(all, SOURCE_HEALTH_LIMIT));
  out += RECORD_HEAD;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += ',';
    out += kept[i];
  }
  out += RECORD_TAIL;
  return write_file_atomically(record_path(data_dir), out);
}

Result<std::vector<json::Value>> load_source_health_issues(const std::filesystem::path& data_dir) {
  auto bytes = read_file_guarded(record_path(data_dir), SOURCE_HEALTH_LIMIT);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::vector<json::Value>{};

  json::Parser parser;
  auto root = parser.parse(**bytes);
  if (!root) return fail(root.error().to_error());
  auto code = root->find("code");
  auto list = root->find("issues");
  if (!root->is_object() || !code || code->get_string() != SOURCE_UNREADABLE_CODE || !list || !list->is_array())
    return fail(Error(ErrorKind::invalid_data, std::string(MALFORMED)));
  std::vector<json::Value> issues;
  issues.reserve(list->size());
  for (json::View issue : list->elements()) {
    if (!issue.is_object()) return fail(Error(ErrorKind::invalid_data, std::string(MALFORMED)));
    issues.push_back(json::Value::from(issue));
  }
  return issues;
}

std::vector<SourceIssue> lapsed_source_issues(std::span<const json::Value> recorded, std::string_view selection,
                                              std::span<const SourceIssue> current) {
  auto text = [](const json::Value& issue, std::string_view key) {
    const std::string* member = issue.string_member(key);
    return member ? *member : std::string();
  };
  // The current issues' paths, each recorded issue looked up once.
  ingest_cache::AgentPathSet now;
  for (const SourceIssue& c : current) now.insert(c.agent, c.path);
  std::vector<SourceIssue> out;
  for (const json::Value& issue : recorded) {
    if (selection != "all" && !agent_is(issue, selection)) continue;
    SourceIssue i{text(issue, "agent"), text(issue, "path"), text(issue, "kind"), text(issue, "reason")};
    // What a record too big to hold left out stands while its agent has issues.
    const bool omitted = i.kind == ISSUES_OMITTED_KIND;
    const bool stands = omitted ? !current.empty() && (i.agent == "all" || now.any_of(i.agent))
                                : now.any_at_or_above(i.agent, i.path);
    if (!stands) out.push_back(std::move(i));
  }
  return out;
}

namespace {

// The record's issues for a run about to rewrite it; an error names the record.
Result<std::vector<json::Value>> load_record(const std::filesystem::path& data_dir) {
  auto issues = load_source_health_issues(data_dir);
  if (!issues) return fail(cannot_read_error(record_path(data_dir), issues.error()));
  return issues;
}

}  // namespace

Status update_source_health(const std::filesystem::path& data_dir, std::string_view selection) {
  if (selection == "all") return remove_file_if_exists(record_path(data_dir));
  auto issues = load_record(data_dir);
  if (!issues) return std::unexpected(std::move(issues.error()));
  drop_selection(*issues, selection);
  if (issues->empty()) return remove_file_if_exists(record_path(data_dir));
  return write_source_health(data_dir, std::move(*issues));
}

Status incomplete_ingest_report(const std::filesystem::path& data_dir, std::string_view selection,
                                std::span<const SourceIssue> source_issues,
                                std::span<const SourceReadIssue> read_issues, std::string_view reason) {
  auto issues = load_record(data_dir);
  if (!issues) return std::unexpected(std::move(issues.error()));
  if (selection == "all")
    issues->clear();
  else
    drop_selection(*issues, selection);

  for (json::Value& issue : one_issue_per_source(source_issues, read_issues)) issues->push_back(std::move(issue));

  // Without a named source, each selected adapter is marked incomplete as a
  // whole, so that the record always says which agent to retry.
  if (source_issues.empty() && read_issues.empty()) {
    if (auto adapters = select_adapters(selection)) {
      for (const Adapter* a : *adapters)
        issues->push_back(source_issue_json(a->name(), INGEST_INCOMPLETE_KIND, path_text(a->store_root()), reason));
    } else {
      issues->push_back(
          source_issue_json(selection, INGEST_INCOMPLETE_KIND, path_text(ingest::adapter_home_dir()), reason));
    }
  }
  return write_source_health(data_dir, std::move(*issues));
}

std::optional<std::string> format_source_issue(std::span<const SourceIssue> source_issues,
                                               std::span<const SourceReadIssue> read_issues) {
  auto line = [](std::string_view agent, std::string_view path, std::string_view kind, std::string_view reason) {
    std::string out = "agent ";
    out.append(agent).append(": ").append(path).append(" (").append(kind).append(": ").append(reason).append(")");
    return out;
  };
  if (!source_issues.empty()) {
    const SourceIssue& i = source_issues.front();
    return line(i.agent, i.path, i.kind, i.reason);
  }
  if (!read_issues.empty()) {
    const SourceReadIssue& i = read_issues.front();
    return line(i.agent, lossy_utf8(i.path), i.kind, i.reason);
  }
  return std::nullopt;
}

SourceValidation validate_sources(std::string_view selection, std::optional<std::string_view> preflight,
                                  std::string_view expected_identity, bool ingest_clean, bool skips_only) {
  using V = SourceValidation;
  if (!preflight || !(ingest_clean || skips_only)) return V{V::Unconfirmed{}};

  std::string candidate;
  if (skips_only || snapshot_complete(*preflight)) {
    // After a clean read a complete observation, which holds no issue,
    // confirms the preflight whether or not a source moved on since (below):
    // it keeps no file list and is not encoded. One that is not complete is
    // made again whole, for its bytes.
    auto observed = observe_sources(selection, selection, false, skips_only);
    const bool confirms = observed && !skips_only && observed->complete;
    if (observed && !confirms && !skips_only) observed = observe_sources(selection, selection, false);
    Result<std::string> current = observed ? Result<std::string>() : fail(std::move(observed).error());
    if (observed && !confirms) current = encode_source_snapshot(*observed);
    if (!current) {
      if (skips_only) return V{V::Unconfirmed{}};
      return V{V::SourceUnreadable{{}, current.error().message()}};
    }
    if (confirms) {
      candidate = std::string(*preflight);
    } else if (*current == *preflight) {
      candidate = std::move(*current);
    } else if (skips_only) {
      return V{V::Unconfirmed{}};
    } else {
      auto issues = snapshot_issues(*current);
      // A store only busy now, or a source that moved or changed form since
      // it was read, was read whole before: nothing read is in doubt, only
      // this observation of it, which the next run makes again. What moved
      // was said, and the run records it.
      const bool only_moving = std::ranges::all_of(issues, [](const SourceIssue& i) {
        return busy_sqlite_store(std::filesystem::path(i.path)).has_value() || moving_source(i.path).has_value();
      });
      if (!issues.empty() && only_moving) {
        std::erase_if(issues, [](const SourceIssue& i) { return !moving_source(i.path); });
        return V{V::Unconfirmed{std::move(issues)}};
      }
      if (!issues.empty())
        return V{V::SourceUnreadable{std::move(issues), "a source was unreadable during postflight validation"}};
      // Sources moved on after a clean read: what was read matches the
      // preflight, so that is the snapshot to publish; the next run sees the
      // change and reads again.
      if (!ingest_clean || !snapshot_complete(*current)) return V{V::Unconfirmed{}};
      candidate = std::string(*preflight);
    }
  } else {
    auto issues = snapshot_issues(*preflight);
    if (!issues.empty()) return V{V::SourceUnreadable{std::move(issues), "a source was unreadable during validation"}};
    return V{V::Unconfirmed{}};
  }

  auto policy = load_harness_policy();
  if (!policy || policy->identity != expected_identity) return V{V::Unconfirmed{}};
  return V{V::Confirmed{std::move(candidate), std::move(policy->identity)}};
}

Result<std::optional<SourceValidation::Confirmed>> resolve_source_validation(const std::filesystem::path& data_dir,
                                                                             std::string_view selection,
                                                                             SourceValidation validation) {
  if (auto* confirmed = std::get_if<SourceValidation::Confirmed>(&validation.form)) return std::move(*confirmed);
  if (auto* unconfirmed = std::get_if<SourceValidation::Unconfirmed>(&validation.form)) {
    if (!unconfirmed->moved.empty())
      if (auto st = incomplete_ingest_report(data_dir, selection, unconfirmed->moved, {},
                                             "a source moved while the run read it");
          !st)
        return std::unexpected(std::move(st.error()));
    return std::nullopt;
  }
  auto* unreadable = std::get_if<SourceValidation::SourceUnreadable>(&validation.form);
  if (auto st = incomplete_ingest_report(data_dir, selection, unreadable->issues, {}, unreadable->reason); !st)
    return std::unexpected(std::move(st.error()));
  // The record holds every issue; the message names the first.
  std::string detail = unreadable->issues.empty()
                           ? printable(unreadable->reason)
                           : printable(unreadable->issues.front().path) + ": " + unreadable->issues.front().reason;
  return fail("source-unreadable: " + detail + "; retained the old generation");
}

// .source_absence_pending: the header line "quorl-source-absence-v1", then
// one agent name per line in ascending byte order, each ending in a line feed.
Status write_source_absence_marker(const std::filesystem::path& path, const std::set<std::string>& names) {
  std::string out(SOURCE_ABSENCE_MARKER_HEADER);
  for (const std::string& name : names) {
    out += name;
    out += '\n';
  }
  return write_file_atomically(path, out);
}

Result<std::optional<std::set<std::string>>> read_source_absence_marker(const std::filesystem::path& path) {
  auto bytes = read_file_guarded(path, SOURCE_ABSENCE_MARKER_LIMIT);
  if (!bytes) return fail(cannot_read_error(path, bytes.error()));
  if (!*bytes) return std::nullopt;
  std::string_view text = **bytes;
  if (!is_valid_utf8(text) || !text.starts_with(SOURCE_ABSENCE_MARKER_HEADER)) return std::nullopt;
  text.remove_prefix(SOURCE_ABSENCE_MARKER_HEADER.size());

  std::set<std::string> names;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) names.emplace(line);
  }
  return names;
}

}  // namespace quorl
