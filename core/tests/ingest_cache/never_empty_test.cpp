/*
 * Feeds guard_never_empty a fresh read, its events and a ReadOutcome, and checks which rows come
 * back and what the cache records about them. Each case first builds a cache that holds or lacks a
 * "kimi" snapshot, in memory, cold, or through a base file on disk. Facts about gone roots, repair
 * expectations and the current sources have to be set before the guard call, since its decision
 * rests on them. The guarded flag speaks of the rows handed back, while guarded_stale, dirty,
 * touched and deleted are state kept in the cache. The last test follows when a cache may prove
 * stable deletions.
 */
#include <gtest/gtest.h>

#include "event_fname.h"
#include "ingest_cache/base_journal.h"
#include "ingest_cache/ingest_cache.h"
#include "ingest_cache/source_keys.h"
#include "support/temp_tree.h"

namespace quorl::ingest_cache {
namespace {

using quorl::testing::TempDir;
using quorl::testing::write_bytes;
using std::filesystem::path;

// The same id encodes and loads the bases below, so a decoded cache counts as this writer's own.
const WriterBuildId ME = *WriterBuildId::parse("0123456789abcdef0123");
const path ROOT = "/home/u/.kimi";
// The key starts with a NUL byte, so it cannot collide with the key of a source file.
const std::string SNAP = snapshot_source_key("kimi");

Message msg(std::string session, std::string text) {
  return Message{.agent = "kimi", .session = SharedStr(session), .text = SharedStr(text), .who = SharedStr("user")};
}

Event ev(std::string session) { return Event{.agent = "kimi", .session = std::move(session), .kind = "tool"}; }

// Sets only rows and event keys. The whole-entry comparisons below therefore also require the
// guard to leave all other fields at their defaults.
Entry snapshot_entry(std::vector<Message> msgs, std::vector<CEventKey> keys) {
  Entry e;
  for (const Message& m : msgs) e.msgs.push_back(CMsg::from(m));
  e.event_keys = std::move(keys);
  return e;
}

// s1 and s2 rows with their event streams.
Entry s1_s2() {
  return snapshot_entry({msg("s1", "old one"), msg("s2", "old two")}, {{"kimi", "s1"}, {"kimi", "s2"}});
}

// Takes the entries straight from memory, so the guard can be tested against a warm cache without
// a file.
IngestCache warm_with(EntryMap entries) {
  return IngestCache::base(std::move(entries), CacheBacking{CacheBacking::Rewrite{}});
}

// Keeps the order of the rows, so comparing the result checks order as well as content.
std::vector<std::string> texts(const std::vector<Message>& msgs) {
  std::vector<std::string> out;
  for (const Message& m : msgs) out.push_back(m.text.str());
  return out;
}

TEST(NeverEmptyGuard, RefusedReadsServeTheLastGoodSnapshot) {
  for (ReadOutcome outcome : {ReadOutcome::Invalid, ReadOutcome::Partial}) {
    IngestCache cache = warm_with({{SNAP, s1_s2()}});
    // The fresh s1 row is refused as a whole: it neither replaces "old one" in the answer nor
    // reaches the stored entry.
    auto got = cache.guard_never_empty("kimi", ROOT, {msg("s1", "fresh")}, {}, outcome);
    EXPECT_EQ(texts(got.messages), (std::vector<std::string>{"old one", "old two"}));
    EXPECT_EQ(got.messages[0].agent, "kimi");
    EXPECT_TRUE(got.guarded);
    EXPECT_TRUE(cache.guarded_stale());
    // A run that served old rows must not count its view of the sources as proof of anything
    // absent.
    EXPECT_FALSE(cache.source_snapshot_safe());
    EXPECT_EQ(cache.guard_epoch(), 1u);
    EXPECT_EQ(cache.entries().at(SNAP), s1_s2());
    // Serving the snapshot changes no session, so there is nothing to republish and nothing to
    // write.
    EXPECT_TRUE(cache.touched().empty());
    EXPECT_TRUE(cache.dirty().empty());
  }
}

TEST(NeverEmptyGuard, RefusedReadWithoutFallbackGoesOutAndBecomesTheSnapshot) {
  for (ReadOutcome outcome : {ReadOutcome::Invalid, ReadOutcome::Partial}) {
    IngestCache cache = IngestCache::cold();
    const std::vector<Event> events = {ev("s1")};
    auto got = cache.guard_never_empty("kimi", ROOT, {msg("s1", "fresh")}, events, outcome);
    EXPECT_EQ(texts(got.messages), std::vector<std::string>{"fresh"});
    EXPECT_FALSE(got.guarded);  // its events go out with it
    // The two flags part here: the rows are fresh, so guarded is false, but the read behind them
    // was still refused.
    EXPECT_TRUE(cache.guarded_stale());
    EXPECT_EQ(cache.entries().at(SNAP), snapshot_entry({msg("s1", "fresh")}, {{"kimi", "s1"}}));
    EXPECT_EQ(cache.touched(), std::set<std::string>{"s1"});
    // Nothing stood in for what could not be read.
    EXPECT_FALSE(cache.last_good_served("kimi", ROOT));
  }
}

// A store read whole that holds nothing now: only where every source its
// last publication took lay under roots found gone twice do its rows go;
// one gone root of several proves nothing of the others.
TEST(NeverEmptyGuard, AnEmptyReadDropsRowsOnlyWhenAllTheirRootsAreGone) {
  // The read is for a root other than the one reported gone, so ROOT being gone says nothing about
  // this one.
  const path other = "/home/u/.config/kimi";
  for (const bool whole : {false, true}) {
    IngestCache cache = warm_with({{SNAP, s1_s2()}});
    IngestCache::NameSet gone_whole;
    if (whole) gone_whole.insert("kimi");
    // The first argument names single gone roots, the second the agents whose roots are all gone.
    // With only ROOT listed the rows stay; with "kimi" in the second set they go.
    cache.set_gone_roots({{"kimi", ROOT}}, gone_whole);
    auto got = cache.guard_never_empty("kimi", other, {}, {}, ReadOutcome::Complete);
    if (whole) {
      EXPECT_TRUE(got.messages.empty());
      EXPECT_FALSE(got.guarded);
    } else {
      EXPECT_EQ(texts(got.messages), (std::vector<std::string>{"old one", "old two"}));
      EXPECT_TRUE(got.guarded);
    }
  }
}

TEST(NeverEmptyGuard, SkippedReadMergesPerSession) {
  IngestCache cache = warm_with({{SNAP, s1_s2()}});
  // s3 has an event but no row, so it adds an event key without adding a message.
  const std::vector<Event> events = {ev("s2"), ev("s3")};
  auto got = cache.guard_never_empty("kimi", ROOT, {msg("s2", "new two")}, events, ReadOutcome::Skipped);
  // Sessions are replaced whole and keep their place: s1 was not read and keeps "old one", s2 was
  // read and gives up "old two".
  EXPECT_EQ(texts(got.messages), (std::vector<std::string>{"old one", "new two"}));
  EXPECT_FALSE(got.guarded);
  EXPECT_TRUE(cache.guarded_stale());
  const Entry& e = cache.entries().at(SNAP);
  EXPECT_EQ(e.msgs.size(), 2u);
  // Event keys are united: s1 from the snapshot, s2 from both sides but listed once, s3 from the
  // read.
  EXPECT_EQ(e.event_keys, (std::vector<CEventKey>{{"kimi", "s1"}, {"kimi", "s2"}, {"kimi", "s3"}}));
  EXPECT_EQ(cache.touched(), (std::set<std::string>{"s2", "s3"}));
  // touched holds session ids while event_touched holds event file names, and s1 is in neither
  // because its content did not change.
  EXPECT_EQ(cache.event_touched(), (std::set<std::string>{event_fname("kimi", "s2"), event_fname("kimi", "s3")}));
  EXPECT_EQ(cache.dirty(), KeySet{SNAP});

  // Nothing read at all: the snapshot is served as it is.
  IngestCache quiet = warm_with({{SNAP, s1_s2()}});
  got = quiet.guard_never_empty("kimi", ROOT, {}, {}, ReadOutcome::Skipped);
  EXPECT_EQ(texts(got.messages), (std::vector<std::string>{"old one", "old two"}));
  EXPECT_TRUE(got.guarded);
  EXPECT_TRUE(quiet.dirty().empty());

  // No snapshot: what was read becomes the snapshot, even nothing at all.
  IngestCache first = IngestCache::cold();
  got = first.guard_never_empty("kimi", ROOT, {msg("s1", "fresh")}, {}, ReadOutcome::Skipped);
  EXPECT_FALSE(got.guarded);
  EXPECT_EQ(first.entries().at(SNAP).msgs.size(), 1u);
  IngestCache none = IngestCache::cold();
  got = none.guard_never_empty("kimi", ROOT, {}, {}, ReadOutcome::Skipped);
  // An empty skipped read counts as guarded even without old rows, yet an empty entry is stored,
  // so a later call finds a snapshot.
  EXPECT_TRUE(got.guarded);
  EXPECT_TRUE(got.messages.empty());
  EXPECT_EQ(none.entries().at(SNAP), Entry{});
}

// A cache decoded from a base holding `entries`, in the given mode.
IngestCache decoded(const TempDir& dir, EntryMap entries, bool repair) {
  // Each call writes over the same file name, so the cases of a table can share one directory.
  const path base = dir / ".ingest_cache.bin";
  write_bytes(base, encode_cache_base_for(entries, ME));
  return repair ? IngestCache::repair_for_writer(base, ME).first : IngestCache::load_for_writer(base, ME);
}

// Builds a complete listing in which kimi has no files and either one conversation token or none.
// Because the view is complete, an empty list can count as the store being absent.
SourceSnapshotView preflight(bool kimi_has_sources) {
  SourceSnapshotView v;
  v.complete_flag = true;
  v.agents = {{"kimi", {}, kimi_has_sources ? std::vector<ConversationToken>{{"k", "t"}} : std::vector<ConversationToken>{}, 0, true}};
  return v;
}

TEST(NeverEmptyGuard, CompleteEmptyReadDeletesOnlyAfterRepeatedAbsence) {
  TempDir dir;
  // Has no rows, but its two flags make it differ from an empty Entry, and that is enough for the
  // guard to hold it back from replacement.
  Entry sentinel;
  sentinel.legacy_had_events = true;
  sentinel.legacy_needs_reparse = true;
  struct Case {
    const char* name;
    std::optional<Entry> snapshot;
    bool repair;
    IngestCache::NameSet repeated_absent;
    IngestCache::NameSet repair_expected;
    bool kimi_has_sources;
    // Expected:
    bool guarded;
    std::vector<std::string> served;
    bool entry_kept;  // the old snapshot entry is still there, unchanged
  };
  // Only the third case deletes, since it meets all three conditions: repair mode, kimi in the
  // repeated-absence set, and no kimi source in the current view. The first, second and fourth
  // cases each miss exactly one of them.
  for (const Case& c : std::vector<Case>{
           {"warm run keeps the rows", s1_s2(), false, {"kimi"}, {}, false, true, {"old one", "old two"}, true},
           {"repair without repeated absence", s1_s2(), true, {}, {}, false, true, {"old one", "old two"}, true},
           {"repair with repeated absence", s1_s2(), true, {"kimi"}, {}, false, false, {}, false},
           {"repeated absence but sources now", s1_s2(), true, {"kimi"}, {}, true, true, {"old one", "old two"}, true},
           {"version 8 sentinel", sentinel, false, {}, {}, false, true, {}, true},
           {"repair expects the store", std::nullopt, true, {}, {"kimi"}, true, true, {}, false},
       }) {
    IngestCache cache = c.snapshot ? decoded(dir, {{SNAP, *c.snapshot}}, c.repair)
                                   : (c.repair ? decoded(dir, {}, true) : IngestCache::cold());
    // All three setters come before the guard call, which weighs them together.
    cache.set_repair_expectations(c.repair_expected, {});
    cache.set_current_source_snapshot(preflight(c.kimi_has_sources));
    cache.allow_repeated_missing_roots(c.repeated_absent);
    auto got = cache.guard_never_empty("kimi", ROOT, {}, {}, ReadOutcome::Complete);
    EXPECT_EQ(got.guarded, c.guarded) << c.name;
    EXPECT_EQ(cache.guarded_stale(), c.guarded) << c.name;
    EXPECT_EQ(texts(got.messages), c.served) << c.name;
    // With no snapshot to begin with the right side is false, which is why the last case expects
    // entry_kept to be false.
    EXPECT_EQ(c.entry_kept, c.snapshot && cache.entries().contains(SNAP) && cache.entries().at(SNAP) == *c.snapshot)
        << c.name;
    if (c.snapshot && !c.entry_kept) {
      EXPECT_EQ(cache.deleted(), KeySet{SNAP}) << c.name;
      // Both sessions lost their rows, so both have to be republished although the read named
      // neither.
      EXPECT_EQ(cache.touched(), (std::set<std::string>{"s1", "s2"})) << c.name;
      EXPECT_EQ(cache.event_touched().size(), 2u) << c.name;
    }
  }
}

TEST(NeverEmptyGuard, CompleteReadRefreshesTheSnapshot) {
  // A cold run without repair expectations publishes an empty store as it is.
  IngestCache cold = IngestCache::cold();
  auto got = cold.guard_never_empty("kimi", ROOT, {}, {}, ReadOutcome::Complete);
  EXPECT_FALSE(got.guarded);
  EXPECT_FALSE(cold.guarded_stale());
  EXPECT_EQ(cold.entries().at(SNAP), Entry{});
  // Storing the empty entry is itself a change, so the key must be written.
  EXPECT_EQ(cold.dirty(), KeySet{SNAP});

  // A repair that expected the store but saw it cleanly absent, with a last good base: refreshed too.
  TempDir dir;
  IngestCache repair = decoded(dir, {}, true);
  repair.set_repair_expectations({"kimi"}, {});
  // The view lists no kimi source, which settles the expectation. The last case of the table above
  // has the same expectation but sees a source, and there the empty read is guarded.
  repair.set_current_source_snapshot(preflight(false));
  got = repair.guard_never_empty("kimi", ROOT, {}, {}, ReadOutcome::Complete);
  EXPECT_FALSE(got.guarded);
  EXPECT_TRUE(repair.entries().contains(SNAP));

  IngestCache warm = warm_with({{SNAP, s1_s2()}});
  const std::vector<Event> events = {ev("s3")};
  got = warm.guard_never_empty("kimi", ROOT, {msg("s3", "new")}, events, ReadOutcome::Complete);
  EXPECT_EQ(texts(got.messages), std::vector<std::string>{"new"});
  EXPECT_FALSE(got.guarded);
  EXPECT_EQ(warm.entries().at(SNAP), snapshot_entry({msg("s3", "new")}, {{"kimi", "s3"}}));
  // Takes in the old sessions as well as the new one: s1 and s2 lost their rows, s3 gained one.
  EXPECT_EQ(warm.touched(), (std::set<std::string>{"s1", "s2", "s3"}));
  EXPECT_EQ(warm.event_touched().size(), 3u);
  EXPECT_TRUE(warm.source_snapshot_safe());

  // The same read again: the sessions are touched, nothing is written.
  IngestCache same = warm_with({{SNAP, s1_s2()}});
  const std::vector<Event> same_events = {ev("s1"), ev("s2")};
  // Rows and event keys equal the stored ones, so the entry is not marked dirty, but its sessions
  // still count as touched.
  got = same.guard_never_empty("kimi", ROOT, {msg("s1", "old one"), msg("s2", "old two")}, same_events,
                               ReadOutcome::Complete);
  EXPECT_FALSE(got.guarded);
  EXPECT_EQ(same.touched(), (std::set<std::string>{"s1", "s2"}));
  EXPECT_TRUE(same.dirty().empty());
}

TEST(PublishedMaterial, StableDeletionsNeedAConfirmedObservationAfterADiscardedBase) {
  TempDir dir;
  auto [refused, why] = IngestCache::guarded_retry_for_writer(dir / ".ingest_cache.bin", ME);
  ASSERT_EQ(why, CacheDecodeRefusal::MissingFile);
  EXPECT_TRUE(refused.allow_stable_deletions());
  // Allowed is not yet provable: with the base missing, there is no record of what was published
  // until the observation is confirmed.
  EXPECT_FALSE(refused.stable_deletions_provable());
  refused.confirm_discarded_base_observation();
  EXPECT_TRUE(refused.stable_deletions_provable());

  write_bytes(dir / ".ingest_cache.bin", encode_cache_base_for({}, ME));
  auto [retried, none] = IngestCache::guarded_retry_for_writer(dir / ".ingest_cache.bin", ME);
  EXPECT_FALSE(none);
  // A base that decodes is the record itself, so no confirmation is needed.
  EXPECT_TRUE(retried.stable_deletions_provable());
  // A cold cache has neither a base nor a confirmed observation.
  EXPECT_FALSE(IngestCache::cold().stable_deletions_provable());
}

}  // namespace
}  // namespace quorl::ingest_cache
