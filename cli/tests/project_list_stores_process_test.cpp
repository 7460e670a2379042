// A crush store found only through the project list of crush's data
// directory. A run that cannot read the list keeps the store's rows, and its
// inventory goes on listing the store: a later run that has lost the parse
// cache and cannot read the store then knows that its rows were published,
// and refuses instead of dropping them. No run changes the home.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "engine_run.h"
#include "home_fingerprint.h"
#include "ingest/source_snapshot.h"
#include "published_rows.h"
#include "publication_compare.h"
#include "sample_home.h"
#include "support/temp_tree.h"
#include "support/unprivileged.h"

namespace quorl::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* PROJECT_LIST = ".local/share/crush/projects.json";
constexpr const char* PROJECT_STORE = "work/demo/.crush/crush.db";

// How the list, and then the store, fail; mode 0 binds only an unprivileged
// user.
enum class Outage { not_json, unreadable };
enum class StoreDamage { busy, unreadable };
// What the run that meets the store's damage finds of the parse cache.
enum class Cache { lost, kept, full };

struct Row {
  std::string name;
  Outage outage;
  Cache cache;
  StoreDamage damage;
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class ProjectListStores : public FreshHomeTest, public ::testing::WithParamInterface<Row> {
 protected:
  // The sample's crush store moved into a project that the list names.
  void make_project() {
    fs::create_directories((home() / PROJECT_STORE).parent_path());
    fs::rename(home() / ".crush/crush.db", home() / PROJECT_STORE);
    fs::create_directories((home() / PROJECT_LIST).parent_path());
    write_bytes(home() / PROJECT_LIST,
                R"({"projects":[{"path":")" + (home() / "work/demo").string() + R"(","data_dir":".crush"}]})" "\n");
  }

  EngineRun index_with(const std::vector<std::string>& args, const fs::path& data,
                       std::map<std::string, std::string> env = {}) const {
    const std::string before = store_fingerprint(home());
    EngineRun r = run_on_home(args, home(), data, std::move(env));
    EXPECT_EQ(store_fingerprint(home()), before) << "the engine changed the home";
    return r;
  }

  bool inventory_lists(const fs::path& data, const fs::path& source) const {
    const SnapshotAgentsAndPaths listed = snapshot_agents_and_paths(read_file(data / ".source_snapshot.bin"));
    return listed.decoded && listed.paths.contains(source.string());
  }
};

TEST_P(ProjectListStores, KeepTheirRowsThroughAnOutageOfTheList) {
  const Row& row = GetParam();
  std::optional<Unprivileged> as_nobody;
  if (row.outage == Outage::unreadable || row.damage == StoreDamage::unreadable) {
    home_.reset();
    as_nobody.emplace();
    if (!as_nobody->ready()) return;
    fresh_home();
  }
  make_project();
  const fs::path list = home() / PROJECT_LIST, store = home() / PROJECT_STORE;
  TempDir data;
  ASSERT_EQ(index_with({"index"}, data.path()).status, 0);
  const std::set<std::string> crush = ids_by_agent(data.path())["crush"];
  ASSERT_FALSE(crush.empty()) << "the project's store gave no rows";
  ASSERT_TRUE(inventory_lists(data.path(), store));

  // The list cannot be read: the store's rows stay, and so does the store in
  // the inventory.
  const std::string list_text = read_file(list);
  if (row.outage == Outage::not_json)
    write_bytes(list, "{not json");
  else
    fs::permissions(list, fs::perms::none);
  EngineRun outage = index_with({"index"}, data.path());
  ASSERT_EQ(outage.status, 0) << outage.err;
  EXPECT_EQ(ids_by_agent(data.path())["crush"], crush);
  EXPECT_TRUE(inventory_lists(data.path(), store)) << "the inventory dropped the store the list names";

  // The list is back; the store cannot be read now.
  if (row.outage == Outage::not_json)
    write_bytes(list, list_text);
  else
    fs::permissions(list, fs::perms::owner_read | fs::perms::owner_write);
  if (row.cache == Cache::lost) {
    fs::remove(data.path() / ".ingest_cache.bin");
    fs::remove(data.path() / ".ingest_cache.bin.journal");
  }
  std::map<std::string, std::string> env;
  if (row.damage == StoreDamage::busy)
    env = moving_stores({store}, 1);
  else
    fs::permissions(store, fs::perms::none);
  const std::vector<std::string> args =
      row.cache == Cache::full ? std::vector<std::string>{"index", "--full"} : std::vector<std::string>{"index"};
  const std::string published = read_file(data.path() / "messages.jsonl");
  EngineRun damaged = index_with(args, data.path(), env);
  ASSERT_TRUE(damaged.status == 0 || damaged.status == 1) << damaged.err;
  EXPECT_EQ(ids_by_agent(data.path())["crush"], crush) << "a run lost the rows of a store that exists\n" << damaged.err;
  if (damaged.status == 1) {
    EXPECT_EQ(read_file(data.path() / "messages.jsonl"), published) << "a refusal changed the publication";
    EXPECT_NE(damaged.err.find(store.string()), std::string::npos) << "the refusal names another source\n" << damaged.err;
  }

  // Repaired, the next runs publish what a cold index does.
  if (row.damage == StoreDamage::unreadable) fs::permissions(store, fs::perms::owner_read | fs::perms::owner_write);
  for (int i = 0; i < 2; ++i) {
    EngineRun repaired = index_with({"index"}, data.path());
    if (repaired.status == 0) break;
    ASSERT_EQ(i, 0) << repaired.err;
  }
  TempDir cold;
  ASSERT_EQ(index_with({"index"}, cold.path()).status, 0);
  EXPECT_EQ(publication_differences(data.path(), cold.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Outages, ProjectListStores,
    ::testing::Values(Row{"not_json_lost_cache_busy", Outage::not_json, Cache::lost, StoreDamage::busy},
                      Row{"not_json_full_busy", Outage::not_json, Cache::full, StoreDamage::busy},
                      Row{"unreadable_lost_cache_unreadable", Outage::unreadable, Cache::lost, StoreDamage::unreadable},
                      Row{"unreadable_kept_cache_unreadable", Outage::unreadable, Cache::kept, StoreDamage::unreadable}),
    [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace quorl::testing
