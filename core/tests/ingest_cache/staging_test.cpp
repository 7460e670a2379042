/*
 * Runs the cache's save path on real files. A cache is loaded, changed and staged, and staging
 * chooses between nothing, a journal write and a whole base; commit then lands the result only if
 * base and journal are still what staging saw. Loading applies the journal's frames over the base,
 * so most checks reload from disk and compare entries or the journal cursor. The later tests cover
 * torn journals, compaction at the size limits, and taking over a cache that another build wrote.
 */
#include "ingest_cache/staging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bytes.h"
#include "ingest_cache/base_journal.h"
#include "ingest_cache/codec.h"
#include "ingest_cache/ingest_cache.h"
#include "ingest_cache/load.h"
#include "support/temp_tree.h"
#include "../support/scoped_env.h"

namespace quorl::ingest_cache {
namespace {

using quorl::testing::append_bytes;
using quorl::testing::ScopedEnv;
using quorl::testing::TempDir;
using quorl::testing::read_file;
using quorl::testing::write_bytes;
using std::filesystem::path;

const WriterBuildId ME = *WriterBuildId::parse("0123456789abcdef0123");
// A second valid id, used where a file has to belong to someone else.
const WriterBuildId OTHER = *WriterBuildId::parse("ffffffffffffffffffff");

// mtime also feeds the change token and the session name, so entry(1) and entry(2) differ in
// identity, row and event key. The text can be made large to reach the size limits.
Entry entry(int64_t mtime, std::string text = "hi") {
  Entry e;
  e.mtime = mtime;
  e.size = 10;
  e.identity = CacheIdentity{CacheIdentity::Source{{ChangeToken::from_metadata(static_cast<uint64_t>(mtime))}}};
  CMsg m;
  m.agent = "codex";
  m.session = SharedStr("s" + std::to_string(mtime));
  m.text = SharedStr(std::move(text));
  m.who = SharedStr("user");
  e.msgs = {m};
  e.event_keys = {{"codex", "s" + std::to_string(mtime)}};
  return e;
}

EntryMap entries_ab() { return EntryMap{{"/a", entry(1)}, {"/b", entry(2)}}; }

// A cache directory whose writes this build owns.
struct Fixture {
  // stage_save and adopt_foreign_cache take no writer id, so they write as ME through this
  // variable.
  ScopedEnv id{"QUORL_RUNTIME_BUILD_ID", std::string(ME.as_str())};
  TempDir dir;
  path base = dir / ".ingest_cache.bin";
  path journal = cache_journal_path(base);

  // Reads the disk anew on each call, so it shows what was committed and not what some cache holds
  // in memory.
  IngestCache load() const { return IngestCache::load_for_writer(base, ME); }
  EntryMap loaded() const { return load().entries(); }
  // Files left beside the cache by staging.
  std::vector<std::string> staged_leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().find(".tmp.") != std::string::npos) out.push_back(e.path().filename());
    return out;
  }
  // Gives an empty cursor when the base does not decode or has no journal state, so a zero count
  // alone does not prove an empty journal.
  JournalCursor cursor() const {
    auto d = decode_cache_for(base, ME);
    return d && d->backing.delta() ? d->backing.delta()->cursor->cursor : JournalCursor{};
  }
};

mode_t mode_of(const path& p) {
  // lstat does not follow links, so the mode is that of the directory entry itself. The mask drops
  // the file type and leaves the permission bits.
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

template <class K>
bool staged_as(const Result<StagedCache>& s) {
  // False for a failed staging too, so the std::get calls that follow an assertion on it cannot
  // meet an error or another kind.
  return s && std::holds_alternative<K>(s->kind());
}

// Passes a staging error on, so a test can check one Status for both steps. The staged result is
// used up by the call.
Status commit(Result<StagedCache>&& s) {
  if (!s) return std::unexpected(s.error());
  return std::move(*s).commit();
}

TEST(CacheCommit, RoundTripsThroughStageCommitAndLoad) {
  Fixture f;
  IngestCache cold = IngestCache::cold();
  cold.put_entry("/a", entry(1));
  cold.put_entry("/b", entry(2));
  auto staged = cold.stage_save(f.base);
  ASSERT_TRUE(staged_as<StagedCache::Base>(staged));
  // Checked before the commit as well, so the data is private to its owner while it still lies in
  // the temporary file.
  EXPECT_EQ(mode_of(std::get<StagedCache::Base>(staged->kind()).tmp), 0600u);
  ASSERT_TRUE(commit(std::move(staged)));
  EXPECT_EQ(mode_of(f.base), 0600u);
  EXPECT_EQ(probe_cache_owner_for(f.base, ME).kind, CacheOwnerProbe::Kind::Current);
  EXPECT_TRUE(f.load().warm());
  EXPECT_EQ(f.loaded(), entries_ab());

  // A first save after loading without a journal replaces it with header and frame 0 to 1.
  IngestCache one = f.load();
  one.put_entry("/c", entry(3));
  one.remove_entry("/a");
  staged = one.stage_save(f.base);
  ASSERT_TRUE(staged_as<StagedCache::Journal>(staged));
  // There is no journal to append to yet, so the header has to be written along with the first
  // frame.
  EXPECT_EQ(std::get<StagedCache::Journal>(staged->kind()).mode, JournalWrite::Replace);
  ASSERT_TRUE(commit(std::move(staged)));
  EXPECT_EQ(mode_of(f.journal), 0600u);
  EXPECT_EQ(f.loaded(), (EntryMap{{"/b", entry(2)}, {"/c", entry(3)}}));

  // Later saves append one frame each; the base stays as it was.
  const std::string base_bytes = read_file(f.base);
  IngestCache two = f.load();
  // Edits the entry in place, and the edit must still be noticed as an upsert of /b.
  two.update_entry("/b", [](Entry& e) { e.size = 99; });
  staged = two.stage_save(f.base);
  ASSERT_TRUE(staged_as<StagedCache::Journal>(staged));
  EXPECT_EQ(std::get<StagedCache::Journal>(staged->kind()).mode, JournalWrite::Append);
  ASSERT_TRUE(commit(std::move(staged)));
  // size is the only field changed, so the rest of /b has to survive the trip through the journal.
  EntryMap want{{"/b", entry(2)}, {"/c", entry(3)}};
  want.at("/b").size = 99;
  EXPECT_EQ(f.loaded(), want);
  EXPECT_EQ(read_file(f.base), base_bytes);
  const JournalCursor c = f.cursor();
  // The cursor adds up the whole journal: frame one put /c and deleted /a, frame two put /b. That
  // makes two frames, upserts /b and /c, and one delete.
  EXPECT_EQ(c.sequence, 2u);
  EXPECT_EQ(c.frames, 2u);
  EXPECT_EQ(c.upserts, (KeySet{"/b", "/c"}));
  EXPECT_EQ(c.deletes, KeySet{"/a"});

  // The same cache saves again from where its own commit left the journal.
  two.put_entry("/d", entry(4));
  // two was not reloaded, so this works only if its earlier commit moved its cursor past frame
  // two.
  ASSERT_TRUE(two.save(f.base));
  EXPECT_EQ(f.loaded().size(), 3u);
  EXPECT_EQ(f.cursor().frames, 3u);

  // Nothing changed: nothing is written.
  const std::string journal_bytes = read_file(f.journal);
  staged = f.load().stage_save(f.base);
  ASSERT_TRUE(staged_as<StagedCache::Noop>(staged));
  ASSERT_TRUE(commit(std::move(staged)));
  EXPECT_EQ(read_file(f.journal), journal_bytes);
  EXPECT_EQ(read_file(f.base), base_bytes);

  // A cold cache always writes a whole base, and the journal goes with the old base.
  IngestCache full = IngestCache::cold();
  full.put_entry("/z", entry(26));
  ASSERT_TRUE(full.save(f.base));
  EXPECT_FALSE(std::filesystem::exists(f.journal));
  // The entries /b, /c and /d are gone, since a cold cache knows nothing of what the old base and
  // journal held.
  EXPECT_EQ(f.loaded(), (EntryMap{{"/z", entry(26)}}));
  EXPECT_TRUE(f.staged_leftovers().empty());
}

// A wrapped base laid out by hand; storage version 3 carries no owner.
std::string wrap(const EntryMap& entries, uint32_t storage, uint32_t semantic, const WriterBuildId& owner = ME) {
  // The payload is encoded first because its length and digest go into the header ahead of it.
  const std::string raw = encode_cache_file(CacheFileRef{semantic, entries});
  std::string b;
  put_u32(b, semantic);
  // Together with the version before it, this zero makes the start of the file read as an empty
  // cache to a reader of bare payloads.
  put_u64(b, 0);
  put_bytes(b, CACHE_BASE_MAGIC);
  put_u32(b, storage);
  // The owner exists only from storage version 4 on, and leaving it out moves every later field
  // forward.
  if (storage >= 4) put_bytes(b, owner.as_str());
  put_bytes(b, CacheInstance{9});
  put_u64(b, raw.size());
  put_bytes(b, cache_digest(raw));
  // Without compression the stored bytes are the payload itself, so the same length is written
  // before and after this field.
  put_u32(b, CACHE_CODEC_NONE);
  put_u32(b, 0);
  put_u64(b, raw.size());
  put_bytes(b, raw);
  return b;
}

TEST(CacheCommit, BasesWithoutOwnerAreRewrapped) {
  for (const char* shape : {"storage version 3", "bare payload"}) {
    Fixture f;
    write_bytes(f.base, std::string(shape) == "bare payload" ? encode_cache_file(CacheFileRef{CACHE_VERSION, entries_ab()})
                                                            : wrap(entries_ab(), 3, CACHE_VERSION));
    IngestCache cache = f.load();
    ASSERT_TRUE(cache.warm()) << shape;
    // No entry changed, yet the result is not a Noop: the file lacks an owner, and only a whole
    // new base can add one.
    auto staged = cache.stage_save(f.base);
    ASSERT_TRUE(staged_as<StagedCache::Base>(staged)) << shape;
    // The replacement carries the base it expects to find, so a commit can tell if another writer
    // got there first.
    EXPECT_TRUE(std::get<StagedCache::Base>(staged->kind()).expected) << shape;
    ASSERT_TRUE(commit(std::move(staged))) << shape;
    EXPECT_EQ(probe_cache_owner_for(f.base, ME).kind, CacheOwnerProbe::Kind::Current) << shape;
    EXPECT_EQ(f.loaded(), entries_ab()) << shape;
    // A reader of bare payloads finds an empty version 22 cache in it.
    auto old_reader = decode_cache_file(read_file(f.base));
    ASSERT_TRUE(old_reader) << shape;
    EXPECT_EQ(old_reader->version, CACHE_VERSION) << shape;
    EXPECT_TRUE(old_reader->entries.empty()) << shape;
  }
}

TEST(CacheCommit, RefusedWhenTheBaseOrJournalMoved) {
  struct Case {
    const char* name;
    // Runs between staging and commit; the cache has one committed frame.
    std::function<void(Fixture&)> meanwhile;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"base rewritten by another writer",
            [](Fixture& f) { write_bytes(f.base, encode_cache_base_for(entries_ab(), ME)); },
            "ingest cache base changed before delta commit"},
           {"bytes appended to the journal", [](Fixture& f) { append_bytes(f.journal, "x"); },
            "ingest cache journal changed before delta commit"},
           {"journal of another base with the same length",
            [](Fixture& f) {
              // Flipping one bit keeps the length, so a check of sizes alone would pass. Only
              // comparing the cursor with the journal's header finds the change.
              std::string j = read_file(f.journal);
              j[12] ^= 1;  // the instance in its header
              write_bytes(f.journal, j);
            },
            "ingest cache journal cursor changed before delta commit"},
           {"journal swapped for a link",
            [](Fixture& f) {
              // The link leads to the same bytes, so the refusal has to come from the journal
              // being another kind of file and not from its content.
              const std::string j = read_file(f.journal);
              write_bytes(f.dir / "elsewhere", j);
              std::filesystem::remove(f.journal);
              std::filesystem::create_symlink(f.dir / "elsewhere", f.journal);
            },
            "ingest cache journal changed before delta commit"},
       }) {
    Fixture f;
    IngestCache seed = IngestCache::cold();
    seed.put_entry("/a", entry(1));
    ASSERT_TRUE(seed.save(f.base));
    IngestCache first = f.load();
    first.put_entry("/b", entry(2));
    ASSERT_TRUE(first.save(f.base));

    // Loaded after the first save, so its cursor covers one frame and the staged write depends on
    // both base and journal.
    IngestCache cache = f.load();
    cache.put_entry("/c", entry(3));
    auto staged = cache.stage_save(f.base);
    ASSERT_TRUE(staged_as<StagedCache::Journal>(staged)) << c.name;
    // The change has to fall between staging, which records what it saw, and commit, which
    // compares against it.
    c.meanwhile(f);
    auto st = commit(std::move(staged));
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    // A refused commit must also remove its temporary file.
    EXPECT_TRUE(f.staged_leftovers().empty()) << c.name;
  }
}

TEST(CacheCommit, StagingRefusals) {
  Fixture f;
  IngestCache seed = IngestCache::cold();
  seed.put_entry("/a", entry(1));
  ASSERT_TRUE(seed.save(f.base));

  // Two journal writes staged from one loaded cache: only the first lands.
  IngestCache cache = f.load();
  cache.put_entry("/b", entry(2));
  auto first = cache.stage_save(f.base);
  // Both results start from the same cursor. Committing the first moves the cursor on, so the
  // second would write a frame with a sequence already taken.
  auto second = cache.stage_save(f.base);
  ASSERT_TRUE(commit(std::move(first)));
  auto st = commit(std::move(second));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stale ingest cache delta");

  // After a base replacement the cache's backing names the old base.
  IngestCache stale = f.load();
  // An empty cold cache is enough here: what matters is that the new base is not the one stale was
  // loaded from.
  IngestCache::cold().save(f.base);
  stale.put_entry("/c", entry(3));
  // The mismatch is already found while staging, before any temporary file is committed.
  auto refused = stale.stage_save(f.base);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ingest cache base changed before staging delta");

  // A dropped staged result leaves nothing behind.
  {
    IngestCache dropped = f.load();
    dropped.put_entry("/d", entry(4));
    auto staged = dropped.stage_save(f.base);
    ASSERT_TRUE(staged);
    // The temporary file exists while the staged result lives; leaving the block destroys the
    // result and removes the file.
    EXPECT_EQ(f.staged_leftovers().size(), 1u);
  }
  EXPECT_TRUE(f.staged_leftovers().empty());

  // Another build's cache is loaded empty and never written over.
  write_bytes(f.base, encode_cache_base_for(entries_ab(), OTHER));
  IngestCache foreign = f.load();
  EXPECT_TRUE(foreign.write_blocked());
  // Changing the entries in memory is still allowed, and the refusal comes at staging.
  foreign.put_entry("/e", entry(5));
  refused = foreign.stage_save(f.base);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ingest cache is owned by another build; refusing write");
  // Shows that the refused write left the other build's base in place.
  EXPECT_EQ(probe_cache_owner_for(f.base, ME).kind, CacheOwnerProbe::Kind::Foreign);
}

TEST(CacheCommit, TornJournalTailIsCutBeforeTheAppend) {
  Fixture f;
  IngestCache seed = IngestCache::cold();
  seed.put_entry("/a", entry(1));
  ASSERT_TRUE(seed.save(f.base));
  IngestCache one = f.load();
  one.put_entry("/b", entry(2));
  ASSERT_TRUE(one.save(f.base));
  // Taken before the damage, so it marks where the last whole frame ends.
  const uint64_t valid = std::filesystem::file_size(f.journal);
  // The tail opens like a frame but never completes one, so a reader has to stop in front of it.
  append_bytes(f.journal, std::string(CACHE_FRAME_MAGIC) + std::string(4096, 't'));  // longer than the next frame

  IngestCache cache = f.load();
  EXPECT_EQ(f.cursor().valid_len, valid);
  cache.put_entry("/c", entry(3));
  ASSERT_TRUE(cache.save(f.base));
  const JournalCursor c = f.cursor();
  EXPECT_EQ(c.frames, 2u);
  // Equal lengths show that nothing of the tail is left. Writing the shorter new frame over the
  // start of the tail without cutting would leave bytes behind it.
  EXPECT_EQ(c.valid_len, c.observed_len);
  EXPECT_EQ(f.loaded().size(), 3u);
}

// A journal of `frames` frames for the base at `base`, each upserting `/f{i}`,
// with `last` appended as its final frame.
std::string journal_of(const path& base, uint64_t frames, const JournalDelta& last) {
  // Byte 44 is where a base with an owner keeps its instance. The journal header must repeat it,
  // or the journal would belong to another base.
  const CacheInstance inst = *read_digest(read_file(base), 44);
  std::string j = encode_journal_header(inst);
  // Stops one short to leave room for last. With two frames the loop writes 0 to 1 and last
  // becomes 1 to 2; frames must be at least one.
  for (uint64_t i = 0; i + 1 < frames; ++i)
    j += *encode_journal_frame(i, i + 1, JournalDelta{{{"/f" + std::to_string(i), entry(static_cast<int64_t>(i))}}, {}});
  j += *encode_journal_frame(frames - 1, frames, last);
  return j;
}

TEST(CacheCommit, CompactionAtTheJournalLimits) {
  const JournalDelta put_k{{{"/k", entry(7)}}, {}};
  struct Case {
    const char* name;
    uint64_t frames;
    uint64_t pad_to;  // the journal's length when nonzero
    bool compacted;
  };
  // Both limits are inclusive and apply to the journal as loaded, before the new frame. A journal
  // of 1023 frames therefore still gets one more appended, while one of 1024 is folded.
  for (const Case& c : std::vector<Case>{
           {"1023 frames", 1023, 0, false},
           {"1024 frames", 1024, 0, true},
           {"16 MiB less a byte", 2, JOURNAL_COMPACT_AT - 1, false},
           {"16 MiB", 2, JOURNAL_COMPACT_AT, true},
       }) {
    Fixture f;
    IngestCache seed = IngestCache::cold();
    seed.put_entry("/a", entry(1));
    ASSERT_TRUE(seed.save(f.base));
    std::string j = journal_of(f.base, c.frames, put_k);
    if (c.pad_to) {
      // A first frame that puts a large entry and a last one that deletes it
      // again: a long journal whose overlay stays small.
      const JournalDelta drop{{}, {"/big"}};
      // The exact size of the closing delete frame, to be left free at the end.
      const uint64_t tail = FRAME_HEADER_LEN + FRAME_FOOTER_LEN + encode_journal_delta(drop).size();
      const JournalDelta probe{{{"/big", entry(5, "")}}, {}};
      // Measures all but the text of /big by encoding it with an empty text. Subtracting this and
      // the tail from pad_to gives the text length that makes the journal hit the target to the
      // byte, which the assertion below confirms.
      const uint64_t bare = JOURNAL_HEADER_LEN + FRAME_HEADER_LEN + FRAME_FOOTER_LEN + encode_journal_delta(probe).size();
      const JournalDelta big{{{"/big", entry(5, std::string(c.pad_to - tail - bare, 'x'))}}, {}};
      const CacheInstance inst = *read_digest(read_file(f.base), 44);
      j = encode_journal_header(inst) + *encode_journal_frame(0, 1, big) + *encode_journal_frame(1, 2, drop);
      ASSERT_EQ(j.size(), c.pad_to) << c.name;
    }
    write_bytes(f.journal, j);

    IngestCache cache = f.load();
    cache.remove_entry(c.pad_to ? "/a" : "/k");  // a key put by an earlier frame, removed now
    cache.put_entry("/n", entry(8));
    auto staged = cache.stage_save(f.base);
    ASSERT_TRUE(staged_as<StagedCache::Journal>(staged)) << c.name;
    const auto& sj = std::get<StagedCache::Journal>(staged->kind());
    EXPECT_EQ(sj.mode, c.compacted ? JournalWrite::Replace : JournalWrite::Append) << c.name;
    // Copied before the commit, since folding or appending must not change what a reload finds.
    const EntryMap before_commit = cache.entries();
    ASSERT_TRUE(commit(std::move(staged))) << c.name;
    EXPECT_EQ(f.loaded(), before_commit) << c.name;
    if (!c.compacted) continue;
    const JournalCursor after = f.cursor();
    // Folding leaves one frame that carries the sum of all earlier ones and the new change.
    EXPECT_EQ(after.frames, 1u) << c.name;
    if (!c.pad_to) {
      EXPECT_FALSE(after.upserts.contains("/k")) << c.name;
      // /k moves from the upserts to the deletes, because the overlay keeps only the last state of
      // a key. The delete is kept although the base never held /k.
      EXPECT_TRUE(after.deletes.contains("/k")) << c.name;
      // Put by the very first frame and not touched since, so it shows that folding reaches back
      // to the start.
      EXPECT_TRUE(after.upserts.contains("/f0")) << c.name;
    } else {
      // The large text of /big is gone from the new journal, and only its delete remains beside
      // the removal of /a.
      EXPECT_EQ(after.upserts, KeySet{"/n"}) << c.name;
      EXPECT_EQ(after.deletes, (KeySet{"/a", "/big"})) << c.name;
    }
  }
}

TEST(CacheCommit, OversizedCompactionWritesABaseAndGuardsTheCursor) {
  Fixture f;
  IngestCache seed = IngestCache::cold();
  seed.put_entry("/a", entry(1));
  ASSERT_TRUE(seed.save(f.base));
  // Puts the journal right at the frame limit, so the next save has to fold it.
  write_bytes(f.journal, journal_of(f.base, JOURNAL_COMPACT_FRAMES, JournalDelta{{{"/k", entry(7)}}, {}}));

  IngestCache cache = f.load();
  cache.put_entry("/n", entry(8));
  auto compacted = cache.stage_save(f.base);
  ASSERT_TRUE(staged_as<StagedCache::Journal>(compacted));
  // The text alone fills the budget, so with any overhead the folded journal would be too large
  // and staging turns to a whole base.
  cache.put_entry("/huge", entry(9, std::string(JOURNAL_COMPACT_BUDGET, 'h')));
  EXPECT_GT(compact_size_bound(cache.entries(), KeySet{"/huge"}, {}), JOURNAL_COMPACT_BUDGET);
  auto rebased = cache.stage_save(f.base);
  ASSERT_TRUE(staged_as<StagedCache::Base>(rebased));
  // This base replaces a known one, so its commit is bound to the base and cursor it was staged
  // from.
  EXPECT_TRUE(std::get<StagedCache::Base>(rebased->kind()).expected);

  // The compacted journal lands first: the base staged from the older cursor is stale.
  ASSERT_TRUE(commit(std::move(compacted)));
  auto st = commit(std::move(rebased));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stale ingest cache replacement");

  // Uncontested, the oversized compaction becomes a new base and the journal goes.
  write_bytes(f.journal, journal_of(f.base, JOURNAL_COMPACT_FRAMES, JournalDelta{{{"/k", entry(7)}}, {}}));
  IngestCache fresh = f.load();
  fresh.put_entry("/huge", entry(9, std::string(JOURNAL_COMPACT_BUDGET, 'h')));
  auto base = fresh.stage_save(f.base);
  ASSERT_TRUE(staged_as<StagedCache::Base>(base));
  // Replacing the base drops the journal, and with it bytes that the staged base never took in.
  // Even one extra byte must therefore stop the commit.
  append_bytes(f.journal, "x");
  st = commit(std::move(base));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ingest cache journal changed before replacement");
  EXPECT_TRUE(f.staged_leftovers().empty());

  // Loads despite the stray byte, which counts as a torn tail after the last whole frame.
  IngestCache last = f.load();
  last.put_entry("/huge", entry(9, std::string(JOURNAL_COMPACT_BUDGET, 'h')));
  base = last.stage_save(f.base);
  ASSERT_TRUE(staged_as<StagedCache::Base>(base));
  write_bytes(f.base, encode_cache_base_for(entries_ab(), ME));
  st = commit(std::move(base));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ingest cache base changed before replacement");
}

TEST(CacheAdoption, DeadForeignWritersCacheBecomesOurs) {
  Fixture f;
  write_bytes(f.base, encode_cache_base_for(entries_ab(), OTHER));
  const CacheInstance inst = *read_digest(read_file(f.base), 44);
  const std::string two = encode_journal_header(inst) +
                          *encode_journal_frame(0, 1, JournalDelta{{{"/c", entry(3)}}, {}}) +
                          *encode_journal_frame(1, 2, JournalDelta{{}, {"/a"}});
  const std::string third = *encode_journal_frame(2, 3, JournalDelta{{{"/d", entry(4)}}, {}});
  // One byte short, so the third frame is torn and its put of /d must not count.
  write_bytes(f.journal, two + third.substr(0, third.size() - 1));

  // Before adoption the owner check still keeps this build from writing.
  EXPECT_TRUE(f.load().write_blocked());
  auto adopted = adopt_foreign_cache(f.base);
  ASSERT_TRUE(adopted) << adopted.error().to_string();
  EXPECT_EQ(*adopted, 2u);
  EXPECT_EQ(probe_cache_owner_for(f.base, ME).kind, CacheOwnerProbe::Kind::Current);
  // The journal's whole frames are now part of the new base, so keeping it would leave frames for
  // a base that is gone.
  EXPECT_FALSE(std::filesystem::exists(f.journal));
  IngestCache ours = f.load();
  EXPECT_FALSE(ours.write_blocked());
  // From /a and /b, frame one adds /c and frame two deletes /a. /d is missing because its frame
  // was torn.
  EXPECT_EQ(ours.entries(), (EntryMap{{"/b", entry(2)}, {"/c", entry(3)}}));

  // Refused: an older generation, a damaged base, no base.
  const std::string v21 = wrap(entries_ab(), 4, CACHE_VERSION - 1, OTHER);
  std::string damaged = encode_cache_base_for(entries_ab(), OTHER);
  // Changes the last payload byte, so the stored digest no longer fits the content.
  damaged.back() ^= 1;
  for (auto [name, bytes] : std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
           {"older generation", v21}, {"damaged", damaged}, {"missing", std::nullopt}}) {
    std::filesystem::remove(f.base);
    if (bytes) write_bytes(f.base, *bytes);
    EXPECT_FALSE(adopt_foreign_cache(f.base)) << name;
    if (bytes) {
      // A refused adoption must leave the file byte for byte as it was.
      EXPECT_EQ(read_file(f.base), *bytes) << name;
    }
  }
}

}  // namespace
}  // namespace quorl::ingest_cache
