// The fallback scan over what `index` published from a copy of the example
// home, both run as the front end runs them: scores of known events, the
// envelope's owner bitmaps and digest, paging by cursor, and scans racing
// republication.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "digest.h"
#include "engine_run.h"
#include "home_fingerprint.h"
#include "json/reader.h"
#include "support/temp_tree.h"

namespace quorl::testing {
namespace {

namespace fs = std::filesystem;

// Runs the engine over temporary directories and checks its JSON replies against values worked out
// here. The order of steps is fixed: a home is written, `index_home` publishes it into a data
// directory, and `scan_published` reads the signature and generation found there and pins them in
// its request. `Reply` keeps the output text beside its parsed view, so that tests can compare
// single fields or raw bytes. Expected scores, owner bitmaps and the owner digest are rebuilt from
// the list of known matches and from `sessions.jsonl`. One test republishes from a second thread,
// and the last one builds a codex home of its own.
constexpr const char* OWN = "0123456789abcdef0123";
// The two words also match the joined spelling "SearchBox", and as a phrase: the known events
// below hold it in that form.
constexpr std::string_view QUERY = "search box";
constexpr uint64_t QUERY_LENGTH = 9;  // "search" + "box"
// Sent as `now_ms` in place of the real clock, so that recency, and with it the expected bounds,
// is the same on every run. The kimi match carries this very time and so has age zero.
constexpr int64_t NOW_MS = 1765447230000;
constexpr int64_t DAY_MS = 86'400'000;

// A matching tool call: an event of the index's events store.
struct Known {
  std::string agent, session;
  // Names the event together with agent and session. It is not the candidate's `ordinal`, which
  // the first test expects to be unique across the whole reply.
  uint64_t event_ordinal;
  int64_t ts;
  // Feeds the upper bound through 1 - 2^-n: one occurrence gives 0.5, two give 0.75, three give
  // 0.875.
  uint64_t occurrences;
};

// The calls of the example home that hold the query, and the written one.
const std::vector<Known> EXAMPLE_MATCHES = {
    {"claude", "7f3c9a12-4b8e-4d21-a6f0-1c2d3e4f5a61", 0, 1747041245402, 2},  // Read of SearchBox.tsx
    {"claude", "7f3c9a12-4b8e-4d21-a6f0-1c2d3e4f5a61", 1, 1747041251907, 3},  // npm test -- SearchBox
    {"kimi", "4f6c2a90-3b1e-4d7a-9c55-0e8f1a2b3c4d", 1, NOW_MS, 1},
};

// k has to stay a single digit for the id to keep the shape of a UUID; the tests use 0 to 2.
std::string written_session(int k) { return "fb5ca100-0000-4000-8000-00000000000" + std::to_string(k); }

// A claude session with one Bash call a day before NOW_MS that holds the
// query twice, next to a word the refined score cannot take (é), so that it
// scores by the conservative bounds.
std::string written_transcript(const std::string& session) {
  // Builds one JSONL record. An empty parent becomes a JSON null, which marks the root; `body` is
  // raw JSON members without outer braces, and nothing is escaped, so the arguments must already
  // be valid inside JSON.
  auto line = [&](const std::string& uuid, const std::string& parent, const std::string& second,
                  const std::string& body) {
    return R"({"parentUuid":)" + (parent.empty() ? std::string("null") : "\"" + parent + "\"") +
           R"(,"isSidechain":false,"userType":"external","cwd":"/Users/demo/notes-app","sessionId":")" + session +
           R"(","version":"2.1.0",)" + body + R"(,"uuid":")" + uuid + R"(","timestamp":"2025-12-10T10:00:)" + second +
           ".000Z\"}\n";
  };
  return line(session + "-1", "", "00",
              R"("type":"user","message":{"role":"user","content":"Run the search tests again."})") +
         line(session + "-2", session + "-1", "01",
              R"("type":"assistant","message":{"model":"claude-sonnet-demo","id":"msg_)" + session +
                  R"(","type":"message","role":"assistant","content":[{"type":"tool_use","id":"toolu_)" + session +
                  R"(","name":"Bash","input":{"command":"npm test -- SearchBox"}}],"stop_reason":null})") +
         line(session + "-3", session + "-2", "02",
              R"("type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_)" + session +
                  R"(","type":"tool_result","content":"SearchBox café: 3 passed","is_error":false}]})") +
         line(session + "-4", session + "-3", "03",
              R"("type":"assistant","message":{"model":"claude-sonnet-demo","id":"msg_)" + session +
                  R"(b","type":"message","role":"assistant","content":[{"type":"text","text":"All three pass."}],)"
                  R"("stop_reason":"end_turn"})");
}

// The bounds of a phrase match whose first occurrence spans the query.
std::pair<double, double> conservative_phrase_bounds(int64_t ts, uint64_t occurrences) {
  // Recency halves every 14 days: age 0 gives 1, 14 days give 0.5, 28 days give 0.25. The clamp
  // treats a time after NOW_MS as age 0, so recency cannot exceed 1.
  const double recency = std::pow(2.0, (double(std::max<int64_t>(NOW_MS - ts, 0)) / -double(DAY_MS)) / 14);
  // 0.4 and 0.55 are the `who_tool` and `source_tool` weights that the request states in its score
  // contract; the two must change together.
  const double base = (recency * 0.4) * 0.55;
  // The lower bound counts a single occurrence, 1 - 2^-1 = 0.5, takes the contract's
  // `boundary_min` of 0.12 and rounds down to four decimals, so that rounding cannot lift it above
  // the true value.
  const double lower = std::floor(((0.5 * base) * 0.12) * 10000) / 10000;
  // The upper bound rounds to the nearest fourth decimal, with 1e-9 to carry a half that floating
  // point left just short. At age 0 with one occurrence: base 0.22, times 0.5 is 0.11, scaled
  // 1100, plus the half and floored 1100, so 0.11. Conservative scores are compared for equality,
  // so this rounding has to agree with the engine's.
  const double upper = std::floor(((1 - std::pow(2.0, -double(occurrences))) * base) * 10000 + 0.5 + 1e-9) / 10000;
  return {lower, upper};
}

// One row of `sessions.jsonl`. The project is empty when the row has none, and it still enters the
// digest then, as a zero length.
struct Owner {
  std::string agent, session, project;
};

// Writes the length as eight bytes, lowest first, then the text: "claude" becomes 06, seven zero
// bytes and six letters. The lengths keep neighbouring fields apart, so that "ab","c" and "a","bc"
// digest differently.
void append_length_prefixed(std::string& out, std::string_view s) {
  uint64_t n = s.size();
  for (int i = 0; i < 8; ++i) out.push_back(char(n >> (8 * i) & 0xFF));
  out += s;
}

// A reply, parsed, with its candidates' raw texts.
struct Reply {
  EngineRun run;
  json::Parser parser;
  // Stays empty when the command failed or its output did not parse. The accessors below
  // dereference it unchecked, so a test has to check it first. Its offsets are positions in
  // `run.out` of this same reply.
  std::optional<json::View> doc;
  std::vector<std::string> candidates;

  std::string state() const { return std::string(doc->find("state")->get_string().value_or("")); }
  // A member that is not an unsigned number reads as the largest uint64_t, which matches none of
  // the expected counts. The key itself has to exist, since the lookup is dereferenced directly.
  uint64_t scanned(const char* key) const { return doc->find("scanned")->find(key)->get_u64().value_or(~0ull); }
  uint64_t matches(const char* key) const { return doc->find("matches")->find(key)->get_u64().value_or(~0ull); }
  // Cuts a top-level member out of the output as raw JSON, so that a cursor can go back into the
  // next request byte for byte, without being built anew.
  std::string text(const char* key) const {
    json::View v = *doc->find(key);
    return run.out.substr(v.start_offset(), v.end_offset() - v.start_offset());
  }
  std::string match_text(const char* key) const {
    return std::string(doc->find("matches")->find(key)->get_string().value_or(""));
  }
};

// Pins the generations published in `data` as the front end does, then
// scans them for `query`.
std::unique_ptr<Reply> scan_published(const fs::path& data, std::string_view query, uint64_t candidate_limit,
                                      const std::string& after = "null") {
  // The ingest generation is the SHA-256 of the signature file, while the event generation is the
  // content of its file as it stands. `query` goes between quotes unescaped and so may hold no
  // quote or backslash; `after` is spliced in as raw JSON, either null or a cursor from an earlier
  // reply.
  const std::string request =
      R"({"protocol":2,"expected_ingest_generation":")" + sha256_hex(read_file(data / ".ingest.sig")) +
      R"(","expected_event_generation":")" + read_file(data / "events" / ".generation") + R"(","query":")" +
      std::string(query) + R"(","boundary_context":"cold_prior","now_ms":)" + std::to_string(NOW_MS) +
      R"(,"limit":20,"candidate_limit":)" + std::to_string(candidate_limit) + R"(,"after":)" + after +
      R"(,"eligibility":"published_sessions","score_contract":{"half_life_days":14,"who_tool":0.4,)"
      R"("source_tool":0.55,"meta_min":0.45,"boundary_min":0.12}})";
  EngineOptions options;
  options.env.emplace("QUORL_DATA_DIR", data.string());
  auto reply = std::make_unique<Reply>();
  reply->run = run_engine({"__fallback-event-scan"}, options, {.stdin_bytes = request, .cwd = std::nullopt});
  // Returns with `doc` empty, so that the caller's assertion can print the exit status and
  // standard error.
  if (reply->run.status != 0) return reply;
  auto doc = reply->parser.parse(reply->run.out);
  if (!doc) return reply;
  reply->doc = *doc;
  for (json::View c : doc->find("candidates")->elements()) {
    // Raw texts let the paging test compare candidates whole, including members it does not know
    // by name.
    reply->candidates.push_back(reply->run.out.substr(c.start_offset(), c.end_offset() - c.start_offset()));
  }
  return reply;
}

// Publishes `home` into `data`. It has to end with status 0 before a scan, because the scan
// request is built from files that it writes there.
EngineRun index_home(const fs::path& home, const fs::path& data) {
  EngineOptions options;
  options.env = {{"QUORL_HOME", home.string()}, {"QUORL_DATA_DIR", data.string()}, {"QUORL_RUNTIME_BUILD_ID", OWN}};
  return run_engine({"index"}, options);
}

// Gives each test its own copy of the example home and an empty data directory. Nothing is
// published in SetUp: a test calls `index` first and `scan` afterwards.
class FallbackScanIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(fs::path(testdata_dir()) / ".." / "examples" / "home", home_.path(), fs::copy_options::recursive);
    // Adds the match that cannot be refined, so that both kinds of score occur in the reply.
    write_session(0);
  }

  // Changes the home alone; the session becomes visible to a scan with the next `index`. The
  // racing test calls this from its writer thread with a new k each time, so no existing
  // transcript is rewritten.
  void write_session(int k) {
    write_bytes(home_ / ".claude" / "projects" / "-Users-demo-notes-app" / (written_session(k) + ".jsonl"),
                written_transcript(written_session(k)));
  }

  EngineRun index() { return index_home(home_.path(), data_.path()); }

  std::unique_ptr<Reply> scan(uint64_t candidate_limit, const std::string& after = "null") {
    return scan_published(data_.path(), QUERY, candidate_limit, after);
  }

  // The published owners in owner order: agent, then session.
  std::vector<Owner> published_owners() {
    std::vector<Owner> owners;
    std::istringstream lines(read_file(data_ / "sessions.jsonl"));
    json::Parser p;
    for (std::string line; std::getline(lines, line);) {
      auto row = p.parse(line);
      EXPECT_TRUE(row) << line;
      if (!row) continue;
      auto project = row->find("project");
      // The values are copied into strings before the parser moves on to the next line.
      owners.push_back({std::string(*row->find("agent")->get_string()), std::string(*row->find("session")->get_string()),
                        project ? std::string(project->get_string().value_or("")) : ""});
    }
    // The position in this order is the owner's bit number in the bitmaps and its place in the
    // digest, so another sort key would break both comparisons.
    std::sort(owners.begin(), owners.end(),
              [](const Owner& a, const Owner& b) { return std::tie(a.agent, a.session) < std::tie(b.agent, b.session); });
    return owners;
  }

  TempDir home_;
  TempDir data_;
};

TEST_F(FallbackScanIndex, KnownEventsScoreWithinTheirBoundsUnderTheEnvelopesOwnerDigest) {
  // Taken before and after indexing, to show that `index` leaves the home it reads unchanged.
  const std::string home_before = store_fingerprint(home_.path());
  EngineRun indexed = index();
  ASSERT_EQ(indexed.status, 0) << indexed.out << indexed.err;
  EXPECT_EQ(store_fingerprint(home_.path()), home_before);

  // The page is far larger than the number of matches, so one reply holds the whole envelope.
  auto r = scan(32768);
  ASSERT_EQ(r->run.status, 0) << r->run.err;
  ASSERT_TRUE(r->doc) << r->run.out;
  ASSERT_EQ(r->state(), "ok") << r->run.out;
  EXPECT_EQ(r->run.err, "");

  std::vector<Known> known = EXAMPLE_MATCHES;
  // NOW_MS falls 30 seconds after a full minute. One day back, less those 30 seconds, plus one
  // second, is 10:00:01, the time of the tool call in the written transcript.
  known.push_back({"claude", written_session(0), 0, NOW_MS - DAY_MS + 1000 - 30'000, 2});
  // The equal size, the lookup of each candidate below and the unique ordinals work together: an
  // extra, unknown or missing event fails one of them.
  ASSERT_EQ(r->candidates.size(), known.size()) << r->run.out;
  std::set<uint64_t> ordinals;
  for (json::View c : r->doc->find("candidates")->elements()) {
    const std::string agent(*c.find("agent")->get_string()), session(*c.find("session")->get_string());
    const uint64_t event_ordinal = *c.find("event_ordinal")->get_u64();
    auto k = std::find_if(known.begin(), known.end(), [&](const Known& k) {
      return k.agent == agent && k.session == session && k.event_ordinal == event_ordinal;
    });
    ASSERT_NE(k, known.end()) << agent << " " << session << " " << event_ordinal;
    SCOPED_TRACE(agent + " " + session + " " + std::to_string(event_ordinal));
    EXPECT_EQ(c.find("ts")->get_i64(), k->ts);
    EXPECT_EQ(c.find("matched")->get_string(), "phrase");
    EXPECT_EQ(c.find("occurrences")->get_u64(), k->occurrences);
    // `insert` reports false for an ordinal already seen, which catches an event returned twice.
    EXPECT_TRUE(ordinals.insert(*c.find("ordinal")->get_u64()).second);
    const auto [lower, upper] = conservative_phrase_bounds(k->ts, k->occurrences);
    const double got_upper = *c.find("upper_score")->get_f64(), got_lower = *c.find("lower_score")->get_f64();
    EXPECT_LE(got_lower, got_upper);
    // A refined score may be tighter than the bounds computed here, so it is held to the upper one
    // alone. An unrefined score has to equal both bounds exactly.
    if (*c.find("refined_score")->get_bool()) {
      EXPECT_LE(got_upper, upper);
    } else {
      EXPECT_EQ(got_upper, upper);
      EXPECT_EQ(got_lower, lower);
    }
    if (session == written_session(0)) {
      EXPECT_FALSE(*c.find("refined_score")->get_bool());
    }
  }
  EXPECT_EQ(r->matches("tools"), known.size());
  EXPECT_EQ(r->matches("phrase_tools"), known.size());
  // A match is scored in one of the two ways, so the two counts add up to all four matches.
  EXPECT_EQ(r->scanned("refined_matches") + r->scanned("conservative_matches"), known.size());
  EXPECT_GE(r->scanned("conservative_matches"), 1u);

  // Owner order, its digest and the bitmaps, from the published sessions.
  const std::vector<Owner> owners = published_owners();
  // More than eight owners make the bitmap longer than one byte, so that the order of bytes is
  // tested too.
  ASSERT_GT(owners.size(), 8u);
  std::string digested;
  // Rounds up to whole bytes: 9 owners need (9 + 7) / 8 = 2. Unused high bits of the last byte
  // stay zero.
  std::vector<uint8_t> bitmap((owners.size() + 7) / 8);
  for (size_t i = 0; i < owners.size(); ++i) {
    append_length_prefixed(digested, owners[i].agent);
    append_length_prefixed(digested, owners[i].session);
    append_length_prefixed(digested, owners[i].project);
    if (std::any_of(known.begin(), known.end(),
                    [&](const Known& k) { return k.agent == owners[i].agent && k.session == owners[i].session; })) {
      // Bits fill from the lowest up: owner 9 is bit 1 of byte 1, which prints as 02.
      bitmap[i / 8] |= uint8_t(1u << (i % 8));
    }
  }
  std::string bitmap_hex;
  for (uint8_t b : bitmap) bitmap_hex += "0123456789abcdef"[b >> 4], bitmap_hex += "0123456789abcdef"[b & 15];
  EXPECT_EQ(r->match_text("owner_order_sha256"), sha256_hex(digested));
  EXPECT_EQ(r->match_text("matched_owner_bitmap"), bitmap_hex);
  // All known matches are phrase matches, so both bitmaps are the same.
  EXPECT_EQ(r->match_text("phrase_owner_bitmap"), bitmap_hex);
  EXPECT_EQ(r->matches("eligible_sessions"), owners.size());
  // Four matches fall in three sessions, because two of them belong to the same claude session.
  EXPECT_EQ(r->matches("matched_sessions"), 3u);
  EXPECT_TRUE(*r->doc->find("envelope_complete")->get_bool());
}

// Pages of one put a cursor between each two neighbouring candidates, so a cursor that skips or
// repeats an entry shows in the final comparison.
TEST_F(FallbackScanIndex, PagesOfOneCandidateFollowTheCursorToTheWholeEnvelope) {
  ASSERT_EQ(index().status, 0);
  auto whole = scan(32768);
  ASSERT_TRUE(whole->doc && whole->state() == "ok") << whole->run.out;
  ASSERT_GE(whole->candidates.size(), 3u);

  // Candidate order: phrase first, then upper score and time descending,
  // then session and ordinal ascending.
  auto key = [](json::View c) {
    // False sorts before true, so phrase matches come first, and the negated numbers turn an
    // ascending tuple comparison into a descending one.
    return std::make_tuple(*c.find("matched")->get_string() != "phrase", -*c.find("upper_score")->get_f64(),
                           -*c.find("ts")->get_i64(), std::string(*c.find("session")->get_string()),
                           *c.find("ordinal")->get_u64());
  };
  std::vector<json::View> views;
  for (json::View c : whole->doc->find("candidates")->elements()) views.push_back(c);
  // Strictly less, so no two candidates may share a key: a tie would leave a cursor without a
  // definite place to resume.
  for (size_t i = 1; i < views.size(); ++i) EXPECT_LT(key(views[i - 1]), key(views[i])) << i;

  std::vector<std::string> paged;
  std::string after = "null";
  // The bound stops a cursor that never reaches the end; it allows one page more than there are
  // candidates.
  for (size_t page = 0; page <= whole->candidates.size(); ++page) {
    auto r = scan(1, after);
    ASSERT_TRUE(r->doc && r->state() == "ok") << r->run.out;
    ASSERT_EQ(r->candidates.size(), 1u) << r->run.out;
    paged.push_back(r->candidates[0]);
    if (*r->doc->find("envelope_complete")->get_bool()) {
      EXPECT_EQ(r->text("next_after"), "null");
      break;
    }
    after = r->text("next_after");
    ASSERT_NE(after, "null") << r->run.out;
  }
  // Compares order, number and bytes at once.
  EXPECT_EQ(paged, whole->candidates);
}

// A scan may land before, during or after a publication. Either it reports that the generation
// moved, or its counts must all belong to one generation.
TEST_F(FallbackScanIndex, ScansRacingRepublicationAnswerOkOrMovedAndCountOneGeneration) {
  ASSERT_EQ(index().status, 0);
  auto first = scan(32768);
  ASSERT_TRUE(first->doc && first->state() == "ok") << first->run.out;
  // Each republication adds one session with one event row and one match, so
  // an "ok" that mixed two generations shows in these differences.
  const uint64_t rows = first->scanned("sessions"), owners = first->matches("eligible_sessions"),
                 tools = first->matches("tools");

  constexpr int REPUBLISHED = 2;
  std::atomic<bool> done{false};
  std::atomic<int> published{0};
  std::thread writer([&] {
    for (int k = 1; k <= REPUBLISHED; ++k) {
      write_session(k);
      // Failures are only counted here and asserted after the join, on the test's own thread.
      if (index().status == 0) ++published;
    }
    done = true;
  });
  int ok = 0, moved = 0;
  // The last scan starts after the writer ended: a loaded machine can keep
  // every racing scan inside a publication, and then only that one is "ok".
  // Failures break out rather than return, so that the writer is joined.
  bool settled = false;
  for (int i = 0; !settled || i < 4; ++i) {
    // Read before the scan, not after it: when it is true, all publications had ended before this
    // scan began. If the writer ends during the scan at i = 6, the pass at i = 7 sees the flag and
    // is the last.
    settled = done.load();
    auto r = scan(4096);
    EXPECT_EQ(r->run.status, 0) << r->run.err;
    EXPECT_TRUE(r->doc) << r->run.out;
    if (r->run.status != 0 || !r->doc) break;
    const std::string state = r->state();
    EXPECT_TRUE(state == "ok" || state == "generation_moved") << r->run.out;
    if (state != "ok" && state != "generation_moved") break;
    if (state == "generation_moved") {
      ++moved;
      continue;
    }
    ++ok;
    // The subtraction is unsigned, so a count below the baseline wraps to a huge number and fails
    // the limit on the next line.
    const uint64_t added = r->scanned("sessions") - rows;
    EXPECT_LE(added, uint64_t(REPUBLISHED)) << r->run.out;
    EXPECT_EQ(r->matches("eligible_sessions") - owners, added) << r->run.out;
    EXPECT_EQ(r->matches("tools") - tools, added) << r->run.out;
    EXPECT_EQ(r->candidates.size(), tools + added) << r->run.out;
  }
  // Has to come before the assertions that can return, since destroying a thread that is still
  // joinable terminates the program.
  writer.join();
  EXPECT_EQ(published.load(), REPUBLISHED);
  EXPECT_GT(ok, 0);
  auto last = scan(4096);
  ASSERT_TRUE(last->doc && last->state() == "ok") << last->run.out;
  EXPECT_EQ(last->matches("tools"), tools + REPUBLISHED);
  // How often a scan met a publication depends on timing, so it is recorded in the test report and
  // not asserted.
  RecordProperty("generation_moved", moved);
}

// One line of a codex rollout.
std::string codex_line(std::string_view second, std::string_view type, std::string_view payload) {
  return R"({"timestamp":"2025-12-10T10:00:)" + std::string(second) + R"(.000Z","type":")" + std::string(type) +
         R"(","payload":)" + std::string(payload) + "}\n";
}

std::string codex_meta(std::string_view session) {
  return codex_line("00", "session_meta",
                    R"({"id":")" + std::string(session) +
                        R"(","timestamp":"2025-12-10T10:00:00.000Z","cwd":"/Users/demo/notes-app",)"
                        R"("originator":"codex_cli_rs","cli_version":"0.104.0","source":"cli","model_provider":"openai"})");
}

// A Read call and its output.
std::string codex_read(std::string_view second, std::string_view call, std::string_view path) {
  // Codex passes the arguments as a JSON object inside a string, hence the escaped quotes around
  // the path. The shared `call_id` joins the output to its call.
  return codex_line(second, "response_item",
                    R"({"type":"function_call","name":"Read","arguments":"{\"path\":\")" + std::string(path) +
                        R"(\"}","call_id":")" + std::string(call) + R"("})") +
         codex_line(second, "response_item",
                    R"({"type":"function_call_output","call_id":")" + std::string(call) +
                        R"(","output":"export const fold = (s) => s.toLowerCase();"})");
}

// The events store keeps the event stream of a session that has tool calls
// but no human turn, and so no row in `sessions.jsonl`; codex writes such
// rollouts. The scan passes over that stream and matches the published one.
TEST(FallbackScanCodexRollouts, StreamOfASessionWithoutAHumanTurnIsNotEligible) {
  constexpr std::string_view ASKED = "019b0a10-0000-7000-8000-000000000001";
  constexpr std::string_view UNASKED = "019b0a15-0000-7000-8000-000000000002";
  TempDir home, data;
  const fs::path day = home / ".codex" / "sessions" / "2025" / "12" / "10";
  make_dirs(day);
  write_bytes(day / ("rollout-2025-12-10T10-00-00-" + std::string(ASKED) + ".jsonl"),
              codex_meta(ASKED) +
                  codex_line("01", "event_msg",
                             R"({"type":"user_message","message":"Read the matcher and explain it.","images":[]})") +
                  codex_line("01", "response_item",
                             R"({"type":"message","role":"user","content":[{"type":"input_text",)"
                             R"("text":"Read the matcher and explain it."}]})") +
                  codex_read("02", "call_read_1", "src/search/matcher.ts") +
                  codex_line("03", "response_item",
                             R"({"type":"message","role":"assistant","content":[{"type":"output_text",)"
                             R"("text":"It folds case before it compares."}]})"));
  // This rollout has a developer message and a started task but no user message, which is what
  // keeps it out of `sessions.jsonl`. Its Read call still gives it an event stream.
  write_bytes(day / ("rollout-2025-12-10T10-05-00-" + std::string(UNASKED) + ".jsonl"),
              codex_meta(UNASKED) +
                  codex_line("01", "response_item",
                             R"({"type":"message","role":"developer","content":[{"type":"input_text",)"
                             R"("text":"You review code."}]})") +
                  codex_line("01", "event_msg", R"({"type":"task_started","turn_id":"t1"})") +
                  codex_read("02", "call_read_2", "src/search/fold.ts"));
  const std::string home_before = store_fingerprint(home.path());

  EngineRun indexed = index_home(home.path(), data.path());
  ASSERT_EQ(indexed.status, 0) << indexed.out << indexed.err;
  EXPECT_EQ(store_fingerprint(home.path()), home_before);
  const std::string sessions = read_file(data / "sessions.jsonl");
  EXPECT_NE(sessions.find(ASKED), std::string::npos) << sessions;
  EXPECT_EQ(sessions.find(UNASKED), std::string::npos) << sessions;
  // The unpublished session's call is still counted.
  const std::string stats_text = read_file(data / "event_stats.json");
  json::Parser p;
  auto stats = p.parse(stats_text);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->find("total")->get_u64(), 2u);

  // Both sessions have a Read call, so the query would match both; eligibility is the one thing
  // that separates them.
  auto r = scan_published(data.path(), "Read", 4096);
  ASSERT_EQ(r->run.status, 0) << r->run.err;
  ASSERT_TRUE(r->doc) << r->run.out;
  EXPECT_EQ(r->state(), "ok") << r->run.out;
  // Both streams count as scanned, but one session is a candidate, which shows that the other was
  // passed over and not lost.
  EXPECT_EQ(r->scanned("sessions"), 2u);
  EXPECT_EQ(r->scanned("events"), 2u);
  EXPECT_EQ(r->scanned("candidate_sessions"), 1u);
  EXPECT_EQ(r->matches("eligible_sessions"), 1u);
  EXPECT_EQ(r->matches("matched_sessions"), 1u);
  ASSERT_EQ(r->candidates.size(), 1u) << r->run.out;
  json::View c = *r->doc->find("candidates")->elements().begin();
  EXPECT_EQ(c.find("agent")->get_string(), "codex");
  EXPECT_EQ(c.find("session")->get_string(), ASKED);
  // A stream that is not eligible does not make the envelope incomplete.
  EXPECT_TRUE(*r->doc->find("envelope_complete")->get_bool());
  EXPECT_EQ(store_fingerprint(home.path()), home_before);
}

}  // namespace
}  // namespace quorl::testing
