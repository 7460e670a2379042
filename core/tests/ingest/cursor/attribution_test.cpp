// Which project each cursor conversation gets: workspace listings in name
// order, header rows of the global store over them, links never followed, and
// when a problem with one workspace makes the whole attribution unusable.

#include "ingest/cursor/attribution.h"

#include <gtest/gtest.h>

#include "ingest/cursor/cursor_store.h"
#include "process_capture.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;
using testing::kv_row;
using testing::run_sql;

class CursorAttributionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::cursor_workspace(user_, "a1", "file:///home/ada/my%20app", {"c1", "c2"});
    testing::cursor_workspace(user_, "b2", "file:///work/site", {"c2"});
    // A store listing c3, but no workspace.json: the workspace is ignored.
    testing::cursor_workspace(user_, "c3", "file:///work/c3", {"c3"});
    fs::remove(user_ / "workspaceStorage/c3/workspace.json");
    // Links to a workspace and to a workspace store are never followed.
    testing::cursor_workspace(user_, "elsewhere", "file:///work/elsewhere", {"c1", "c2", "c3"});
    fs::rename(user_ / "workspaceStorage/elsewhere", dir_.path() / "elsewhere");
    fs::create_directory_symlink(dir_.path() / "elsewhere", user_ / "workspaceStorage/zz-linked");
    fs::create_directories(user_ / "workspaceStorage/zz-store");
    testing::write_bytes(user_ / "workspaceStorage/zz-store/workspace.json", R"({"folder":"file:///work/linked"})");
    fs::create_symlink(dir_.path() / "elsewhere/state.vscdb", user_ / "workspaceStorage/zz-store/state.vscdb");

    run_sql(global_, std::string(testing::CURSOR_KV_SCHEMA) + kv_row("composerData:c1", "{}") +
                         kv_row("composerData:c2", "{}") + kv_row("composerData:c3", "{}") +
                         "CREATE TABLE composerHeaders (composerId TEXT, workspaceId TEXT);"
                         "INSERT INTO composerHeaders VALUES ('c3', 'a1'), ('c1', NULL), ('c2', 'unknown');");
  }
  Result<CursorAttribution> attribute(std::string* err = nullptr, CursorUnread* unread = nullptr) {
    auto c = SqliteConnection::open(global_.string(), SQLITE_OPEN_READONLY);
    EXPECT_TRUE(c);
    Result<CursorAttribution> got = fail("not run");
    std::string e = testing::capture_fd(2, [&] { got = cursor_workspace_attribution(*c, user_, unread); });
    if (err) *err = e;
    return got;
  }

  testing::TempDir dir_;
  fs::path user_ = dir_.path() / "User";
  fs::path global_ = user_ / "globalStorage/state.vscdb";
};

TEST_F(CursorAttributionTest, WorkspacesThenHeaders) {
  const std::string before = testing::tree_fingerprint(dir_.path());
  std::string err;
  CursorUnread unread;
  auto got = attribute(&err, &unread);
  ASSERT_TRUE(got) << got.error().to_string();
  // c2: listed by a1 and b2, the later name wins; c3: only a header names it.
  EXPECT_EQ(*got, (CursorAttribution{{"c1", "my app"}, {"c2", "site"}, {"c3", "my app"}}));
  // The links are said once each, and matter no more than any other problem.
  const fs::path linked = user_ / "workspaceStorage/zz-linked", store = user_ / "workspaceStorage/zz-store/state.vscdb";
  EXPECT_EQ(err, "  ! cursor: skipping " + linked.string() + ": symlink sources are not followed\n" +
                     "  ! cursor: skipping " + store.string() + ": symlink sources are not followed\n");
  EXPECT_EQ(unread.links, (std::vector<fs::path>{linked, store}));
  EXPECT_TRUE(unread.files.empty());
  EXPECT_FALSE(unread.held_back);
  EXPECT_EQ(testing::tree_fingerprint(dir_.path()), before);
}

// A linked workspaceStorage lists no workspace; when a conversation is left
// without a project for it, the link is what held the attribution back.
TEST_F(CursorAttributionTest, ALinkedWorkspaceStorageHoldsTheAttributionBack) {
  fs::rename(user_ / "workspaceStorage", dir_.path() / "moved");
  fs::create_directory_symlink(dir_.path() / "moved", user_ / "workspaceStorage");
  std::string err;
  CursorUnread unread;
  auto got = attribute(&err, &unread);
  ASSERT_FALSE(got);
  const fs::path storage = user_ / "workspaceStorage";
  EXPECT_EQ(got.error().to_string(), "workspace attribution for conversation c1 is incomplete: " + storage.string() +
                                         ": symlink sources are not followed");
  EXPECT_EQ(err, "  ! cursor: skipping " + storage.string() + ": symlink sources are not followed\n");
  EXPECT_EQ(unread.links, std::vector<fs::path>{storage});
  EXPECT_TRUE(unread.held_back);

  // A problem met before the link is the one the error gives; each names
  // itself, so together they held the attribution back.
  fs::remove(storage);
  fs::rename(dir_.path() / "moved", storage);
  const fs::path bad = user_ / "workspaceStorage/a1/workspace.json";
  testing::write_bytes(bad, "{");
  run_sql(global_, kv_row("composerData:c9", "{}"));
  unread = {};
  got = attribute(&err, &unread);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().to_string().find(": cannot decode " + bad.string() + ": "), std::string::npos)
      << got.error().to_string();
  EXPECT_TRUE(unread.held_back);
  EXPECT_EQ(unread.links.size(), 2u);
  ASSERT_EQ(unread.files.size(), 1u);
  EXPECT_EQ(unread.files[0].path, bad);
}

TEST_F(CursorAttributionTest, AProblemMattersOnlyWhenAConversationStaysUnattributed) {
  testing::write_bytes(user_ / "workspaceStorage/b2/workspace.json", "{");
  std::string err;
  CursorUnread unread;
  auto got = attribute(&err, &unread);
  ASSERT_TRUE(got) << "every conversation is still attributed";
  EXPECT_EQ(got->at("c2"), "my app");
  const fs::path bad = user_ / "workspaceStorage/b2/workspace.json";
  const std::string said = "  ! cursor: skipping " + bad.string() + ": ";
  ASSERT_TRUE(err.starts_with(said)) << err;
  // Remembered with the cause its warning gave, though it did not matter.
  const std::string cause = err.substr(said.size(), err.find('\n') - said.size());
  ASSERT_EQ(unread.files.size(), 1u);
  EXPECT_EQ(unread.files[0].path, bad);
  EXPECT_EQ(unread.files[0].cause, cause);
  EXPECT_FALSE(unread.held_back);

  // An id that is not UTF-8 is no conversation, so it needs no project.
  run_sql(global_, "INSERT INTO cursorDiskKV VALUES (CAST(X'636F6D706F736572446174613A63FF' AS TEXT), '{}');");
  ASSERT_TRUE(attribute()) << "composerData:c\xff is no conversation";

  run_sql(global_, kv_row("composerData:c9", "{}"));
  got = attribute();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().to_string().starts_with("workspace attribution for conversation c9 is incomplete: cannot "
                                                  "decode " + bad.string() + ": "))
      << got.error().to_string();

  fs::remove_all(user_ / "workspaceStorage");
  testing::write_bytes(user_ / "workspaceStorage", "not a directory");
  got = attribute();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().to_string().starts_with("cannot enumerate " + (user_ / "workspaceStorage").string()));

  fs::remove(user_ / "workspaceStorage");
  got = attribute();
  ASSERT_TRUE(got) << "no workspaces: nothing recorded, nothing attributed";
  EXPECT_TRUE(got->empty());
}

// What is named exists: a plain file among the workspaces is named itself,
// not a workspace.json below it.
TEST_F(CursorAttributionTest, AFileAmongTheWorkspacesIsNamedItself) {
  const fs::path file = user_ / "workspaceStorage/b0-file";
  testing::write_bytes(file, "not a workspace");
  std::string err;
  CursorUnread unread;
  ASSERT_TRUE(attribute(&err, &unread));
  ASSERT_EQ(unread.files.size(), 1u);
  EXPECT_EQ(unread.files[0].path, file);
  EXPECT_NE(err.find("  ! cursor: skipping " + file.string() + ": "), std::string::npos) << err;
}

TEST(CursorFolderLabel, UriToProject) {
  for (auto [folder, want] : std::initializer_list<std::pair<const char*, const char*>>{
           {"file:///home/ada/my%20app", "my app"},
           {"file:///c%3A/work/site", "site"},
           {"file://file:///srv/tool", "tool"},
           {"vscode-remote://x/%zz", "%zz"},
           {"/srv/caf%C3%A9", "caf\u00e9"},
           {"/srv/bad%FF", "bad\ufffd"},
           {"file:///home/ada", "~"},
       }) {
    EXPECT_EQ(cursor_folder_label(folder), want) << folder;
  }
}

}  // namespace
}  // namespace quorl
