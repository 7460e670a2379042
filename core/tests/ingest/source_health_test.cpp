/*
 * Pins down the record of unreadable sources kept in the data directory, the marker that lists
 * names of absent sources, and the validation that compares sources before and after a run.
 * incomplete_ingest_report puts issues into the record, update_source_health takes them out after
 * a clean run, and resolve_source_validation turns a validation into a result, an error or new
 * issues. Expected records are compared as exact file text, so order, escaping and merging all
 * count. Table cases that write files each get a fresh temporary directory, while
 * ResolvingAValidation runs its steps in order on one shared record.
 */
#include "ingest/source_health.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "fs/moving_sources.h"
#include "harness_policy.h"
#include "ingest/discovery.h"
#include "ingest/helpers.h"
#include "ingest/registry.h"
#include "ingest/sqlite_snapshot.h"
#include "json/reader.h"
#include "store_home.h"
#include "support/scoped_env.h"
#include "support/sqlite_fixture.h"
#include "support/temp_tree.h"

namespace quorl {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::StoreHome;
using testing::TempDir;
using testing::write_file;

// Gives nullopt only when there is no directory entry at all. symlink_status does not follow
// links, so a dangling link is not mistaken for an absent file, and an empty file stays distinct
// from a missing one.
std::optional<std::string> read_opt(const fs::path& p) {
  if (!fs::exists(fs::symlink_status(p))) return std::nullopt;
  return testing::read_file(p);
}

// The parser lives only for this call, so the result is turned into a json::Value before
// returning. EXPECT_TRUE reports a failure without stopping, and the result is dereferenced either
// way, so callers must pass valid JSON.
json::Value parse_value(std::string_view text) {
  json::Parser parser;
  auto v = parser.parse(text);
  EXPECT_TRUE(v) << text;
  return json::Value::from(*v);
}

// Its dump() also serves as expected text, so escaping and member order in those expectations come
// from the JSON writer and not from hand-written strings.
json::Value issue(std::string_view agent, std::string_view kind, std::string_view path, std::string_view reason) {
  json::Value v;
  v["agent"] = json::Value(agent);
  v["kind"] = json::Value(kind);
  v["path"] = json::Value(path);
  v["reason"] = json::Value(reason);
  return v;
}

// Joins the texts as given, without sorting, escaping or dropping duplicates. Expected records
// must therefore list their issues in the order the file should have, while a starting record may
// be put out of order on purpose. An empty list gives "issues":[].
std::string record(std::initializer_list<std::string_view> issues) {
  std::string out = R"({"code":"source-unreadable","issues":[)";
  bool first = true;
  for (auto i : issues) {
    if (!first) out += ',';
    first = false;
    out += i;
  }
  return out + "]}";
}

// Compact and with members in name order, so parsing and dumping gives back the same bytes. CLAUDE
// sorts before CODEX because the texts first differ at "l" against "o" in the agent.
constexpr std::string_view CLAUDE = R"({"agent":"claude","kind":"source-read-failed","path":"/c","reason":"r"})";
constexpr std::string_view CODEX = R"({"agent":"codex","kind":"source-read-failed","path":"/x","reason":"r"})";

// Sorting works on the serialized text, not on the field values. "long reason" comes before "long"
// because after the shared letters a space (0x20) meets the closing quote (0x22). In the same way
// agent b comes before b", whose text goes on with a backslash (0x5c), and an object starting with
// a quoted member comes before {}.
TEST(SourceHealth, WritesIssuesSortedByTextWithoutDuplicates) {
  struct Case {
    const char* name;
    std::vector<json::Value> issues;
    std::string want;
  };
  // A vector and not an initializer_list, whose elements are const: the issues are moved out of
  // each case into the call.
  for (auto& c : std::vector<Case>{
           {"texts differ first in the agent",
            {parse_value(CODEX), parse_value(CLAUDE), parse_value(CODEX)},
            record({CLAUDE, CODEX})},
           {"a prefix sorts first; members are written in name order",
            {issue("a", "k", "/p", "long reason"), parse_value(R"({"reason":"long","path":"/p","kind":"k","agent":"a"})")},
            record({R"({"agent":"a","kind":"k","path":"/p","reason":"long reason"})",
                    R"({"agent":"a","kind":"k","path":"/p","reason":"long"})"})},
           {"foreign objects stay as they are",
            {parse_value(R"({"agent":7,"extra":[1,{"b":null,"a":true}]})"), parse_value("{}")},
            record({R"({"agent":7,"extra":[1,{"a":true,"b":null}]})", "{}"})},
           {"escapes are part of the key", {issue("b\"", "k", "\x1f", ""), issue("b", "k", "\x7f", "")},
            record({R"({"agent":"b","kind":"k","path":")"
                    "\x7f"
                    R"(","reason":""})",
                    R"({"agent":"b\"","kind":"k","path":"\u001f","reason":""})"})},
           {"nothing", {}, record({})},
       }) {
    TempDir dir;
    ASSERT_TRUE(write_source_health(dir.path(), std::move(c.issues))) << c.name;
    EXPECT_EQ(read_opt(dir.path() / SOURCE_HEALTH_FILE), c.want) << c.name;
  }
}

TEST(SourceHealth, LoadsOnlyAWellFormedRecord) {
  const std::string valid = record({CLAUDE});
  struct Case {
    const char* name;
    // Without a file the load succeeds with no issues, so a caller need not check for the record
    // first.
    std::optional<std::string> file;
    std::optional<std::string> error;  // none: loads
    size_t issues = 0;
  };
  // The shape is checked only as far as needed: the code must match, issues must be present and
  // each element must be an object, though {} will do. White space after the record and unknown
  // members are accepted.
  for (const auto& c : std::initializer_list<Case>{
           {"absent", std::nullopt, std::nullopt, 0},
           {"valid", valid, std::nullopt, 1},
           {"valid and a line feed", valid + "\r\n \t", std::nullopt, 1},
           {"other members ignored", R"({"issues":[{}],"code":"source-unreadable","x":1})", std::nullopt, 1},
           {"issues holds a number", R"({"code":"source-unreadable","issues":[{},1]})",
            "source health record is malformed"},
           {"another code", R"({"code":"source-ok","issues":[]})", "source health record is malformed"},
           {"no issues", R"({"code":"source-unreadable"})", "source health record is malformed"},
           {"a bare array", "[]", "source health record is malformed"},
       }) {
    TempDir dir;
    if (c.file) write_file(dir.path() / SOURCE_HEALTH_FILE, *c.file);
    auto got = load_source_health_issues(dir.path());
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().to_string(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
      EXPECT_EQ(got->size(), c.issues) << c.name;
    }
  }

  TempDir dir;
  auto path = dir.path() / SOURCE_HEALTH_FILE;
  // Text after the closing brace is a syntax error, which gives a position instead of the
  // "malformed" message. Only the position is compared, leaving the parser's wording free.
  write_file(path, valid + "x");
  auto trailing = load_source_health_issues(dir.path());
  ASSERT_FALSE(trailing);
  EXPECT_NE(trailing.error().to_string().find("line 1"), std::string::npos) << trailing.error().to_string();

  // Spaces go in before the final brace to reach the limit exactly: with n bytes in valid, the sum
  // is (n - 1) + (limit - n) + 1 = limit. The limit itself must still load.
  std::string padded = valid.substr(0, valid.size() - 1) + std::string(SOURCE_HEALTH_LIMIT - valid.size(), ' ') + "}";
  write_file(path, padded);
  EXPECT_TRUE(load_source_health_issues(dir.path()));
  // One trailing space is harmless as JSON, so the size alone makes this load fail.
  write_file(path, padded + " ");
  auto over = load_source_health_issues(dir.path());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "source exceeds 1048576 bytes");
}

TEST(SourceHealth, CleanRunDropsOnlyTheSelectionsIssues) {
  // Neither of these has a string as its agent. The second holds "claude" inside an array, so a
  // match that looked at the text or searched nested values would wrongly drop it.
  const std::string no_agent = R"({"kind":"k"})";
  const std::string odd_agent = R"({"agent":["claude"]})";
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string selection;
    std::optional<std::string> after;  // none: no file
    bool fails = false;
  };
  // Clearing one agent has to read the record in order to keep the others' issues, so a damaged
  // record is an error and stays in place. Clearing "all" has nothing to keep and can remove the
  // file without parsing it. That makes a clean run over "all" a way out of a damaged record.
  for (const auto& c : std::initializer_list<Case>{
           {"absent stays absent", std::nullopt, "claude", std::nullopt},
           {"the agent's issues go", record({CODEX, CLAUDE, CLAUDE}), "claude", record({CODEX})},
           {"the last issue goes with the file", record({CLAUDE}), "claude", std::nullopt},
           {"exact comparison, no trimming", record({CLAUDE}), "claude ", record({CLAUDE})},
           {"rewritten sorted even when nothing dropped", record({CODEX, CLAUDE}), "pi", record({CLAUDE, CODEX})},
           {"issues without a text agent stay", record({no_agent, odd_agent, CLAUDE}), "claude",
            record({odd_agent, no_agent})},
           {"all removes the record unread", "not json", "all", std::nullopt},
           {"a damaged record blocks one agent", "not json", "claude", "not json", true},
       }) {
    TempDir dir;
    auto path = dir.path() / SOURCE_HEALTH_FILE;
    if (c.before) write_file(path, *c.before);
    auto st = update_source_health(dir.path(), c.selection);
    EXPECT_EQ(st.has_value(), !c.fails) << c.name;
    // Compared for the failing case as well: an error must leave the old bytes untouched.
    EXPECT_EQ(read_opt(path), c.after) << c.name;
  }
}

TEST(SourceHealth, IncompleteIngestReportReplacesTheSelectionsIssues) {
  StoreHome home;
  // The two lists carry paths differently. A preflight path is already text, here with the
  // replacement character EF BF BD, while a read issue holds the raw path with its byte FF, which
  // becomes that same character in the record.
  const std::vector<SourceIssue> preflight = {{"codex", "/s/\xef\xbf\xbd", "unsupported-link", "link"}};
  const std::vector<SourceReadIssue> read = {{"codex", "/r/\xff", "source-read-failed", "gone"}};

  std::vector<std::string> all_adapters;
  // With no issue to name, the report falls back to one ingest-incomplete issue per selected
  // adapter, at its store root and with the caller's reason.
  for (const Adapter* a : ADAPTERS) {
    all_adapters.push_back(issue(a->name(), "ingest-incomplete", a->store_root().string(), "why").dump());
  }
  // ADAPTERS is in registry order, but the record is sorted by text, so the expectation has to be
  // sorted too.
  std::sort(all_adapters.begin(), all_adapters.end());
  // Put together by hand because record() takes a braced list, and the number of adapters is known
  // only from the loop.
  std::string ten = R"({"code":"source-unreadable","issues":[)";
  for (size_t i = 0; i < all_adapters.size(); ++i) ten += (i ? "," : "") + all_adapters[i];
  ten += "]}";

  const std::string codex_link =
      issue("codex", "unsupported-link", "/s/\xef\xbf\xbd", "link").dump();
  const std::string codex_read = issue("codex", "source-read-failed", "/r/\xef\xbf\xbd", "gone").dump();
  // An unknown agent has no adapter to ask for a store root, so the home directory stands in as
  // the path.
  const std::string foo = issue("foo", "ingest-incomplete", home.path().string(), "why").dump();

  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string selection;
    bool with_issues;
    std::optional<std::string> after;
    bool fails = false;
  };
  // Only the selected agent's earlier issues are replaced. "all" still reads the old record before
  // replacing it, so a damaged one makes the report fail, unlike update_source_health, which
  // removes it unread for "all". Among codex's issues source-read-failed precedes
  // unsupported-link, since "s" sorts before "u".
  for (const auto& c : std::initializer_list<Case>{
           {"listed issues, the other agent kept", record({CLAUDE, CODEX}), "codex", true,
            record({CLAUDE, codex_read, codex_link})},
           {"all drops every earlier issue", record({CLAUDE, CODEX}), "all", true, record({codex_read, codex_link})},
           {"no issue: every selected adapter", std::nullopt, "all", false, ten},
           {"no issue, unknown agent: the home directory", record({CLAUDE}), "foo", false, record({CLAUDE, foo})},
           {"a damaged record is not replaced", "{", "all", true, "{", true},
       }) {
    TempDir dir;
    auto path = dir.path() / SOURCE_HEALTH_FILE;
    if (c.before) write_file(path, *c.before);
    auto st = c.with_issues ? incomplete_ingest_report(dir.path(), c.selection, preflight, read, "why")
                            : incomplete_ingest_report(dir.path(), c.selection, {}, {}, "why");
    EXPECT_EQ(st.has_value(), !c.fails) << c.name;
    EXPECT_EQ(read_opt(path), c.after) << c.name;
  }
}

// A source named by several steps of a run is said once, and the record
// keeps one issue for it: the one whose cause was said. Discovery says its
// walk's issues before anything is read; a read issue was said by its reader;
// a token census's issue is said by no one.
TEST(SourceHealth, AReportKeepsOneIssuePerSourceTheOneThatWasSaid) {
  const std::string db = "/h/.crush/crush.db";
  // The three share agent and path and differ in kind, so the kind in the written record tells
  // which one was kept. In this table a preflight issue of kind source-unreadable stands for the
  // census and gives way to a read issue, while permission-denied stands for discovery's walk and
  // is kept over one.
  const SourceIssue census{"crush", db, "source-unreadable", "rollback journal is active"};
  const SourceIssue walked{"crush", db, "permission-denied", "Permission denied (os error 13)"};
  const SourceReadIssue read{"crush", db, "source-read-failed", "rollback journal is active"};
  const std::string census_text = issue("crush", "source-unreadable", db, "rollback journal is active").dump();
  const std::string walked_text = issue("crush", "permission-denied", db, "Permission denied (os error 13)").dump();
  const std::string read_text = issue("crush", "source-read-failed", db, "rollback journal is active").dump();
  struct Case {
    const char* name;
    // Position in this list does not decide between the two: in one case the census comes first
    // and the walked issue still wins.
    std::vector<SourceIssue> preflight;
    // Here position does decide: of two issues for one source the earlier is kept, and the later
    // reason is lost.
    std::vector<SourceReadIssue> read;
    std::string want;
  };
  // Paths are compared by components and within one agent. So /h//.crush/./crush.db is the same
  // source as /h/.crush/crush.db, and taskHistory.json lies below the directory state, but
  // state-old does not, although its text starts with the same letters. A raw FF byte matches the
  // replacement character because the comparison uses the path's text. In the sorted output,
  // crush's source-read-failed for the -wal file comes before its source-unreadable census, as "r"
  // sorts before "u".
  for (const auto& c : std::initializer_list<Case>{
           {"the read's cause over the census's", {census}, {read}, record({read_text})},
           {"discovery's before the read and the census", {census, walked}, {read}, record({walked_text})},
           {"the census alone stays", {census}, {}, record({census_text})},
           {"paths equal by their components", {census}, {{"crush", "/h//.crush/./crush.db", "k", "r"}},
            record({issue("crush", "k", "/h//.crush/./crush.db", "r").dump()})},
           {"a path not UTF-8 meets its text", {{"pi", "/s/\xef\xbf\xbd", "source-unreadable", "c"}},
            {{"pi", "/s/\xff", "source-read-failed", "r"}},
            record({issue("pi", "source-read-failed", "/s/\xef\xbf\xbd", "r").dump()})},
           {"of two read issues the first", {}, {read, {"crush", db, "source-read-failed", "later"}},
            record({read_text})},
           {"nothing below a directory discovery named", {{"pi", "/s/p", "permission-denied", "denied"}},
            {{"pi", "/s/p/a.jsonl", "source-read-failed", "r"}, {"pi", "/s/q/b.jsonl", "source-read-failed", "r"}},
            record({issue("pi", "permission-denied", "/s/p", "denied").dump(),
                    issue("pi", "source-read-failed", "/s/q/b.jsonl", "r").dump()})},
           {"other agents and other paths stay apart", {census},
            {{"cursor", db, "source-read-failed", "r"}, {"crush", db + "-wal", "source-read-failed", "r"}},
            record({issue("crush", "source-read-failed", db + "-wal", "r").dump(), census_text,
                    issue("cursor", "source-read-failed", db, "r").dump()})},
           // What lies below a directory that could not be looked at was not
           // looked at either, and only the directory was said.
           {"none below a directory of its agent",
            {{"cline", "/h/.cline/data/state", "permission-denied", "denied"}},
            {{"cline", "/h/.cline/data/state/taskHistory.json", "source-stat-failed", "denied"},
             {"cline", "/h/.cline/data/state-old", "source-stat-failed", "r"},
             {"kimi", "/h/.cline/data/state/k", "source-stat-failed", "r"}},
            record({issue("cline", "permission-denied", "/h/.cline/data/state", "denied").dump(),
                    issue("cline", "source-stat-failed", "/h/.cline/data/state-old", "r").dump(),
                    issue("kimi", "source-stat-failed", "/h/.cline/data/state/k", "r").dump()})},
           // Nothing below a directory that discovery named was said either.
           {"a read issue below a directory discovery named is the directory's",
            {{"opencode", "/h/oc", "permission-denied", "denied"}},
            {{"opencode", "/h/oc/opencode.db", "source-stat-failed", "denied"},
             {"cursor", "/h/oc/opencode.db", "source-stat-failed", "denied"}},
            record({issue("cursor", "source-stat-failed", "/h/oc/opencode.db", "denied").dump(),
                    issue("opencode", "permission-denied", "/h/oc", "denied").dump()})},
           {"but not below the census's", {{"crush", "/h/c", "source-unreadable", "c"}},
            {{"crush", "/h/c/crush.db", "source-read-failed", "r"}},
            record({issue("crush", "source-read-failed", "/h/c/crush.db", "r").dump(),
                    issue("crush", "source-unreadable", "/h/c", "c").dump()})},
       }) {
    TempDir dir;
    // The reason "why" belongs to the fallback for a report without issues. Each case has at least
    // one, so it must not show up in the record.
    ASSERT_TRUE(incomplete_ingest_report(dir.path(), "all", c.preflight, c.read, "why")) << c.name;
    EXPECT_EQ(read_opt(dir.path() / SOURCE_HEALTH_FILE), c.want) << c.name;
  }
}

// A record the run cannot read is left as it is, and the error names it.
TEST(SourceHealth, ARecordThatCannotBeReadIsNamed) {
  TempDir dir;
  const fs::path path = dir.path() / SOURCE_HEALTH_FILE;
  const fs::path target = dir.path() / "elsewhere.json";
  write_file(target, record({CLAUDE}));
  // The link leads to a valid record, so following it would succeed. The failure can come only
  // from the entry being a link.
  fs::create_symlink(target, path);
  // Both callers put the path in front of the loader's own cause, so their errors read the same.
  const std::string want = "cannot read " + path.string() + ": source is not a plain regular file";
  const std::vector<SourceReadIssue> read = {{"codex", "/x", "k", "r"}};
  auto report = incomplete_ingest_report(dir.path(), "all", {}, read, "why");
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().to_string(), want);
  auto update = update_source_health(dir.path(), "claude");
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().to_string(), want);
  // Replacing the record would have turned the link into a plain file, and writing through it
  // would have changed the target. Neither may happen.
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(testing::read_file(target), record({CLAUDE}));
  // The stores command names the same cause: the loader's own error.
  EXPECT_EQ(load_source_health_issues(dir.path()).error().to_string(), "source is not a plain regular file");
}

TEST(SourceHealth, AnOversizedRecordKeepsTheFirstIssuesAndCountsTheRest) {
  // About 2.5 MiB of issues, deliberately out of order.
  auto many = [](std::string_view agent, int n) {
    std::vector<json::Value> out;
    // Counts down from n - 1 to 0, because the test happens before the decrement takes effect in
    // the body.
    for (int i = n; i-- > 0;) {
      char path[32];
      // Zero padding makes text order equal number order: 000010 comes after 000009, where
      // unpadded 10 would come before 9.
      std::snprintf(path, sizeof path, "/store/%06d", i);
      // Each issue comes to about 280 bytes, so some 3700 of them fit within the limit and the
      // rest must be left out.
      out.push_back(issue(agent, "source-read-failed", path, std::string(200, 'r')));
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<json::Value> issues;
    std::string omitted_agent;
  };
  // The 6000 claude issues alone are too many. What is left out therefore includes issues of both
  // agents, and the count is filed under "all" instead of one name.
  auto mixed = many("claude", 6000);
  for (auto& v : many("codex", 6000)) mixed.push_back(std::move(v));
  for (auto& c : std::vector<Case>{{"one agent", many("claude", 10000), "claude"}, {"two agents", mixed, "all"}}) {
    TempDir dir;
    const size_t total = c.issues.size();
    // The issues are copied here, not moved, because they are dumped again below to work out which
    // ones should have been kept.
    ASSERT_TRUE(write_source_health(dir.path(), c.issues)) << c.name;
    const std::string text = testing::read_file(dir.path() / SOURCE_HEALTH_FILE);
    EXPECT_LE(text.size(), SOURCE_HEALTH_LIMIT) << c.name;
    // Guards against dropping more than needed. 600 bytes leave room for the count issue and for
    // one issue of about 280 bytes that no longer fitted.
    EXPECT_GT(text.size(), SOURCE_HEALTH_LIMIT - 600) << c.name;

    auto loaded = load_source_health_issues(dir.path());
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().to_string();
    std::vector<std::string> kept;
    std::optional<json::Value> omitted;
    for (auto& v : *loaded) {
      // The count is recognised by its kind, because sorting by text may place it anywhere among
      // the others.
      if (*v["kind"].if_string() == ISSUES_OMITTED_KIND)
        omitted = v;
      else
        kept.push_back(v.dump());
    }
    ASSERT_TRUE(omitted) << c.name;
    EXPECT_EQ(*(*omitted)["agent"].if_string(), c.omitted_agent) << c.name;
    // The count covers exactly what is missing: with 3700 of 10000 kept, the reason has to say
    // 6300.
    const std::string count = std::to_string(total - kept.size());
    EXPECT_EQ(*(*omitted)["reason"].if_string(),
              count + " more issue(s) left out to keep this record within 1048576 bytes")
        << c.name;

    // The kept ones are the first of the sorted list.
    std::vector<std::string> sorted;
    // The kept issues are a prefix of the sorted list, so which ones survive does not depend on
    // the order in which they were passed.
    for (auto& v : c.issues) sorted.push_back(v.dump());
    std::sort(sorted.begin(), sorted.end());
    sorted.resize(kept.size());
    EXPECT_EQ(kept, sorted) << c.name;

    // Later runs read the record, and a run may add to it again.
    ASSERT_TRUE(incomplete_ingest_report(dir.path(), "pi", {}, {}, "again")) << c.name;
    // The record was nearly full already, so adding pi's issue has to make room again and not push
    // the file past the size the loader accepts.
    EXPECT_LE(fs::file_size(dir.path() / SOURCE_HEALTH_FILE), SOURCE_HEALTH_LIMIT) << c.name;
  }

  // A single agent's clean run clears its whole record, the count included.
  TempDir dir;
  ASSERT_TRUE(write_source_health(dir.path(), many("claude", 10000)));
  // The count was filed under claude, so it goes with claude's issues. Nothing is left, and the
  // file is removed.
  ASSERT_TRUE(update_source_health(dir.path(), "claude"));
  EXPECT_FALSE(fs::exists(dir.path() / SOURCE_HEALTH_FILE));

  // One issue larger than the record itself leaves only the count.
  ASSERT_TRUE(write_source_health(dir.path(), {issue("kimi", "k", "/p", std::string(SOURCE_HEALTH_LIMIT, 'x'))}));
  EXPECT_EQ(testing::read_file(dir.path() / SOURCE_HEALTH_FILE),
            record({R"({"agent":"kimi","kind":"issues-omitted","path":"","reason":"1 more issue(s) left out to keep this record within 1048576 bytes"})"}));
}

TEST(SourceHealth, AnIssueLapsesOnceNoCurrentIssueStandsForItsSource) {
  // The last entry has no agent, path or reason. It belongs to no single agent, so only a run over
  // "all" can let it lapse.
  const std::vector<json::Value> recorded = {
      issue("claude", "source-read-failed", "/h/p/a.jsonl", "r"), issue("codex", "source-invalid", "/h/x", "r"),
      parse_value(R"({"kind":"k"})")};
  using Issues = std::vector<SourceIssue>;
  const SourceIssue claude_lapsed{"claude", "/h/p/a.jsonl", "source-read-failed", "r"};
  const SourceIssue codex_lapsed{"codex", "/h/x", "source-invalid", "r"};
  // Members missing from the recorded object come back as empty strings.
  const SourceIssue no_agent{"", "", "k", ""};
  struct Case {
    const char* name;
    std::string selection;
    Issues current;
    Issues want;
  };
  // An issue stands while the same agent has a current issue at its path or at a directory above
  // it, whatever the kind. The comparison goes by path components: /h//p/ is above /h/p/a.jsonl,
  // but /h/p/a is not, though it is a prefix of the text.
  for (const auto& c : std::initializer_list<Case>{
           {"all: every recorded issue", "all", {}, {claude_lapsed, codex_lapsed, no_agent}},
           {"one agent: only its issues", "claude", {}, {claude_lapsed}},
           {"the same source still fails", "claude", {{"claude", "/h/p/a.jsonl", "unsupported-link", "l"}}, {}},
           {"a directory above it fails", "claude", {{"claude", "/h/p", "permission-denied", "d"}}, {}},
           {"the directory spelled otherwise", "claude", {{"claude", "/h//p/", "permission-denied", "d"}}, {}},
           {"a directory named like its own", "claude", {{"claude", "/h/p/a", "permission-denied", "d"}},
            {claude_lapsed}},
           {"a source beside it fails", "claude", {{"claude", "/h/p/b.jsonl", "permission-denied", "d"}},
            {claude_lapsed}},
           {"another agent's issue at that path", "claude", {{"codex", "/h/p/a.jsonl", "permission-denied", "d"}},
            {claude_lapsed}},
       }) {
    EXPECT_EQ(lapsed_source_issues(recorded, c.selection, c.current), c.want) << c.name;
  }
  // Issues left out of a record too big to hold them have no path: they
  // stand while their agent has any issue.
  const std::vector<json::Value> omitted = {issue("kimi", std::string(ISSUES_OMITTED_KIND), "", "9 more")};
  const SourceIssue kimi_omitted{"kimi", "", std::string(ISSUES_OMITTED_KIND), "9 more"};
  const Issues kimi_now = {{"kimi", "/h/k", "permission-denied", "d"}};
  // An empty result means that nothing lapsed. The path /h/k plays no part, as the omitted issue
  // has no path to compare it with.
  EXPECT_EQ(lapsed_source_issues(omitted, "all", kimi_now), Issues{});
  EXPECT_EQ(lapsed_source_issues(omitted, "all", Issues{{"pi", "/h/k", "permission-denied", "d"}}),
            Issues{kimi_omitted});
  // Left out of all agents' issues, they stand while any agent has one.
  const std::vector<json::Value> all_omitted = {issue("all", std::string(ISSUES_OMITTED_KIND), "", "9 more")};
  EXPECT_EQ(lapsed_source_issues(all_omitted, "all", Issues{{"pi", "/h/k", "permission-denied", "d"}}), Issues{});
  // The outer parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(lapsed_source_issues(all_omitted, "all", Issues{}),
            (Issues{{"all", "", std::string(ISSUES_OMITTED_KIND), "9 more"}}));
}

TEST(SourceHealth, FormatsTheFirstIssue) {
  const std::vector<SourceIssue> source = {{"claude", "/a\x1b", "unsupported-link", "link"}, {"x", "y", "z", "w"}};
  const std::vector<SourceReadIssue> read = {{"cline", "/t/\xff", "source-invalid", "expected top-level message array"}};
  EXPECT_EQ(format_source_issue(source, read), "agent claude: /a\x1b (unsupported-link: link)");
  EXPECT_EQ(format_source_issue({}, read),
            "agent cline: /t/\xef\xbf\xbd (source-invalid: expected top-level message array)");
  EXPECT_EQ(format_source_issue({}, {}), std::nullopt);
}

TEST(SourceHealth, ResolvingAValidation) {
  using V = SourceValidation;
  // Shared by the steps below, which build on the record left by the step before, so their order
  // matters.
  TempDir dir;
  auto path = dir.path() / SOURCE_HEALTH_FILE;

  auto confirmed = resolve_source_validation(dir.path(), "all", V{V::Confirmed{"snap", "policy"}});
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(*confirmed, (V::Confirmed{"snap", "policy"}));
  auto unconfirmed = resolve_source_validation(dir.path(), "all", V{V::Unconfirmed{}});
  ASSERT_TRUE(unconfirmed);
  EXPECT_EQ(*unconfirmed, std::nullopt);
  // Checks both calls above: neither a confirmed validation nor an unconfirmed one without moved
  // sources may create a record.
  EXPECT_FALSE(fs::exists(path));
  // Sources that moved after the read are recorded; the run goes on.
  const SourceIssue moved{"claude", "/p/m", "unsupported-link", "symlink sources are not followed"};
  // The call succeeds but yields no snapshot, so the caller can go on without treating this
  // generation as confirmed.
  auto recorded = resolve_source_validation(dir.path(), "claude", V{V::Unconfirmed{{moved}}});
  ASSERT_TRUE(recorded) << recorded.error().to_string();
  EXPECT_EQ(*recorded, std::nullopt);
  ASSERT_TRUE(load_source_health_issues(dir.path()));
  EXPECT_EQ(load_source_health_issues(dir.path())->size(), 1u);
  // Starts the record afresh, so that the counts 3 and 4 below are not raised by the moved source.
  fs::remove(path);

  std::vector<SourceIssue> three = {{"claude", "/p\x1b/1", "permission-denied", "denied"},
                                    {"claude", "/p/2", "permission-denied", "denied"},
                                    {"claude", "/p/3", "invalid-mtime", "before 1970"}};
  auto unreadable = resolve_source_validation(dir.path(), "claude", V{V::SourceUnreadable{three, "late"}});
  ASSERT_FALSE(unreadable);
  // The error names the first issue in the order given, with its control character escaped. As
  // there are issues, the validation's own reason "late" does not appear.
  EXPECT_EQ(unreadable.error().to_string(), "source-unreadable: /p\\u001b/1: denied; retained the old generation");
  auto written = load_source_health_issues(dir.path());
  ASSERT_TRUE(written);
  EXPECT_EQ(written->size(), 3u);

  // Without issues the reason itself goes into the error, and the report falls back to one issue
  // for codex, which joins claude's three.
  auto bare = resolve_source_validation(dir.path(), "codex", V{V::SourceUnreadable{{}, "gone\x1b"}});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().to_string(), "source-unreadable: gone\\u001b; retained the old generation");
  EXPECT_EQ(load_source_health_issues(dir.path())->size(), 4u);  // codex's ingest-incomplete joined them

  write_file(path, "{");
  // When the record cannot be updated, that failure is returned in place of the source-unreadable
  // message.
  auto blocked = resolve_source_validation(dir.path(), "codex", V{V::SourceUnreadable{three, "late"}});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().to_string().find("source-unreadable"), std::string::npos);
}

TEST(SourceAbsenceMarker, WritesAVersionedHeaderAndSortedNames) {
  TempDir dir;
  auto path = dir.path() / SOURCE_ABSENCE_MARKER_FILE;
  ASSERT_TRUE(write_source_absence_marker(path, {"kimi", "cline", "antigravity"}));
  EXPECT_EQ(testing::read_file(path), "quorl-source-absence-v1\nantigravity\ncline\nkimi\n");
  EXPECT_EQ(read_source_absence_marker(path), (std::set<std::string>{"antigravity", "cline", "kimi"}));
  // Exactly owner read and write, mode 0600, with no bits for group or others.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // No names still writes a file, holding the header alone.
  ASSERT_TRUE(write_source_absence_marker(path, {}));
  EXPECT_EQ(testing::read_file(path), SOURCE_ABSENCE_MARKER_HEADER);
  auto empty = read_source_absence_marker(path);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, std::set<std::string>{});  // an empty set, not an absent marker
}

TEST(SourceAbsenceMarker, ReadsOnlyItsOwnContent) {
  using Names = std::set<std::string>;
  struct Case {
    const char* name;
    std::optional<std::string> file;
    // nullopt means that there is no usable marker. This is not an error: in each of these cases
    // the read itself succeeds, even for a foreign version or bytes that are not UTF-8.
    std::optional<Names> want;
  };
  // The header counts with its line feed, 24 bytes in all, so the 23 bytes without it are refused.
  // Names are split at line feeds and lose at most one carriage return: "pi\r\r" becomes "pi\r".
  for (const auto& c : std::initializer_list<Case>{
           {"absent", std::nullopt, std::nullopt},
           {"CRLF, empty line, no final line feed", "quorl-source-absence-v1\nclaude\r\n\ncodex", Names{"claude", "codex"}},
           {"duplicates collapse", "quorl-source-absence-v1\npi\npi\n", Names{"pi"}},
           {"only one carriage return is removed", "quorl-source-absence-v1\npi\r\r\n", Names{"pi\r"}},
           {"version 2", "quorl-source-absence-v2\nclaude\n", std::nullopt},
           {"23 bytes", "quorl-source-absence-v1", std::nullopt},
           {"not UTF-8", "quorl-source-absence-v1\n\xff\n", std::nullopt},
           {"empty", "", std::nullopt},
       }) {
    TempDir dir;
    auto path = dir.path() / SOURCE_ABSENCE_MARKER_FILE;
    if (c.file) write_file(path, *c.file);
    auto got = read_source_absence_marker(path);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }

  TempDir dir;
  auto path = dir.path() / SOURCE_ABSENCE_MARKER_FILE;
  // The limit covers the whole file, so a name area of exactly the limit is too long by the length
  // of the header. An oversized marker is an error, not an absent one.
  write_file(path, std::string(SOURCE_ABSENCE_MARKER_HEADER) + std::string(SOURCE_ABSENCE_MARKER_LIMIT, 'a'));
  auto big = read_source_absence_marker(path);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().to_string(), "cannot read " + path.string() + ": source exceeds 65536 bytes");
}

// Each case takes a first snapshot, changes something and validates, which may observe the sources
// a second time. The outcome depends on the two snapshots, the policy identity and how the ingest
// went.
TEST(ValidateSources, ConfirmsOnlyWhatItCanSeeAgain) {
  using V = SourceValidation;
  // moved: unconfirmed, with `issues` sources that moved.
  enum class Want { confirmed, unreadable, unconfirmed, moved };
  struct Case {
    const char* name;
    std::function<void(StoreHome&)> before;  // lays out the home the preflight sees
    std::function<void(StoreHome&, const fs::path& data)> after;  // changes before validation
    std::string selection = "claude";
    // When false, validate_sources gets no first snapshot. There is nothing to compare with, so
    // the result is unconfirmed even if no source changed.
    bool preflight = true;
    // After a clean ingest, sources that only moved on still confirm the preflight, and a failed
    // second discovery makes them unreadable. With this and skips_only both false, the result is
    // unconfirmed without a discovery, which is why the unknown agent "nope" causes no error
    // there.
    bool ingest_clean = true;
    // Skips alone confirm only an unchanged snapshot, even an incomplete one. Any change, or a
    // failed discovery, gives unconfirmed and not an error.
    bool skips_only = false;
    Want want = Want::confirmed;
    std::string reason = "";       // of SourceUnreadable
    // Stays 0 when discovery itself fails: the reason then holds its error text, and there is no
    // source to list.
    size_t issues = 0;             // of SourceUnreadable, or that moved
    bool held = false;             // the run holds what moves (fs/moving_sources.h)
  };
  auto nothing = [](StoreHome&) {};
  auto unchanged = [](StoreHome&, const fs::path&) {};
  auto transcript = [](StoreHome& h) { h.file(".claude/projects/p/s.jsonl", "{}\n"); };
  auto add_transcript = [](StoreHome& h, const fs::path&) { h.file(".claude/projects/p/t.jsonl", "{}\n"); };
  // The target does not exist, but it is the link itself that gets reported, as unsupported-link.
  auto link = [](StoreHome& h) {
    h.dir(".claude/projects/p");
    fs::create_symlink("/nowhere", h / ".claude/projects/p/l.jsonl");
  };
  auto add_link = [&](StoreHome& h, const fs::path&) { link(h); };
  // The path stays the same and only its form changes, unlike add_link, which puts a new entry
  // beside the transcript.
  auto transcript_to_link = [](StoreHome& h, const fs::path&) {
    fs::remove(h / ".claude/projects/p/s.jsonl");
    fs::create_symlink("/nowhere", h / ".claude/projects/p/s.jsonl");
  };
  // Leaves the sources alone and changes only the policy, so the snapshots agree while the policy
  // identity does not.
  auto edit_policy = [](StoreHome&, const fs::path& data) { write_file(data / HARNESS_PREFIXES_FILE, "EVAL:\n"); };
  auto crush_store = [](StoreHome& h) {
    h.dir(".crush");
    testing::run_sql(h / ".crush/crush.db", "CREATE TABLE sessions (id TEXT PRIMARY KEY, updated_at INTEGER);"
                                            "CREATE TABLE messages (id TEXT PRIMARY KEY, session_id TEXT);");
  };
  // Found busy by the second observation's census.
  auto busy = [](StoreHome& h, const fs::path&) {
    mark_sqlite_store_busy(h / ".crush/crush.db", SNAPSHOT_ATTEMPTS, "rollback journal is active");
  };
  const BusyStoresOnce run;
  const std::string unknown = "unknown agent `nope` (have: claude, codex, opencode, antigravity, kimi, cline, "
                              "gemini, crush, cursor, pi, all)";

  for (const auto& c : std::initializer_list<Case>{
           {"identical snapshots", transcript, unchanged},
           {"an empty store", nothing, unchanged},
           {"identical, policy edited", transcript, edit_policy, "claude", true, true, false, Want::unconfirmed},
           {"no preflight", transcript, unchanged, "claude", false, true, false, Want::unconfirmed},
           {"neither flag: no discovery", transcript, unchanged, "nope", true, false, false, Want::unconfirmed},
           {"discovery fails", transcript, unchanged, "nope", true, true, false, Want::unreadable, unknown, 0},
           {"discovery fails, skips only", transcript, unchanged, "nope", true, false, true, Want::unconfirmed},
           {"moved on, clean and complete: the preflight", transcript, add_transcript},
           {"moved on, skips only", transcript, add_transcript, "claude", true, false, true, Want::unconfirmed},
           {"moved on to an unreadable source", transcript, add_link, "claude", true, true, false, Want::unreadable,
            "a source was unreadable during postflight validation", 1},
           {"incomplete preflight", link, unchanged, "claude", true, true, false, Want::unreadable,
            "a source was unreadable during validation", 1},
           {"incomplete preflight, skips only, unchanged", link, unchanged, "claude", true, false, true},
           {"moved on to a busy store after a clean read", crush_store, busy, "crush", true, true, false,
            Want::unconfirmed},
           // A source that changed form after the run read it, or one that
           // came as a link meanwhile: what was read stands, and they are
           // recorded.
           {"a transcript become a link after a clean read", transcript, transcript_to_link, "claude", true, true,
            false, Want::moved, "", 1, true},
           {"moved on to a link after a clean read", transcript, add_link, "claude", true, true, false, Want::moved, "",
            1, true},
       }) {
    // Optional, so that only cases that ask for it hold moving sources. It is set before the first
    // discovery and lives until the end of the case, spanning both observations. The same added
    // link gives unreadable without it and moved with it.
    std::optional<MovingSourcesOnce> held;
    if (c.held) held.emplace();
    StoreHome home;
    TempDir data;
    // load_harness_policy takes no path. The variable points it at this case's data directory,
    // where edit_policy writes its file.
    ScopedEnv data_dir("QUORL_DATA_DIR", data.path().string());
    c.before(home);
    // The preflight has to succeed for the case to start, so "nope" is replaced by claude here and
    // reaches only validate_sources.
    auto pre = discover_sources(c.selection == "nope" ? "claude" : c.selection, "claude", false);
    ASSERT_TRUE(pre) << c.name;
    // Loaded before the change, so that an edited policy has a different identity by the time of
    // validation.
    auto policy = load_harness_policy();
    ASSERT_TRUE(policy) << c.name;
    c.after(home, data.path());

    V got = validate_sources(c.selection, c.preflight ? std::optional<std::string_view>(*pre) : std::nullopt,
                             policy->identity, c.ingest_clean, c.skips_only);
    switch (c.want) {
      case Want::confirmed:
        // The snapshot confirmed is the one from the preflight, even where a transcript was added
        // later: it describes what the run set out to read, not what is there now.
        EXPECT_EQ(got, (V{V::Confirmed{*pre, policy->identity}})) << c.name;
        break;
      case Want::unconfirmed:
        // Equality also requires an empty moved list, which separates this outcome from
        // Want::moved.
        EXPECT_EQ(got, V{V::Unconfirmed{}}) << c.name;
        break;
      case Want::moved: {
        auto* u = std::get_if<V::Unconfirmed>(&got.form);
        ASSERT_NE(u, nullptr) << c.name;
        EXPECT_EQ(u->moved.size(), c.issues) << c.name;
        for (const auto& i : u->moved) EXPECT_EQ(i.kind, "unsupported-link") << c.name;
        break;
      }
      case Want::unreadable: {
        auto* u = std::get_if<V::SourceUnreadable>(&got.form);
        ASSERT_NE(u, nullptr) << c.name;
        // The reason tells apart a source already unreadable in the preflight ("during
        // validation") from one that became so afterwards ("during postflight validation").
        EXPECT_EQ(u->reason, c.reason) << c.name;
        EXPECT_EQ(u->issues.size(), c.issues) << c.name;
        for (const auto& i : u->issues) EXPECT_EQ(i.kind, "unsupported-link") << c.name;
        break;
      }
    }
  }
}

}  // namespace
}  // namespace quorl
