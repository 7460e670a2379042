// Agents whose SQLite connections keep their rollback journal between
// transactions (journal_mode TRUNCATE or PERSIST), through the built engine on
// copies of the sample home: each commit leaves the journal beside the store,
// empty or with its header zeroed, and SQLite rolls nothing back from it. The
// store is read as its last commit left it: the next run publishes the
// agent's change, says nothing of the journal, and publishes what a cold
// index does. The home never changes.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>

#include "engine_run.h"
#include "publication_compare.h"
#include "sample_home.h"
#include "support/sqlite_fixture.h"
#include "support/temp_tree.h"

namespace quorl::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* AGAIN = "Again: ";

// Every text of the store's turns begins anew, as an agent that rewrote them.
std::string rewrite_texts(const std::string& agent) {
  const std::string again = "replace(%s, '\"text\":\"', '\"text\":\"" + std::string(AGAIN) + "')";
  auto of = [&](const std::string& column) {
    std::string s = again;
    return s.replace(s.find("%s"), 2, column);
  };
  if (agent == "opencode") return "UPDATE part SET data = " + of("data") + ";";
  if (agent == "crush") return "UPDATE messages SET parts = " + of("parts") + ";";
  return "UPDATE cursorDiskKV SET value = " + of("value") + " WHERE key LIKE 'bubbleId:%';";
}

class KeptJournal : public FreshHomeTest,
                    public ::testing::WithParamInterface<std::tuple<SqliteStore, std::string>> {};

TEST_P(KeptJournal, IsNoJournalAndTheStoreIsRead) {
  const auto& [store, mode] = GetParam();
  const fs::path db = home() / store.db, journal = db.string() + "-journal";
  TempDir data;
  ASSERT_EQ(index({"index"}, data.path()).status, 0);

  run_sql(db, "PRAGMA journal_mode=" + mode + "; " + rewrite_texts(store.agent));
  ASSERT_TRUE(fs::exists(journal));
  const std::string kept = read_file(journal);
  if (mode == "TRUNCATE") {
    ASSERT_EQ(kept, "");
  } else {
    ASSERT_GT(kept.size(), 28u);
    ASSERT_EQ(kept.substr(0, 28), std::string(28, '\0'));
  }

  EngineRun r = index({"index"}, data.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(warning_lines(r.out + r.err), std::vector<std::string>{}) << r.out << r.err;
  EXPECT_FALSE(fs::exists(data / ".source-health.json")) << read_file(data / ".source-health.json");
  size_t rewritten = 0;
  for (const std::string& row : sorted_rows(data / "messages.jsonl"))
    rewritten += row.find("\"agent\":\"" + store.agent + "\"") != std::string::npos &&
                 row.find(AGAIN) != std::string::npos;
  EXPECT_GT(rewritten, 0u) << "the store's change was not published";
  TempDir cold;
  ASSERT_EQ(index({"index"}, cold.path()).status, 0);
  EXPECT_EQ(publication_differences(data.path(), cold.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Stores, KeptJournal,
                         ::testing::Combine(::testing::ValuesIn(SAMPLE_SQLITE_STORES),
                                            ::testing::Values("TRUNCATE", "PERSIST")),
                         [](const auto& info) {
                           return std::get<0>(info.param).agent + "_" + std::get<1>(info.param);
                         });

}  // namespace
}  // namespace quorl::testing
