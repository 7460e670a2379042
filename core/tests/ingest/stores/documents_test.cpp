/*
 * Checks how the results of store walks and the issues of a health record become summary, path and
 * token rows. Small inputs are compared with JSON written out by hand; a large generated one is
 * compared with `scan`, a plain merge that goes through the whole list for every issue. The
 * comparisons use dumped text, so the order of rows and issues counts as much as their content.
 * Token rows come from adapters instead of walks, and their warnings are read back from standard
 * error.
 */
#include "ingest/stores/documents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "process_capture.h"
#include "ingest/fake_adapter.h"
#include "fs/path_components.h"
#include "ingest/source_health.h"

namespace quorl {
namespace {

using testing::capture_fd;
using testing::TestAdapter;

json::Value issue(std::string_view agent, std::string_view kind, std::string_view path, std::string_view reason) {
  return source_issue_json(agent, kind, path, reason);
}

// One store with files, one with only an issue and one keyed by token. The unequal mtimes 5 and 9
// let the summary show that it reports the newest.
const StorePaths CLAUDE{"claude", Fingerprint::Stat, {{"/h/a.jsonl", 5}, {"/h/b.jsonl", 9}}, {}};
const StorePaths CODEX{
    "codex", Fingerprint::Stat, {}, {{"codex", "/h/x", "unsupported-link", "symlink sources are not followed"}}};
const StorePaths CRUSH{"crush", Fingerprint::Token, {{"/h/crush.db", 3}}, {}};

// A walked agent without files reports newest_mtime_ms 0. Any issue turns its summary state to
// source-unreadable, and among the path rows the issue gets a row of its own after the files of
// its walk. mtime_tracks_content is false for the token-keyed store.
TEST(StoresRows, SummaryAndPathRowsFollowTheWalkResults) {
  EXPECT_EQ(store_summary_rows({}, {}).dump(), "[]");
  EXPECT_EQ(store_path_rows({}, {}).dump(), "[]");
  EXPECT_EQ(
      store_summary_rows({CLAUDE, CODEX, CRUSH}, {}).dump(),
      R"([{"files":2,"issues":[],"mtime_tracks_content":true,"name":"claude","newest_mtime_ms":9,"state":"available"},)"
      R"({"files":0,"issues":[{"agent":"codex","kind":"unsupported-link","path":"/h/x","reason":"symlink sources are not followed"}],)"
      R"("mtime_tracks_content":true,"name":"codex","newest_mtime_ms":0,"state":"source-unreadable"},)"
      R"({"files":1,"issues":[],"mtime_tracks_content":false,"name":"crush","newest_mtime_ms":3,"state":"available"}])");
  EXPECT_EQ(
      store_path_rows({CLAUDE, CODEX, CRUSH}, {}).dump(),
      R"([{"name":"claude","path":"/h/a.jsonl","state":"available"},)"
      R"({"name":"claude","path":"/h/b.jsonl","state":"available"},)"
      R"({"kind":"unsupported-link","name":"codex","path":"/h/x","reason":"symlink sources are not followed","state":"source-unreadable"},)"
      R"({"name":"crush","path":"/h/crush.db","state":"available"}])");
}

// Health issues are merged into what the walks found, and the two documents differ in how: the
// summary adds an issue to its agent's row, or to every row for agent "all", while the path rows
// list it once under its own name.
TEST(StoresRows, HealthIssuesMergeIntoRows) {
  const json::Value a = issue("codex", "permission-denied", "/h/c", "denied");
  const json::Value b = issue("codex", "io-error", "/h/d", "broken");
  const json::Value all = issue("all", "health-record-unreadable", "/d/.source-health.json", "bad");
  const json::Value claude = issue("claude", "not-found", "/h/a.jsonl", "gone");
  json::Value bare = json::Value::object();
  bare["note"] = 1;
  const std::string claude_files = R"({"name":"claude","path":"/h/a.jsonl","state":"available"},)"
                                   R"({"name":"claude","path":"/h/b.jsonl","state":"available"},)";
  struct Case {
    const char* name;
    std::vector<StorePaths> walks;
    std::vector<json::Value> health;
    std::string summary;
    std::string paths;
  };
  // A row that exists only because of health issues has a null newest_mtime_ms and no
  // mtime_tracks_content, unlike a walked agent without files. Issues keep the order they came in:
  // permission-denied stays before io-error. In the directory case "/h/.cline" displaces
  // "/h/.cline/data/tasks" but not "/h/.cline-x", which only shares leading characters, nor kimi's
  // issue, which belongs to another agent.
  const std::vector<Case> cases = {
      {"issues of an agent without a row share one new row, repeats listed once",
       {CLAUDE},
       {a, b, a},
       R"([{"files":2,"issues":[],"mtime_tracks_content":true,"name":"claude","newest_mtime_ms":9,"state":"available"},)"
       R"({"files":0,"issues":[{"agent":"codex","kind":"permission-denied","path":"/h/c","reason":"denied"},)"
       R"({"agent":"codex","kind":"io-error","path":"/h/d","reason":"broken"}],"name":"codex","newest_mtime_ms":null,"state":"source-unreadable"}])",
       "[" + claude_files +
           R"({"kind":"permission-denied","name":"codex","path":"/h/c","reason":"denied","state":"source-unreadable"},)"
           R"({"kind":"io-error","name":"codex","path":"/h/d","reason":"broken","state":"source-unreadable"}])"},
      {"an issue of agent all marks every row",
       {CLAUDE, CRUSH},
       {all},
       R"([{"files":2,"issues":[{"agent":"all","kind":"health-record-unreadable","path":"/d/.source-health.json","reason":"bad"}],)"
       R"("mtime_tracks_content":true,"name":"claude","newest_mtime_ms":9,"state":"source-unreadable"},)"
       R"({"files":1,"issues":[{"agent":"all","kind":"health-record-unreadable","path":"/d/.source-health.json","reason":"bad"}],)"
       R"("mtime_tracks_content":false,"name":"crush","newest_mtime_ms":3,"state":"source-unreadable"}])",
       "[" + claude_files +
           R"({"name":"crush","path":"/h/crush.db","state":"available"},)"
           R"({"kind":"health-record-unreadable","name":"all","path":"/d/.source-health.json","reason":"bad","state":"source-unreadable"}])"},
      {"without rows an issue of agent all makes a row named all",
       {},
       {all, a},
       R"([{"files":0,"issues":[{"agent":"all","kind":"health-record-unreadable","path":"/d/.source-health.json","reason":"bad"}],)"
       R"("name":"all","newest_mtime_ms":null,"state":"source-unreadable"},)"
       R"({"files":0,"issues":[{"agent":"codex","kind":"permission-denied","path":"/h/c","reason":"denied"}],)"
       R"("name":"codex","newest_mtime_ms":null,"state":"source-unreadable"}])",
       R"([{"kind":"health-record-unreadable","name":"all","path":"/d/.source-health.json","reason":"bad","state":"source-unreadable"},)"
       R"({"kind":"permission-denied","name":"codex","path":"/h/c","reason":"denied","state":"source-unreadable"}])"},
      // A source the last index could not use is not listed as available.
      {"an issue of an agent with a row joins it, in place of its path's row",
       {CLAUDE},
       {claude, claude},
       R"([{"files":2,"issues":[{"agent":"claude","kind":"not-found","path":"/h/a.jsonl","reason":"gone"}],)"
       R"("mtime_tracks_content":true,"name":"claude","newest_mtime_ms":9,"state":"source-unreadable"}])",
       R"([{"kind":"not-found","name":"claude","path":"/h/a.jsonl","reason":"gone","state":"source-unreadable"},)"
       R"({"name":"claude","path":"/h/b.jsonl","state":"available"}])"},
      {"an issue the walk lists already is listed once",
       {CODEX},
       {issue("codex", "unsupported-link", "/h/x", "symlink sources are not followed")},
       R"([{"files":0,"issues":[{"agent":"codex","kind":"unsupported-link","path":"/h/x","reason":"symlink sources are not followed"}],)"
       R"("mtime_tracks_content":true,"name":"codex","newest_mtime_ms":0,"state":"source-unreadable"}])",
       R"([{"kind":"unsupported-link","name":"codex","path":"/h/x","reason":"symlink sources are not followed","state":"source-unreadable"}])"},
      // What lies below a directory that could not be looked at was not
      // looked at either: the walk's issues there give way to the record's.
      {"an issue of a directory takes the place of the walk's below it, of its agent only",
       {StorePaths{"cline", Fingerprint::Always, {}, {{"cline", "/h/.cline/data/tasks", "permission-denied", "denied"},
                                                      {"cline", "/h/.cline-x", "permission-denied", "denied"}}},
        StorePaths{"kimi", Fingerprint::Always, {}, {{"kimi", "/h/.cline/data/k", "permission-denied", "denied"}}}},
       {issue("cline", "permission-denied", "/h/.cline", "denied")},
       R"([{"files":0,"issues":[{"agent":"cline","kind":"permission-denied","path":"/h/.cline-x","reason":"denied"},)"
       R"({"agent":"cline","kind":"permission-denied","path":"/h/.cline","reason":"denied"}],)"
       R"("mtime_tracks_content":true,"name":"cline","newest_mtime_ms":0,"state":"source-unreadable"},)"
       R"({"files":0,"issues":[{"agent":"kimi","kind":"permission-denied","path":"/h/.cline/data/k","reason":"denied"}],)"
       R"("mtime_tracks_content":true,"name":"kimi","newest_mtime_ms":0,"state":"source-unreadable"}])",
       R"([{"kind":"permission-denied","name":"cline","path":"/h/.cline-x","reason":"denied","state":"source-unreadable"},)"
       R"({"kind":"permission-denied","name":"kimi","path":"/h/.cline/data/k","reason":"denied","state":"source-unreadable"},)"
       R"({"kind":"permission-denied","name":"cline","path":"/h/.cline","reason":"denied","state":"source-unreadable"}])"},
      {"an issue without its members counts for all and gets default texts",
       {CLAUDE},
       {bare},
       R"([{"files":2,"issues":[{"note":1}],"mtime_tracks_content":true,"name":"claude","newest_mtime_ms":9,"state":"source-unreadable"}])",
       "[" + claude_files +
           R"({"kind":"source-read-failed","name":"all","path":"","reason":"read failed","state":"source-unreadable"}])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store_summary_rows(c.walks, c.health).dump(), c.summary) << c.name;
    EXPECT_EQ(store_path_rows(c.walks, c.health).dump(), c.paths) << c.name;
  }
}

// The merge one scan of every row per issue, as a reference for many.
namespace scan {

// Paths must be spelled identically, so "/x" and "/x/" differ, and a missing path matches nothing.
// Agent and name count against a match only when both values carry that member and disagree.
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

// Both need a kind, but not the same kind: a permission-denied and a source-invalid for one path
// are one source. Available rows have no kind and so never match.
bool same_source(const json::Value& a, const json::Value& b) {
  return a.string_member("kind") && b.string_member("kind") && same_path(a, b);
}

// True when `issue` lies beneath the path of `above` and their agents do not conflict. Available
// rows are never below anything because they lack a kind, so files under an unreadable directory
// stay listed.
bool below(const json::Value& issue, const json::Value& above) {
  if (!issue.string_member("kind")) return false;
  const std::string* path = issue.string_member("path");
  const std::string* top = above.string_member("path");
  if (!path || !top || *path == *top || !path_starts_with(*path, *top)) return false;
  // An issue of either of these two kinds displaces nothing beneath it.
  if (const std::string* kind = above.string_member("kind");
      kind && (*kind == "source-read-incomplete" || *kind == "source-root-unavailable"))
    return false;
  for (std::string_view key : {"agent", "name"}) {
    const std::string* a = issue.string_member(key);
    const std::string* b = above.string_member(key);
    if (a && b && *a != *b) return false;
  }
  return true;
}

json::Value issue_row(std::string_view name, std::string_view kind, std::string_view path, std::string_view reason) {
  json::Value row = json::Value::object();
  row["kind"] = kind;
  row["name"] = name;
  row["path"] = path;
  row["reason"] = reason;
  row["state"] = "source-unreadable";
  return row;
}

// Keeps one entry per source. With `replaces` false the entry already there wins, as for a walk's
// own issues; with true the new one takes over at the old position, so the order of the list does
// not change.
void place(json::Value::Array& issues, json::Value issue, bool replaces) {
  auto at = std::ranges::find_if(issues, [&](const json::Value& i) { return same_source(i, issue); });
  if (at == issues.end()) {
    issues.push_back(std::move(issue));
  } else if (replaces) {
    *at = std::move(issue);
  }
}

// Lists the walks first, each with its files and then its issues, and then applies the health
// issues one by one. Later issues see the rows left by earlier ones, so the order of `health`
// affects the result.
json::Value path_rows(const std::vector<StorePaths>& walks, const std::vector<json::Value>& health) {
  json::Value::Array rows;
  for (const StorePaths& walk : walks) {
    for (const auto& [path, mtime_ms] : walk.paths) {
      json::Value row = json::Value::object();
      row["name"] = walk.name;
      row["path"] = path;
      row["state"] = "available";
      rows.push_back(std::move(row));
    }
    for (const SourceIssue& i : walk.issues) place(rows, issue_row(walk.name, i.kind, i.path, i.reason), false);
  }
  for (const json::Value& issue : health) {
    auto text = [&](std::string_view key, std::string_view fallback) {
      const std::string* t = issue.string_member(key);
      return t ? *t : std::string(fallback);
    };
    // The defaults apply to missing members and to ones that are not strings. The agent goes into
    // "name", the member the walk's rows carry, so that the two can be compared.
    json::Value row = issue_row(text("agent", "all"), text("kind", "source-read-failed"), text("path", ""),
                                text("reason", "read failed"));
    // Erasing has to come before the search, since it moves the remaining rows and would
    // invalidate `listed`.
    std::erase_if(rows, [&](const json::Value& i) { return below(i, row); });
    // An available row with the same path gives its position to the issue. From then on it has a
    // kind, so a repeat of the issue goes through place and overwrites it there. An issue named
    // "all" does not take over claude's row, because both names are present and differ.
    auto listed = std::ranges::find_if(rows, [&](const json::Value& r) { return !r.string_member("kind") && same_path(r, row); });
    if (listed != rows.end()) {
      *listed = std::move(row);
    } else {
      place(rows, std::move(row), true);
    }
  }
  return json::Value(std::move(rows));
}

}  // namespace scan

TEST(StoresRows, ManyIssuesMergeAsOneScanPerIssueWould) {
  // A walk of thousands of files with issues of its own, and a health
  // record of thousands of issues: on listed files, on directories above
  // the walk's issues, repeated, spelled otherwise, of other agents.
  StorePaths claude{"claude", Fingerprint::Stat, {}, {}};
  StorePaths codex{"codex", Fingerprint::Stat, {}, {}};
  // The same number gives the same path each time, which is how health issues hit walked files: 17
  // gives "/h/p4/s2/f17". The remainders spread the files over 65 directories.
  auto path = [](int i) { return "/h/p" + std::to_string(i % 13) + "/s" + std::to_string(i % 5) + "/f" + std::to_string(i); };
  for (int i = 0; i < 3000; ++i) {
    // File and issue overlap on purpose: 6 gets an available row and an issue row of claude, 12
    // only the issue, 1 only the file.
    if (i % 4 != 0) claude.paths.emplace_back(path(i), static_cast<uint64_t>(i));
    if (i % 6 == 0) claude.issues.push_back({"claude", path(i), "permission-denied", "denied"});
    if (i % 9 == 0) codex.issues.push_back({"codex", path(i), "unsupported-link", "link"});
  }
  std::vector<json::Value> health;
  for (int i = 0; i < 2500; ++i) {
    // 7919 shares no factor with 3000, so 2500 steps reach 2500 different files in scattered
    // order: 1 gives 1919, 2 gives 838.
    const int f = (i * 7919) % 3000;
    std::string at = path(f);
    // Three further spellings, each once in 40: a directory such as "/h/p5" for i = 40, a deeper
    // one with a final separator such as "/h/p8/s4/" for i = 1, and a file path with a doubled
    // separator.
    if (i % 40 == 0) at = "/h/p" + std::to_string(f % 13);                    // a directory
    else if (i % 40 == 1) at = "/h/p" + std::to_string(f % 13) + "/s" + std::to_string(f % 5) + "/";
    else if (i % 40 == 2) at = "/h//p" + std::to_string(f % 13) + "/s" + std::to_string(f % 5) + "/f" + std::to_string(f);
    // The first condition wins: 161 is divisible by both 7 and 23 and goes to codex.
    const std::string agent = i % 7 == 0 ? "codex" : i % 23 == 0 ? "all" : "claude";
    const std::string kind = i % 29 == 0 ? "source-read-incomplete" : "source-invalid";
    // The same source spelled with a final separator, before or after.
    if (i % 13 == 0) health.push_back(issue(agent, kind, at + "/", "spelled"));
    health.push_back(issue(agent, kind, at, i % 3 == 0 ? "again" : "not JSON"));
    // An exact repeat directly after the first. push_back must cope with an argument that lives in
    // the same vector, even when it reallocates.
    if (i % 11 == 0) health.push_back(health.back());
    if (i % 17 == 0) health.push_back(issue(agent, kind, at + "/", "spelled"));
  }
  const std::vector<StorePaths> walks = {claude, codex};
  EXPECT_EQ(store_path_rows(walks, health).dump(), scan::path_rows(walks, health).dump());

  // The summary merges the same issues into each agent's row.
  json::Value::Array want;
  const json::Value summary = store_summary_rows(walks, health);
  for (const json::Value& row : summary.as_array()) {
    json::Value::Array issues;
    const std::string name = *row.string_member("name");
    const StorePaths& walk = name == "claude" ? claude : codex;
    // These entries carry "agent" where path rows carry "name", so same_path tells agents apart by
    // that member instead.
    for (const SourceIssue& i : walk.issues) scan::place(issues, source_issue_json(i), false);
    for (const json::Value& h : health) {
      const std::string* agent = h.string_member("agent");
      // Issues of "all" count for both rows. The agent can be dereferenced unchecked because every
      // health entry above was built with one.
      if (*agent != name && *agent != "all") continue;
      // Same order as in path_rows: first drop what lies beneath the issue, then place it. There
      // are no available rows to take over here.
      std::erase_if(issues, [&](const json::Value& i) { return scan::below(i, h); });
      scan::place(issues, h, true);
    }
    EXPECT_EQ(json::Value(row.as_object().at("issues")).dump(), json::Value(std::move(issues)).dump()) << name;
  }
  // Issues of "all" join the two existing rows and add no third one.
  EXPECT_EQ(summary.as_array().size(), 2u);
}

// The reason is the context text alone; the message of OS error 2 beneath it does not show. The
// path's replacement character is valid UTF-8 and passes through unchanged.
TEST(StoresRows, HealthRecordKeepsTheOutermostMessage) {
  Error error = Error::os(2).context("cannot read /d/.source-health.json");
  EXPECT_EQ(health_record("/d/\xef\xbf\xbd", error).dump(),
            R"({"agent":"all","kind":"health-record-unreadable","path":"/d/)"
            "\xef\xbf\xbd"
            R"(","reason":"cannot read /d/.source-health.json"})");
  json::Value row;
  // The call returns a reference into `row`, so the assignment turns the default-constructed value
  // into an object with a single member.
  json_state_entry(row) = "x";
  EXPECT_EQ(row.dump(), R"({"state":"x"})");
}

TEST(StoresRows, TokenRowsOfTokenAdaptersInOrder) {
  TestAdapter stat_store;  // not token-keyed: never asked
  stat_store.agent = "claude";
  stat_store.intake_tokens = {TokenSnapshot::Tokens{{{"never", "shown"}}}};
  TestAdapter crush;
  crush.agent = "crush";
  crush.kind = Fingerprint::Token;
  // The length 9 keeps the NUL bytes in the first id. In the second pair the byte 0xff is not
  // valid UTF-8 and is expected as U+FFFD in both id and key.
  crush.intake_tokens = {TokenSnapshot::Tokens{{{std::string("\0crush\0s1", 9), "k1"}, {"\xff", "k\xff"}}}};
  // Token-keyed but without any tokens, so it adds no row.
  TestAdapter empty;
  empty.agent = "empty";
  empty.kind = Fingerprint::Token;
  TestAdapter cursor;
  cursor.agent = "cursor";
  cursor.kind = Fingerprint::Token;
  // Each unreadable database gets a row. The one whose path is not valid UTF-8 is reported as
  // invalid-data, and its own reason "gone" gives way to the one about the path.
  cursor.intake_tokens = {TokenSnapshot::Unreadable{{{"/db", "busy"}, {"/d\xff/db", "gone"}}}};
  const Adapter* adapters[] = {&stat_store, &crush, &empty, &cursor};

  json::Value rows;
  std::string err = capture_fd(2, [&] { rows = store_token_rows(adapters); });
  // The bytes of U+FFFD stand in ordinary literals between the raw ones, because a raw string
  // would keep the escapes as plain text.
  EXPECT_EQ(
      rows.dump(),
      R"([{"id":"\u0000crush\u0000s1","key":"k1","name":"crush","state":"token"},)"
      R"({"id":")"
      "\xef\xbf\xbd"
      R"(","key":"k)"
      "\xef\xbf\xbd"
      R"(","name":"crush","state":"token"},)"
      R"({"kind":"token-census-unreadable","name":"cursor","path":"/db","reason":"busy","state":"source-unreadable"},)"
      R"({"kind":"invalid-data","name":"cursor","path":"/d)"
      "\xef\xbf\xbd"
      R"(/db","reason":"path contains invalid UTF-8 characters","state":"source-unreadable"}])");
  // Only the path that cannot be shown is warned about; the busy database appears in the rows
  // alone.
  EXPECT_EQ(err, "  ! cursor: skipping /d\xef\xbf\xbd/db: path contains invalid UTF-8 characters\n");
  EXPECT_EQ(store_token_rows({}).dump(), "[]");
}

}  // namespace
}  // namespace quorl
