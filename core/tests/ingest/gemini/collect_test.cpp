/*
 * Runs the Gemini collect over a temporary home and follows it through successive runs, each with
 * a cache derived from the run before. The main test goes from a cold run to an unchanged one,
 * then to one edited chat and one broken chat, so its steps depend on their order. It tells what
 * was parsed from the summary line, the returned events and the state of the cache. Two further
 * tests cover a home without a store and the example home.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "ingest/gemini/adapter.h"
#include "ingest/stat_collect.h"
#include "ingest/store_home.h"
#include "ingest_cache/ingest_cache.h"
#include "ingest_cache/pass_results.h"
#include "process_capture.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;
using testing::StoreHome;

constexpr int PROJECTS = 3;
constexpr int PER_PROJECT = 10;
// 3 projects of 10 chats make the 30 files that the summaries below name as text; changing either
// number means changing those strings too.
constexpr int CHATS = PROJECTS * PER_PROJECT;

std::string session_of(int n) { return "chat-" + std::to_string(n); }

// A chat with one question, its answer and one tool call. Every fifth chat
// carries no session id and is named after its file instead.
std::string chat(int n, std::string_view question) {
  // Chats 0, 5, 10, 15, 20 and 25 lack the id, so both ways of naming a session occur in one
  // store.
  const std::string id = n % 5 == 0 ? "" : R"("sessionId": ")" + session_of(n) + R"(", )";
  return "{" + id + R"("messages": [
  {"type": "user", "timestamp": "2025-06-01T10:00:00Z", "content": ")" +
         std::string(question) + R"("},
  {"type": "gemini", "timestamp": "2025-06-01T10:00:01Z", "content": "on it", "model": "gemini-2.5-pro",
   "toolCalls": [{"id": "call-)" +
         std::to_string(n) + R"(", "name": "run_shell_command", "args": {"command": "ls"}, "status": "success",
                  "result": [{"functionResponse": {"response": {"output": "a.txt"}}}]}]}
]})";
}

class GeminiStore {
 public:
  // The two files that are no chats hold valid chat text with questions of their own, "upper" and
  // "checkpoint", so a test can tell from the messages if either was read.
  GeminiStore() {
    for (int n = 0; n < CHATS; ++n) write(n, "question " + std::to_string(n));
    // Not chats: an upper-case extension and a name without the prefix.
    home_.file(".gemini/tmp/proj-0/chats/session-upper.JSON", chat(99, "upper"));
    home_.file(".gemini/tmp/proj-0/chats/checkpoint-1.json", chat(98, "checkpoint"));
  }

  fs::path root() const { return home_ / ".gemini/tmp"; }
  fs::path file(int n) const {
    // Chats are dealt out to the projects in turn: chat 7 is proj-1/chats/session-7.json, since 7
    // % 3 is 1.
    return root() / ("proj-" + std::to_string(n % PROJECTS)) / "chats" / ("session-" + std::to_string(n) + ".json");
  }
  // Each write moves the file's mtime forward, so a rewrite is always seen.
  void write(int n, std::string_view question) { write_raw(n, chat(n, question)); }
  void write_raw(int n, std::string_view bytes) {
    const fs::path path = file(n);
    fs::create_directories(path.parent_path());
    testing::write_bytes(path, bytes);
    // Must follow the write, which sets the mtime to the present. The clock gains one second per
    // write: chat 7 first gets 1700000008 as the eighth file, and its rewrite after all 30 gets
    // 1700000031.
    testing::set_mtime(path, ++clock_);
  }

  testing::Collected collect(IngestCache& cache) const {
    return testing::collect_checked(home_.path(), "tmp", [&] { return gemini_collect(cache); });
  }
  IngestCache next_run(const IngestCache& cache) const { return testing::next_run_cache(home_.path(), cache); }

 private:
  StoreHome home_;
  time_t clock_ = 1'700'000'000;
};

size_t count_text(const CollectResult& r, std::string_view text) {
  // Compares the whole text, so "question 1" does not also count "question 10".
  return std::ranges::count_if(r.messages, [&](const Message& m) { return m.text == text; });
}

std::vector<std::string> issues(const IngestCache& cache) {
  std::vector<std::string> out;
  for (const auto& i : cache.source_read_issues()) out.push_back(i.path + " " + i.kind);
  return out;
}

TEST(GeminiCollect, ChatsThroughTheParseCache) {
  GeminiStore store;

  // Cold: every chat is parsed; the summary names the store "tmp".
  IngestCache cold = IngestCache::cold();
  auto first = store.collect(cold);
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.summary, "30 files (30 changed, 0 siblings, 0 stat failures)");
  ASSERT_EQ(first.result.messages.size(), size_t{CHATS});
  ASSERT_EQ(first.result.events.size(), size_t{CHATS});
  EXPECT_EQ(count_text(first.result, "upper"), 0u);
  EXPECT_EQ(count_text(first.result, "checkpoint"), 0u);
  std::set<std::string> sessions;
  for (const Message& m : first.result.messages) {
    sessions.insert(m.session.str());
    EXPECT_EQ(m.project, "gemini");
    EXPECT_EQ(m.model, "gemini-2.5-pro");
    EXPECT_EQ(m.reply, "on it");
  }
  // One session with an id of its own and two without, at the first and last multiple of five.
  EXPECT_TRUE(sessions.contains("chat-1"));
  EXPECT_TRUE(sessions.contains("session-0")) << "a chat without an id is named after its file";
  EXPECT_TRUE(sessions.contains("session-25"));
  // Each value comes from a different place in the call: the input from its `command` argument,
  // the output from the nested function response, and `ok` from the status "success".
  for (const Event& e : first.result.events) {
    EXPECT_EQ(e.name, "run_shell_command");
    EXPECT_EQ(e.input, "ls");
    EXPECT_EQ(e.output, "a.txt");
    EXPECT_EQ(e.ok, true);
  }

  // Unchanged: nothing is parsed, the messages are the same, no event is
  // republished.
  IngestCache warm = store.next_run(cold);
  auto second = store.collect(warm);
  EXPECT_EQ(second.summary, "30 files (0 changed, 0 siblings, 0 stat failures)");
  EXPECT_EQ(second.result.messages, first.result.messages);
  EXPECT_TRUE(second.result.events.empty());
  // With nothing parsed there is nothing in the cache to write back.
  EXPECT_TRUE(warm.dirty().empty());

  // One chat changes: it alone is parsed, and only its session's events come
  // back.
  store.write(7, "edited 7");
  // Built from the warm cache and not the cold one, so each step compares with the run just before
  // it and sees only its own edit.
  IngestCache third_cache = store.next_run(warm);
  auto third = store.collect(third_cache);
  EXPECT_EQ(third.summary, "30 files (1 changed, 0 siblings, 0 stat failures)");
  // Messages come back for the whole store, 29 of them from the cache, while events come back only
  // for the session that changed.
  EXPECT_EQ(third.result.messages.size(), size_t{CHATS});
  EXPECT_EQ(count_text(third.result, "edited 7"), 1u);
  EXPECT_EQ(count_text(third.result, "question 7"), 0u);
  ASSERT_EQ(third.result.events.size(), 1u);
  EXPECT_EQ(third.result.events[0].session, "chat-7");
  EXPECT_EQ(third_cache.touched(), (std::set<std::string>{"chat-7"}));

  // A chat that stops being JSON cannot be used: its last good rows stay,
  // and the run says why.
  store.write_raw(8, "{\"messages\": [");
  IngestCache fourth_cache = store.next_run(third_cache);
  auto fourth = store.collect(fourth_cache);
  EXPECT_EQ(fourth.summary, "30 files (1 changed, 0 siblings, 0 stat failures)");
  EXPECT_EQ(count_text(fourth.result, "question 8"), 1u);
  EXPECT_EQ(issues(fourth_cache),
            std::vector<std::string>{store.file(8).string() + " source-invalid"});
  // One source that could not be used is enough to make this false, although its old rows are
  // still served.
  EXPECT_FALSE(fourth_cache.source_snapshot_safe());
}

TEST(GeminiCollect, AMissingStoreIsSilentAndEmpty) {
  // Nothing is written into this home, so the directory that the collect looks for does not exist.
  StoreHome home;
  IngestCache cache = IngestCache::cold();
  auto got = testing::collect_checked(home.path(), "tmp", [&] { return gemini_collect(cache); });
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.summary, "0 files (0 changed, 0 siblings, 0 stat failures)");
  EXPECT_TRUE(got.result.messages.empty());
  EXPECT_TRUE(got.result.events.empty());
  EXPECT_TRUE(cache.source_read_issues().empty());
}

// The sample home that ships with the engine reads as its chats say.
TEST(GeminiCollect, TheExampleHome) {
  StoreHome home;
  const fs::path example = fs::path(QUORL_TESTDATA) / ".." / "examples" / "home";
  // Has to be set before the collect, which would otherwise look in the empty temporary home; the
  // check below is given the same example path.
  home.env().set("QUORL_HOME", example.string());
  IngestCache cache = IngestCache::cold();
  auto got = testing::collect_checked(example, "tmp", [&] { return gemini_collect(cache); });
  EXPECT_EQ(got.err, "");
  std::vector<std::string> messages;
  for (const Message& m : got.result.messages)
    messages.push_back(m.session.str() + " " + std::to_string(m.turn) + " " + m.model.str() + " " + m.text.str());
  // Compared as a list, so the order of the turns counts as well as their texts.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "3c1d9e52-7a40-4f8b-9e21-5d6c0b8a7f13 0 gemini-2.5-pro Why does the weekly report "
                          "show last month's totals?",
                          "3c1d9e52-7a40-4f8b-9e21-5d6c0b8a7f13 1 gemini-2.5-pro Good, add a test for it",
                      }));
  std::vector<std::string> events;
  // `ok` has three states, and the outer test must come first: only a present value may be
  // dereferenced, and an absent one prints as "-".
  for (const Event& e : got.result.events) events.push_back(e.name + " " + (e.ok ? (*e.ok ? "ok" : "failed") : "-"));
  EXPECT_EQ(events, (std::vector<std::string>{"read_file ok", "replace ok", "run_shell_command failed"}));
}

}  // namespace
}  // namespace quorl
