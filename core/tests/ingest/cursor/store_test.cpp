// Cursor conversation tokens and the census, read from a private snapshot of
// the global store under the generation guard.

#include "ingest/cursor/store.h"

#include <gtest/gtest.h>

#include "ingest/cursor/cursor_store.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;
using testing::kv_row;
using testing::run_sql;

class CursorStoreTest : public ::testing::Test {
 protected:
  Result<CursorStoreRead> read(bool census, const CursorAttribution& projects = {}) {
    auto snapshot = open_sqlite_snapshot(db_);
    EXPECT_TRUE(snapshot) << snapshot.error().message;
    return cursor_read_generation(*snapshot, db_, projects, census);
  }

  testing::TempDir dir_;
  fs::path db_ = dir_.path() / "state.vscdb";
};

TEST_F(CursorStoreTest, TokensAndCensusOverTheRows) {
  run_sql(db_, std::string(testing::CURSOR_KV_SCHEMA) + kv_row("composerData:c1", "{}"));
  auto only = read(true);
  ASSERT_TRUE(only) << only.error().to_string();
  EXPECT_EQ(only->conversations, (std::vector<std::pair<std::string, std::string>>{{"c1", "h:5fb3d109d4f49606"}}));
  ASSERT_TRUE(only->census);
  EXPECT_EQ(only->census->token, "h:c1dfdbaaaa17dbdc");
  EXPECT_EQ(only->census->composers, 1u);
  EXPECT_EQ(only->census->unreferenced, 0u);
  EXPECT_FALSE(only->schema_absent);
  EXPECT_FALSE(read(false)->census);

  run_sql(db_, kv_row("bubbleId:c1:b1", "x"));
  auto bubble = read(true);
  ASSERT_TRUE(bubble);
  EXPECT_EQ(bubble->conversations[0].second, "h:62143f951daddbf6");

  // Rows of no conversation move only the census.
  run_sql(db_, "INSERT INTO cursorDiskKV VALUES ('composerData:c2', NULL);" + kv_row("bubbleId:abc", "y") +
                   kv_row("bubbleId:c2:b1", "z") + "INSERT INTO cursorDiskKV VALUES (NULL, NULL);");
  auto orphans = read(true);
  ASSERT_TRUE(orphans);
  EXPECT_EQ(orphans->conversations, bubble->conversations);
  EXPECT_NE(orphans->census->token, bubble->census->token);
  EXPECT_EQ(orphans->census->composers, 2u);
  EXPECT_EQ(orphans->census->unreferenced, 3u);  // no conversation lists a bubble: all count

  // A project label folds into the token; no label reads as "cursor".
  std::map<std::string, uint64_t, std::less<>> digests{{"c1", 7}};
  EXPECT_EQ(cursor_project_tokens(digests, {})[0].second, cursor_conversation_token(7, "cursor"));
  EXPECT_NE(cursor_project_tokens(digests, {{"c1", "shop"}})[0].second, cursor_conversation_token(7, "cursor"));
  auto attributed = read(false, {{"c1", "shop"}});
  EXPECT_NE(attributed->conversations[0].second, bubble->conversations[0].second);
}

TEST_F(CursorStoreTest, ListedBubblesAreReferenced) {
  run_sql(db_, std::string(testing::CURSOR_KV_SCHEMA) +
                   kv_row("composerData:c1", R"({"fullConversationHeadersOnly":[{"bubbleId":"b1"},{"bubbleId":7}]})") +
                   kv_row("bubbleId:c1:b1", "{}") + kv_row("bubbleId:c1:b2", "{}") +
                   kv_row("composerData:c3", "not json"));
  auto got = read(true);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->conversations.size(), 2u);  // a value that is not JSON is still a conversation
  EXPECT_EQ(got->census->unreferenced, 1u);
}

// NULL is how the editor drops a conversation: no conversation. A number
// where the record should be is a conversation that cannot be read, listed
// so that its reader names it; its token follows the value.
TEST_F(CursorStoreTest, ANumberWhereARecordShouldBeIsAConversation) {
  run_sql(db_, std::string(testing::CURSOR_KV_SCHEMA) + kv_row("composerData:c1", "{}") +
                   "INSERT INTO cursorDiskKV VALUES ('composerData:c2', NULL), ('composerData:c3', 1);");
  auto one = read(true);
  ASSERT_TRUE(one) << one.error().to_string();
  ASSERT_EQ(one->conversations.size(), 2u);
  EXPECT_EQ(one->conversations[0].first, "c1");
  EXPECT_EQ(one->conversations[1].first, "c3");
  EXPECT_EQ(one->census->composers, 3u);
  run_sql(db_, "UPDATE cursorDiskKV SET value = 2 WHERE key = 'composerData:c3';");
  auto two = read(true);
  ASSERT_TRUE(two) << two.error().to_string();
  EXPECT_EQ(two->conversations[0], one->conversations[0]);
  EXPECT_NE(two->conversations[1].second, one->conversations[1].second);
}

// SQLite keeps text as the bytes it was given. An id that is not UTF-8 could
// name no published conversation: its row moves only the census.
TEST_F(CursorStoreTest, AnIdThatIsNotUtf8IsNoConversation) {
  run_sql(db_, std::string(testing::CURSOR_KV_SCHEMA) + kv_row("composerData:c1", "{}"));
  auto before = read(true);
  ASSERT_TRUE(before) << before.error().to_string();
  run_sql(db_, "INSERT INTO cursorDiskKV VALUES (CAST(X'636F6D706F736572446174613A33FF' AS TEXT), '{}');");
  auto after = read(true);
  ASSERT_TRUE(after) << after.error().to_string();
  EXPECT_EQ(after->conversations, before->conversations);
  EXPECT_NE(after->census->token, before->census->token);
  EXPECT_EQ(after->census->composers, 2u);
}

// Without cursorDiskKV the conversations may lie where the read does not
// look: the sentinel keeps what was cached. A store without any of the
// editor's tables (a zero-byte file is one) has not been written yet.
TEST_F(CursorStoreTest, StoreWithoutTheTableListsTheSentinelUnlessItIsUnwritten) {
  run_sql(db_, "");
  ASSERT_EQ(fs::file_size(db_), 0u);
  auto empty = read(true);
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_FALSE(empty->schema_absent);
  EXPECT_FALSE(empty->census);
  EXPECT_TRUE(empty->conversations.empty());

  run_sql(db_, "CREATE TABLE ItemTable (key TEXT, value BLOB);");
  auto got = read(true);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->schema_absent);
  EXPECT_FALSE(got->census);
  EXPECT_EQ(got->conversations, (std::vector<std::pair<std::string, std::string>>{
                                    {std::string(CURSOR_SCHEMA_ABSENT_ID), "unenumerable"}}));
}

TEST_F(CursorStoreTest, WriteAfterTheSnapshotRefusesTheRead) {
  run_sql(db_, std::string(testing::CURSOR_KV_SCHEMA) + kv_row("composerData:c1", "{}"));
  auto snapshot = open_sqlite_snapshot(db_);
  ASSERT_TRUE(snapshot);
  run_sql(db_, kv_row("composerData:c2", "{}"));
  auto got = cursor_read_generation(*snapshot, db_, {}, true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "SQLite generation moved before reading");
}

}  // namespace
}  // namespace quorl
