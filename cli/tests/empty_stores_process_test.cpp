// SQLite stores that hold no conversation yet, through the built engine on a
// copy of the sample home: a zero-byte database (SQLite opens it as an empty
// one) or a database without the agent's tables is an empty store. A first
// run publishes every other agent, records no issue and `stores` shows the
// store available; a store emptied after a publication keeps its rows. The
// home never changes.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "engine_run.h"
#include "home_fingerprint.h"
#include "sample_home.h"
#include "published_rows.h"
#include "support/sqlite_fixture.h"
#include "support/temp_tree.h"

namespace quorl::testing {
namespace {

namespace fs = std::filesystem;

const std::vector<SqliteStore>& STORES = SAMPLE_SQLITE_STORES;

struct Emptiness {
  std::string name;
  std::string sql;  // run on a zero-byte file; empty leaves it so
};
void PrintTo(const Emptiness& form, std::ostream* os) { *os << form.name; }
const std::vector<Emptiness> FORMS = {
    {"zero-byte", ""},
    {"no agent tables", "CREATE TABLE migrations (id INTEGER PRIMARY KEY, applied INTEGER);"},
};

class EmptyStores : public SampleHomeTest {
 protected:
  void empty(const SqliteStore& store, const Emptiness& form) {
    const fs::path db = home_ / store.db;
    fs::remove(db);
    write_bytes(db, "");
    if (!form.sql.empty()) run_sql(db, form.sql);
  }
};

// Each store in each form of emptiness, on a first run.
class EmptyOnAFirstRun : public EmptyStores,
                         public ::testing::WithParamInterface<std::tuple<SqliteStore, Emptiness>> {};

TEST_P(EmptyOnAFirstRun, AFirstRunPublishesEveryOtherAgent) {
  const auto& [store, form] = GetParam();
  const std::map<std::string, size_t>& all = sample_rows_by_agent();
  empty(store, form);
  const std::string before = store_fingerprint(home_.path());

  TempDir data;
  EngineRun index = run({"index"}, data.path());
  ASSERT_EQ(index.status, 0) << index.err;
  EXPECT_EQ(index.err.find("  ! "), std::string::npos) << index.err;
  std::map<std::string, size_t> want = all;
  want.erase(store.agent);
  EXPECT_EQ(rows_by_agent(data / "messages.jsonl"), want);
  EXPECT_FALSE(fs::exists(data / ".source-health.json")) << read_file(data / ".source-health.json");

  EngineRun stores = run({"stores"}, data.path());
  ASSERT_EQ(stores.status, 0) << stores.err;
  const std::string row = stores_row(stores.out, store.agent);
  EXPECT_NE(row.find(R"("files":1,"issues":[],)"), std::string::npos) << row;
  EXPECT_NE(row.find(R"("state":"available")"), std::string::npos) << row;

  // Nothing is left to retry.
  EngineRun again = run({"index"}, data.path());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("unchanged since last index"), std::string::npos) << again.out;
  EXPECT_EQ(store_fingerprint(home_.path()), before);
}

INSTANTIATE_TEST_SUITE_P(SqliteStores, EmptyOnAFirstRun,
                         ::testing::Combine(::testing::ValuesIn(STORES), ::testing::ValuesIn(FORMS)),
                         [](const auto& info) {
                           return std::get<0>(info.param).agent + "_" + case_name(std::get<1>(info.param).name);
                         });

// An emptied store is no proof that its conversations are gone for good: the
// last good rows stay published.
TEST_F(EmptyStores, AStoreEmptiedAfterAPublicationKeepsItsRows) {
  TempDir data;
  ASSERT_EQ(run({"index"}, data.path()).status, 0);
  const std::map<std::string, size_t> published = rows_by_agent(data / "messages.jsonl");
  for (const SqliteStore& store : STORES) empty(store, FORMS[0]);
  EngineRun r = run({"index"}, data.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(rows_by_agent(data / "messages.jsonl"), published);
}

}  // namespace
}  // namespace quorl::testing
