/*
 * Publishes a small event store for two agents, then changes proofs, rows, the generation file or
 * the store itself and checks what verification, export, canary checks and currency checks make of
 * it. The fixture does a complete publication before a test body starts, which leaves one proof
 * per agent tied to the store's seal. Tests then alter proofs by decoding and re-encoding them,
 * and alter rows through a raw connection that bypasses the publishing code. Damage usually shows
 * as a false or empty value inside a successful result, so the assertions test the outer result
 * before the value in it.
 */
#include "cache/event_verify.h"

#include <gtest/gtest.h>

#include <functional>

#include "cache/event_layout.h"
#include "cache/event_proofs.h"
#include "cache/event_store_fixtures.h"
#include "cache/event_store_open.h"
#include "event_fname.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;
using testing::exec;
using testing::names_of;
using testing::PublishArgs;
using testing::raw_store;
using testing::tool_event;

// Order matters: the export test pairs result i with BOTH[i] and expects claude in slot 0.
const std::vector<std::string>& BOTH = testing::CLAUDE_AND_CODEX;
using testing::sample_events;

class EventVerifyTest : public ::testing::Test {
 public:
  void SetUp() override { publish(sample_events(), BOTH, true); }
  // With complete set, a publication leaves proofs for its agents; a partial one leaves the
  // published agent without a proof. ASSERT_TRUE returns from this helper only, so a test that
  // calls it directly runs on after a failed publication.
  void publish(const std::vector<Event>& events, std::vector<std::string> agents, bool complete) {
    auto counts = testing::publish(dirs.events, PublishArgs(events, names_of(events), std::move(agents), complete));
    ASSERT_TRUE(counts) << counts.error().to_string();
  }
  bool has_proof(const std::string& agent) const { return fs::exists(event_proof_path(dirs.events, agent)); }
  // Rewrites a proof file with one field changed.
  void edit_proof(const std::string& agent, const std::function<void(EventProof&)>& edit) {
    // Reading has to succeed even for proofs a test has already spoiled: one test sets version 9
    // and later edits the same file again. Rejecting such a proof is therefore left to the
    // currency and verification calls.
    auto read = read_event_proof(dirs.events, agent);
    ASSERT_TRUE(read);
    edit(read->proof);
    testing::write_file(event_proof_path(dirs.events, agent), encode_event_proof(read->proof));
  }

  testing::EventDirs dirs;
};

TEST_F(EventVerifyTest, StaleProofsAreResealedAfterAnotherAgentsPublication) {
  auto before = read_event_proof(dirs.events, "claude");
  ASSERT_TRUE(before);
  // A partial publication of codex alone moves the generation and the store
  // files; claude's rows did not change.
  auto changed = sample_events();
  // The added row belongs to codex, so claude's proof goes stale through the moved seal alone and
  // not through its contents.
  changed.push_back(tool_event("codex", "c3", 9, "shell"));
  publish(changed, {"codex"}, false);
  EXPECT_FALSE(has_proof("codex"));

  // Verification may repair as well as check: claude's rows still match, so its proof is rewritten
  // to name the present seal instead of being removed.
  auto verified = verify_event_proofs(dirs.events, std::vector<std::string>{"claude"});
  ASSERT_TRUE(verified) << verified.error().to_string();
  EXPECT_TRUE(*verified);
  auto after = read_event_proof(dirs.events, "claude");
  ASSERT_TRUE(after);
  auto seal = read_event_generation_seal(dirs.events);
  ASSERT_TRUE(seal);
  EXPECT_TRUE(event_proof_names_seal(after->proof, *seal));
  EXPECT_NE(after->proof.generation_value, before->proof.generation_value);
  // The generation value changed while the digest did not, so the digest must not cover the
  // generation. That is what lets an old proof be matched with a newer store.
  EXPECT_EQ(event_proof_digest(after->proof), event_proof_digest(before->proof));

  // codex has no proof: that agent is incomplete, and a verification of
  // both removes nothing else.
  verified = verify_event_proofs(dirs.events, BOTH);
  ASSERT_TRUE(verified);
  EXPECT_FALSE(*verified);
  EXPECT_TRUE(has_proof("claude"));
}

TEST_F(EventVerifyTest, ProofsThatCannotBeVouchedForAreRemoved) {
  struct Case {
    const char* what;
    // The lambdas capture nothing and take the fixture as an argument, so one table can be built
    // before the loop and applied to a freshly published store in each round.
    std::function<void(EventVerifyTest&)> change;
    std::vector<std::string> kept;  // proofs still there afterwards
  };
  // The first three cases spoil a single proof file and must cost only that agent its proof. The
  // last two damage the shared store, and both proofs must go, even though the altered payload
  // belongs to one codex session. Upper-casing changes the payload bytes but leaves the recorded
  // digest alone.
  const Case cases[] = {
      {"version 9", [](EventVerifyTest& t) { t.edit_proof("codex", [](EventProof& p) { p.version = 9; }); },
       {"claude"}},
      {"agent named twice",
       [](EventVerifyTest& t) { t.edit_proof("claude", [](EventProof& p) { p.agents = {"claude", "claude"}; }); },
       {"codex"}},
      {"digest differs",
       [](EventVerifyTest& t) { t.edit_proof("codex", [](EventProof& p) { p.inventory_count += 1; }); }, {"claude"}},
      {"store missing", [](EventVerifyTest& t) { fs::remove(event_store_path(t.dirs.events)); }, {}},
      {"payload altered behind the store's back",
       [](EventVerifyTest& t) {
         exec(raw_store(event_store_path(t.dirs.events)),
              "UPDATE event_sessions SET payload=CAST(upper(CAST(payload AS TEXT)) AS BLOB) WHERE name='" +
                  event_fname("codex", "c1") + "'");
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One test body runs several cases, so the data directory is emptied and SetUp called by hand;
    // otherwise damage from one case would leak into the next.
    for (const auto& entry : fs::directory_iterator(dirs.data)) fs::remove_all(entry.path());
    SetUp();
    // The cursor is planted after publishing and before the damage, so its absence later can be
    // put down to the verification.
    testing::write_file(event_cursor_path(dirs.events, "codex"), "cursor");
    c.change(*this);
    auto verified = verify_event_proofs(dirs.events, BOTH);
    ASSERT_TRUE(verified) << verified.error().to_string();
    // An unusable proof is an answer, not an error: the call succeeds and yields false.
    EXPECT_FALSE(*verified);
    for (const std::string& agent : BOTH) {
      const bool kept = std::find(c.kept.begin(), c.kept.end(), agent) != c.kept.end();
      EXPECT_EQ(has_proof(agent), kept) << agent;
    }
    // A codex cursor may not outlive the codex proof. Cases that keep the proof make no demand on
    // the cursor.
    if (std::find(c.kept.begin(), c.kept.end(), "codex") == c.kept.end()) {
      EXPECT_FALSE(fs::exists(event_cursor_path(dirs.events, "codex")));
    }
  }
  // No agents means nothing can fail, so the answer is true even though the last case has just
  // removed both proofs.
  EXPECT_TRUE(*verify_event_proofs(dirs.events, std::vector<std::string>{}));
}

TEST_F(EventVerifyTest, ExportVerifiesEveryRowOfEachAgent) {
  auto exported = export_agent_events(dirs.events, BOTH);
  // There are three levels to unwrap: an error for the call, an empty value when there is no
  // generation to export, and an optional entry per agent.
  ASSERT_TRUE(exported && *exported);
  ASSERT_EQ((*exported)->size(), 2u);
  auto seal = read_event_generation_seal(dirs.events);
  for (size_t i = 0; i < 2; ++i) {
    const auto& entry = (**exported)[i];
    ASSERT_TRUE(entry);
    auto proof = read_event_proof(dirs.events, BOTH[i]);
    EXPECT_EQ(entry->digest, event_proof_digest(proof->proof));
    EXPECT_EQ(entry->canaries, proof->proof.canaries);
    // The exported seal is narrowed to the one agent of its entry, yet that agent's proof must
    // still name it.
    EXPECT_EQ(entry->seal.agents, std::vector<std::string>{BOTH[i]});
    EXPECT_TRUE(event_proof_names_seal(proof->proof, entry->seal));
  }

  // A payload that no longer matches its hash: that agent yields none.
  exec(raw_store(event_store_path(dirs.events)),
       "UPDATE event_sessions SET payload=CAST(upper(CAST(payload AS TEXT)) AS BLOB) WHERE agent='claude'");
  // The failed agent keeps its slot as an empty entry, so positions still line up with the agents
  // passed in.
  exported = export_agent_events(dirs.events, BOTH);
  ASSERT_TRUE(exported && *exported);
  EXPECT_FALSE((**exported)[0]);
  EXPECT_TRUE((**exported)[1]);

  // Without the generation file the export as a whole is empty, but the call still succeeds.
  fs::remove(event_generation_path(dirs.events));
  exported = export_agent_events(dirs.events, BOTH);
  ASSERT_TRUE(exported);
  EXPECT_FALSE(*exported);
}

TEST(EventCanarySample, SixteenConsecutivePositionsFixedWithinAnInterval) {
  EventProof proof;
  proof.agents = {"claude"};
  proof.generation_value = std::string(32, 'a');
  proof.canaries.resize(5);
  // With fewer than 16 canaries the sample takes in each position once. The result is sorted first
  // because its starting point is not fixed by this test.
  std::vector<size_t> all = event_canary_sample(proof, 7);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<size_t>{0, 1, 2, 3, 4}));

  proof.canaries.resize(300);
  const std::vector<size_t> sample = event_canary_sample(proof, 7);
  ASSERT_EQ(sample.size(), 16u);
  // The run wraps at the end of the list: a start of 290 would give 290 to 299 and then 0 to 5.
  for (size_t i = 1; i < sample.size(); ++i) EXPECT_EQ(sample[i], (sample[0] + i) % 300);
  EXPECT_EQ(event_canary_sample(proof, 7), sample);
  // Two intervals may share a starting point, so it is enough that one of the intervals 8 to 15
  // differs from interval 7.
  bool moved = false;
  for (uint64_t interval = 8; interval < 16 && !moved; ++interval) moved = event_canary_sample(proof, interval) != sample;
  EXPECT_TRUE(moved);
  proof.agents = {"codex"};
  EXPECT_NE(event_canary_sample(proof, 7), sample);
  proof.canaries.clear();
  EXPECT_TRUE(event_canary_sample(proof, 7).empty());
}

TEST_F(EventVerifyTest, CanariesReportUnsoundAndMovedRows) {
  auto claude = read_event_proof(dirs.events, "claude");
  ASSERT_TRUE(claude);
  std::vector<EventProofRead> proofs = {*claude};
  CanaryCheck check = check_proof_canaries(dirs.events, proofs);
  EXPECT_TRUE(check.ok);
  EXPECT_TRUE(check.mismatched.empty());

  // A sound row whose event count moved is a mismatch; a row whose digest no
  // longer matches its payload is unsound.
  const std::string s1 = event_fname("claude", "s1");
  const std::string s2 = event_fname("claude", "s2");
  auto conn = raw_store(event_store_path(dirs.events));
  exec(conn, "UPDATE event_sessions SET n_events=n_events+1 WHERE name='" + s1 + "'");
  check = check_proof_canaries(dirs.events, proofs);
  // The event count lies outside what the row's own digest protects, so the row stays sound and is
  // only listed as differing from the proof.
  EXPECT_TRUE(check.ok);
  EXPECT_EQ(check.mismatched, std::vector<std::string>{s1});
  // This step comes last because neither row is restored, and the damage to s2 turns the whole
  // check false.
  exec(conn, "UPDATE event_sessions SET digest=zeroblob(16) WHERE name='" + s2 + "'");
  check = check_proof_canaries(dirs.events, proofs);
  EXPECT_FALSE(check.ok);
}

TEST_F(EventVerifyTest, ProofIsCurrentOnlyForItsSealAndDigest) {
  auto seal = read_event_generation_seal(dirs.events);
  ASSERT_TRUE(seal);
  // This connection stays open through the later edits. The final check has to see a row count
  // written by another connection, so the digest must be read at the time of the call.
  auto conn = open_event_store_readonly(dirs.events, std::chrono::seconds(5));
  ASSERT_TRUE(conn && *conn);
  EXPECT_TRUE(all_event_proofs_current(BOTH, dirs.events, *seal, **conn));
  EXPECT_TRUE(all_event_proofs_current({}, dirs.events, *seal, **conn));

  // One byte of difference in the generation size is enough to make a seal a different one.
  EventStoreSeal other = *seal;
  other.generation.size += 1;
  EXPECT_FALSE(event_proof_is_current(dirs.events, "claude", other, **conn));
  EXPECT_FALSE(event_proof_is_current(dirs.events, "pi", *seal, **conn));  // no proof

  edit_proof("codex", [](EventProof& p) { p.agents = {"codex", "codex"}; });
  EXPECT_FALSE(event_proof_is_current(dirs.events, "codex", *seal, **conn));
  // Claude's proof is still good here; a single failing agent decides the answer for the list.
  EXPECT_FALSE(all_event_proofs_current(BOTH, dirs.events, *seal, **conn));
  edit_proof("claude", [](EventProof& p) { p.version = 9; });
  EXPECT_FALSE(event_proof_is_current(dirs.events, "claude", *seal, **conn));
  // Going back to an accepted version shows that the version alone caused the refusal, and makes
  // claude current again so that the last check can fail only through the changed state row.
  edit_proof("claude", [](EventProof& p) { p.version = 10; });
  EXPECT_TRUE(event_proof_is_current(dirs.events, "claude", *seal, **conn));

  // The agent gained a row since its proof: the digest on the connection differs.
  exec(raw_store(event_store_path(dirs.events)), "UPDATE event_agent_state SET row_count=row_count+1 WHERE agent='claude'");
  EXPECT_FALSE(event_proof_is_current(dirs.events, "claude", *seal, **conn));
}

}  // namespace
}  // namespace quorl
