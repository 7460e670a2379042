#include "ingest/stores/documents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process_capture.h"
#include "ingest/fake_adapter.h"
#include "ingest/source_health.h"

namespace quorl {
namespace {

using testing::capture_fd;
using testing::TestAdapter;

json::Value issue(std::string_view agent, std::string_view kind, std::string_view path, std::string_view reason) {
  return source_issue_json(agent, kind, path, reason);
}

const StorePaths CLAUDE{"claude", Fingerprint::Stat, {{"/h/a.jsonl", 5}, {"/h/b.jsonl", 9}}, {}};
const StorePaths CODEX{
    "codex", Fingerprint::Stat, {}, {{"codex", "/h/x", "unsupported-link", "symlink sources are not followed"}}};
const StorePaths CRUSH{"crush", Fingerprint::Token, {{"/h/crush.db", 3}}, {}};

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

TEST(StoresRows, HealthRecordKeepsTheOutermostMessage) {
  Error error = Error::os(2).context("cannot read /d/.source-health.json");
  EXPECT_EQ(health_record("/d/\xef\xbf\xbd", error).dump(),
            R"({"agent":"all","kind":"health-record-unreadable","path":"/d/)"
            "\xef\xbf\xbd"
            R"(","reason":"cannot read /d/.source-health.json"})");
  json::Value row;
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
  crush.intake_tokens = {TokenSnapshot::Tokens{{{std::string("\0crush\0s1", 9), "k1"}, {"\xff", "k\xff"}}}};
  TestAdapter empty;
  empty.agent = "empty";
  empty.kind = Fingerprint::Token;
  TestAdapter cursor;
  cursor.agent = "cursor";
  cursor.kind = Fingerprint::Token;
  cursor.intake_tokens = {TokenSnapshot::Unreadable{{{"/db", "busy"}, {"/d\xff/db", "gone"}}}};
  const Adapter* adapters[] = {&stat_store, &crush, &empty, &cursor};

  json::Value rows;
  std::string err = capture_fd(2, [&] { rows = store_token_rows(adapters); });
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
  EXPECT_EQ(err, "  ! cursor: skipping /d\xef\xbf\xbd/db: path contains invalid UTF-8 characters\n");
  EXPECT_EQ(store_token_rows({}).dump(), "[]");
}

}  // namespace
}  // namespace quorl
