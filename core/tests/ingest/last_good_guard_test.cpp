// The last-good guard as the registry drives it for whole-store adapters:
// sequences of reads of one agent over one cache, each checked for what is
// served, whether it is guarded and what the run's flags and the snapshot
// become.

#include <gtest/gtest.h>

#include <functional>

#include "event_fname.h"
#include "ingest_cache/base_journal.h"
#include "ingest_cache/ingest_cache.h"
#include "ingest_cache/source_keys.h"
#include "support/read_issues.h"
#include "support/temp_tree.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;
using ingest_cache::CMsg;
using ingest_cache::Entry;
using ingest_cache::SourceSnapshotView;
using ingest_cache::WriterBuildId;

// Dereferenced unchecked while the program starts, so the literal has to be one that parse
// accepts. The repair cases write and reopen the base under this one id, which keeps it the same
// writer's base.
const WriterBuildId ME = *WriterBuildId::parse("0123456789abcdef0123");
const fs::path ROOT = "/home/u/.kimi";
// Key of the entry in which the guard keeps the agent's last good rows. The tests look it up after
// a read, or seed it before the first one.
const std::string SNAP = ingest_cache::snapshot_source_key("kimi");

Message msg(std::string session, std::string text) {
  return Message{.agent = "kimi", .session = SharedStr(session), .text = SharedStr(text), .who = SharedStr("user")};
}
Event ev(std::string session) { return Event{.agent = "kimi", .session = std::move(session), .kind = "tool"}; }

// One step of a sequence: the first three fields are handed to the guard and the rest is what must
// come back. The tables fill it by position, so reordering the fields silently swaps flags of the
// same type.
struct Read {
  std::vector<Message> fresh;
  std::vector<Event> events;
  ReadOutcome outcome;
  // Expected:
  std::vector<std::string> served;
  // Independent of stale: a first skipped read serves its own row unguarded and still sets the
  // stale flag. An empty result can be guarded too, when it is held back with nothing to serve in
  // its place.
  bool guarded;
  bool stale;       // guarded_stale after this read
  // May the run publish past the store after this read: only on the last
  // publication's cache, which proves what it served, or nothing, stood for it.
  bool covered;
  // Texts{} and std::nullopt are different results: the first is a recorded empty store, the
  // second means the guard wrote no entry at all.
  std::optional<std::vector<std::string>> snapshot;  // texts of the snapshot entry; none: no entry
};

// A preflight that saw kimi cleanly absent (complete, no file), or with a source.
SourceSnapshotView preflight(bool kimi_sources, bool complete = true) {
  SourceSnapshotView v;
  v.complete_flag = complete;
  // The agent is listed even when it has no conversations, so absence shows as an empty list under
  // kimi and not as a missing agent.
  v.agents = {{"kimi", {}, kimi_sources ? std::vector<ingest_cache::ConversationToken>{{"c", "t"}}
                                        : std::vector<ingest_cache::ConversationToken>{}, 0, true}};
  return v;
}

std::vector<std::string> texts(const std::vector<Message>& msgs) {
  std::vector<std::string> out;
  for (const Message& m : msgs) out.push_back(m.text.str());
  return out;
}

// Each case builds its own cache and runs its reads on it in order, so a later read meets the
// snapshot and flags that the earlier ones left.
TEST(LastGoodGuard, ReadSequencesOfOneWholeStoreAgent) {
  testing::TempDir dir;
  const fs::path base = dir / ".ingest_cache.bin";
  // A cache with no entries that does not come from a publication on disk, which is why the cases
  // built on it expect covered to be false.
  auto plain = [] { return IngestCache::base({}, IngestCache::CacheBacking{IngestCache::CacheBacking::Rewrite{}}); };
  auto repair = [&](bool base_on_disk) {
    // The cases share one directory, so a base written by an earlier case has to go first;
    // otherwise the discarded-base case would find it.
    fs::remove(base);
    if (base_on_disk) testing::write_bytes(base, ingest_cache::encode_cache_base_for({}, ME));
    return IngestCache::repair_for_writer(base, ME).first;
  };
  using Texts = std::vector<std::string>;
  struct Case {
    const char* name;
    std::function<IngestCache()> make;
    std::vector<Read> reads;
  };
  for (const auto& c : std::vector<Case>{
           {"a complete read is kept; a later empty one serves it",
            plain,
            {{{msg("s", "one")}, {}, ReadOutcome::Complete, {"one"}, false, false, false, Texts{"one"}},
             {{}, {}, ReadOutcome::Complete, {"one"}, true, true, false, Texts{"one"}}}},
           {"an empty store that never had rows stays publishable",
            plain,
            {{{}, {}, ReadOutcome::Complete, {}, false, false, false, Texts{}},
             {{}, {}, ReadOutcome::Complete, {}, false, false, false, Texts{}}}},
           {"a skipped read without a snapshot is published",
            plain,
            {{{msg("s", "part")}, {}, ReadOutcome::Skipped, {"part"}, false, true, false, Texts{"part"}}}},
           {"partial and invalid reads keep the snapshot",
            plain,
            {{{msg("s", "one")}, {}, ReadOutcome::Complete, {"one"}, false, false, false, Texts{"one"}},
             {{msg("s", "half")}, {}, ReadOutcome::Partial, {"one"}, true, true, false, Texts{"one"}},
             {{}, {}, ReadOutcome::Invalid, {"one"}, true, true, false, Texts{"one"}}}},
           {"repair expecting the store, cleanly absent, last good base: refreshed",
            [&] {
              // The base is on disk and the preflight lists no kimi source, so the empty read is
              // believed: nothing is guarded and an empty snapshot entry is written.
              IngestCache c = repair(true);
              c.set_repair_expectations({"kimi"}, {});
              c.set_current_source_snapshot(preflight(false));
              return c;
            },
            {{{}, {}, ReadOutcome::Complete, {}, false, false, true, Texts{}}}},
           {"repair expecting the store, cleanly absent, discarded base: held back",
            [&] {
              // Without a base file nothing proves what was last published for the expected agent.
              // The same empty read is therefore guarded, marks the run stale and leaves no
              // snapshot entry.
              IngestCache c = repair(false);
              c.set_repair_expectations({"kimi"}, {});
              c.set_current_source_snapshot(preflight(false));
              return c;
            },
            {{{}, {}, ReadOutcome::Complete, {}, true, true, false, std::nullopt}}},
           {"repair expecting the store, absent only by the unfinished preflight's own account",
            [&] {
              // Differs from the first repair case only in the preflight's complete flag and
              // expects the same result: an unfinished preflight that lists no source does not
              // hold the refresh back.
              IngestCache c = repair(true);
              c.set_repair_expectations({"kimi"}, {});
              c.set_current_source_snapshot(preflight(false, /*complete=*/false));
              return c;
            },
            {{{}, {}, ReadOutcome::Complete, {}, false, false, true, Texts{}}}},
           {"repair expecting the store that has sources now: held back",
            [&] {
              // The preflight lists a conversation, which contradicts a complete read without
              // rows, so the result is held back. Covered stays true because the base on disk
              // still stands for the last publication.
              IngestCache c = repair(true);
              c.set_repair_expectations({"kimi"}, {});
              c.set_current_source_snapshot(preflight(true));
              return c;
            },
            {{{}, {}, ReadOutcome::Complete, {}, true, true, true, std::nullopt}}},
       }) {
    IngestCache cache = c.make();
    for (size_t i = 0; i < c.reads.size(); ++i) {
      const Read& r = c.reads[i];
      auto got = cache.guard_never_empty("kimi", ROOT, r.fresh, r.events, r.outcome);
      std::string at = std::string(c.name) + ", read " + std::to_string(i + 1);
      EXPECT_EQ(texts(got.messages), r.served) << at;
      EXPECT_EQ(got.guarded, r.guarded) << at;
      EXPECT_EQ(cache.guarded_stale(), r.stale) << at;
      EXPECT_EQ(cache.covered("kimi", ROOT), r.covered) << at;
      auto it = cache.entries().find(SNAP);
      std::optional<Texts> snapshot;
      // Left unset when there is no entry, so that a missing snapshot cannot pass for an empty one
      // in the comparison below.
      if (it != cache.entries().end()) snapshot = texts(ingest_cache::to_messages(it->second.msgs));
      EXPECT_EQ(snapshot, r.snapshot) << at;
    }
  }
}

// Seeds a snapshot with sessions a and b, then makes two skipped reads that see only a. Rows of b
// are carried over and come before the fresh ones.
TEST(LastGoodGuard, SkippedReadsReplaceOnlyTheSessionsTheySaw) {
  Entry snapshot;
  for (const Message& m : {msg("a", "old a"), msg("b", "old b")}) snapshot.msgs.push_back(CMsg::from(m));
  // Pairs of agent and session whose event streams the snapshot owns. Both start owned, so a
  // stream can only turn up for pruning once a read gives it up.
  snapshot.event_keys = {{"kimi", "a"}, {"kimi", "b"}};
  IngestCache cache = IngestCache::base({{SNAP, snapshot}}, IngestCache::CacheBacking{IngestCache::CacheBacking::Rewrite{}});

  auto first = cache.guard_never_empty("kimi", ROOT, {msg("a", "new a")}, std::vector<Event>{ev("a")}, ReadOutcome::Skipped);
  EXPECT_EQ(texts(first.messages), (std::vector<std::string>{"old b", "new a"}));
  EXPECT_FALSE(first.guarded);
  EXPECT_TRUE(cache.touched().contains("a"));
  EXPECT_FALSE(cache.touched().contains("b"));
  // Nothing to prune yet: a came with a new event and b, which the read did not see, keeps its
  // stream.
  EXPECT_TRUE(cache.event_prune_files(cache.live_event_files()).empty());

  // A newer message of a without events: a's old event stream is no longer owned.
  auto second = cache.guard_never_empty("kimi", ROOT, {msg("a", "newer a")}, {}, ReadOutcome::Skipped);
  EXPECT_EQ(texts(second.messages), (std::vector<std::string>{"old b", "newer a"}));
  EXPECT_FALSE(second.guarded);
  EXPECT_EQ(cache.event_prune_files(cache.live_event_files()), std::set<std::string>{event_fname("kimi", "a")});
  EXPECT_TRUE(testing::read_issues_covered(cache));
  // Neither read was guarded, yet after skipped reads the source snapshot must not be reported as
  // safe.
  EXPECT_FALSE(cache.source_snapshot_safe());
}

}  // namespace
}  // namespace quorl
