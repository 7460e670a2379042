// Store roots reached through a symbolic link, and links met inside a store,
// through the built engine on a copy of the sample home: every agent follows
// one rule. The link is warned about once per run, nothing behind it is read
// or published, `stores` shows the same (the link as its issue), and neither
// the home nor the store behind the link changes.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine_run.h"
#include "home_fingerprint.h"
#include "publication_compare.h"
#include "published_rows.h"
#include "sample_home.h"
#include "support/sqlite_fixture.h"
#include "support/temp_tree.h"

namespace quorl::testing {
namespace {

namespace fs = std::filesystem;

// Each agent's own directory in the sample home: the part a person would
// move elsewhere and link back.
struct LinkedStore {
  std::string agent;
  std::vector<std::string> links;  // below the home
  bool token = false;              // mtime does not track content
};
const std::vector<LinkedStore> STORES = {
    {"claude", {".claude"}},
    {"codex", {".codex"}},
    {"opencode", {".local/share/opencode"}},
    {"antigravity", {".gemini/antigravity-cli"}},
    {"kimi", {".kimi"}},
    {"cline", {".cline"}},
    {"gemini", {".gemini/tmp"}},
    {"crush", {".crush"}, true},
    {"cursor", {".config/Cursor"}, true},
    {"pi", {".omp", ".pi"}},
};

std::string warning(const std::string& agent, const fs::path& link) {
  return "  ! " + agent + ": skipping " + link.string() + ": symlink sources are not followed\n";
}

// The lines of `text` that are warnings, in order.
std::vector<std::string> warnings(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (text.compare(at, 4, "  ! ") == 0) out.push_back(text.substr(at, end - at));
    at = end;
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::set<std::string> agents_with_rows(const fs::path& messages) {
  std::set<std::string> agents;
  for (const auto& [agent, n] : rows_by_agent(messages)) agents.insert(agent);
  return agents;
}

class LinkedRoots : public SampleHomeTest {
 protected:
  // Moves each directory to the store behind the links and links it back.
  void link(const LinkedStore& store) {
    for (const std::string& rel : store.links) {
      fs::rename(home_ / rel, behind(store, rel));
      fs::create_directory_symlink(behind(store, rel), home_ / rel);
    }
  }
  void unlink(const LinkedStore& store) {
    for (const std::string& rel : store.links) {
      if (!fs::is_symlink(home_ / rel)) continue;
      fs::remove(home_ / rel);
      fs::rename(behind(store, rel), home_ / rel);
    }
  }
  fs::path behind(const LinkedStore& store, const std::string& rel) const {
    return behind_.path() / (store.agent + "-" + fs::path(rel).filename().string());
  }
  // `data` holds what a cold index of the home publishes, and its next run
  // finds nothing changed.
  void expect_as_cold_then_unchanged(const fs::path& data) {
    TempDir cold;
    ASSERT_EQ(run({"index"}, cold.path()).status, 0);
    EXPECT_EQ(publication_differences(data, cold.path()), std::vector<std::string>{});
    EngineRun again = run({"index"}, data);
    EXPECT_NE(again.out.find("unchanged since last index"), std::string::npos) << again.out << again.err;
  }

  TempDir behind_;
};

// Half the agents at a time, so that every run also shows the others read
// as before.
TEST_F(LinkedRoots, EveryAgentWarnsOncePublishesNothingAndStoresAgrees) {
  TempDir plain;
  ASSERT_EQ(run({"index"}, plain.path()).status, 0);
  const std::set<std::string> all = agents_with_rows(plain / "messages.jsonl");
  ASSERT_EQ(all.size(), STORES.size());

  for (size_t half = 0; half < 2; ++half) {
    SCOPED_TRACE(half);
    for (const LinkedStore& s : STORES) unlink(s);
    std::vector<std::string> want;
    std::set<std::string> published = all;
    for (size_t i = half; i < STORES.size(); i += 2) {
      link(STORES[i]);
      published.erase(STORES[i].agent);
      for (const std::string& rel : STORES[i].links) want.push_back(warning(STORES[i].agent, home_ / rel));
    }
    std::sort(want.begin(), want.end());
    const std::string home_before = store_fingerprint(home_.path());
    const std::string behind_before = store_fingerprint(behind_.path());

    TempDir data;
    EngineRun index = run({"index"}, data.path());
    ASSERT_EQ(index.status, 0) << index.err;
    EXPECT_EQ(warnings(index.err), want) << index.err;
    EXPECT_EQ(agents_with_rows(data / "messages.jsonl"), published);

    EngineRun stores = run({"stores"}, data.path());
    ASSERT_EQ(stores.status, 0) << stores.err;
    EXPECT_EQ(warnings(stores.err), want) << stores.err;
    for (size_t i = half; i < STORES.size(); i += 2) {
      const LinkedStore& s = STORES[i];
      std::string issues;
      for (const std::string& rel : s.links) {
        issues += std::string(issues.empty() ? "" : ",") + R"({"agent":")" + s.agent +
                  R"(","kind":"unsupported-link","path":")" + (home_ / rel).string() +
                  R"(","reason":"symlink sources are not followed"})";
      }
      const std::string row = R"({"files":0,"issues":[)" + issues + R"(],"mtime_tracks_content":)" +
                              (s.token ? "false" : "true") + R"(,"name":")" + s.agent +
                              R"(","newest_mtime_ms":0,"state":"source-unreadable"})";
      EXPECT_NE(stores.out.find(row), std::string::npos) << row << "\n" << stores.out;
    }
    for (size_t i = 1 - half; i < STORES.size(); i += 2) {
      const size_t row = stores.out.find(R"(,"name":")" + STORES[i].agent + R"(","newest_mtime_ms":)");
      ASSERT_NE(row, std::string::npos) << STORES[i].agent;
      EXPECT_EQ(stores.out.compare(stores.out.find(R"("state":")", row), 19, R"("state":"available")"), 0)
          << STORES[i].agent;
    }

    EXPECT_EQ(store_fingerprint(home_.path()), home_before);
    EXPECT_EQ(store_fingerprint(behind_.path()), behind_before);
  }
}

// A published history whose store becomes a link stays published: a link is
// no proof that the store is gone, so the last good rows are kept, and the
// link stays an issue until it is gone. A complete rebuild keeps them too,
// a token-keyed store's as well.
TEST_F(LinkedRoots, APublishedHistoryBehindANewLinkIsKept) {
  const auto store = [](std::string_view agent) {
    return *std::find_if(STORES.begin(), STORES.end(), [&](const LinkedStore& s) { return s.agent == agent; });
  };
  TempDir data;
  ASSERT_EQ(run({"index"}, data.path()).status, 0);
  const std::map<std::string, size_t> published = rows_by_agent(data / "messages.jsonl");

  link(store("kimi"));
  link(store("codex"));
  const std::vector<std::string> want = {warning("codex", home_ / ".codex"), warning("kimi", home_ / ".kimi")};
  for (const std::vector<std::string>& args : {std::vector<std::string>{"index"}, {"index", "--full"}}) {
    EngineRun r = run(args, data.path());
    EXPECT_EQ(r.status, 0) << args.size() << r.err;
    EXPECT_EQ(warnings(r.err), want) << args.size();
    EXPECT_EQ(rows_by_agent(data / "messages.jsonl"), published) << args.size();
  }
  EXPECT_NE(read_file(data / ".source-health.json").find(R"("kind":"unsupported-link")"), std::string::npos);

  link(store("cursor"));
  EngineRun full = run({"index", "--full"}, data.path());
  EXPECT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(rows_by_agent(data / "messages.jsonl"), published);

  // The links gone, the next run is clean again.
  for (const LinkedStore& s : STORES) unlink(s);
  EngineRun back = run({"index"}, data.path());
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(warnings(back.err), std::vector<std::string>{});
  EXPECT_EQ(rows_by_agent(data / "messages.jsonl"), published);
  EXPECT_FALSE(fs::exists(data / ".source-health.json"));
}

// Links met below a store's root: a SQLite database's log, shared memory or
// rollback journal (a database is never read without them, nor through them,
// so the whole database is left unread), the directory in which the cursor
// editor keeps its workspaces (without it no conversation has its project),
// and a project directory of a store of transcripts.
struct InnerLink {
  std::string name;
  std::string agent;
  std::string link;         // below the home
  size_t first_run_rows;    // the agent's rows a first run publishes past the link
};
void PrintTo(const InnerLink& c, std::ostream* os) { *os << c.name; }
const std::vector<InnerLink> INNER_LINKS = {
    {"opencode log", "opencode", ".local/share/opencode/opencode.db-wal", 0},
    {"opencode rollback journal", "opencode", ".local/share/opencode/opencode.db-journal", 0},
    {"crush log", "crush", ".crush/crush.db-wal", 0},
    {"crush shared memory", "crush", ".crush/crush.db-shm", 0},
    {"cursor log", "cursor", ".config/Cursor/User/globalStorage/state.vscdb-wal", 0},
    {"cursor workspaces", "cursor", ".config/Cursor/User/workspaceStorage", 0},
    {"cursor workspace", "cursor", ".config/Cursor/User/workspaceStorage/5f2c8e41a7b9d3e06c14f7a2b8d9e013", 0},
    {"cursor workspace store", "cursor",
     ".config/Cursor/User/workspaceStorage/5f2c8e41a7b9d3e06c14f7a2b8d9e013/state.vscdb", 2},
    {"claude project", "claude", ".claude/projects/-Users-demo-blog", 3},
};

// The issues of the agent's `stores` summary row, as JSON text.
std::string row_issues(const std::string& doc, const std::string& agent) {
  const std::string row = stores_row(doc, agent);
  const size_t start = row.find(R"("issues":[)");
  if (start == std::string::npos) return "(no row)";
  return row.substr(start + 10, row.find(R"(],"mtime_tracks_content")") - start - 10);
}

class InnerLinks : public LinkedRoots {
 protected:
  // An existing file or directory goes behind the link; a sidecar that is
  // not there is made behind it.
  void link(const InnerLink& c) {
    const fs::path at = home_ / c.link, target = behind_.path() / fs::path(c.link).filename();
    if (fs::exists(at)) {
      fs::rename(at, target);
    } else if (!fs::exists(target)) {
      write_bytes(target, "not a log");
    }
    if (fs::is_directory(target)) {
      fs::create_directory_symlink(target, at);
    } else {
      fs::create_symlink(target, at);
    }
  }
  void unlink(const InnerLink& c) {
    const fs::path at = home_ / c.link, target = behind_.path() / fs::path(c.link).filename();
    fs::remove(at);
    if (fs::is_directory(target)) fs::rename(target, at);
  }

  // `index` says the link once and nothing more; `stores` agrees: the link
  // is the agent's one issue, listed once, and nothing else is named twice.
  void expect_said_once(const InnerLink& c, const EngineRun& index, const fs::path& data) {
    const fs::path at = home_ / c.link;
    EXPECT_EQ(warnings(index.err), std::vector<std::string>{warning(c.agent, at)}) << index.err;
    EngineRun stores = run({"stores"}, data);
    ASSERT_EQ(stores.status, 0) << stores.err;
    EXPECT_EQ(warnings(stores.err), std::vector<std::string>{warning(c.agent, at)}) << stores.err;
    const std::string issue = R"({"agent":")" + c.agent + R"(","kind":"unsupported-link","path":")" + at.string() +
                              R"(","reason":"symlink sources are not followed"})";
    EXPECT_EQ(row_issues(stores.out, c.agent), issue);
    EXPECT_NE(stores_row(stores.out, c.agent).find(R"("state":"source-unreadable")"), std::string::npos);

    EngineRun paths = run({"stores", "--paths"}, data);
    ASSERT_EQ(paths.status, 0) << paths.err;
    std::vector<std::string> rows;
    for (size_t at_row = paths.out.find('{'); at_row != std::string::npos; at_row = paths.out.find('{', at_row + 1))
      rows.push_back(paths.out.substr(at_row, paths.out.find('}', at_row) + 1 - at_row));
    std::vector<std::string> unique = rows;
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    EXPECT_EQ(unique.size(), rows.size()) << paths.out;
    std::vector<std::string> unreadable;
    for (const std::string& row : rows)
      if (row.find(R"("name":")" + c.agent + "\"") != std::string::npos &&
          row.find(R"("state":"source-unreadable")") != std::string::npos)
        unreadable.push_back(row);
    EXPECT_EQ(unreadable, std::vector<std::string>{R"({"kind":"unsupported-link","name":")" + c.agent +
                                                    R"(","path":")" + at.string() +
                                                    R"(","reason":"symlink sources are not followed",)"
                                                    R"("state":"source-unreadable"})"});
  }
};

// One link at a time.
class OneInnerLink : public InnerLinks, public ::testing::WithParamInterface<InnerLink> {};

TEST_P(OneInnerLink, AreWarnedOnceReadNoFurtherAndKeepWhatWasPublished) {
  const std::map<std::string, size_t>& all = sample_rows_by_agent();
  const InnerLink& c = GetParam();
  // A first run publishes every other agent and what the link leaves of
  // this one.
  link(c);
  std::string home_before = store_fingerprint(home_.path());
  const std::string behind_before = store_fingerprint(behind_.path());
  TempDir first;
  EngineRun r = run({"index"}, first.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, size_t> want = all;
  want[c.agent] = c.first_run_rows;
  if (want[c.agent] == 0) want.erase(c.agent);
  EXPECT_EQ(rows_by_agent(first / "messages.jsonl"), want);
  expect_said_once(c, r, first.path());
  unlink(c);

  // After a good run the link keeps the published rows, on the run that
  // meets it and on the retry that follows.
  TempDir data;
  ASSERT_EQ(run({"index"}, data.path()).status, 0);
  const std::vector<std::string> published = sorted_rows(data / "messages.jsonl");
  link(c);
  home_before = store_fingerprint(home_.path());
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE("run " + std::to_string(attempt) + " after the link");
    EngineRun again = run({"index"}, data.path());
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(sorted_rows(data / "messages.jsonl"), published);
    expect_said_once(c, again, data.path());
  }
  EXPECT_EQ(store_fingerprint(home_.path()), home_before);
  EXPECT_EQ(store_fingerprint(behind_.path()), behind_before);

  // The link gone, the next run publishes what a cold index does.
  unlink(c);
  EngineRun back = run({"index"}, data.path());
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(warnings(back.err), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(data / ".source-health.json")) << read_file(data / ".source-health.json");
  TempDir cold;
  ASSERT_EQ(run({"index"}, cold.path()).status, 0);
  EXPECT_EQ(publication_differences(data.path(), cold.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(InnerLinks, OneInnerLink, ::testing::ValuesIn(INNER_LINKS),
                         [](const auto& info) { return case_name(info.param.name); });

// A directory of a store replaced by a link to one that lacks its files
// keeps the rows published from it: the link is no proof that they are gone.
TEST_F(InnerLinks, ALinkToAnEmptyDirectoryKeepsThePublishedRows) {
  TempDir data;
  ASSERT_EQ(run({"index"}, data.path()).status, 0);
  const std::vector<std::string> published = sorted_rows(data / "messages.jsonl");
  const fs::path project = home_ / ".claude/projects/-Users-demo-blog";
  fs::remove_all(project);
  fs::create_directory_symlink(behind_.path(), project);
  EngineRun r = run({"index"}, data.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(warnings(r.err), std::vector<std::string>{warning("claude", project)});
  EXPECT_EQ(sorted_rows(data / "messages.jsonl"), published);
}

// A source deleted while another of its agent's sources is behind a link: a
// transcript of another project, or a second database of the store. The run
// keeps what the link hides and drops the deleted source, its event streams
// with its rows, as a cold index does; a full run, which reads every store
// anew past the link, as well. Once the link is gone the next run is a cold
// index's and the one after it changes nothing.
struct DeletedBeside {
  std::string name;
  std::string agent;
  std::string link;                   // below the home
  std::string removed;                // below the home
  std::vector<std::string> sessions;  // the removed source's
  std::vector<std::string> args;
  std::function<void(const fs::path& home)> make = {};  // what the sample lacks
};
void PrintTo(const DeletedBeside& c, std::ostream* os) { *os << c.name; }

const std::string NOTES_TRANSCRIPT =
    ".claude/projects/-Users-demo-notes-app/b21e6d70-93c4-4f1a-8e55-2a7c9d0b4e12.jsonl";
const std::string OPENCODE_DB = ".local/share/opencode/opencode.db";
const std::string SECOND_OPENCODE_DB = ".local/share/opencode/opencode-work.db";

// The sample's opencode database again, its sessions under other ids.
void make_second_opencode_db(const fs::path& home) {
  fs::copy_file(home / OPENCODE_DB, home / SECOND_OPENCODE_DB);
  run_sql(home / SECOND_OPENCODE_DB,
          "UPDATE session SET id = id || '_b', parent_id = parent_id || '_b';"
          "UPDATE message SET id = id || '_b', session_id = session_id || '_b';"
          "UPDATE part SET id = id || '_b', message_id = message_id || '_b', session_id = session_id || '_b';");
}

const std::vector<DeletedBeside> DELETED_BESIDE = [] {
  std::vector<DeletedBeside> out;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"index"}, {"index", "--full"}}) {
    const std::string run = args.size() == 1 ? "plain" : "full";
    out.push_back({"claude transcript " + run, "claude", ".claude/projects/-Users-demo-blog", NOTES_TRANSCRIPT,
                   {"b21e6d70-93c4-4f1a-8e55-2a7c9d0b4e12"}, args});
    out.push_back({"opencode second database " + run, "opencode", OPENCODE_DB, SECOND_OPENCODE_DB,
                   {"ses_demo_main_b", "ses_demo_child_b"}, args, make_second_opencode_db});
  }
  return out;
}();

// The event streams of a publication, each as its agent, session, hash,
// event count and digest.
std::vector<std::string> event_streams(const fs::path& data) {
  return store_rows(data, "SELECT agent, session, hash, n_events, hex(digest) FROM event_sessions ORDER BY name");
}

// Whether a message row, or an event stream, is one of `sessions`.
bool of_sessions(const std::string& row, const std::vector<std::string>& sessions) {
  return std::ranges::any_of(sessions, [&](const std::string& s) {
    return row.find("\"session\":\"" + s + "\"") != std::string::npos ||
           row.find("|3:" + s + "|") != std::string::npos;
  });
}

class DeletedBesideALink : public LinkedRoots, public ::testing::WithParamInterface<DeletedBeside> {};

TEST_P(DeletedBesideALink, GoesWithItsEventStreams) {
  const DeletedBeside& c = GetParam();
  if (c.make) c.make(home_.path());
  TempDir data;
  ASSERT_EQ(run({"index"}, data.path()).status, 0);
  // What stays: everything but the removed source's rows and streams.
  std::vector<std::string> rows = sorted_rows(data / "messages.jsonl");
  std::vector<std::string> streams = event_streams(data.path());
  ASSERT_GT(std::erase_if(rows, [&](const std::string& r) { return of_sessions(r, c.sessions); }), 0u);
  ASSERT_EQ(std::erase_if(streams, [&](const std::string& r) { return of_sessions(r, c.sessions); }),
            c.sessions.size());

  const fs::path link = home_ / c.link, aside = behind_.path() / fs::path(c.link).filename();
  fs::rename(link, aside);
  fs::create_symlink(aside, link);
  fs::remove(home_ / c.removed);
  const std::string home_before = store_fingerprint(home_.path());
  EngineRun r = run(c.args, data.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(warnings(r.err), std::vector<std::string>{warning(c.agent, link)}) << r.err;
  EXPECT_EQ(sorted_rows(data / "messages.jsonl"), rows);
  EXPECT_EQ(event_streams(data.path()), streams);
  EXPECT_EQ(store_fingerprint(home_.path()), home_before);

  fs::remove(link);
  fs::rename(aside, link);
  EngineRun back = run({"index"}, data.path());
  ASSERT_EQ(back.status, 0) << back.err;
  expect_as_cold_then_unchanged(data.path());
}

INSTANTIATE_TEST_SUITE_P(LinkedRoots, DeletedBesideALink, ::testing::ValuesIn(DELETED_BESIDE),
                         [](const auto& info) { return case_name(info.param.name); });

// A session deleted from a crush database that is read whole, while another
// crush store is behind a link: the link hides the other store's sessions,
// not the ones its neighbour no longer lists, which go as a cold index drops
// them.
TEST_F(LinkedRoots, ASessionDeletedFromACrushDatabaseBesideALinkGoes) {
  const fs::path global = home_ / ".local/share/crush/crush.db";
  fs::create_directories(global.parent_path());
  fs::copy_file(home_ / ".crush/crush.db", global);
  run_sql(global,
          "UPDATE messages SET id = 'g' || id, session_id = 'g' || session_id;"
          "UPDATE sessions SET id = 'g' || id, parent_session_id = 'g' || parent_session_id;");
  TempDir data;
  ASSERT_EQ(run({"index"}, data.path()).status, 0);
  const std::vector<std::string> deleted = {"gc41d9e02-8a3f-4b17-a5d0-6f2b9e3c1d58"};
  std::vector<std::string> rows = sorted_rows(data / "messages.jsonl");
  std::vector<std::string> streams = event_streams(data.path());
  ASSERT_GT(std::erase_if(rows, [&](const std::string& r) { return of_sessions(r, deleted); }), 0u);
  std::erase_if(streams, [&](const std::string& r) { return of_sessions(r, deleted); });

  const fs::path link = home_ / ".crush", aside = behind_.path() / "crush";
  fs::rename(link, aside);
  fs::create_symlink(aside, link);
  run_sql(global, "DELETE FROM messages WHERE session_id = 'gc41d9e02-8a3f-4b17-a5d0-6f2b9e3c1d58';"
                  "DELETE FROM sessions WHERE id = 'gc41d9e02-8a3f-4b17-a5d0-6f2b9e3c1d58';");
  EngineRun r = run({"index"}, data.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(warnings(r.err), std::vector<std::string>{warning("crush", link)}) << r.err;
  EXPECT_EQ(sorted_rows(data / "messages.jsonl"), rows);
  EXPECT_EQ(event_streams(data.path()), streams);

  fs::remove(link);
  fs::rename(aside, link);
  ASSERT_EQ(run({"index"}, data.path()).status, 0);
  TempDir cold;
  ASSERT_EQ(run({"index"}, cold.path()).status, 0);
  EXPECT_EQ(publication_differences(data.path(), cold.path()), std::vector<std::string>{});
}

// A whole crush database deleted while crush's data directory has been a link
// from the first run on: nothing behind the link was ever published, so the
// rows of the database that went go in every kind of run, as a cold index of
// the home has it, and the next run finds nothing changed.
struct RunKind {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> lost = {};  // data directory files gone before it
};
void PrintTo(const RunKind& k, std::ostream* os) { *os << k.name; }

const std::vector<RunKind> RUN_KINDS = {
    {"plain", {"index"}},
    {"full", {"index", "--full"}},
    {"scoped", {"index", "--agent", "crush"}},
    {"scoped full", {"index", "--full", "--agent", "crush"}},
    {"cache lost", {"index"}, {".ingest_cache.bin", ".ingest_cache.bin.journal"}},
    {"event proof lost", {"index"}, {".events_complete.crush.json"}},
};

std::vector<std::string> crush_streams(const fs::path& data) {
  return store_rows(data, "SELECT name FROM event_sessions WHERE agent = 'crush'");
}

class CrushDatabaseDeletedBesideALink : public LinkedRoots, public ::testing::WithParamInterface<RunKind> {};

TEST_P(CrushDatabaseDeletedBesideALink, GoesAsAColdIndexHasIt) {
  const RunKind& k = GetParam();
  // Behind the link, a store that would show if it were read.
  const fs::path link = home_ / ".local/share/crush", aside = behind_ / "crush";
  fs::create_directory(aside);
  fs::copy_file(home_ / ".crush/crush.db", aside / "crush.db");
  run_sql(aside / "crush.db",
          "UPDATE messages SET id = 'g' || id, session_id = 'g' || session_id;"
          "UPDATE sessions SET id = 'g' || id, parent_session_id = 'g' || parent_session_id;");
  fs::create_directory_symlink(aside, link);
  TempDir data;
  ASSERT_EQ(run({"index"}, data.path()).status, 0);
  ASSERT_TRUE(agents_with_rows(data / "messages.jsonl").contains("crush"));

  fs::remove(home_ / ".crush/crush.db");
  for (const std::string& file : k.lost) fs::remove(data / file);
  const std::string home_before = store_fingerprint(home_.path());
  EngineRun r = run(k.args, data.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(warnings(r.err), std::vector<std::string>{warning("crush", link)}) << r.err;
  EXPECT_EQ(store_fingerprint(home_.path()), home_before);
  EXPECT_FALSE(agents_with_rows(data / "messages.jsonl").contains("crush"));
  EXPECT_EQ(crush_streams(data.path()), std::vector<std::string>{});
  // A scoped run publishes its agent's rows alone.
  if (std::ranges::find(k.args, "--agent") != k.args.end()) return;
  expect_as_cold_then_unchanged(data.path());
}

INSTANTIATE_TEST_SUITE_P(LinkedRoots, CrushDatabaseDeletedBesideALink, ::testing::ValuesIn(RUN_KINDS),
                         [](const auto& info) { return case_name(info.param.name); });

// Nothing behind a link the engine never follows was ever published: with
// the parse cache lost, a full run publishes past it as every run before did,
// and what a cold index does.
TEST_F(InnerLinks, AFullRunWithoutTheCachePublishesPastALinkNeverFollowed) {
  const fs::path at = home_ / ".claude/projects/-Users-demo-blog/linked.jsonl";
  write_bytes(behind_ / "linked.jsonl", "{}\n");
  fs::create_symlink(behind_ / "linked.jsonl", at);
  TempDir data;
  ASSERT_EQ(run({"index"}, data.path()).status, 0);
  fs::remove(data / ".ingest_cache.bin");
  fs::remove(data / ".ingest_cache.bin.journal");
  EngineRun full = run({"index", "--full"}, data.path());
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(warnings(full.err), std::vector<std::string>{warning("claude", at)});
  TempDir cold;
  ASSERT_EQ(run({"index"}, cold.path()).status, 0);
  EXPECT_EQ(publication_differences(data.path(), cold.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace quorl::testing
