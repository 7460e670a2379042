/*
 * Publishes small event sets into a store and checks that the session rows, the statistics, the
 * generation value and the proof files agree. Calls go through run(), and expect_consistent() then
 * seals the store and compares its statistics with ones recomputed from the rows. The tests
 * contrast complete runs, which check stored payloads and sweep vanished sessions of the listed
 * agents, with partial runs, which go by hashes and explicit prune names. Some tests alter the
 * database between two runs to show which run notices. The last one applies random publications in
 * sequence and repeats the consistency check after each.
 */
#include "cache/event_publish.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "cache/event_generation.h"
#include "cache/event_layout.h"
#include "cache/event_proofs.h"
#include "cache/event_stats.h"
#include "cache/event_stats_file.h"
#include "cache/event_store_fixtures.h"
#include "cache/event_store_open.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;
using testing::exec;
using testing::names_of;
using testing::PublishArgs;
using testing::query_one;
using testing::raw_store;
using testing::tool_event;

// Device, inode, size and times of a file: whether it was rewritten.
std::string file_state(const fs::path& p) {
  struct stat st;
  // lstat looks at the entry itself and not through a link. A file replaced by rename shows by its
  // inode, one written in place by its modification time; a path that cannot be examined gives a
  // fixed text.
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_ino) + "/" + std::to_string(st.st_size) + "/" + std::to_string(st.st_mtim.tv_sec) +
         "." + std::to_string(st.st_mtim.tv_nsec);
}

// Both statistics tables as text, for comparing two stores' or two moments'.
std::string stats_tables(const SqliteConnection& conn) {
  // group_concat over no rows gives NULL, so coalesce turns an empty table into an empty text. The
  // inner ORDER BY settles the order of the parts, and the bar keeps the two tables apart. root_a
  // and root_b are part of the text, so they have to match as well.
  return query_one(conn,
                   "SELECT coalesce(group_concat(x, ';'), '') FROM (SELECT agent||','||row_count||','||root_a||','||"
                   "root_b||','||calls||','||fails||','||known||','||subagents AS x FROM event_agent_state "
                   "ORDER BY agent)") +
         "|" +
         query_one(conn,
                   "SELECT coalesce(group_concat(x, ';'), '') FROM (SELECT agent||','||name||','||n||','||fails AS x "
                   "FROM event_tool_stats ORDER BY agent, name)");
}

// The statistics recomputed from the stored rows, written into a scratch
// store and read back the same way.
std::string recomputed_stats(const SqliteConnection& conn) {
  // With std::nullopt both calls below cover all agents, as the comparison with the full tables
  // requires.
  AgentStatsMap map;
  EXPECT_TRUE(rescan_event_rows(conn, map, std::nullopt));
  // Declared before the connection and so destroyed after it: the store is closed before its
  // directory goes.
  testing::TempDir scratch;
  auto other = open_event_store_writable(scratch.path());
  EXPECT_TRUE(other);
  EXPECT_TRUE(rebuild_event_stats(*other, map, std::nullopt));
  return stats_tables(*other);
}

class EventPublishTest : public ::testing::Test {
 protected:
  fs::path store() const { return event_store_path(dirs.events); }
  SqliteConnection open() const { return raw_store(store()); }
  Result<EventPublishCounts> run(const PublishArgs& args) { return testing::publish(dirs.events, args); }

  // The store seals, and its statistics equal a recomputation from its rows.
  void expect_consistent() {
    // Opened read only, so that the check cannot change what it checks.
    auto conn = open_event_store_readonly(dirs.events, std::chrono::seconds(5));
    ASSERT_TRUE(conn && *conn);
    auto seal = seal_event_generation(dirs.events, **conn);
    EXPECT_TRUE(seal) << seal.error().to_string();
    EXPECT_EQ(stats_tables(**conn), recomputed_stats(**conn));
  }

  testing::EventDirs dirs;
};

// Three rows and four events: claude has s1 with two events and s2 with one, codex has an s1 of
// its own. Agent and session together identify a row, not the session alone. The s2 event has no
// outcome, so claude counts 3 calls, 2 known and 1 failed.
std::vector<Event> two_agents() {
  return {tool_event("claude", "s1", 1, "Bash", true), tool_event("claude", "s1", 2, "Read", false),
          tool_event("claude", "s2", 1, "Bash"), tool_event("codex", "s1", 5, "shell", true)};
}

TEST_F(EventPublishTest, FirstPublicationWritesStoreStatisticsGenerationAndProofs) {
  // Put there beforehand because the publication has to remove it, as checked below.
  testing::write_file(dirs.data / ".events_complete.json", "{}");
  const auto events = two_agents();
  auto counts = run({events, names_of(events), {"claude", "codex"}});
  ASSERT_TRUE(counts) << counts.error().to_string();
  // The members are rows, events and rewritten, in that order. On a first run each row is written,
  // so the first and last are equal.
  EXPECT_EQ(*counts, (EventPublishCounts{3, 4, 3}));

  struct stat st;
  ASSERT_EQ(::stat(dirs.events.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(store().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same 32-character value has to appear in this file, in event_meta and in each agent's
  // proof, which ties them to one publication.
  const std::string generation = testing::read_file(event_generation_path(dirs.events));
  EXPECT_EQ(generation.size(), 32u);
  EXPECT_EQ(query_one(open(), "SELECT CAST(value AS TEXT) FROM event_meta WHERE key='generation'"), generation);
  EXPECT_EQ(query_one(open(), "SELECT CAST(value AS TEXT) FROM event_meta WHERE key='manifest'"), "db-v2");
  EXPECT_FALSE(fs::exists(dirs.data / ".events_complete.json"));
  // Compared byte for byte, so the layout counts too. The two Bash calls come from claude's s1 and
  // s2, and the one failure is the Read call.
  EXPECT_EQ(testing::read_file(dirs.data / "event_stats.json"),
            "{\n  \"total\": 4,\n  \"fails\": 1,\n  \"subagents\": 0,\n  \"by_agent\": {\n"
            "    \"claude\": {\n      \"calls\": 3,\n      \"fails\": 1,\n      \"known\": 2,\n"
            "      \"subagents\": 0\n    },\n"
            "    \"codex\": {\n      \"calls\": 1,\n      \"fails\": 0,\n      \"known\": 1,\n"
            "      \"subagents\": 0\n    }\n  },\n"
            "  \"by_tool\": [\n"
            "    {\n      \"name\": \"Bash\",\n      \"n\": 2,\n      \"fails\": 0\n    },\n"
            "    {\n      \"name\": \"Read\",\n      \"n\": 1,\n      \"fails\": 1\n    },\n"
            "    {\n      \"name\": \"shell\",\n      \"n\": 1,\n      \"fails\": 0\n    }\n  ]\n}");
  for (const char* agent : {"claude", "codex"}) {
    auto proof = read_event_proof(dirs.events, agent);
    ASSERT_TRUE(proof) << proof.error().to_string();
    EXPECT_EQ(proof->proof.generation_value, generation);
  }
  expect_consistent();
}

TEST_F(EventPublishTest, RepublishingTheSameEventsWritesNoRowAndKeepsTheFiles) {
  const auto events = two_agents();
  ASSERT_TRUE(run({events, names_of(events), {"claude", "codex"}}));
  // The recorded state includes inode and modification time, so even a rewrite with identical
  // content would be noticed.
  const std::string generation = file_state(event_generation_path(dirs.events));
  const std::string stats_file = file_state(dirs.data / "event_stats.json");

  for (bool complete : {true, false}) {
    // The callers' order of events does not matter.
    std::vector<Event> reversed(events.rbegin(), events.rend());
    auto again = run({reversed, names_of(events), {"claude", "codex"}, complete});
    ASSERT_TRUE(again) << again.error().to_string();
    // Complete and partial runs alike must find nothing to write: 3 rows, 4 events, 0 rewritten.
    EXPECT_EQ(*again, (EventPublishCounts{3, 4, 0}));
    EXPECT_EQ(file_state(event_generation_path(dirs.events)), generation);
    EXPECT_EQ(file_state(dirs.data / "event_stats.json"), stats_file);
  }
  expect_consistent();
}

TEST_F(EventPublishTest, CompletePublicationSweepsListedAgentsOnly) {
  auto events = two_agents();
  events.push_back(tool_event("pi", "p1", 1, "edit"));
  ASSERT_TRUE(run({events, names_of(events), {"claude", "codex", "pi"}}));

  // s2 of claude is gone and s1 lost an event; pi is not published this time.
  std::vector<Event> next = {tool_event("claude", "s1", 1, "Bash", true), tool_event("codex", "s1", 5, "shell", true)};
  // names_of(next) lacks both s2 and pi's p1. The sweep removes s2 because claude is listed and
  // leaves p1 because pi is not. rewritten is 1 for the shortened s1, and rows counts what the
  // store holds afterwards, pi's row included.
  auto counts = run({next, names_of(next), {"claude", "codex"}});
  ASSERT_TRUE(counts) << counts.error().to_string();
  EXPECT_EQ(counts->rewritten, 1u);
  EXPECT_EQ(counts->rows, 3u);
  EXPECT_EQ(query_one(open(), "SELECT group_concat(session||'@'||agent||'='||n_events) FROM "
                              "(SELECT * FROM event_sessions ORDER BY agent)"),
            "s1@claude=1,s1@codex=1,p1@pi=1");
  EXPECT_TRUE(fs::exists(event_proof_path(dirs.events, "pi")));  // untouched
  expect_consistent();
}

TEST_F(EventPublishTest, PartialPublicationPrunesOnlyListedNamesAndWritesNoProofs) {
  auto events = two_agents();
  ASSERT_TRUE(run({events, names_of(events), {"claude", "codex"}}));
  const std::string claude_s2 = event_fname("claude", "s2");
  const std::string codex_s1 = event_fname("codex", "s1");

  std::vector<Event> changed = {tool_event("claude", "s1", 9, "Write", false)};
  // codex_s1 is named for pruning, but codex is not listed, so its row must survive. The counts
  // below mean 2 rows left in the store, 1 event handed in and 1 row rewritten; the two remaining
  // rows hold one event each, so events follows the input and not the store.
  auto counts = run({changed, names_of(changed), {"claude"}, false, {claude_s2, codex_s1}});
  ASSERT_TRUE(counts) << counts.error().to_string();
  EXPECT_EQ(*counts, (EventPublishCounts{2, 1, 1}));
  EXPECT_EQ(query_one(open(), "SELECT count(*) FROM event_sessions WHERE name='" + claude_s2 + "'"), "0");
  EXPECT_EQ(query_one(open(), "SELECT count(*) FROM event_sessions WHERE name='" + codex_s1 + "'"), "1");
  // The partial run withdrew its agent's proof and wrote none.
  EXPECT_FALSE(fs::exists(event_proof_path(dirs.events, "claude")));
  EXPECT_TRUE(fs::exists(event_proof_path(dirs.events, "codex")));
  expect_consistent();
}

TEST_F(EventPublishTest, AlteredPayloadIsRewrittenByCompleteRunsOnly) {
  const auto events = two_agents();
  ASSERT_TRUE(run({events, names_of(events), {"claude", "codex"}}));
  const std::string name = event_fname("codex", "s1");
  const std::string original = query_one(open(), "SELECT hex(payload) FROM event_sessions WHERE name='" + name + "'");
  // Same length, other bytes; hash and digest left as they were.
  exec(open(), "UPDATE event_sessions SET payload=CAST(replace(CAST(payload AS TEXT),'shell','SHELL') AS BLOB) "
               "WHERE name='" + name + "'");

  // The stored hash still fits the incoming events, and a partial run goes by it. A complete run
  // also notices the changed payload and puts the original bytes back.
  auto partial = run({events, names_of(events), {"claude", "codex"}, false});
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->rewritten, 0u);
  auto complete = run({events, names_of(events), {"claude", "codex"}});
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->rewritten, 1u);
  EXPECT_EQ(query_one(open(), "SELECT hex(payload) FROM event_sessions WHERE name='" + name + "'"), original);
}

TEST_F(EventPublishTest, UnsafeAgentNameRollsTheTransactionBack) {
  const auto events = two_agents();
  ASSERT_TRUE(run({events, names_of(events), {"claude", "codex"}}));
  const std::string before = query_one(open(), "SELECT group_concat(hex(payload)) FROM event_sessions");
  std::vector<Event> changed = {tool_event("claude", "s9", 1, "Bash")};
  // claude stands first in the list, so its proof is already withdrawn when the bad name is met.
  // The rollback keeps s9 out of the rows, but deleting a file is no part of the database
  // transaction and is not undone.
  for (const char* bad : {"a/b", "", "has space"}) {
    auto result = run({changed, names_of(changed), {"claude", bad}});
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().to_string(), "unsafe event agent name");
  }
  EXPECT_EQ(query_one(open(), "SELECT group_concat(hex(payload)) FROM event_sessions"), before);
  EXPECT_FALSE(fs::exists(event_proof_path(dirs.events, "claude")));  // removed before the bad name
}

TEST_F(EventPublishTest, StatisticsFollowEveryAgentWhoseRowsWereWritten) {
  // A complete run writes a row of "pi", which it does not list, and names
  // "claude" twice: statistics, generation and rows must still agree.
  std::vector<Event> events = {tool_event("claude", "s1", 1, "Bash"), tool_event("pi", "p1", 1, "edit")};
  // Listed twice, claude must still have a row_count of 1 and not 2. pi gets its state row
  // although the list leaves it out.
  auto counts = run({events, names_of(events), {"claude", "claude"}});
  ASSERT_TRUE(counts) << counts.error().to_string();
  EXPECT_EQ(counts->rows, 2u);
  EXPECT_EQ(query_one(open(), "SELECT row_count FROM event_agent_state WHERE agent='claude'"), "1");
  EXPECT_EQ(query_one(open(), "SELECT row_count FROM event_agent_state WHERE agent='pi'"), "1");
  expect_consistent();
}

TEST_F(EventPublishTest, MissingManifestRebuildsEveryAgentsStatistics) {
  const auto events = two_agents();
  ASSERT_TRUE(run({events, names_of(events), {"claude", "codex"}}));
  // Spoils the totals of both agents. The run below lists claude alone, so codex gets from 99 back
  // to its real 1 by the rebuild that the missing manifest brings about.
  exec(open(), "DELETE FROM event_meta WHERE key='manifest'; UPDATE event_agent_state SET calls=99");
  std::vector<Event> changed = {tool_event("claude", "s1", 1, "Bash", true)};
  ASSERT_TRUE(run({changed, names_of(changed), {"claude"}, false}));
  EXPECT_EQ(query_one(open(), "SELECT calls FROM event_agent_state WHERE agent='codex'"), "1");
  expect_consistent();
}

TEST_F(EventPublishTest, ReplacingARowWhoseStatsNameAnotherAgentFails) {
  const auto events = two_agents();
  ASSERT_TRUE(run({events, names_of(events), {"claude", "codex"}}));
  const std::string name = event_fname("codex", "s1");
  // The stats blob names the agent as the agent column does, and here the two are made to
  // disagree. Replacing a row takes its old stats out of the agent's totals, and under the wrong
  // name that would spoil claude's, so the run has to fail.
  exec(open(), "UPDATE event_sessions SET stats=CAST(replace(CAST(stats AS TEXT),'codex','claude') AS BLOB) "
               "WHERE name='" + name + "'");
  // 6 instead of 5 makes the session differ from the stored one, so that the row really has to be
  // replaced.
  std::vector<Event> changed = {tool_event("codex", "s1", 6, "shell")};
  auto result = run({changed, names_of(changed), {"codex"}, false});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "event row " + name + " owner mismatch: column=\"codex\", stats=\"claude\"");
}

TEST_F(EventPublishTest, TrustedPartialRunPublishesProofs) {
  const auto events = two_agents();
  ASSERT_TRUE(run({events, names_of(events), {"claude", "codex"}}));
  auto seal = read_event_generation_seal(dirs.events);
  ASSERT_TRUE(seal) << seal.error().to_string();
  // Pairs the current seal with the agents it was read for. Passing it lets a partial run publish
  // proofs, which the partial run without a probe further up does not do.
  const SealedEventProofs probe{*seal, {"claude", "codex"}};

  std::vector<Event> changed = {tool_event("codex", "s1", 7, "shell")};
  auto result = run({changed, names_of(changed), {"codex", "claude"}, false, {}, &probe});
  ASSERT_TRUE(result) << result.error().to_string();
  for (const char* agent : {"claude", "codex"}) EXPECT_TRUE(fs::exists(event_proof_path(dirs.events, agent)));

  // The store moved since that probe: not trusted any more.
  auto untrusted = run({events, names_of(events), {"codex"}, false, {}, &probe});
  // The run itself still succeeds; an outdated probe costs just the proofs. codex's earlier proof
  // has been withdrawn and no new one written.
  ASSERT_TRUE(untrusted);
  EXPECT_FALSE(fs::exists(event_proof_path(dirs.events, "codex")));
}

// Random partial and complete publications over a few agents and sessions:
// after each, the statistics kept by deltas equal a rebuild from the rows, and
// the store seals.
TEST_F(EventPublishTest, DeltasAgreeWithRebuildsOverRandomPublications) {
  // A fixed seed, so that the round number in a failure message points to a run that can be
  // repeated.
  std::mt19937 rng(20240917);
  const std::vector<std::string_view> agents = {"claude", "codex", "pi"};
  const std::vector<std::string> tools = {"Bash", "Read", "Edit", ""};
  // Carries the expected sessions from round to round. The keys are row names, so one session name
  // under two agents gives two entries.
  std::map<std::string, std::vector<Event>> live;  // row name -> events
  for (int round = 0; round < 30; ++round) {
    // About one round in four is complete and lists all three agents. A partial round lists each
    // agent with even odds, and at least one.
    const bool complete = rng() % 4 == 0;
    // Events keep their agent as a view of a static text.
    std::vector<std::string_view> listed;
    for (std::string_view a : agents)
      if (complete || rng() % 2) listed.push_back(a);
    if (listed.empty()) listed.push_back(agents[rng() % agents.size()]);

    std::set<std::string> prune, changed;
    // Six edits over eight session names per agent, so a name can come up twice in a round. A
    // session pruned and then created again is in both prune and live. One changed and then erased
    // stays in changed but is not staged, because the staging loop walks over live.
    for (int i = 0; i < 6; ++i) {
      // Drawn from the listed agents, because a partial run ignores prune names of agents it does
      // not list; live would then lose a row that the store keeps.
      const std::string_view agent = listed[rng() % listed.size()];
      const std::string session = "s" + std::to_string(rng() % 8);
      const std::string name = event_fname(agent, session);
      if (rng() % 5 == 0) {
        live.erase(name);
        prune.insert(name);
        continue;
      }
      std::vector<Event> session_events;
      for (unsigned n = 1 + rng() % 4; n > 0; --n) {
        Event e = tool_event(*AgentName::find(agent), session, rng() % 5, tools[rng() % tools.size()]);
        // 0 leaves ok unset, 1 makes it true and 2 makes it false, so unknown, good and failed
        // outcomes all occur.
        const unsigned ok = rng() % 3;
        if (ok) e.ok = ok == 1;
        if (rng() % 6 == 0) e.kind = "subagent_start";
        session_events.push_back(e);
      }
      live[name] = session_events;
      changed.insert(name);
    }
    // A complete run hands every live session; a partial one what changed
    // and a few unchanged sessions, of any agent.
    std::vector<Event> staged;
    // Names every live row, staged or not, so a partial run is also told of sessions whose events
    // it is not given.
    std::set<std::string> live_names;
    for (const auto& [name, evs] : live) {
      live_names.insert(name);
      if (complete || changed.contains(name) || rng() % 3 == 0) staged.insert(staged.end(), evs.begin(), evs.end());
    }
    auto result = run({staged, live_names, {listed.begin(), listed.end()}, complete, prune});
    ASSERT_TRUE(result) << "round " << round << ": " << result.error().to_string();
    // Failures inside expect_consistent() point to that shared helper, and the trace adds the
    // round they belong to.
    SCOPED_TRACE("round " + std::to_string(round));
    expect_consistent();
  }
}

}  // namespace
}  // namespace quorl
