// The one rule for a source a run could not read: it may be published past
// where its last good rows were served or the published files prove that
// nothing of it was ever published.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ingest_cache/base_journal.h"
#include "ingest_cache/ingest_cache.h"
#include "ingest_cache/source_keys.h"
#include "support/read_issues.h"
#include "support/temp_tree.h"

namespace quorl::ingest_cache {
namespace {

using quorl::testing::TempDir;
using quorl::testing::write_bytes;
using std::filesystem::path;

const WriterBuildId ME = *WriterBuildId::parse("0123456789abcdef0123");
const path HOME = "/home/u";
const path PROJECTS = HOME / ".claude/projects";
const path BLOG = PROJECTS / "blog";
const path BLOG_FILE = BLOG / "a.jsonl";
const path NOTES_FILE = PROJECTS / "notes/b.jsonl";
const path CRUSH_DB = HOME / ".crush/crush.db";
const path OTHER_DB = HOME / ".local/share/crush/crush.db";

Entry with_rows() {
  Entry e;
  e.msgs.push_back(CMsg::from(Message{.agent = "claude", .session = SharedStr("s"), .text = SharedStr("t")}));
  return e;
}

// How the run's cache came to be.
enum class Base { Cold, Decoded, Witness };

struct Case {
  const char* name;
  Base base;
  EntryMap entries;                      // the last publication's cache
  std::optional<IngestCache::PathSet> inventory;  // the published snapshot's sources
  IngestCache::ScopeSet blind;           // the published snapshot's issues
  std::string agent;
  path scope;
  bool nothing_published;
};

// A cache as a run of `base` makes it over a parse cache on disk holding
// `entries`, with the published inventory set.
IngestCache run_cache(const TempDir& dir, const Case& c) {
  const path file = dir / ".ingest_cache.bin";
  write_bytes(file, encode_cache_base_for(c.entries, ME));
  IngestCache cache = c.base == Base::Decoded ? IngestCache::load_for_writer(file, ME) : IngestCache::cold();
  if (c.base == Base::Witness) {
    EXPECT_TRUE(cache.read_published_cache_for_writer(file, ME));
  }
  if (c.inventory) cache.set_published_material(*c.inventory);
  cache.set_published_blind_scopes(c.blind);
  // Which store a cached conversation belongs to, as the token pass tells it.
  cache.note_key_source("crush", token_source_key("crush", "") + "one" + '\0', CRUSH_DB);
  cache.note_key_source("crush", token_source_key("crush", "") + "two" + '\0', OTHER_DB);
  return cache;
}

TEST(Coverage, NothingPublishedOnlyWhereThePublishedFilesProveIt) {
  const std::string blog_key = source_key(BLOG_FILE);
  const std::string one = token_source_key("crush", "") + "one" + '\0' + "s1";
  const std::string unknown = token_source_key("crush", "three");
  for (const Case& c : std::vector<Case>{
           // The published inventory: a positive claim only where it is there and saw the scope.
           {"no inventory, no cache", Base::Cold, {}, std::nullopt, {}, "claude", BLOG, false},
           {"a first run: nothing published", Base::Cold, {}, IngestCache::PathSet{}, {}, "claude", BLOG, true},
           {"a source under the scope published", Base::Cold, {}, IngestCache::PathSet{BLOG_FILE}, {}, "claude", BLOG, false},
           {"only a sibling published", Base::Cold, {}, IngestCache::PathSet{HOME / ".claude/projects/blog2/x"}, {},
            "claude", BLOG, true},
           {"inventory blind to the scope", Base::Cold, {}, IngestCache::PathSet{}, {{"claude", PROJECTS}}, "claude",
            BLOG, false},
           {"inventory blind within the scope", Base::Cold, {}, IngestCache::PathSet{}, {{"claude", BLOG_FILE}},
            "claude", BLOG, false},
           {"blind for another agent", Base::Cold, {}, IngestCache::PathSet{}, {{"pi", BLOG}}, "claude", BLOG, true},
           // The last publication's cache: every row it took from a source.
           {"cache holds no row under the scope", Base::Decoded, {{source_key(NOTES_FILE), with_rows()}},
            IngestCache::PathSet{BLOG_FILE}, {{"claude", BLOG}}, "claude", BLOG, true},
           {"cache holds an entry without rows", Base::Decoded, {{blog_key, Entry{}}}, IngestCache::PathSet{BLOG_FILE},
            {}, "claude", BLOG, true},
           {"cache holds rows under the scope", Base::Decoded, {{blog_key, with_rows()}},
            IngestCache::PathSet{BLOG_FILE}, {}, "claude", BLOG, false},
           {"a cold run knows nothing of the cache", Base::Cold, {}, IngestCache::PathSet{BLOG_FILE}, {}, "claude",
            BLOG, false},
           {"a cold run asks the cache on disk", Base::Witness, {{source_key(NOTES_FILE), with_rows()}},
            IngestCache::PathSet{BLOG_FILE}, {}, "claude", BLOG, true},
           {"the cache on disk holds rows there", Base::Witness, {{blog_key, with_rows()}},
            IngestCache::PathSet{BLOG_FILE}, {}, "claude", BLOG, false},
           {"a snapshot's rows lie anywhere in its stores", Base::Decoded, {{snapshot_source_key("claude"), with_rows()}},
            IngestCache::PathSet{BLOG_FILE}, {}, "claude", BLOG, false},
           // Conversations lie in the store their key prefix names.
           {"conversations of another store", Base::Decoded, {{one, with_rows()}}, IngestCache::PathSet{OTHER_DB}, {},
            "crush", OTHER_DB, true},
           {"conversations of this store", Base::Decoded, {{one, with_rows()}}, IngestCache::PathSet{CRUSH_DB}, {},
            "crush", CRUSH_DB, false},
           {"conversations of an unknown store", Base::Decoded, {{unknown, with_rows()}}, IngestCache::PathSet{OTHER_DB},
            {}, "crush", OTHER_DB, false},
       }) {
    TempDir dir;
    IngestCache cache = run_cache(dir, c);
    EXPECT_EQ(cache.nothing_published(c.agent, c.scope), c.nothing_published) << c.name;
    // Nothing served: covered exactly where nothing was published.
    EXPECT_EQ(cache.covered(c.agent, c.scope), c.nothing_published) << c.name;
  }
}

TEST(Coverage, AnInventoryByAgentSpeaksForEachAgentAlone) {
  // An editor's globalStorage holds one agent's store and another's tasks.
  const std::string global = (HOME / ".config/Cursor/User/globalStorage").string();
  const std::string store = global + "/state.vscdb";
  const std::string task = (HOME / ".cline/data/tasks/1/api_conversation_history.json").string();
  IngestCache cache = IngestCache::cold();
  cache.set_published_material(AgentPathViews{{"cursor", {store}}, {"cline", {task}}}, nullptr);
  EXPECT_FALSE(cache.nothing_published("cursor", global));
  EXPECT_TRUE(cache.nothing_published("cline", global));
  EXPECT_FALSE(cache.nothing_published("cline", HOME / ".cline"));
  EXPECT_TRUE(cache.nothing_published("pi", HOME));
}

TEST(Coverage, ServedRowsCoverTheSourcesTheyStandFor) {
  TempDir dir;
  const EntryMap published = {{source_key(BLOG_FILE), with_rows()}, {source_key(NOTES_FILE), with_rows()}};
  const IngestCache::PathSet inventory = {BLOG_FILE, NOTES_FILE};
  auto decoded = [&] {
    Case c{"", Base::Decoded, published, inventory, {}, "claude", BLOG, false};
    return run_cache(dir, c);
  };

  IngestCache file = decoded();
  file.note_last_good_served("claude", BLOG_FILE);
  EXPECT_TRUE(file.covered("claude", BLOG_FILE));
  // A directory is covered once every published source below it is.
  EXPECT_TRUE(file.covered("claude", BLOG));
  EXPECT_FALSE(file.covered("claude", PROJECTS));
  EXPECT_FALSE(file.covered("claude", NOTES_FILE));
  EXPECT_FALSE(file.covered("pi", BLOG_FILE));

  // A store root served whole covers a link above it.
  IngestCache root = decoded();
  root.note_last_good_served("claude", PROJECTS);
  EXPECT_TRUE(root.covered("claude", HOME / ".claude"));
  EXPECT_TRUE(root.covered("claude", NOTES_FILE));

  IngestCache agent = decoded();
  agent.note_last_good_served("claude");
  EXPECT_TRUE(agent.covered("claude", HOME));
  EXPECT_FALSE(agent.covered("pi", BLOG_FILE));

  // What a cache that is not the last publication's serves stands for nothing.
  IngestCache cold = IngestCache::cold();
  cold.set_published_material(inventory);
  cold.note_last_good_served("claude", BLOG_FILE);
  cold.note_last_good_served("claude");
  EXPECT_FALSE(cold.last_good_served("claude", BLOG_FILE));
  EXPECT_FALSE(cold.covered("claude", BLOG_FILE));
}

TEST(Coverage, EveryReadIssueMustBeCovered) {
  TempDir dir;
  Case c{"", Base::Decoded, {{source_key(BLOG_FILE), with_rows()}}, IngestCache::PathSet{BLOG_FILE}, {}, "", {},
         false};
  IngestCache cache = run_cache(dir, c);
  EXPECT_TRUE(testing::read_issues_covered(cache));
  cache.record_source_read_issue("claude", NOTES_FILE, "source-read-failed", "x");  // nothing of it cached
  EXPECT_TRUE(testing::read_issues_covered(cache));
  cache.record_source_read_issue("claude", BLOG_FILE, "source-stat-failed", "y");
  EXPECT_FALSE(testing::read_issues_covered(cache));
  cache.note_last_good_served("claude", BLOG_FILE);
  EXPECT_TRUE(testing::read_issues_covered(cache));
}

}  // namespace
}  // namespace quorl::ingest_cache
