// The cursor collect as an index run drives it: the global store read through
// one snapshot under the generation guard, conversations read only when their
// token moved, and what a run serves when the store cannot be read. The
// stores are never changed.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "ingest/cursor/adapter.h"
#include "ingest/cursor/cursor_store.h"
#include "ingest/cursor/store.h"
#include "ingest/sqlite_snapshot.h"
#include "ingest/stat_collect.h"
#include "ingest/store_home.h"
#include "ingest/stores/documents.h"
#include "ingest/stores/path_walk.h"
#include "ingest_cache/source_keys.h"
#include "intake.h"
#include "support/read_issues.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;
using testing::kv_row;
using testing::run_sql;
using testing::StoreHome;

std::string conversation(std::string_view id, std::string_view question, std::string_view answer) {
  const std::string c(id);
  return kv_row("composerData:" + c,
                R"({"createdAt":1700000000,"fullConversationHeadersOnly":[{"bubbleId":"u"},{"bubbleId":"a"}]})") +
         kv_row("bubbleId:" + c + ":u", R"({"type":1,"text":")" + std::string(question) + R"("})") +
         kv_row("bubbleId:" + c + ":a", R"({"type":2,"text":")" + std::string(answer) + R"("})");
}

class CursorCollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::cursor_workspace(user_, "ws1", "file:///work/shop", {"conv-a"});
    run_sql(global_, std::string(testing::CURSOR_KV_SCHEMA) + conversation("conv-a", "first", "one") +
                         conversation("conv-b", "second", "two"));
  }

  testing::Collected collect(IngestCache& cache) {
    return testing::collect_checked(home_.path(), "cursor", [&] { return cursor_collect(cache); });
  }
  // The next run's cache with the complete preflight that run would take.
  IngestCache next_run(const IngestCache& cache) {
    IngestCache next = testing::next_run_cache(home_.path(), cache);
    ingest_cache::SourceSnapshotView view = testing::complete_preflight("cursor", {});
    auto tokens = std::get<TokenSnapshot::Tokens>(CursorAdapter().token_snapshot().form);
    view.agents[0].tokens = std::move(tokens.pairs);
    next.set_current_source_snapshot(view);
    return next;
  }
  static std::string key(std::string_view id) { return ingest_cache::token_source_key("cursor", id); }
  static std::vector<std::string> texts(const CollectResult& r) {
    std::vector<std::string> t;
    for (const Message& m : r.messages) t.push_back(m.project.str() + "/" + m.session.str() + ":" + m.text.str());
    return t;
  }

  StoreHome home_;
  fs::path user_ = home_ / ".config/Cursor/User";
  fs::path global_ = user_ / "globalStorage/state.vscdb";
  const std::vector<std::string> both_ = {"shop/conv-a:first", "cursor/conv-b:second"};
};

TEST_F(CursorCollectTest, SecondRunReadsNothingAndAChangedConversationAlone) {
  IngestCache cold = IngestCache::cold();
  testing::Collected first = collect(cold);
  EXPECT_EQ(texts(first.result), both_);
  EXPECT_EQ(first.result.messages[1].reply, "two");
  EXPECT_EQ(first.err, "");
  EXPECT_TRUE(cold.source_snapshot_safe());

  IngestCache warm = next_run(cold);
  testing::Collected same = collect(warm);
  EXPECT_EQ(texts(same.result), both_);
  EXPECT_TRUE(warm.dirty().empty()) << "a conversation was read again";
  EXPECT_TRUE(warm.source_snapshot_safe());

  run_sql(global_, kv_row("bubbleId:conv-b:a", R"({"type":2,"text":"two, edited"})"));
  IngestCache changed = next_run(cold);
  testing::Collected after = collect(changed);
  EXPECT_EQ(changed.dirty(), (IngestCache::KeySet{key("conv-b")}));
  EXPECT_EQ(after.result.messages[1].reply, "two, edited");

  // Keyed by intake, the store's census comes last.
  auto census = std::get<TokenSnapshot::Tokens>(CursorAdapter().intake_token_snapshot().form).pairs;
  ASSERT_EQ(census.size(), 3u);
  EXPECT_EQ(census.back().first, token_id(global_, CURSOR_CENSUS_ID));
}

// A write while the store is read makes the read start again on a new
// snapshot. A store written during every attempt is busy: its cached rows are
// served, and it is named once, by that cause.
TEST_F(CursorCollectTest, AStoreWrittenWhileItIsReadIsReadAgainOrFoundBusy) {
  const BusyStoresOnce run;
  IngestCache cold = IngestCache::cold();
  collect(cold);
  // The home is fingerprinted after the test's own writes to the live store,
  // so the collect is still proven to write nothing. Meanwhile the snapshot's
  // private directory lives beside the store.
  auto fingerprint = [&] { return testing::tree_fingerprint(home_.path(), ".quorl-sqlite-"); };
  for (const bool every : {false, true}) {  // busy last: it stays so for the run
    SCOPED_TRACE(every ? "written during every attempt" : "written during the first attempt");
    IngestCache warm = testing::next_run_cache(home_.path(), cold);
    int attempts = 0;
    std::string written;
    testing::Collected got;
    got.err = testing::capture_fd(2, [&] {
      got.out = testing::capture_fd(1, [&] {
        got.result = cursor_collect(warm, [&] {
          if (attempts++ > 0 && !every) return;
          run_sql(global_, conversation(every ? "conv-d" + std::to_string(attempts) : "conv-c", "third", "three"));
          written = fingerprint();
        });
      });
    });
    EXPECT_EQ(testing::tree_fingerprint(home_.path()), written) << "the store changed during the read";
    EXPECT_TRUE(warm.deleted().empty());
    if (!every) {
      EXPECT_EQ(attempts, 2);
      EXPECT_EQ(texts(got.result), (std::vector<std::string>{both_[0], both_[1], "cursor/conv-c:third"}));
      EXPECT_EQ(got.err, "");
      EXPECT_TRUE(warm.source_snapshot_safe());
      continue;
    }
    EXPECT_GE(attempts, 2);
    EXPECT_LE(attempts, SNAPSHOT_ATTEMPTS);
    const std::optional<std::string> cause = busy_sqlite_store(global_);
    ASSERT_TRUE(cause);
    EXPECT_TRUE(cause->starts_with("busy, still being written after ")) << *cause;
    EXPECT_TRUE(cause->ends_with(": SQLite generation moved before reading")) << *cause;
    EXPECT_EQ(texts(got.result), both_);
    EXPECT_EQ(got.err, "  ! cursor: cannot read " + global_.string() + ": " + *cause + "\n");
    EXPECT_EQ(warm.source_read_issues(),
              (std::vector<SourceReadIssue>{{"cursor", global_.string(), "source-read-failed", *cause}}));
    EXPECT_FALSE(warm.source_snapshot_safe());
    EXPECT_TRUE(warm.dirty().empty());
  }
}

// Every value of another type (a number where each record should be): the
// conversations are still listed, cannot be read, and keep what they gave;
// the store is named once, by the first of them.
TEST_F(CursorCollectTest, NumbersWhereRecordsShouldBeKeepTheLastGoodRows) {
  IngestCache cold = IngestCache::cold();
  collect(cold);
  run_sql(global_, "UPDATE cursorDiskKV SET value = 1;");
  const std::string cause = "conversation conv-a: composerData holds an integer, not text";
  IngestCache warm = next_run(cold);
  testing::Collected got = collect(warm);
  EXPECT_EQ(texts(got.result), both_);
  EXPECT_EQ(got.err, "  ! cursor: cannot read " + global_.string() + ": " + cause + "\n");
  EXPECT_EQ(warm.source_read_issues(),
            (std::vector<SourceReadIssue>{{"cursor", global_.string(), "source-read-failed", cause}}));
  EXPECT_TRUE(testing::read_issues_covered(warm));
  EXPECT_TRUE(warm.deleted().empty());

  // Without a cache, nothing is served, and the store is still named.
  IngestCache first = IngestCache::cold();
  got = collect(first);
  EXPECT_TRUE(got.result.messages.empty());
  EXPECT_EQ(first.source_read_issues().size(), 1u);
}

// A workspace store that cannot be read is the issue of its own path, named
// once with the cause its line gives: where it leaves a conversation without
// a project it holds back the whole store, whose cached rows are served;
// where it does not, the rows are read and the run is retried. The global
// store is never named for it.
TEST_F(CursorCollectTest, AWorkspaceStoreThatCannotBeReadIsItsOwnIssue) {
  IngestCache cold = IngestCache::cold();
  collect(cold);
  const fs::path ws = user_ / "workspaceStorage/ws1/state.vscdb";
  testing::write_bytes(ws, std::string(8192, 'x'));
  const std::string said = "  ! cursor: skipping " + ws.string() + ": ";
  for (const bool held_back : {true, false}) {
    SCOPED_TRACE(held_back ? "conv-a listed by ws1 alone" : "every conversation listed by ws2");
    // Sorted after ws1, ws2 names the projects whatever ws1 says.
    if (!held_back) testing::cursor_workspace(user_, "ws2", "file:///work/shop", {"conv-a", "conv-b"});
    IngestCache warm = testing::next_run_cache(home_.path(), cold);
    testing::Collected got = collect(warm);
    const std::vector<std::string> all_in_shop = {"shop/conv-a:first", "shop/conv-b:second"};
    EXPECT_EQ(texts(got.result), held_back ? both_ : all_in_shop);
    ASSERT_TRUE(got.err.starts_with(said) && got.err.ends_with("\n")) << got.err;
    const std::string cause = got.err.substr(said.size(), got.err.size() - said.size() - 1);
    EXPECT_EQ(got.err.find('\n'), got.err.size() - 1) << got.err;
    ASSERT_EQ(warm.source_read_issues().size(), 1u);
    const SourceReadIssue& issue = warm.source_read_issues()[0];
    EXPECT_EQ(issue.path, ws.string());
    EXPECT_EQ(issue.kind, "source-read-failed");
    EXPECT_EQ(issue.reason, cause);
    EXPECT_EQ(issue.unread(), held_back ? global_.string() : ws.string());
    EXPECT_EQ(warm.dirty().empty(), held_back) << "conv-b is read again where nothing held it back";
    EXPECT_FALSE(warm.source_snapshot_safe());
    EXPECT_TRUE(testing::read_issues_covered(warm));
    // The census names the same path with the same cause.
    EXPECT_EQ(CursorAdapter().token_snapshot(), (TokenSnapshot{TokenSnapshot::Unreadable{{{ws, cause}}}}));
  }
}

TEST_F(CursorCollectTest, StoreWithoutTheTableKeepsEveryCachedConversation) {
  IngestCache cold = IngestCache::cold();
  collect(cold);
  fs::remove(global_);
  run_sql(global_, "CREATE TABLE ItemTable (key TEXT, value BLOB);");
  // The preflight lists the same sentinel as the collect, so the listings agree.
  auto tokens = std::get<TokenSnapshot::Tokens>(CursorAdapter().token_snapshot().form).pairs;
  EXPECT_EQ(tokens, (std::vector<std::pair<std::string, std::string>>{
                        {std::string(CURSOR_SCHEMA_ABSENT_ID), "unenumerable"}}));
  IngestCache warm = next_run(cold);
  testing::Collected got = collect(warm);
  EXPECT_EQ(texts(got.result), both_);
  EXPECT_TRUE(warm.entries().contains(key(CURSOR_SCHEMA_ABSENT_ID))) << "the listing was taken, not refused";
  EXPECT_TRUE(warm.deleted().empty());
}

TEST_F(CursorCollectTest, NoCursorAndAnUninspectableStore) {
  fs::remove_all(home_ / ".config");
  IngestCache none = IngestCache::cold();
  testing::Collected got = collect(none);
  EXPECT_TRUE(got.result.messages.empty());
  EXPECT_EQ(got.err, "");
  EXPECT_TRUE(none.source_snapshot_safe());
  EXPECT_EQ(CursorAdapter().token_snapshot(), TokenSnapshot{TokenSnapshot::Empty{}});

  // A path component that is a file: an inspection error other than "not
  // found", whatever the user's privileges.
  home_.file(".config/Cursor", "not a directory");
  IngestCache blocked = IngestCache::cold();
  got = collect(blocked);
  const fs::path store = home_ / ".config/Cursor/User/globalStorage/state.vscdb";
  const std::string cause = "Not a directory (os error 20)";
  ASSERT_EQ(blocked.source_read_issues().size(), 1u);
  EXPECT_EQ(blocked.source_read_issues()[0].kind, "source-stat-failed");
  // The issue's reason is the cause its line gives after the path.
  EXPECT_EQ(blocked.source_read_issues()[0].reason, cause);
  EXPECT_EQ(got.err, "  ! cursor: skipping " + store.string() + ": " + cause + "\n");
  EXPECT_FALSE(testing::read_issues_covered(blocked));
  // Whatever looks at the store names that path with that cause: the walk
  // of the roots (for `stores` and discovery) and the token census.
  EXPECT_EQ(CursorAdapter().source_roots(), std::vector<fs::path>{store});
  EXPECT_EQ(CursorAdapter().token_snapshot(), (TokenSnapshot{TokenSnapshot::Unreadable{{{store, cause}}}}));
  std::optional<StorePaths> walked;
  testing::capture_fd(2, [&] { walked = walk_store_paths(CursorAdapter()); });
  ASSERT_TRUE(walked);
  EXPECT_EQ(walked->issues, (std::vector<SourceIssue>{{"cursor", store.string(), "io-error", cause}}));
}

TEST_F(CursorCollectTest, StoresTokensListsConversations) {
  const std::string doc = stores_tokens_output();
  EXPECT_EQ(doc.find("token-census-unreadable"), std::string::npos) << doc;
  size_t rows = 0;
  for (size_t at = doc.find(R"("name":"cursor")"); at != std::string::npos; at = doc.find(R"("name":"cursor")", at + 1))
    ++rows;
  EXPECT_EQ(rows, 3u) << doc;
}

// The first candidate holding a regular store wins; a link or a directory in
// its place is passed over, never followed.
TEST(CursorUserDir, FirstRegularStoreWins) {
  const std::string linux_dir = ".config/Cursor/User", windows_dir = "AppData/Roaming/Cursor/User";
  struct Case {
    const char* name;
    std::function<void(StoreHome&)> make;
    std::optional<std::string> want;  // relative to the home; none: no user directory
  };
  auto store = [](StoreHome& h, const std::string& dir) {
    run_sql(h / (dir + "/globalStorage/state.vscdb"), testing::CURSOR_KV_SCHEMA);
  };
  const std::vector<Case> cases = {
      {"both", [&](StoreHome& h) {
         store(h, linux_dir);
         store(h, windows_dir);
       }, linux_dir},
      {"link then store",
       [&](StoreHome& h) {
         store(h, windows_dir);
         testing::make_symlink(h / (windows_dir + "/globalStorage/state.vscdb"),
                               h / (linux_dir + "/globalStorage/state.vscdb"));
       },
       windows_dir},
      {"link alone",
       [&](StoreHome& h) {
         store(h, "elsewhere");
         testing::make_symlink(h / "elsewhere/globalStorage/state.vscdb", h / (linux_dir + "/globalStorage/state.vscdb"));
       },
       std::nullopt},
      {"directory", [&](StoreHome& h) { h.dir(linux_dir + "/globalStorage/state.vscdb"); }, std::nullopt},
  };
  for (const Case& c : cases) {
    StoreHome h;
    c.make(h);
    auto dir = cursor_user_dir();
    ASSERT_TRUE(dir) << c.name;
    EXPECT_EQ(*dir, c.want ? std::optional(h / *c.want) : std::nullopt) << c.name;
  }
}

TEST(CursorExampleHome, ReadsTheSampleStore) {
  StoreHome scratch;
  const fs::path home = fs::path(QUORL_TESTDATA).parent_path() / "examples" / "home";
  scratch.env().set("QUORL_HOME", home.string());
  IngestCache cache = IngestCache::cold();
  testing::Collected got = testing::collect_checked(home, "cursor", [&] { return cursor_collect(cache); });
  ASSERT_EQ(got.result.messages.size(), 2u);
  EXPECT_EQ(got.result.messages[0].project, "invoice-api");
  EXPECT_EQ(got.result.events.size(), 1u);
  EXPECT_TRUE(cache.source_read_issues().empty());
  EXPECT_EQ(got.err, "");
}

}  // namespace
}  // namespace quorl
