// The scan command against a published events store, run as the front end
// runs it: answers, the untouched data directory, and scans racing a writer
// that keeps republishing the store.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <thread>

#include "cache/event_layout.h"
#include "cache/event_store_fixtures.h"
#include "digest.h"
#include "engine_run.h"
#include "json/reader.h"
#include "ownership/index_lock.h"
#include "support/temp_tree.h"

namespace quorl::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view SIG = "7:abc\n";

// Every file's size and time, leaving out SQLite's shared-memory index, which
// every reader of a WAL database updates.
std::map<std::string, std::pair<uintmax_t, int64_t>> tree_state(const fs::path& dir) {
  std::map<std::string, std::pair<uintmax_t, int64_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().string().ends_with("-shm")) continue;
    struct stat st{};
    ::lstat(e.path().c_str(), &st);
    out[e.path().string()] = {uintmax_t(st.st_size), st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
  }
  return out;
}

// Generation `g`: `sessions` sessions of claude, each with two matching events.
std::vector<Event> generation_events(size_t sessions, int g) {
  std::vector<Event> events;
  for (size_t s = 0; s < sessions; ++s) {
    const std::string session = "s" + std::to_string(s);
    events.push_back(tool_event("claude", session, 1000 + g, "Bash", true, "curl network timeout", "gen " + std::to_string(g)));
    events.push_back(tool_event("claude", session, 2000 + g, "Read", false, "timeout", "network"));
  }
  return events;
}

std::string request_json(std::string_view event_generation, size_t sessions, uint64_t candidate_limit = 4096) {
  std::string owners;
  for (size_t s = 0; s < sessions; ++s) {
    owners += (s ? "," : "") + std::string(R"({"agent":"claude","session":"s)") + std::to_string(s) + "\"}";
  }
  return R"({"protocol":2,"expected_ingest_generation":")" + sha256_hex(SIG) +
         R"(","expected_event_generation":")" + std::string(event_generation) +
         R"(","query":"network timeout","boundary_context":"cold_prior","now_ms":1e12,"limit":20,"candidate_limit":)" +
         std::to_string(candidate_limit) + R"(,"eligible_sessions":[)" + owners +
         R"(],"score_contract":{"half_life_days":14,"who_tool":0.4,"source_tool":0.55,"meta_min":0.45,"boundary_min":0.12}})";
}

class FallbackScanPublication : public ::testing::Test {
 protected:
  void SetUp() override { write_file(dirs_.data / ".ingest.sig", SIG); }

  void publish(size_t sessions, int g) {
    std::vector<Event> events = generation_events(sessions, g);
    std::vector<std::string> agents = {"claude"};
    auto r = testing::publish(dirs_.events, {events, names_of(events), agents});
    ASSERT_TRUE(r) << r.error().to_string();
  }

  EngineRun scan(const std::string& request) {
    EngineOptions options;
    options.env.emplace("QUORL_DATA_DIR", dirs_.data.string());
    EngineInput input;
    input.stdin_bytes = request;
    return run_engine({"__fallback-event-scan"}, options, input);
  }

  std::string generation() { return read_file(event_generation_path(dirs_.events)); }

  EventDirs dirs_;
};

TEST_F(FallbackScanPublication, AnswersOneLineAndLeavesTheDataDirectoryAsItWas) {
  publish(3, 0);
  const auto before = tree_state(dirs_.data);
  EngineRun r = scan(request_json(generation(), 3, 2));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(r.out.ends_with("\n"));
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  json::Parser p;
  auto doc = p.parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ(doc->find("state")->get_string(), "ok") << r.out;
  EXPECT_EQ(doc->find("scanned")->find("sessions")->get_u64(), 3u);
  EXPECT_EQ(doc->find("matches")->find("tools")->get_u64(), 6u);
  EXPECT_EQ(doc->find("candidates")->size(), 2u);
  EXPECT_FALSE(doc->find("next_after")->is_null());
  EXPECT_EQ(doc->find("envelope_complete")->get_bool(), false);
  EXPECT_FALSE(doc->find("detail"));
  EXPECT_EQ(tree_state(dirs_.data), before);
}

TEST_F(FallbackScanPublication, ScansRacingRepublicationAnswerOkOrMovedAndCountOneGeneration) {
  // Generations alternate between 4 and 5 sessions, so an "ok" that mixed two
  // publications would show in its session count or its events.
  publish(4, 0);
  // The writer holds the index lock while it republishes, as an index run
  // does: a scan that meets a withdrawn proof then knows a publication is
  // under way, however the two interleave.
  auto lock = acquire_index_lock(dirs_.data / INDEX_LOCK_FILE, INDEX_LOCK_LABEL, LockTimeout::from_millis(0));
  ASSERT_TRUE(lock) << lock.error().to_string();
  std::atomic<bool> stop{false};
  std::atomic<int> published{0};
  std::thread writer([&] {
    for (int g = 1; !stop.load(); ++g) {
      std::vector<Event> events = generation_events(g % 2 ? 5 : 4, g);
      std::vector<std::string> agents = {"claude"};
      if (testing::publish(dirs_.events, {events, names_of(events), agents})) ++published;
    }
  });
  // Joined on every way out, a failed assertion included.
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } join{stop, writer};
  int ok = 0, moved = 0;
  for (int i = 0; i < 16; ++i) {
    const std::string pinned = generation();
    // Ask for every session either generation may hold.
    EngineRun r = scan(request_json(pinned, 5));
    ASSERT_EQ(r.status, 0) << r.err;
    json::Parser p;
    auto doc = p.parse(r.out);
    ASSERT_TRUE(doc) << r.out;
    const std::string state(*doc->find("state")->get_string());
    ASSERT_TRUE(state == "ok" || state == "generation_moved") << r.out;
    if (state == "generation_moved") {
      ++moved;
      continue;
    }
    ++ok;
    const uint64_t sessions = *doc->find("scanned")->find("sessions")->get_u64();
    EXPECT_TRUE(sessions == 4 || sessions == 5) << r.out;
    EXPECT_EQ(doc->find("scanned")->find("events")->get_u64(), 2 * sessions) << r.out;
    EXPECT_EQ(doc->find("matches")->find("tools")->get_u64(), 2 * sessions) << r.out;
  }
  stop = true;
  writer.join();
  EXPECT_GT(published.load(), 0);
  EXPECT_EQ(ok + moved, 16);
}

}  // namespace
}  // namespace quorl::testing
