/*
 * Runs the event publication step against SQLite stores and checks both what it reports and what
 * it leaves on disk. Most tests call step(), which turns a StepArgs into the step's input, then
 * compare the counts or the error text, the bytes of the store and the names left in the events
 * directory. The fixture publishes a three-row sample first, so its tests start from a valid store
 * and then damage, lock, replace or extend it. The crash tests at the end start this same binary
 * as a child, kill it while it publishes and require the parent's next publication to succeed.
 */
#include "cache/event_publication.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "cache/event_layout.h"
#include "cache/event_proofs.h"
#include "cache/event_store_fixtures.h"
#include "cache/event_store_open.h"
#include "event_fname.h"

extern char** environ;

namespace quorl {
namespace {

namespace fs = std::filesystem;
using testing::exec;
using testing::names_of;
using testing::query_one;
using testing::raw_store;
using testing::tool_event;

const std::vector<std::string>& BOTH = testing::CLAUDE_AND_CODEX;
using testing::sample_events;

// One index run's call of the publication step.
struct StepArgs {
  std::vector<Event> events;
  std::vector<std::string> agents = BOTH;
  // Either flag cleared on its own makes the run a partial one: the migration test clears this one
  // in its first half, the corruption test clears all_agents, and both runs are refused.
  bool complete = true;
  bool all_agents = true;
  // Left at its default, the step goes on to publish: SetUp passes it that way and gets all three
  // rows written. A delta found beforehand lets the step skip the store, as the first test below
  // shows.
  EventDelta delta{};
  std::set<std::string> prune{};
};

// Derives the live names from the events themselves, so a session absent from a.events counts as
// gone in a complete run. probe_seal stays null; the test that needs a seal builds its
// EventPublishInput by hand.
Result<EventPublication> step(const fs::path& events_dir, const StepArgs& a) {
  const std::set<std::string> live = names_of(a.events);
  const EventPublishInput in{.events = a.events,
                             .events_dir = events_dir,
                             .live_names = live,
                             .agents = a.agents,
                             .complete = a.complete,
                             .prune_names = a.prune,
                             .probe_seal = nullptr};
  return publish_event_delta(a.delta, in, a.all_agents);
}

// The data directory's files with their identities and bytes, leaving out
// SQLite's own -wal and -shm (a reader may create them).
std::string published_state(const fs::path& data) {
  std::string out;
  // The lambda is called on the spot, and its vector lives for the whole loop because a
  // range-based for extends the life of the temporary it iterates over.
  for (const std::string& line : [&] {
         std::vector<std::string> lines;
         std::istringstream all(testing::tree_fingerprint(data));
         for (std::string l; std::getline(all, l);) lines.push_back(l);
         return lines;
       }()) {
    if (line.find("-wal ") == std::string::npos && line.find("-shm ") == std::string::npos) out += line + "\n";
  }
  return out;
}

// Entries of the events directory other than the store, its sidecars and `.generation`.
std::vector<std::string> leftovers(const fs::path& events_dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(events_dir)) {
    const std::string name = e.path().filename().string();
    // Names are matched whole, so a quarantined copy such as .store.sqlite3.corrupt.42.7 still
    // counts as a leftover although it starts like the store.
    if (name != ".store.sqlite3" && name != ".store.sqlite3-wal" && name != ".store.sqlite3-shm" &&
        name != ".generation")
      out.push_back(name);
  }
  // Directory iteration has no specified order, so sort to make the result comparable.
  std::sort(out.begin(), out.end());
  return out;
}

class EventPublicationTest : public ::testing::Test {
 protected:
  // Publishes the sample and expects every row to be written. The corruption test also calls this
  // by hand for each of its cases; an ASSERT that fails in here then leaves this method but not
  // the calling test.
  void SetUp() override {
    auto first = step(dirs.events, {.events = sample_events()});
    ASSERT_TRUE(first) << first.error().to_string();
    // Four events make three rows because a row holds one agent's session with all its events, and
    // two of the sample's events share a session.
    EXPECT_EQ(*first, (EventPublication{.rows = 3, .events = 4, .rewritten = 3, .complete = true}));
  }
  fs::path store() const { return event_store_path(dirs.events); }

  // The store opens validated and holds exactly the sample's rows, proofs and
  // metadata: a delta check of the sample finds nothing to publish.
  void expect_sample_published() {
    auto conn = open_event_store_readonly(dirs.events, std::chrono::seconds(5));
    // Two levels are unwrapped here: the outer one fails when the open fails, the inner one when
    // there is no store, and the message tells the two apart.
    ASSERT_TRUE(conn && *conn) << (conn ? "no store" : conn.error().to_string());
    const auto events = sample_events();
    const auto live = names_of(events);
    const std::set<std::string> none;
    const EventDelta delta = check_event_delta(
        {.events = events, .events_dir = dirs.events, .live_names = live, .agents = BOTH, .prune_names = none});
    // rewritten 0 says that no stored row would have to be written again, while 3 and 4 pin the
    // number of rows and events.
    EXPECT_EQ(delta, (EventPublishCounts{.rows = 3, .events = 4, .rewritten = 0}));
  }

  testing::EventDirs dirs;
};

TEST_F(EventPublicationTest, AnUnchangedDeltaTouchesNothing) {
  const std::string before = published_state(dirs.data);
  const std::vector<std::string> agents = {"codex", "claude"};
  auto probe = probe_event_publication(dirs.events, agents);
  // The seal sits inside two wrappers. probe has to outlive the loop below, which passes the
  // address of the inner seal.
  ASSERT_TRUE(probe && *probe);
  const auto events = sample_events();
  const auto live = names_of(events);
  const std::set<std::string> none;
  const EventDelta delta = check_event_delta(
      {.events = events, .events_dir = dirs.events, .live_names = live, .agents = agents, .prune_names = none});
  ASSERT_TRUE(delta);

  // The first pass sets QUORL_DEBUG and expects one line on stderr; the second runs with it unset
  // and expects none. Both are measured against one snapshot, so a write by either pass shows up
  // at the end.
  for (bool debug : {true, false}) {
    if (debug) ::setenv("QUORL_DEBUG", "", 1);
    ::testing::internal::CaptureStderr();
    const std::set<std::string> prune;
    const EventPublishInput in{
        .events = events, .events_dir = dirs.events, .live_names = live, .agents = agents, .complete = true,
        .prune_names = prune, .probe_seal = &**probe};
    TimedEventPublication timed = publish_event_delta_timed(delta, in, true);
    // Collect the output and clear the variable before an assertion can leave the test, so that a
    // failure does not carry debug output into later tests.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::unsetenv("QUORL_DEBUG");
    ASSERT_TRUE(timed.result);
    EXPECT_EQ(*timed.result, (EventPublication{.rows = 3, .events = 4, .rewritten = 0, .complete = true}));
    EXPECT_GE(timed.elapsed.count(), 0);
    EXPECT_EQ(err, debug ? "* [quorl ingest] event delta unchanged; preserved store proof\n" : "");
  }
  EXPECT_EQ(published_state(dirs.data), before);
}

TEST_F(EventPublicationTest, ACorruptStoreIsRebuiltByAWholeStoreRunAndRefusedByAPartialOne) {
  // A partial run refuses either way: a store that does not even open read
  // only (so its manifest cannot be seen) as one needing migration.
  const std::string migrate = " needs a complete migration; run `quorl index --full` without `--agent`";
  const std::string corrupt = " is corrupt; run `quorl index --full` without `--agent` to rebuild it";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> corrupt;
    // Refers to one of the two strings above, which must outlive the table. In the initialisers
    // below, corrupt means that string, while c.corrupt in the loop is the function that does the
    // damage.
    const std::string& partial_refusal;
  };
  const Case cases[] = {
      {"not a database", [](const fs::path& s) { testing::write_bytes(s, std::string(8192, 'x')); }, migrate},
      {"a damaged page",
       [](const fs::path& s) {
         // Overwrites bytes 4096 to 8191 and keeps the first 4096, where the SQLite header lies.
         // The file can still be opened as a database and the damage is met later, hence the
         // refusal as corrupt and not as needing migration. The ASSERT leaves just this lambda.
         std::string bytes = testing::read_file(s);
         ASSERT_GT(bytes.size(), 8192u);
         std::fill(bytes.begin() + 4096, bytes.begin() + 8192, '\xff');
         testing::write_bytes(s, bytes);
       },
       corrupt},
      {"an extra trigger",
       [](const fs::path& s) {
         // The trigger is valid SQL, but it changes the schema, and the partial run answers as it
         // does for a file that is no database at all.
         exec(raw_store(s), "CREATE TRIGGER t AFTER INSERT ON event_meta BEGIN SELECT 1; END");
       },
       migrate},
      {"text in an integer column",
       [](const fs::path& s) { exec(raw_store(s), "UPDATE event_sessions SET hash='x' WHERE agent='codex'"); },
       corrupt},
  };
  // The last case rests on SQLite's type affinity: 'x' cannot be converted to an integer, so the
  // column keeps it as text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs an undamaged store to start from, so clear what the previous case or the
    // fixture left and publish the sample again.
    for (const auto& entry : fs::directory_iterator(dirs.data)) fs::remove_all(entry.path());
    SetUp();
    c.corrupt(store());
    // Taken after the damage, to show that the refused partial run leaves the store's bytes as
    // they are.
    const std::string damaged = testing::read_file(store());

    auto partial = step(dirs.events, {.events = sample_events(), .all_agents = false});
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error().to_string(), "event store " + store().string() + c.partial_refusal);
    EXPECT_EQ(testing::read_file(store()), damaged);

    auto whole = step(dirs.events, {.events = sample_events()});
    ASSERT_TRUE(whole) << whole.error().to_string();
    EXPECT_EQ(*whole, (EventPublication{.rows = 3, .events = 4, .rewritten = 3, .complete = true}));
    // No quarantined copy of the damaged store may remain once the rebuild has succeeded, and the
    // generation file has to agree with the value inside the new database.
    EXPECT_EQ(leftovers(dirs.events), std::vector<std::string>{});
    EXPECT_EQ(testing::read_file(event_generation_path(dirs.events)),
              query_one(raw_store(store()), "SELECT CAST(value AS TEXT) FROM event_meta WHERE key='generation'"));
    expect_sample_published();
  }
}

TEST_F(EventPublicationTest, BusyVersionAndLinkErrorsNeverRebuild) {
  // The three errors provoked here come back with this prefix and leave the store in place. A
  // rebuild would replace data that is merely locked, of another version or behind a link.
  const std::string prefix = "cannot update event store " + store().string() + ": ";
  {
    // Another writer holds the write lock for longer than the busy timeout.
    auto holder = raw_store(store());
    // BEGIN IMMEDIATE takes SQLite's write lock at once instead of at the first write, so the
    // publication below meets a held lock and fails when its wait runs out.
    exec(holder, "BEGIN IMMEDIATE");
    auto busy = step(dirs.events, {.events = sample_events()});
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().to_string().starts_with(prefix)) << busy.error().to_string();
    exec(holder, "ROLLBACK");
  }
  expect_sample_published();

  exec(raw_store(store()), "PRAGMA user_version=3");
  // Read after the version change, so the comparison shows that the refused run did not even put
  // the version number back.
  const std::string v3 = testing::read_file(store());
  auto version = step(dirs.events, {.events = sample_events()});
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().to_string(), prefix + "unsupported event store version 3");
  EXPECT_EQ(testing::read_file(store()), v3);
  // Back to the version the code accepts, so that the next refusal can come from the link alone.
  exec(raw_store(store()), "PRAGMA user_version=2");

  // Moved out of the events directory, so that it does not show up in leftovers(). The link leads
  // to a valid store and is refused nevertheless.
  const fs::path real = dirs.data / "real.sqlite3";
  fs::rename(store(), real);
  testing::make_symlink(real, store());
  auto linked = step(dirs.events, {.events = sample_events()});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().to_string(), prefix + "event store is not a regular file: " + store().string());
  EXPECT_TRUE(fs::is_symlink(store()));
  EXPECT_EQ(leftovers(dirs.events), std::vector<std::string>{});
}

TEST(EventPublicationGate, APartialRunRefusesAStoreThatNeedsMigrating) {
  const std::string message_tail = " needs a complete migration; run `quorl index --full` without `--agent`";
  {
    testing::EventDirs dirs;
    // An events directory with a session file and no store. The partial run has to be refused
    // before a store file appears; the whole-store run then succeeds on the same directory.
    testing::write_file(dirs.events / "old-session.jsonl", "{}\n");
    auto partial = step(dirs.events, {.events = sample_events(), .complete = false});
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error().to_string(), "event store " + event_store_path(dirs.events).string() + message_tail);
    EXPECT_FALSE(fs::exists(event_store_path(dirs.events)));
    auto whole = step(dirs.events, {.events = sample_events()});
    ASSERT_TRUE(whole) << whole.error().to_string();
    EXPECT_TRUE(whole->complete);
  }
  {
    testing::EventDirs dirs;
    ASSERT_TRUE(step(dirs.events, {.events = sample_events()}));
    // The store still opens, but without its manifest row it counts as not migrated. The run below
    // keeps complete at true and is partial through all_agents.
    exec(raw_store(event_store_path(dirs.events)), "DELETE FROM event_meta WHERE key='manifest'");
    auto partial = step(dirs.events, {.events = sample_events(), .agents = {"claude"}, .all_agents = false});
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error().to_string(), "event store " + event_store_path(dirs.events).string() + message_tail);
  }
}

TEST(EventQuarantine, AFailedRenameMovesTheStoreBack) {
  testing::EventDirs dirs;
  const fs::path store = event_store_path(dirs.events);
  // Plain text is enough here, because the quarantine moves files without requiring a valid
  // database.
  testing::write_file(store, "store");
  testing::write_file(event_store_sidecar_path(dirs.events, "-wal"), "wal");
  // The -wal's quarantine name is taken by a directory that is not empty.
  testing::write_file(dirs.events / ".store.sqlite3.corrupt.42.7-wal" / "x");
  // 42 and 7 become the .corrupt.42.7 part of each new name. The store goes first and its -wal
  // second; the second rename fails on the occupied name, so the first has to be undone.
  auto moved = quarantine_event_store(dirs.events, 42, 7);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().to_string().starts_with("cannot quarantine corrupt event store " + store.string() +
                                                    "-wal: "))
      << moved.error().to_string();
  EXPECT_EQ(testing::read_file(store), "store");
  EXPECT_EQ(testing::read_file(event_store_sidecar_path(dirs.events, "-wal")), "wal");
  EXPECT_FALSE(fs::exists(dirs.events / ".store.sqlite3.corrupt.42.7"));

  fs::remove_all(dirs.events / ".store.sqlite3.corrupt.42.7-wal");
  // Another last number gives names that are still free. There is no -shm file, and the size of 2
  // shows that a missing sidecar is skipped and not reported as an error.
  moved = quarantine_event_store(dirs.events, 42, 8);
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->size(), 2u);
  EXPECT_EQ((*moved)[1].quarantine, dirs.events / ".store.sqlite3.corrupt.42.8-wal");
  EXPECT_FALSE(fs::exists(store));
  // Gone quarantined files are skipped when restoring.
  fs::remove((*moved)[1].quarantine);
  ASSERT_TRUE(restore_quarantined_files(*moved));
  EXPECT_EQ(testing::read_file(store), "store");
}

// A link in place of the events directory is refused by everything that
// opens the store, naming the link; nothing behind it is created, changed or
// removed, whether it leads to a published store or to an empty directory.
TEST(EventStoreLinks, ALinkedEventsDirectoryIsNeverOpenedNorWrittenThrough) {
  testing::EventDirs dirs;
  ASSERT_TRUE(step(dirs.events, {.events = sample_events()}));
  // Moving the directory aside frees its path for the links made in the loop.
  fs::rename(dirs.events, dirs.data / "published");
  fs::create_directory(dirs.data / "empty");
  const std::string refusal =
      dirs.events.string() + " is a symbolic link; links inside the data directory are not followed";
  const std::string store = event_store_path(dirs.events).string();
  for (const char* target : {"published", "empty"}) {
    SCOPED_TRACE(target);
    // On the first pass nothing is at this path after the rename; on the second this removes the
    // previous link and not the directory it leads to.
    fs::remove(dirs.events);
    fs::create_symlink(dirs.data / target, dirs.events);
    const std::string before = testing::tree_fingerprint(dirs.data / target);
    struct Case {
      std::string_view name;
      std::function<Status()> run;
      std::string want;
    };
    // Drops the success value and keeps the error, so that calls with different result types fit
    // the one Status signature in Case.
    const auto status_of = [](auto result) -> Status {
      if (!result) return fail(std::move(result).error());
      return {};
    };
    // The publication puts its usual prefix before the refusal, while the writable open and the
    // quarantine return it bare. The expected texts are the same for both targets, so these three
    // must refuse whatever the link leads to.
    for (const Case& c : std::initializer_list<Case>{
             {"whole-store publication", [&] { return status_of(step(dirs.events, {.events = sample_events()})); },
              "cannot update event store " + store + ": " + refusal},
             {"writable open", [&] { return status_of(open_event_store_writable(dirs.events)); }, refusal},
             {"quarantine", [&] { return status_of(quarantine_event_store(dirs.events, 42, 7)); }, refusal},
         }) {
      SCOPED_TRACE(c.name);
      Status got = c.run();
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), c.want);
    }
    // A reader finds no store behind a link to nothing, and refuses one to a store.
    auto read = open_event_store_readonly(dirs.events, std::chrono::seconds(1));
    if (std::string_view(target) == "empty") {
      ASSERT_TRUE(read) << read.error().to_string();
      EXPECT_FALSE(*read);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().to_string(), refusal);
    }
    // Compared after the three refused calls and the read, so a sidecar file created behind the
    // link by one of them would fail here.
    EXPECT_EQ(testing::tree_fingerprint(dirs.data / target), before);
  }
}

TEST_F(EventPublicationTest, AnAgentWithoutProofMaterialStopsTheProofWalk) {
  // Three agents; codex's row no longer matches its hash, which a partial
  // run does not read.
  auto events = sample_events();
  // Adds a fourth row. pi stands last in the list below, behind codex, and the check of the walk
  // depends on that order.
  events.push_back(tool_event("pi", "p1", 5, "edit"));
  const std::vector<std::string> three = {"claude", "codex", "pi"};
  ASSERT_TRUE(step(dirs.events, {.events = events, .agents = three}));
  // upper() changes the payload bytes while the stored hash stays, so a run that compares hashes
  // takes codex's row as unchanged.
  exec(raw_store(store()),
       "UPDATE event_sessions SET payload=CAST(upper(CAST(payload AS TEXT)) AS BLOB) WHERE agent='codex'");

  events.push_back(tool_event("claude", "s3", 9, "Bash"));
  auto partial = step(dirs.events, {.events = events, .agents = three, .complete = false});
  ASSERT_TRUE(partial) << partial.error().to_string();
  // The store held 4 rows and 5 events; the new claude session makes 5 and 6. It is the one row
  // written, so codex's altered row went unnoticed.
  EXPECT_EQ(*partial, (EventPublication{.rows = 5, .events = 6, .rewritten = 1, .complete = false}));
  // The walk takes the agents in list order. claude ends with a proof, codex cannot get one, and
  // pi has none although its own row is intact, because the walk has stopped by then.
  EXPECT_TRUE(fs::exists(event_proof_path(dirs.events, "claude")));
  EXPECT_FALSE(fs::exists(event_proof_path(dirs.events, "codex")));
  EXPECT_FALSE(fs::exists(event_proof_path(dirs.events, "pi")));
}

// Crash test: a child process publishes in a loop and is killed at a random
// moment; the next run's step must succeed and leave the store valid with
// every event. The child is this test binary, started again on the test below.
constexpr const char* CRASH_DIR_ENV = "QUORL_EVENT_CRASH_DIR";
constexpr const char* CRASH_MODE_ENV = "QUORL_EVENT_CRASH_MODE";
// The child's end of the ready pipe. The parent places it at this fixed number, so the child can
// find it without being told.
constexpr int CRASH_READY_FD = 200;

// Builds 150 sessions of 4 events, 600 in all, odd sessions for claude and even ones for codex.
// Round 0 is the plain set that the parent publishes and checks. A later round sets ts on the last
// event of the sessions where s % 3 equals round % 3: round 4 touches sessions 1, 4, 7 and so on,
// 50 in all, while those touched by round 3 return to the plain set.
std::vector<Event> crash_events(unsigned round) {
  std::vector<Event> events;
  for (int s = 0; s < 150; ++s) {
    const std::string session = "s" + std::to_string(s);
    for (int e = 0; e < 4; ++e) {
      events.push_back(tool_event(s % 2 ? AgentName("claude") : AgentName("codex"), session, e, "Bash", e % 3 == 0, std::string(200, 'i'),
                                  std::string(400, 'o')));
    }
    // Every round changes a third of the sessions.
    if (round != 0 && s % 3 == static_cast<int>(round % 3)) events.back().ts = round;
  }
  return events;
}

Result<EventPublication> publish_crash_round(const fs::path& events_dir, unsigned round) {
  return step(events_dir, {.events = crash_events(round)});
}

TEST(EventCrashChild, PublishesUntilKilled) {
  // crash_and_recover sets both variables around the spawn. In an ordinary run of the whole binary
  // they are absent, and the endless loop below must not start.
  const char* dir = std::getenv(CRASH_DIR_ENV);
  const char* mode = std::getenv(CRASH_MODE_ENV);
  if (dir == nullptr || mode == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  const fs::path events_dir = dir;
  const bool rebuild = std::string_view(mode) == "rebuild";
  (void)!::write(CRASH_READY_FD, "r", 1);
  // Ends by the parent's SIGKILL. The ready byte has gone out before the first round, and results
  // are ignored because the parent judges the store afterwards.
  for (unsigned round = 1;; ++round) {
    // Junk in place of the store sends this round's publication through quarantine and rebuild, so
    // that the kill can land there too.
    if (rebuild) testing::write_bytes(event_store_path(events_dir), std::string(4096, 'x'));
    (void)publish_crash_round(events_dir, round);
  }
}

// Publishes round 0, then three times starts the child, waits for its ready byte, kills it after 0
// to 400 ms and publishes round 0 again. The kills share one directory, so a later child may start
// among leftovers of an earlier one. The seed fixes the delays, not the point the child has
// reached.
void crash_and_recover(const char* mode, unsigned seed) {
  testing::EventDirs dirs;
  ASSERT_TRUE(publish_crash_round(dirs.events, 0));
  std::mt19937 rng(seed);
  for (int kill_round = 0; kill_round < 3; ++kill_round) {
    int ready[2];
    // O_CLOEXEC keeps the original descriptors out of the child. The copy that dup2 makes at
    // CRASH_READY_FD does not carry the flag and stays open across exec.
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], CRASH_READY_FD);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ::setenv(CRASH_DIR_ENV, dirs.events.c_str(), 1);
    ::setenv(CRASH_MODE_ENV, mode, 1);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=EventCrashChild.PublishesUntilKilled";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    // Passes environ with the two variables set. They can be removed right after, since the child
    // has its own copy by then.
    const int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
    ::unsetenv(CRASH_DIR_ENV);
    ::unsetenv(CRASH_MODE_ENV);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    ASSERT_EQ(spawned, 0);
    char byte = 0;
    // The parent has closed its own write end, so a child that dies before writing makes this
    // return 0. With that end open the read would block for good.
    const ssize_t got = ::read(ready[0], &byte, 1);
    ::close(ready[0]);
    // Somewhere inside one of the child's publications or rebuilds.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Checked after the kill and the wait, so that the child is gone and reaped before the test
    // gives up.
    ASSERT_EQ(got, 1) << "the child did not start";
    ASSERT_TRUE(WIFSIGNALED(status));

    // The store may now hold a round the child committed, or junk in rebuild mode. Publishing
    // round 0 has to bring it back to the known set.
    auto next = publish_crash_round(dirs.events, 0);
    ASSERT_TRUE(next) << next.error().to_string();
    EXPECT_TRUE(next->complete);
    const auto events = crash_events(0);
    const auto live = names_of(events);
    const std::set<std::string> none;
    const std::vector<std::string> agents = BOTH;
    EXPECT_EQ(check_event_delta({.events = events,
                                 .events_dir = dirs.events,
                                 .live_names = live,
                                 .agents = agents,
                                 .prune_names = none}),
              (EventPublishCounts{.rows = 150, .events = 600, .rewritten = 0}));
    // Only what the index run's sweep removes may be left behind.
    for (const std::string& name : leftovers(dirs.events)) {
      EXPECT_TRUE(name.starts_with(".store-rebuild.tmp.") || name.starts_with(".store.sqlite3.corrupt."))
          << name;
    }
  }
}

TEST(EventCrash, KilledPublicationsLeaveAStoreTheNextRunPublishes) { crash_and_recover("publish", 7); }

TEST(EventCrash, KilledRebuildsLeaveAStoreTheNextRunPublishes) { crash_and_recover("rebuild", 11); }

}  // namespace
}  // namespace quorl
