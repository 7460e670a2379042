// A data directory kept up to date by changed runs must publish what a cold
// index of the same home publishes into an empty one. Only the row order of
// messages.jsonl and replies.jsonl may differ, in one way: a changed run lists
// the cached rows in discovery order and then the rows of the files it parsed
// again. intake_stats.json keeps the records of deleted sources and is left
// out.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_run.h"
#include "home_fingerprint.h"
#include "published_rows.h"
#include "support/temp_tree.h"

namespace quorl::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* OWN = "0123456789abcdef0123";
constexpr const char* BLOG_SESSION = "0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f";
// The session id of generated transcript `i`, also its file's stem.
std::string generated_session(int i) {
  char id[40];
  std::snprintf(id, sizeof id, "9e000000-0000-4000-8000-%012d", i);
  return id;
}

// One human turn of session `sid` with its reply; the reply of an odd turn
// reads a file, so the session has tool events too.
std::string turn_of(const std::string& sid, int i, int t) {
  const std::string n = std::to_string(i) + "-" + std::to_string(t);
  const std::string head = R"({"isSidechain":false,"userType":"external","cwd":"/home/dev/gen","sessionId":")" + sid +
                           R"(","version":"2.1.0",)";
  const std::string stamp = "2026-01-0" + std::to_string(1 + t % 9) + "T10:" + std::to_string(10 + i) + ":00.000Z";
  std::string out = head + R"("parentUuid":null,"type":"user","uuid":"u)" + n + R"(","timestamp":")" + stamp +
                    R"(","message":{"role":"user","content":"question )" + n + R"( about the generator"}})" + "\n";
  std::string content = R"([{"type":"text","text":"answer )" + n + R"("})";
  if (t % 2 == 1)
    content += R"(,{"type":"tool_use","id":"toolu_)" + n + R"(","name":"Read","input":{"file_path":"/home/dev/gen/f)" +
               n + R"(.txt"}})";
  content += "]";
  out += head + R"("parentUuid":"u)" + n + R"(","type":"assistant","uuid":"a)" + n + R"(","timestamp":")" + stamp +
         R"(","message":{"model":"demo-model","id":"m)" + n + R"(","type":"message","role":"assistant","content":)" +
         content + R"(,"stop_reason":"end_turn"}})" + "\n";
  if (t % 2 == 1)
    out += head + R"("parentUuid":"a)" + n + R"(","type":"user","uuid":"r)" + n + R"(","timestamp":")" + stamp +
           R"(","message":{"role":"user","content":[{"tool_use_id":"toolu_)" + n +
           R"(","type":"tool_result","content":"contents )" + n + R"("}]}})" + "\n";
  return out;
}

std::string generated_turn(int i, int t) { return turn_of(generated_session(i), i, t); }

std::string generated_transcript(int i, int turns) {
  std::string out;
  for (int t = 0; t < turns; ++t) out += generated_turn(i, t);
  return out;
}

// A row's "id" member, which both row files begin with.
std::string row_id(const std::string& row) {
  const size_t start = row.find("\"id\":\"") + 6;
  return row.substr(start, row.find('"', start) - start);
}

// The order of a changed run derived from a cold run's: the rows of the
// sessions parsed again (listed in discovery order, all of `agent`) move
// behind the agent's other rows.
std::vector<std::string> changed_run_order(const std::vector<std::string>& cold, const std::string& agent,
                                           const std::vector<std::string>& reparsed) {
  std::vector<std::string> out, moved;
  size_t agent_end = 0;
  for (const std::string& row : cold) {
    const std::string id = row_id(row);
    const bool parsed = std::ranges::any_of(reparsed, [&](const std::string& s) { return id.starts_with(agent + ":" + s + ":"); });
    if (!parsed) out.push_back(row);
    if (id.starts_with(agent + ":")) agent_end = parsed ? agent_end : out.size();
  }
  for (const std::string& session : reparsed)
    for (const std::string& row : cold)
      if (row_id(row).starts_with(agent + ":" + session + ":")) moved.push_back(row);
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(agent_end), moved.begin(), moved.end());
  return out;
}

// Every row of a table of the events store, each column as its type and bytes.
std::vector<std::string> table_rows(const fs::path& data, const std::string& table) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  const std::string store = (data / "events" / ".store.sqlite3").string();
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << store;
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = "SELECT * FROM " + table + " ORDER BY 1, 2";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db);
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, c));
      row += std::to_string(sqlite3_column_type(stmt, c)) + ":" +
             std::string(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(stmt, c))) + "|";
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

class ChangedRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(fs::path(testdata_dir()) / ".." / "examples" / "home", home_.path(), fs::copy_options::recursive);
    make_dirs(generated_dir());
    for (int i = 1; i <= 6; ++i) write_bytes(generated(i), generated_transcript(i, 2 + i % 3));
  }

  fs::path generated_dir() const { return home_ / ".claude" / "projects" / "-home-dev-gen"; }
  fs::path generated(int i) const { return generated_dir() / (generated_session(i) + ".jsonl"); }
  fs::path blog() const { return home_ / ".claude" / "projects" / "-Users-demo-blog" / (std::string(BLOG_SESSION) + ".jsonl"); }

  EngineRun index(const fs::path& data) const {
    EngineOptions options;
    options.env = {{"QUORL_HOME", home_.path().string()},
                   {"QUORL_DATA_DIR", data.string()},
                   {"QUORL_RUNTIME_BUILD_ID", OWN}};
    return run_engine({"index"}, options);
  }

  // One changed run into the kept data directory, then a cold index into a
  // fresh one; `reparsed` names the claude sessions the changed run parsed
  // again, in discovery order.
  void expect_same_publication(const std::vector<std::string>& reparsed) {
    const std::string home_before = store_fingerprint(home_.path());
    const EngineRun changed = index(data_.path());
    ASSERT_EQ(changed.status, 0) << changed.out << changed.err;
    EXPECT_NE(changed.out.find("  indexed "), std::string::npos) << changed.out;
    TempDir cold_data;
    const EngineRun cold = index(cold_data.path());
    ASSERT_EQ(cold.status, 0) << cold.out << cold.err;
    EXPECT_EQ(store_fingerprint(home_.path()), home_before);

    quorl::testing::expect_same_publication(data_.path(), cold_data.path());
    for (const char* name : ROW_FILES)
      EXPECT_EQ(lines_of(read_file(data_ / name)), changed_run_order(lines_of(read_file(cold_data / name)), "claude",
                                                                      reparsed))
          << name << ": not in a changed run's order";
    for (const char* table : {"event_sessions", "event_agent_state", "event_tool_stats"})
      EXPECT_EQ(table_rows(data_.path(), table), table_rows(cold_data.path(), table)) << table;
  }

  TempDir home_;
  TempDir data_;
};

TEST_F(ChangedRuns, PublishWhatAColdIndexOfTheSameHomePublishes) {
  const EngineRun first = index(data_.path());
  ASSERT_EQ(first.status, 0) << first.out << first.err;

  {
    SCOPED_TRACE("turns appended to two transcripts");
    append_bytes(blog(), turn_of(BLOG_SESSION, 90, 1));
    append_bytes(generated(4), generated_turn(4, 7) + generated_turn(4, 8));
    expect_same_publication({BLOG_SESSION, generated_session(4)});
  }
  {
    SCOPED_TRACE("a transcript deleted");
    fs::remove(generated(2));
    expect_same_publication({});
  }
  {
    SCOPED_TRACE("a transcript added");
    write_bytes(generated(7), generated_transcript(7, 3));
    expect_same_publication({generated_session(7)});
  }
  {
    SCOPED_TRACE("a transcript rewritten shorter");
    write_bytes(generated(5), generated_transcript(5, 1));
    expect_same_publication({generated_session(5)});
  }
  {
    SCOPED_TRACE("a turn appended to the transcript parsed last time");
    append_bytes(generated(5), generated_turn(5, 1));
    expect_same_publication({generated_session(5)});
  }
}

}  // namespace
}  // namespace quorl::testing
