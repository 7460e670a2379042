// The crush collect as an index run drives it: databases found through the
// project list and the home, conversations listed with tokens and read only
// when their token moved, and what a run serves and records when a database
// or a project list cannot be read. The stores are never changed.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "ingest/crush/adapter.h"
#include "ingest/crush/tokens.h"
#include "ingest/sqlite_snapshot.h"
#include "ingest/stat_collect.h"
#include "ingest/store_home.h"
#include "ingest/stores/documents.h"
#include "ingest_cache/source_keys.h"
#include "intake.h"
#include "support/read_issues.h"
#include "support/sqlite_fixture.h"
#include "support/unprivileged.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;
using testing::run_sql;
using testing::StoreHome;

constexpr const char* SCHEMA = R"(
CREATE TABLE sessions (id TEXT PRIMARY KEY, parent_session_id TEXT, title TEXT NOT NULL DEFAULT '',
                       updated_at INTEGER, created_at INTEGER NOT NULL DEFAULT 0);
CREATE TABLE messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, role TEXT NOT NULL,
                       parts TEXT NOT NULL DEFAULT '[]', model TEXT, created_at INTEGER NOT NULL);
)";

std::string text_parts(std::string_view text) {
  return testing::sql_quote(R"([{"type":"text","data":{"text":")" + std::string(text) + R"("}}])");
}

// One session with one question and its answer.
std::string session_sql(std::string_view id, int64_t updated, std::string_view question) {
  const std::string q(id);
  return "INSERT INTO sessions (id, updated_at) VALUES ('" + q + "', " + std::to_string(updated) +
         ");\nINSERT INTO messages VALUES ('" + q + "-u', '" + q + "', 'user', " + text_parts(question) +
         ", NULL, 1754457380), ('" + q + "-a', '" + q + "', 'assistant', " + text_parts("answer") +
         ", 'model-a', 1754457381);\n";
}

class CrushCollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.file(".local/share/crush/projects.json",
               R"({"projects":[{"path":")" + (home_ / "work/shop").string() + R"(","data_dir":".crush"}]})");
    run_sql(shop_db_, std::string(SCHEMA) + session_sql("s1", 100, "first") + session_sql("s2", 100, "second") +
                          "INSERT INTO sessions (id, updated_at) VALUES ('s3', 100);");
    run_sql(home_db_, std::string(SCHEMA) + session_sql("h1", 100, "home"));
  }

  testing::Collected collect(IngestCache& cache) {
    return testing::collect_checked(home_.path(), "crush", [&] { return crush_collect(cache, crush_roots()); });
  }
  // The next run's cache with the complete preflight that run would take.
  IngestCache next_run(const IngestCache& cache) {
    IngestCache next = testing::next_run_cache(home_.path(), cache);
    ingest_cache::SourceSnapshotView view = testing::complete_preflight("crush", {});
    auto tokens = std::get<TokenSnapshot::Tokens>(CrushAdapter().token_snapshot().form);
    view.agents[0].tokens = std::move(tokens.pairs);
    next.set_current_source_snapshot(view);
    return next;
  }
  std::string key(const fs::path& db, std::string_view session) {
    return ingest_cache::token_source_key("crush", crush_namespace(db) + std::string(session));
  }
  static std::vector<std::string> texts(const CollectResult& r) {
    std::vector<std::string> t;
    for (const Message& m : r.messages) t.push_back(m.project.str() + "/" + m.session.str() + ":" + m.text.str());
    std::sort(t.begin(), t.end());
    return t;
  }

  StoreHome home_;
  fs::path shop_db_ = home_ / "work/shop/.crush/crush.db";
  fs::path home_db_ = home_ / ".crush/crush.db";
  const std::vector<std::string> all_ = {"crush/h1:home", "shop/s1:first", "shop/s2:second"};
};

TEST_F(CrushCollectTest, SecondRunReadsNothingAndAChangedConversationAlone) {
  IngestCache cold = IngestCache::cold();
  testing::Collected first = collect(cold);
  EXPECT_EQ(texts(first.result), all_);
  EXPECT_EQ(first.result.messages[0].reply, "answer");
  EXPECT_EQ(first.result.messages[0].ts, 1754457380000);
  EXPECT_EQ(first.err, "");
  // The empty session read completely: cached, and no issue.
  EXPECT_TRUE(cold.entries().contains(key(shop_db_, "s3")));
  EXPECT_TRUE(cold.source_read_issues().empty());
  EXPECT_TRUE(cold.source_snapshot_safe());

  IngestCache warm = next_run(cold);
  testing::Collected same = collect(warm);
  EXPECT_EQ(texts(same.result), all_);
  EXPECT_TRUE(warm.dirty().empty()) << "a conversation was read again";
  EXPECT_TRUE(warm.touched().empty());
  EXPECT_TRUE(warm.source_snapshot_safe());

  // A write moves every token of that database, and only of that one.
  run_sql(home_db_, "UPDATE sessions SET updated_at = 200 WHERE id = 'h1';"
                    "UPDATE messages SET parts = " + text_parts("home, edited") + " WHERE id = 'h1-u';");
  IngestCache changed = next_run(cold);
  testing::Collected after = collect(changed);
  EXPECT_EQ(changed.dirty(), (IngestCache::KeySet{key(home_db_, "h1")}));
  EXPECT_EQ(changed.touched(), (std::set<std::string>{"h1"}));
  EXPECT_EQ(texts(after.result), (std::vector<std::string>{"crush/h1:home, edited", "shop/s1:first", "shop/s2:second"}));
  EXPECT_TRUE(changed.source_snapshot_safe());
}

TEST_F(CrushCollectTest, UnreadableSourcesKeepTheirLastGoodRows) {
  IngestCache cold = IngestCache::cold();
  collect(cold);
  const fs::path list = home_ / ".local/share/crush/projects.json";
  const std::string not_a_database = "file is not a database";
  const std::string bad_row = "a session row is not a text id with an integer updated_at";
  struct Case {
    std::string_view name;
    std::function<void()> damage;
    std::vector<SourceReadIssue> issues;
    std::string err;  // a line standard error holds
    // Guarded: the store as a whole was not seen. A warm run whose
    // unreadable database has all its rows cached serves them unguarded.
    bool guarded;
  };
  const std::vector<Case> cases = {
      {"database is not SQLite",
       [&] { testing::write_bytes(shop_db_, std::string(4096, 'x')); },
       {{"crush", shop_db_.string(), "source-read-failed", not_a_database}},
       "  ! crush: cannot open " + shop_db_.string() + ": " + not_a_database + "\n", false},
      {"session without updated_at",
       [&] { run_sql(shop_db_, "UPDATE sessions SET updated_at = NULL WHERE id = 's2';"); },
       {{"crush", shop_db_.string(), "source-read-failed", bad_row}},
       "  ! crush: cannot read " + shop_db_.string() + ": " + bad_row + "\n", false},
      // SQLite keeps text as the bytes it was given; no row could carry this id.
      {"session id not UTF-8",
       [&] { run_sql(shop_db_, "UPDATE sessions SET id = CAST(X'73FF' AS TEXT) WHERE id = 's2';"); },
       {{"crush", shop_db_.string(), "source-read-failed", bad_row}},
       "  ! crush: cannot read " + shop_db_.string() + ": " + bad_row + "\n", false},
      {"project list unreadable",
       [&] { testing::write_bytes(list, "{"); },
       {{"crush", list.string(), "source-read-failed", "EOF while parsing an object at line 1 column 1"}},
       "  ! crush: cannot read " + list.string() + ": EOF while parsing an object", true},
      {"every database unreadable",
       [&] {
         testing::write_bytes(shop_db_, std::string(4096, 'x'));
         testing::write_bytes(home_db_, std::string(4096, 'x'));
       },
       {{"crush", home_db_.string(), "source-read-failed", not_a_database},
        {"crush", shop_db_.string(), "source-read-failed", not_a_database}},
       "  ! crush: cannot open ", true},
  };
  for (const Case& c : cases) {
    const std::string shop_bytes = testing::read_file(shop_db_), home_bytes = testing::read_file(home_db_),
                      list_bytes = testing::read_file(list);
    c.damage();
    IngestCache warm = testing::next_run_cache(home_.path(), cold);
    testing::Collected got = collect(warm);
    EXPECT_EQ(texts(got.result), all_) << c.name;
    EXPECT_EQ(warm.source_read_issues(), c.issues) << c.name;
    EXPECT_NE(got.err.find(c.err), std::string::npos) << c.name << "\n" << got.err;
    EXPECT_EQ(warm.source_snapshot_safe(), !c.guarded) << c.name;
    EXPECT_TRUE(testing::read_issues_covered(warm)) << c.name;
    EXPECT_TRUE(warm.deleted().empty()) << c.name;
    testing::write_bytes(shop_db_, shop_bytes);
    testing::write_bytes(home_db_, home_bytes);
    testing::write_bytes(list, list_bytes);
  }

  // A conversation that reads incomplete is recorded against its database,
  // with its first problem, and named on one line.
  run_sql(home_db_, "UPDATE sessions SET updated_at = 300 WHERE id = 'h1';"
                    "UPDATE messages SET parts = '{}' WHERE id = 'h1-u';");
  IngestCache warm = testing::next_run_cache(home_.path(), cold);
  testing::Collected got = collect(warm);
  EXPECT_EQ(texts(got.result), all_) << "the last good rows are served";
  const std::string cause = "session h1: parts are not a JSON array: {}";
  EXPECT_EQ(warm.source_read_issues(),
            (std::vector<SourceReadIssue>{{"crush", home_db_.string(), "source-read-failed", cause}}));
  EXPECT_EQ(got.err, "  ! crush: cannot read " + home_db_.string() + ": " + cause + "\n");
}

// A database found busy by an earlier look in the run (the preflight's
// census, say) keeps its last good rows in the collection although it reads
// now: the publication holds what the preflight could vouch for, and the
// database is named once, by the cause the first look met.
TEST_F(CrushCollectTest, ADatabaseFoundBusyKeepsItsLastGoodRows) {
  const BusyStoresOnce run;
  IngestCache cold = IngestCache::cold();
  collect(cold);
  time_t moved = 1'700'000'000;
  auto looked = read_sqlite_store(
      shop_db_, [](const SqliteSnapshot&) { return std::optional<std::string>(); },
      [&] { testing::set_mtime(shop_db_, ++moved); });
  ASSERT_FALSE(looked);
  ASSERT_TRUE(looked.error().busy);
  const std::string cause = looked.error().cause;
  EXPECT_TRUE(cause.ends_with(": source changed while snapshotting crush.db")) << cause;
  const TokenSnapshot census{TokenSnapshot::Unreadable{{{shop_db_, cause}}}};
  EXPECT_EQ(CrushAdapter().token_snapshot(), census);

  IngestCache warm = testing::next_run_cache(home_.path(), cold);
  testing::Collected got = collect(warm);
  EXPECT_EQ(texts(got.result), all_);
  EXPECT_EQ(got.err, "  ! crush: cannot read " + shop_db_.string() + ": " + cause + "\n");
  EXPECT_EQ(warm.source_read_issues(),
            (std::vector<SourceReadIssue>{{"crush", shop_db_.string(), "source-read-failed", cause}}));
  EXPECT_TRUE(testing::read_issues_covered(warm));
  EXPECT_TRUE(warm.deleted().empty());
}

// A database written between the run's preflight and its collection lists
// otherwise than the preflight did: it is being written, and is held back as
// a busy one is, named by its own path with that cause; the other database
// is read as usual.
TEST_F(CrushCollectTest, ADatabaseMovedSinceThePreflightIsHeldAsBusy) {
  const BusyStoresOnce run;
  IngestCache cold = IngestCache::cold();
  collect(cold);
  IngestCache warm = next_run(cold);
  run_sql(home_db_, "UPDATE sessions SET updated_at = 200 WHERE id = 'h1';"
                    "UPDATE messages SET parts = " + text_parts("home, edited") + " WHERE id = 'h1-u';");
  testing::Collected got = collect(warm);
  EXPECT_EQ(texts(got.result), all_) << "the moved database keeps its last good rows";
  const std::string cause = "busy, still being written after 2 attempt(s): SQLite generation changed while reading";
  EXPECT_EQ(got.err, "  ! crush: cannot read " + home_db_.string() + ": " + cause + "\n");
  EXPECT_EQ(warm.source_read_issues(),
            (std::vector<SourceReadIssue>{{"crush", home_db_.string(), "source-read-failed", cause}}));
  EXPECT_EQ(busy_sqlite_store(home_db_), cause) << "later looks in the run find it busy";
  EXPECT_TRUE(warm.last_good_served("crush", home_db_));
  EXPECT_FALSE(warm.last_good_served("crush", shop_db_));
  EXPECT_TRUE(warm.dirty().empty() && warm.deleted().empty());
}

// With the data directory become a link, the project store its list names
// may only be hidden: it is still there, and keeps its conversations. The
// home store, deleted meanwhile, is simply gone: nothing hides it, and its
// conversations go.
TEST_F(CrushCollectTest, BesideALinkOnlyWhatIsStillThereIsKept) {
  IngestCache cold = IngestCache::cold();
  collect(cold);
  const fs::path dir = home_ / ".local/share/crush", aside = home_ / "aside";
  fs::rename(dir, aside);
  fs::create_directory_symlink(aside, dir);
  fs::remove(home_db_);
  IngestCache warm = testing::next_run_cache(home_.path(), cold);
  testing::Collected got = collect(warm);
  EXPECT_EQ(texts(got.result), (std::vector<std::string>{"shop/s1:first", "shop/s2:second"}));
  EXPECT_EQ(warm.deleted(), (IngestCache::KeySet{key(home_db_, "h1")}));
  EXPECT_EQ(warm.source_read_issues(), (std::vector<SourceReadIssue>{{"crush", dir.string(), "unsupported-link",
                                                                      "symlink sources are not followed"}}));
  EXPECT_FALSE(warm.source_snapshot_safe());
}

// A database crush has not written yet (a zero-byte file is one SQLite opens
// as empty) holds no conversation; one with only part of crush's tables is
// not known to be empty and stays unavailable.
TEST_F(CrushCollectTest, DatabasesWithoutCrushTablesListNoSession) {
  struct Case {
    std::string_view name;
    std::string shop;  // SQL of the shop database; empty leaves a zero-byte file
    bool unavailable;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"zero-byte file", "", false},
           {"other tables only", "CREATE TABLE goose_db_version (id INTEGER PRIMARY KEY, version_id INTEGER);", false},
           {"messages without sessions", "CREATE TABLE messages (id TEXT PRIMARY KEY, session_id TEXT);", true},
       }) {
    fs::remove(shop_db_);
    testing::write_bytes(shop_db_, "");
    if (!c.shop.empty()) run_sql(shop_db_, c.shop);
    const std::string before = testing::tree_fingerprint(home_.path());

    CrushTokenSet set = crush_session_tokens(crush_discover().databases);
    ASSERT_EQ(set.unavailable.size(), c.unavailable ? 1u : 0u) << c.name;
    EXPECT_EQ(set.databases.size(), c.unavailable ? 1u : 2u) << c.name;
    EXPECT_EQ(set.tokens.size(), 1u) << c.name << ": only the home database's session";
    set = CrushTokenSet();
    EXPECT_EQ(std::holds_alternative<TokenSnapshot::Unreadable>(CrushAdapter().token_snapshot().form), c.unavailable)
        << c.name;

    IngestCache cold = IngestCache::cold();
    cold.set_published_material({});  // a first run
    testing::Collected got = collect(cold);
    EXPECT_EQ(texts(got.result), std::vector<std::string>{"crush/h1:home"}) << c.name;
    EXPECT_EQ(cold.source_read_issues().empty(), !c.unavailable) << c.name;
    EXPECT_TRUE(testing::read_issues_covered(cold)) << c.name;
    EXPECT_EQ(testing::tree_fingerprint(home_.path()), before) << c.name << ": the store changed";
  }

  // With no other database, an empty one leaves an empty token census.
  fs::remove(shop_db_);
  testing::write_bytes(shop_db_, "");
  fs::remove(home_db_);
  EXPECT_EQ(CrushAdapter().token_snapshot(), TokenSnapshot{TokenSnapshot::Empty{}});
}

TEST_F(CrushCollectTest, TokensNameEachDatabaseApart) {
  // The same session id in two databases.
  run_sql(home_db_, session_sql("s1", 100, "home twin"));
  CrushTokenSet set = crush_session_tokens(crush_discover().databases);
  ASSERT_TRUE(set.unavailable.empty());
  std::vector<std::string> ids;
  for (const auto& t : set.tokens) ids.push_back(t.cache_id);
  EXPECT_EQ(std::count_if(set.tokens.begin(), set.tokens.end(), [](const auto& t) { return t.session_id == "s1"; }), 2);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  const auto& first = set.tokens.front();
  EXPECT_TRUE(first.token.starts_with("u:100:x:")) << first.token;
  EXPECT_TRUE(first.token.ends_with(":" + crush_project_tag(set.databases[set.database_index.at(first.cache_id)].project)));

  EXPECT_EQ(crush_namespace("/a"), std::string("2f61\0", 5));
  // A namespace spells its database again: the cache knows its stores by it.
  EXPECT_EQ(crush_namespace_path(crush_namespace(shop_db_)), shop_db_);
  for (std::string_view bad : {std::string_view("2f61"), std::string_view("2f6\0", 4), std::string_view("2F61\0", 5)})
    EXPECT_EQ(crush_namespace_path(bad), std::nullopt) << bad;
  EXPECT_EQ(crush_project_tag(""), "h:cbf29ce484222325");

  // Keyed by intake: the intake token id of (database, session), same tokens.
  auto by_cache = std::get<TokenSnapshot::Tokens>(CrushAdapter().token_snapshot().form).pairs;
  auto by_intake = std::get<TokenSnapshot::Tokens>(CrushAdapter().intake_token_snapshot().form).pairs;
  ASSERT_EQ(by_cache.size(), by_intake.size());
  for (size_t i = 0; i < by_cache.size(); ++i) {
    EXPECT_EQ(by_cache[i].second, by_intake[i].second);
    auto named = parse_token_id(by_intake[i].first);
    ASSERT_TRUE(named);
    EXPECT_EQ(by_cache[i].first, crush_namespace(named->first) + named->second);
  }

  // A new project label for the same database moves all of its tokens.
  std::vector<std::string> before;
  for (const auto& t : set.tokens) before.push_back(t.token);
  home_.file(".local/share/crush/projects.json", R"({"projects":[{"path":")" + (home_ / "work/other").string() +
                                                      R"(","data_dir":")" + (home_ / "work/shop/.crush").string() +
                                                      R"("}]})");
  CrushTokenSet renamed = crush_session_tokens(crush_discover().databases);
  ASSERT_EQ(renamed.tokens.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    const bool shop = renamed.databases[renamed.database_index.at(renamed.tokens[i].cache_id)].path == shop_db_;
    EXPECT_EQ(renamed.tokens[i].token != before[i], shop) << i;
  }
}

TEST_F(CrushCollectTest, StoresTokensListsConversations) {
  const std::string doc = stores_tokens_output();
  EXPECT_EQ(doc.find("token-census-unreadable"), std::string::npos) << doc;
  size_t rows = 0;
  for (size_t at = doc.find(R"("name":"crush")"); at != std::string::npos; at = doc.find(R"("name":"crush")", at + 1))
    ++rows;
  EXPECT_EQ(rows, 4u) << doc;
  EXPECT_NE(doc.find(R"("key":"u:100:x:)"), std::string::npos) << doc;
}

// A project store that cannot be looked at keeps the rows it gave, as one
// that cannot be opened does: named once, with the path and cause that
// discovery's line gives, and served in its place.
TEST(CrushUninspectedStore, KeepsItsLastGoodRows) {
  QUORL_RUN_UNPRIVILEGED();
  StoreHome home;
  home.file(".local/share/crush/projects.json",
            R"({"projects":[{"path":")" + (home / "work/shop").string() + R"(","data_dir":".crush"}]})");
  const fs::path shop_db = home / "work/shop/.crush/crush.db", home_db = home / ".crush/crush.db";
  run_sql(shop_db, std::string(SCHEMA) + session_sql("s1", 100, "first"));
  run_sql(home_db, std::string(SCHEMA) + session_sql("h1", 100, "home"));
  auto collect = [&](IngestCache& cache) {
    CollectResult result;
    std::string err = testing::capture_fd(2, [&] {
      testing::capture_fd(1, [&] { result = crush_collect(cache, crush_roots()); });
    });
    std::vector<std::string> texts;
    for (const Message& m : result.messages) texts.push_back(m.session.str() + ":" + m.text.str());
    std::sort(texts.begin(), texts.end());
    return std::pair{texts, err};
  };
  IngestCache cold = IngestCache::cold();
  ASSERT_EQ(collect(cold).first, (std::vector<std::string>{"h1:home", "s1:first"}));

  const fs::path locked = home / "work/shop/.crush";
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  IngestCache warm = testing::next_run_cache(home.path(), cold);
  auto [texts, err] = collect(warm);
  ::chmod(locked.c_str(), 0755);
  EXPECT_EQ(texts, (std::vector<std::string>{"h1:home", "s1:first"}));
  const std::string denied = "Permission denied (os error 13)";
  // Named by the directory that cannot be searched.
  EXPECT_EQ(err, "  ! crush: skipping " + locked.string() + ": " + denied + "\n");
  EXPECT_EQ(warm.source_read_issues(),
            (std::vector<SourceReadIssue>{{"crush", locked.string(), "source-read-failed", denied}}));
  EXPECT_TRUE(testing::read_issues_covered(warm));
  EXPECT_TRUE(warm.deleted().empty()) << "its conversations were forgotten";
}

TEST(CrushExampleHome, ReadsTheSampleStore) {
  StoreHome scratch;
  const fs::path home = fs::path(QUORL_TESTDATA).parent_path() / "examples" / "home";
  scratch.env().set("QUORL_HOME", home.string());
  IngestCache cache = IngestCache::cold();
  testing::Collected got =
      testing::collect_checked(home, "crush", [&] { return crush_collect(cache, crush_roots()); });
  ASSERT_EQ(got.result.messages.size(), 3u);
  EXPECT_EQ(got.result.messages[0].reply,
            "Let me run the test first. DayStart uses the local zone while the test expects UTC; I will pass the zone "
            "explicitly.");
  EXPECT_EQ(got.result.messages[1].text, "Good, please also add a test for the DST switch.");
  EXPECT_EQ(got.result.messages[2].parent, "7f3c2a10-5b4e-4d8a-9c61-2e0f8b1d4a77");
  ASSERT_EQ(got.result.events.size(), 1u);
  EXPECT_EQ(got.result.events[0].ok, true);
  EXPECT_TRUE(got.result.events[0].output.starts_with("--- FAIL: TestDayStart"));
  EXPECT_TRUE(cache.source_read_issues().empty());
}

}  // namespace
}  // namespace quorl
