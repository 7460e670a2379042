// Edits a person makes to an agent's store, through the built engine on
// copies of the sample home, with a second store of the agent beside the
// first where the agent can have one: a session's only question taken out, a
// session or a message deleted, a turn added. A conversation that gave rows
// and now reads empty keeps them, as does a whole store that reads empty, and
// the note says so once for the store that holds them, where it is: one line
// of `index`, one issue of `.source-health.json`, of `stores` and of
// `stores --paths`, one cause. Every other edit is published. No plain run
// fails over an edit, another agent's new turn is published beside it, and
// once the edit is undone the next run publishes what a cold index does and
// the one after finds nothing changed. No run changes the home.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "claude_turns.h"
#include "engine_run.h"
#include "home_fingerprint.h"
#include "json_issues.h"
#include "publication_compare.h"
#include "published_rows.h"
#include "sample_home.h"
#include "support/sqlite_fixture.h"
#include "support/temp_tree.h"

namespace quorl::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* HELD = "source produced no material after previously producing rows";
constexpr const char* TRANSCRIPT = ".claude/projects/-Users-demo-blog/0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f.jsonl";
constexpr const char* NEW_TURN = "question 40-2 about the generator";

constexpr const char* CRUSH_DB = ".crush/crush.db";
constexpr const char* CRUSH_SECOND_DB = ".local/share/crush/crush.db";
constexpr const char* CRUSH_PROJECT_DB = "shop/.crush/crush.db";
// A crush session with one question and its answer, which uses no tool.
constexpr const char* CRUSH_SESSION = "c41d9e02-8a3f-4b17-a5d0-6f2b9e3c1d58";
constexpr const char* CRUSH_QUESTION = "5d6e7f80-6666-4c1d-8e2f-3a4b5c6d7e8f";
constexpr const char* CURSOR_DB = ".config/Cursor/User/globalStorage/state.vscdb";
constexpr const char* OPENCODE_DB = ".local/share/opencode/opencode.db";
constexpr const char* ANTIGRAVITY = ".gemini/antigravity-cli/brain";
constexpr const char* ANTIGRAVITY_LOG =
    ".gemini/antigravity-cli/brain/5e0c2a91-4b7d-4f3e-a1c8-92d64e7b0f35/.system_generated/logs/transcript.jsonl";
constexpr const char* KIMI_SESSIONS = ".kimi/sessions";
constexpr const char* KIMI_SESSION =
    ".kimi/sessions/bf4d1727a5dfb5ee633313dc26b7b074/4f6c2a90-3b1e-4d7a-9c55-0e8f1a2b3c4d";
constexpr const char* CLINE_TASKS = ".cline/data/tasks";
constexpr const char* CLINE_EDITOR_TASKS = ".config/Code/User/globalStorage/saoudrizwan.claude-dev/tasks";
constexpr const char* CLINE_TASK = "1765450800000/api_conversation_history.json";

using Change = std::function<void(const fs::path& home)>;

Change sql(std::string db, std::string statements) {
  return [db, statements](const fs::path& home) { run_sql(home / db, statements); };
}

// The same sessions under other ids, in a copy of the database.
void copy_renamed(const fs::path& from, const fs::path& to, const std::string& statements) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to);
  run_sql(to, statements);
}

constexpr const char* CRUSH_RENAMED =
    "UPDATE messages SET id = 'x' || id, session_id = 'x' || session_id;"
    "UPDATE sessions SET id = 'x' || id, parent_session_id = 'x' || parent_session_id;";

void second_crush_store(const fs::path& home) {
  copy_renamed(home / CRUSH_DB, home / CRUSH_SECOND_DB, CRUSH_RENAMED);
}

// A project's store, named by the project list of crush's data directory.
void crush_project_store(const fs::path& home) {
  copy_renamed(home / CRUSH_DB, home / CRUSH_PROJECT_DB, CRUSH_RENAMED);
  write_file(home / ".local/share/crush/projects.json",
              R"({"projects":[{"path":")" + (home / "shop").string() + R"(","data_dir":".crush"}]})");
}

// The cursor conversation with the bubbles `keep` (of 1 question, 2 tool
// call, 3 answer, 4 question, 5 answer), listed in its headers.
Change cursor_bubbles(std::vector<int> keep) {
  return [keep](const fs::path& home) {
    const std::string conversation = "3b1f6c2e-9a47-4d58-b0e3-71c2d8f4a6e9";
    std::string headers, gone;
    for (int n = 1; n <= 5; ++n) {
      const std::string bubble = "b0c1d2e3-000" + std::to_string(n) + "-4a5b-8c6d-7e8f9a0b1c2d";
      if (std::ranges::find(keep, n) == keep.end()) {
        gone += (gone.empty() ? "'" : ",'") + std::string("bubbleId:") + conversation + ":" + bubble + "'";
        continue;
      }
      headers += std::string(headers.empty() ? "" : ",") + R"({"bubbleId":")" + bubble + R"(","type":)" +
                 (n == 1 || n == 4 ? "1" : "2") + "}";
    }
    run_sql(home / CURSOR_DB, "DELETE FROM cursorDiskKV WHERE key IN (" + gone +
                                  ");UPDATE cursorDiskKV SET value = json_set(value, "
                                  "'$.fullConversationHeadersOnly', json('[" +
                                  headers + "]')) WHERE key = 'composerData:" + conversation + "';");
  };
}

void second_opencode_database(const fs::path& home) {
  copy_renamed(home / OPENCODE_DB, home / ".local/share/opencode/opencode-work.db",
               "UPDATE session SET id = 'x' || id, parent_id = 'x' || parent_id;"
               "UPDATE message SET id = 'x' || id, session_id = 'x' || session_id;"
               "UPDATE part SET id = 'x' || id, message_id = 'x' || message_id, session_id = 'x' || session_id;");
}

// The antigravity conversation as its first question and the last answer,
// which uses no tool.
void one_antigravity_question(const fs::path& home) {
  const fs::path log = home / ANTIGRAVITY_LOG;
  const std::vector<std::string> lines = lines_of(read_file(log));
  fs::remove_all(log.parent_path().parent_path() / "messages");
  write_bytes(log, lines[0] + "\n" + lines[9] + "\n");
}

// The kimi session as one question and its answer.
void one_kimi_question(const fs::path& home) {
  fs::remove_all(home / KIMI_SESSION / "subagents");
  fs::remove(home / KIMI_SESSION / "wire.jsonl");
  write_bytes(home / KIMI_SESSION / "context.jsonl",
              "{\"role\":\"user\",\"content\":\"Add a search box\"}\n"
              "{\"role\":\"assistant\",\"content\":\"Added.\"}\n");
}

// The cline task of `tasks` as its last answer alone, which uses no tool.
Change cline_answer_only(std::string tasks) {
  return [tasks](const fs::path& home) {
    const fs::path task = home / tasks / CLINE_TASK;
    const std::string text = read_file(task);
    write_bytes(task, "[" + text.substr(text.rfind("  {\"role\": \"assistant\"")));
  };
}

void cline_in_editor_storage(const fs::path& home) {
  fs::create_directories((home / CLINE_EDITOR_TASKS).parent_path().parent_path());
  fs::rename(home / ".cline/data", (home / CLINE_EDITOR_TASKS).parent_path());
  fs::remove_all(home / ".cline");
}

// A second cline task, in the editor's storage beside the one in ~/.cline.
void second_cline_store(const fs::path& home) {
  const fs::path task = home / CLINE_EDITOR_TASKS / "1765450900000/api_conversation_history.json";
  fs::create_directories(task.parent_path());
  std::string text = read_file(home / CLINE_TASKS / CLINE_TASK);
  for (size_t at = text.find("footer"); at != std::string::npos; at = text.find("footer", at))
    text.replace(at, 6, "header");
  write_bytes(task, text);
}

struct Edit {
  std::string name;
  std::string agent;
  std::vector<Change> prepare;  // the stores the case needs, before the first run
  std::string store;            // what the edit changes, below the home: saved and put back
  Change edit;
  std::string held;  // the store whose rows are kept, below the home; empty where the edit is published
};
void PrintTo(const Edit& e, std::ostream* os) { *os << e.name; }

const std::vector<Edit> EDITS = {
    {"crush only question removed", "crush", {}, CRUSH_DB,
     sql(CRUSH_DB, std::string("DELETE FROM messages WHERE id = '") + CRUSH_QUESTION + "';"), CRUSH_DB},
    {"crush only question removed beside a second store", "crush", {second_crush_store}, CRUSH_DB,
     sql(CRUSH_DB, std::string("DELETE FROM messages WHERE id = '") + CRUSH_QUESTION + "';"), CRUSH_DB},
    {"crush only question removed in a project store", "crush", {crush_project_store}, CRUSH_PROJECT_DB,
     sql(CRUSH_PROJECT_DB, std::string("DELETE FROM messages WHERE id = 'x") + CRUSH_QUESTION + "';"),
     CRUSH_PROJECT_DB},
    {"crush session deleted beside a second store", "crush", {second_crush_store}, CRUSH_DB,
     sql(CRUSH_DB, std::string("DELETE FROM messages WHERE session_id = '") + CRUSH_SESSION +
                       "';DELETE FROM sessions WHERE id = '" + CRUSH_SESSION + "';"),
     ""},
    {"crush every session deleted beside a second store", "crush", {second_crush_store}, CRUSH_DB,
     sql(CRUSH_DB, "DELETE FROM messages; DELETE FROM sessions;"), CRUSH_DB},
    {"crush answer deleted in a project store", "crush", {crush_project_store}, CRUSH_PROJECT_DB,
     sql(CRUSH_PROJECT_DB, "DELETE FROM messages WHERE id = 'xa8f1b2c3-4444-4e5f-8a9b-0c1d2e3f4a5b';"), ""},
    {"crush turn added beside a second store", "crush", {second_crush_store}, CRUSH_DB,
     sql(CRUSH_DB, std::string("INSERT INTO messages SELECT 'added', session_id, role, "
                               "replace(parts, 'List the functions', 'List the types'), model, created_at + 5, "
                               "updated_at + 5, finished_at, provider FROM messages WHERE id = '") +
                       CRUSH_QUESTION + "';"),
     ""},
    {"cursor only question removed", "cursor", {cursor_bubbles({1, 3})}, CURSOR_DB, cursor_bubbles({3}), CURSOR_DB},
    {"cursor turn deleted", "cursor", {}, CURSOR_DB, cursor_bubbles({1, 2, 3}), ""},
    {"opencode only question removed beside a second database", "opencode", {second_opencode_database}, OPENCODE_DB,
     sql(OPENCODE_DB, "DELETE FROM part WHERE message_id = 'msg_05'; DELETE FROM message WHERE id = 'msg_05';"), ""},
    {"antigravity only question removed", "antigravity", {one_antigravity_question}, ANTIGRAVITY_LOG,
     [](const fs::path& home) {
       write_bytes(home / ANTIGRAVITY_LOG, lines_of(read_file(home / ANTIGRAVITY_LOG))[1] + "\n");
     },
     ANTIGRAVITY},
    {"kimi only question removed", "kimi", {one_kimi_question}, std::string(KIMI_SESSION) + "/context.jsonl",
     [](const fs::path& home) {
       write_bytes(home / KIMI_SESSION / "context.jsonl", "{\"role\":\"assistant\",\"content\":\"Added.\"}\n");
     },
     KIMI_SESSIONS},
    {"kimi turn added", "kimi", {}, std::string(KIMI_SESSION) + "/context.jsonl",
     [](const fs::path& home) {
       append_bytes(home / KIMI_SESSION / "context.jsonl",
                    "{\"role\":\"user\",\"content\":\"Sort the notes by date\"}\n"
                    "{\"role\":\"assistant\",\"content\":\"Sorted.\"}\n");
     },
     ""},
    {"cline only question removed", "cline", {}, std::string(CLINE_TASKS) + "/" + CLINE_TASK,
     cline_answer_only(CLINE_TASKS), CLINE_TASKS},
    {"cline only question removed in editor storage", "cline", {cline_in_editor_storage},
     std::string(CLINE_EDITOR_TASKS) + "/" + CLINE_TASK, cline_answer_only(CLINE_EDITOR_TASKS), CLINE_EDITOR_TASKS},
    {"cline only question removed beside a second store", "cline", {second_cline_store},
     std::string(CLINE_TASKS) + "/" + CLINE_TASK, cline_answer_only(CLINE_TASKS), ""},
};

class EditedStore : public FreshHomeTest, public ::testing::WithParamInterface<Edit> {
 protected:
  // `index` on the home, which it must leave as it found it.
  EngineRun index(const fs::path& data) const { return FreshHomeTest::index({"index"}, data); }

  // One line of `err`, one issue of the record and one of each `stores`
  // listing name `store`, all with the one cause.
  void expect_held_once(const fs::path& data, const std::string& err, const std::string& agent,
                        const fs::path& store) const {
    const std::string line = "  ! " + agent + ": skipping " + store.string() + ": " + HELD;
    EXPECT_EQ(warning_lines(err), std::vector<std::string>{line}) << err;
    for (const auto& [where, document] :
         {std::pair<std::string, std::string>{"record", read_file(data / ".source-health.json")},
          {"stores", run({"stores"}, data).out},
          {"stores --paths", run({"stores", "--paths"}, data).out}}) {
      std::vector<std::string> named;
      EXPECT_TRUE(for_each_issue(document, [&](const json::View& v) {
        named.push_back(issue_agent(v) + " " + string_member(v, "path") + ": " + string_member(v, "reason"));
      })) << document;
      EXPECT_EQ(named, std::vector<std::string>{agent + " " + store.string() + ": " + HELD}) << where;
    }
  }
};

TEST_P(EditedStore, NamesWhatItHoldsOnceAndPublishesTheRest) {
  const Edit& e = GetParam();
  for (const Change& prepare : e.prepare) prepare(home());
  TempDir data, saved;
  ASSERT_EQ(index(data.path()).status, 0);
  const std::set<std::string> published = ids_by_agent(data.path())[e.agent];
  const fs::path store = home() / e.store;
  fs::copy(store, saved / "store", fs::copy_options::recursive);

  e.edit(home());
  append_bytes(home() / TRANSCRIPT, turn_of("0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f", 40, 2));
  EngineRun edited = index(data.path());
  ASSERT_EQ(edited.status, 0) << edited.err;
  EXPECT_NE(read_file(data / "messages.jsonl").find(NEW_TURN), std::string::npos) << "the new turn is not published";
  if (e.held.empty()) {
    EXPECT_EQ(warning_lines(edited.err), std::vector<std::string>{}) << edited.err;
    EXPECT_FALSE(fs::exists(data / ".source-health.json")) << read_file(data / ".source-health.json");
    TempDir cold;
    ASSERT_EQ(index(cold.path()).status, 0);
    EXPECT_EQ(publication_differences(data.path(), cold.path()), std::vector<std::string>{});
  } else {
    expect_held_once(data.path(), edited.err, e.agent, home() / e.held);
    EXPECT_EQ(ids_by_agent(data.path())[e.agent], published);
  }

  fs::remove_all(store);
  fs::copy(saved / "store", store, fs::copy_options::recursive);
  expect_next_run_as_cold(data.path());
  EngineRun again = index(data.path());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("unchanged since last index"), std::string::npos) << again.out << again.err;
}

INSTANTIATE_TEST_SUITE_P(Edits, EditedStore, ::testing::ValuesIn(EDITS),
                         [](const auto& info) { return case_name(info.param.name); });

}  // namespace
}  // namespace quorl::testing
