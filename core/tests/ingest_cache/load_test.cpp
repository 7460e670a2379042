/*
 * Checks how a saved cache base, together with the journal beside it, is turned back into entries
 * or refused with a reason. Small builders make messages, entries, bare payloads, wrapped bases
 * and journals as byte strings; each test writes these into a temporary directory, decodes them
 * and compares the outcome with a table of cases. Later tests follow the decoded result into the
 * cache constructors, where generation, backing and refusal become flags. The last test covers the
 * oldest payloads, whose missing event history is filled in from a statistics file in the same
 * directory.
 */
#include "ingest_cache/load.h"

#include <gtest/gtest.h>

#include "bytes.h"
#include "ingest_cache/base_journal.h"
#include "ingest_cache/codec.h"
#include "ingest_cache/ingest_cache.h"
#include "ingest_cache/source_keys.h"
#include "support/temp_tree.h"

namespace quorl::ingest_cache {
namespace {

using namespace std::string_literals;
using quorl::testing::TempDir;
using quorl::testing::write_bytes;
using R = CacheDecodeRefusal;

// A build id is 20 lowercase hex characters here, and that width is what places the later fields
// of a storage 4 header. ME and OTHER differ so that a base written under one is foreign to a
// reader using the other.
const WriterBuildId ME = *WriterBuildId::parse("0123456789abcdef0123");
const WriterBuildId OTHER = *WriterBuildId::parse("ffffffffffffffffffff");

CMsg msg(std::string session) {
  CMsg m;
  m.agent = "codex";
  m.session = SharedStr(session);
  m.text = SharedStr("hi");
  m.who = SharedStr("user");
  return m;
}

// The session name is derived from mtime, so entry(3) holds session "s3" in both its message and
// its event key. Entries with different mtimes therefore never compare equal, and a test can tell
// which one survived. Pass false for with_identity when the encoded bytes must have no identity
// between the size and the message count.
Entry entry(int64_t mtime, bool with_identity = true) {
  Entry e;
  e.mtime = mtime;
  e.size = 10;
  if (with_identity) e.identity = CacheIdentity{CacheIdentity::Source{{ChangeToken::from_metadata(1)}}};
  e.msgs = {msg("s" + std::to_string(mtime))};
  e.event_keys = {{"codex", "s" + std::to_string(mtime)}};
  return e;
}

EntryMap two_entries() { return EntryMap{{"/a", entry(1)}, {"/b", entry(2)}}; }

// Puts the requested version number in front of entries without any wrapper. Versions 16 to 21 are
// tested this way, by stamping an older number on these bytes; versions 15 and 8 have shapes of
// their own and are built by hand where they are needed.
std::string payload(uint32_t version, const EntryMap& entries) { return encode_cache_file(CacheFileRef{version, entries}); }

// A wrapped base laid out by hand for any storage and semantic version.
std::string wrap(std::string_view raw, uint32_t storage, uint32_t semantic, const WriterBuildId& owner = ME,
                 CacheInstance instance = {7}) {
  // The first two fields fill 12 bytes, so the 8-byte magic starts at offset 12 and the storage
  // version at 20. Tests patch fields by such fixed offsets, so reordering or resizing any field
  // here breaks them.
  std::string b;
  put_u32(b, semantic);
  put_u64(b, 0);
  put_bytes(b, CACHE_BASE_MAGIC);
  put_u32(b, storage);
  // Only storage 4 names its owner, at offsets 24 to 43. Storage 2 and 3 bases carry no build id,
  // which is why any build may read them.
  if (storage >= 4) put_bytes(b, owner.as_str());
  put_bytes(b, instance);
  put_u64(b, raw.size());
  put_bytes(b, cache_digest(raw));
  // The codec block adds 16 bytes from storage 3 on. With the owner present, the instance is at
  // 44, the raw length at 60, the digest at 68, the codec at 84, the stored length at 92 and the
  // payload at 100. Storage 3 places all of these 20 bytes earlier, and storage 2 ends its header
  // after the digest, at 64.
  if (storage >= 3) {
    put_u32(b, CACHE_CODEC_NONE);
    put_u32(b, 0);
    put_u64(b, raw.size());
  }
  put_bytes(b, raw);
  return b;
}

// Offset 44 is 4 + 8 + 8 + 4 + 20, the end of the owner field, so this fits storage 4 bases only.
// The result is dereferenced unchecked, so the base must be long enough to hold the digest.
CacheInstance instance_of(const std::string& base) { return *read_digest(base, 44); }

// Each delta becomes one frame that moves the sequence on by one: with first = 0, two deltas give
// frames 0 to 1 and 1 to 2. A replay expects to start at 0, so another first yields either a
// journal with a gap or, with its header cut off, frames that continue an earlier journal.
std::string journal(const CacheInstance& instance, std::initializer_list<JournalDelta> deltas, uint64_t first = 0) {
  std::string j = encode_journal_header(instance);
  uint64_t seq = first;
  for (const JournalDelta& d : deltas) {
    j += *encode_journal_frame(seq, seq + 1, d);
    ++seq;
  }
  return j;
}

JournalDelta upsert(std::string key, Entry e) { return JournalDelta{{{std::move(key), std::move(e)}}, {}}; }
JournalDelta remove(std::string key) { return JournalDelta{{}, {std::move(key)}}; }

// The first three refusals say nothing about the content being malformed: the file is absent,
// can't be read or belongs to another build. The other five mean that the bytes were read and
// could not be used, and only those count as undecodable.
TEST(CacheDecodeRefusal, LabelsAndUndecodable) {
  struct Case {
    R r;
    std::string_view label;
    bool undecodable;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R::MissingFile, "missing cache file", false},
           {R::UnreadableFile, "unreadable cache file", false},
           {R::ForeignOwner, "cache owned by another build", false},
           {R::BaseHeader, "malformed cache header", true},
           {R::BaseLengthMismatch, "cache length mismatch", true},
           {R::PayloadDigestMismatch, "cache digest mismatch", true},
           {R::StorageVersion, "cache version mismatch", true},
           {R::PayloadShape, "undecodable cache payload", true},
       }) {
    EXPECT_EQ(label(c.r), c.label);
    EXPECT_EQ(is_undecodable(c.r), c.undecodable) << c.label;
  }
}

TEST(CacheLoad, RefusesEachFaultyBase) {
  TempDir dir;
  const std::string good = encode_cache_base_for(two_entries(), ME);
  // The last byte belongs to the payload, so the header and every length still agree and only the
  // digest can expose the change.
  std::string flipped = good;
  flipped.back() ^= 1;
  // A well-formed header of the compressed form: stored below raw, lengths agree.
  std::string codec1 = wrap(payload(22, two_entries()), 4, 22);
  // Byte 84 is the low byte of the codec field. Together with a raw length one larger than the
  // stored payload, this makes the header consistent in itself, so the refusal comes from the
  // codec and not from a length that fails to add up.
  codec1[84] = 1;
  std::string raw_len;
  put_u64(raw_len, codec1.size() - BASE_HEADER_LEN + 1);
  // Offset 60 is the raw length; the stored length at 92 keeps its true value.
  codec1.replace(60, 8, raw_len);
  std::string bad_owner = good;
  // Offset 30 lies inside the owner field (24 to 43), and g is not a hex digit. The expected
  // answer is a malformed header, not a foreign owner, because an id that fails to parse names no
  // build.
  bad_owner[30] = 'g';
  std::filesystem::create_directory(dir / "directory");
  write_bytes(dir / "target", good);
  std::filesystem::create_symlink(dir / "target", dir / "link");

  // The name doubles as the file name in the temporary directory. A case without bytes relies on
  // what is already there under that name: nothing, the directory or the symbolic link. The link
  // points to a good base and must still be refused.
  struct Case {
    const char* name;
    std::optional<std::string> bytes;
    R want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"missing", std::nullopt, R::MissingFile},
           {"link", std::nullopt, R::UnreadableFile},
           {"directory", std::nullopt, R::UnreadableFile},
           {"foreign", encode_cache_base_for(two_entries(), OTHER), R::ForeignOwner},
           {"semantic 20", wrap(payload(22, two_entries()), 4, 20), R::StorageVersion},
           {"storage 1", wrap(payload(22, two_entries()), 4, 22).replace(20, 1, "\x01"), R::StorageVersion},
           {"one byte too long", good + "x", R::BaseLengthMismatch},
           {"flipped payload byte", flipped, R::PayloadDigestMismatch},
           {"compressed payload", codec1, R::BaseHeader},
           {"owner with g", bad_owner, R::BaseHeader},
           {"magic in 22 bytes", good.substr(0, 22), R::BaseHeader},
           {"bare garbage", "not a cache at all"s, R::PayloadShape},
           {"bare payload of version 20", payload(20, two_entries()), R::StorageVersion},
           {"bare payload of version 23", payload(23, {}), R::StorageVersion},
           {"bare payload of version 17", payload(17, two_entries()), R::StorageVersion},
       }) {
    if (c.bytes) write_bytes(dir / c.name, *c.bytes);
    auto d = decode_cache_for(dir / c.name, ME);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error(), c.want) << c.name << ": " << label(d.error());
  }

  // The same foreign bytes load once adoption is requested by the last argument, so ownership
  // alone caused the refusal above.
  write_bytes(dir / "foreign", encode_cache_base_for(two_entries(), OTHER));
  auto adopted = decode_cache_owned(dir / "foreign", ME, true);
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->entries, two_entries());
}

TEST(CacheLoad, AcceptsEveryKnownVersion) {
  TempDir dir;
  EntryMap marked = two_entries();
  // One marked entry is enough to turn an otherwise current base into a legacy generation that
  // must be rewritten.
  marked["/b"].legacy_needs_reparse = true;
  const EntryMap e = two_entries();

  // V15 and V8 payloads in their own shapes.
  std::string v15;
  put_u32(v15, 15);
  put_u64(v15, 1);
  put_text(v15, "/a");
  put_i64(v15, 1);
  put_u64(v15, 10);
  put_u64(v15, 1);
  // Cuts one encoded message out of a version 22 payload. The skipped bytes are the version (4),
  // the entry count (8), the key "k" with its length prefix (8 + 1), mtime, size and the
  // absent-identity flag (8 + 8 + 1) and the message count (8). This works only because the entry
  // has no identity; with one, the message would start later.
  v15 += payload(22, EntryMap{{"k", entry(1, false)}}).substr(4 + 8 + 9 + 17 + 8, encoded_cmsg_len(msg("s1")));
  put_u64(v15, 1);
  put_text(v15, "codex");
  put_text(v15, "s1");
  put_flag(v15, true);
  put_flag(v15, false);
  std::string v8;
  put_u32(v8, 8);
  put_u64(v8, 1);
  put_text(v8, "/a");
  put_i64(v8, 1);
  put_u64(v8, 10);
  put_u64(v8, 1);
  // A version 8 entry ends with its messages, so unlike the version 15 one above nothing follows:
  // no event keys and no flags.
  v8 += payload(22, EntryMap{{"k", entry(1, false)}}).substr(4 + 8 + 9 + 17 + 8, encoded_cmsg_len(msg("s1")));

  enum class Backing { Delta, Rewrite };
  struct Case {
    const char* name;
    std::string bytes;
    CacheGeneration generation;
    Backing backing;
    // False means only that not every entry has to be marked. The case with one marked entry sets
    // it to false although its generation is legacy.
    bool all_marked;
    // Version 16 is the telling case: its bytes are written with an identity, yet the decoded
    // entry must have none. Versions 18, 19 and 21 keep theirs even though their entries are
    // marked for parsing again.
    bool identity_kept;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"storage 4, version 22", encode_cache_base_for(e, ME), CacheGeneration::Current, Backing::Delta, false, true},
           {"storage 4, version 22, one entry marked", encode_cache_base_for(marked, ME),
            CacheGeneration::LegacyReparse, Backing::Rewrite, false, true},
           {"storage 4, version 21", wrap(payload(21, e), 4, 21), CacheGeneration::LegacyReparse, Backing::Rewrite,
            true, true},
           {"storage 4, version 19", wrap(payload(19, e), 4, 19), CacheGeneration::LegacyReparse, Backing::Rewrite,
            true, true},
           {"storage 4, version 18", wrap(payload(18, e), 4, 18), CacheGeneration::LegacyReparse, Backing::Rewrite,
            true, true},
           {"storage 3 of any build", wrap(payload(22, e), 3, 22), CacheGeneration::Current, Backing::Delta, false,
            true},
           {"storage 2 of any build", wrap(payload(22, e), 2, 22), CacheGeneration::Current, Backing::Delta, false,
            true},
           {"bare version 22", payload(22, e), CacheGeneration::Current, Backing::Delta, false, true},
           {"bare version 21", payload(21, e), CacheGeneration::LegacyReparse, Backing::Rewrite, true, true},
           {"bare version 16 in the current shape", payload(16, e), CacheGeneration::LegacyReparse, Backing::Rewrite,
            true, false},
           {"bare version 15", v15, CacheGeneration::LegacyReparse, Backing::Rewrite, true, false},
           {"bare version 8", v8, CacheGeneration::LegacyReparse, Backing::Rewrite, true, false},
       }) {
    write_bytes(dir / "base", c.bytes);
    auto d = decode_cache_for(dir / "base", ME);
    ASSERT_TRUE(d) << c.name << ": " << label(d.error());
    EXPECT_EQ(d->generation, c.generation) << c.name;
    EXPECT_EQ(d->backing.is_rewrite(), c.backing == Backing::Rewrite) << c.name;
    ASSERT_FALSE(d->entries.empty()) << c.name;
    // The checks run per entry, which is why the map is first required to be non-empty; an empty
    // one would pass them without testing anything.
    for (const auto& [key, got] : d->entries) {
      if (c.all_marked) {
        EXPECT_TRUE(got.legacy_needs_reparse) << c.name << " " << key.view();
      }
      EXPECT_EQ(got.identity.has_value(), c.identity_kept) << c.name << " " << key.view();
      EXPECT_EQ(got.msgs.size(), 1u) << c.name << " " << key.view();
    }
  }

  // What the migrations keep of the older shapes.
  write_bytes(dir / "base", v15);
  auto d15 = decode_cache_for(dir / "base", ME);
  ASSERT_TRUE(d15);
  EXPECT_EQ(d15->entries.at("/a").event_keys, (std::vector<CEventKey>{{"codex", "s1"}}));
  EXPECT_TRUE(d15->entries.at("/a").legacy_had_events);
  write_bytes(dir / "base", v8);
  auto d8 = decode_cache_for(dir / "base", ME);
  ASSERT_TRUE(d8);
  EXPECT_EQ(d8->entries.at("/a").mtime, 1);
  EXPECT_EQ(d8->entries.at("/a").size, 10u);
  EXPECT_TRUE(d8->entries.at("/a").event_keys.empty());
  EXPECT_FALSE(d8->entries.at("/a").legacy_had_events);
}

TEST(CacheLoad, WitnessAndInstanceOfTheDecodedBase) {
  TempDir dir;
  const std::string base = encode_cache_base_for(two_entries(), ME);
  write_bytes(dir / "base", base);
  auto d = decode_cache_for(dir / "base", ME);
  ASSERT_TRUE(d);
  const CacheBacking::Delta* delta = d->backing.delta();
  ASSERT_TRUE(delta);
  // The instance ties a journal to its base, so the decoded value must be the one stored in the
  // header; otherwise frames appended later would be ignored on the next load.
  EXPECT_EQ(delta->instance, instance_of(base));
  const auto* w = std::get_if<BaseWitness::Wrapped>(&delta->witness.value);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->len, base.size());
  EXPECT_TRUE(w->modified);
  EXPECT_EQ(w->header, *parse_base_header(base));

  const std::string bare = payload(22, two_entries());
  write_bytes(dir / "bare", bare);
  auto b = decode_cache_for(dir / "bare", ME);
  ASSERT_TRUE(b && b->backing.delta());
  // A bare payload has no header to hold an instance, so the MD5 of the whole file stands in for
  // it. Any change to the file thus gives another instance, and a journal written for the earlier
  // bytes no longer matches.
  EXPECT_EQ(b->backing.delta()->instance, md5(bare));
  EXPECT_TRUE(std::holds_alternative<BaseWitness::Legacy>(b->backing.delta()->witness.value));
}

TEST(CacheLoad, JournalReplay) {
  TempDir dir;
  const std::string base = encode_cache_base_for(two_entries(), ME);
  const CacheInstance inst = instance_of(base);
  const std::string one = journal(inst, {upsert("/c", entry(3))});
  const std::string two = journal(inst, {upsert("/c", entry(3)), remove("/a")});
  // The extra frame is numbered from 2 so that it continues the sequence correctly. Being cut to
  // 60 bytes is then the only reason to reject it, and the valid length must stay at the end of
  // the second frame.
  const std::string torn = two + journal(inst, {upsert("/d", entry(4))}, 2).substr(JOURNAL_HEADER_LEN).substr(0, 60);
  std::string bad_digest = two;
  bad_digest.back() ^= 1;  // the second frame's footer no longer repeats its digest
  // Frames are proved side by side: one whose payload fails its digest must
  // still end the replay before the good frame after it.
  const std::string three = journal(inst, {upsert("/c", entry(3)), remove("/a"), upsert("/d", entry(4))});
  std::string bad_middle = three;
  // one.size() is where the second frame starts, since both journals share the header and first
  // frame. Adding the frame header length reaches the first byte of that frame's payload.
  bad_middle[one.size() + FRAME_HEADER_LEN] ^= 1;
  const std::string put_then_delete = journal(inst, {upsert("/c", entry(3)), remove("/c")});
  const std::string delete_then_put = journal(inst, {remove("/a"), upsert("/a", entry(9))});

  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // nothing: no journal file
    JournalCursor want;
    std::vector<std::string> keys;
  };
  // The arguments are the next sequence number, the journal's size on disk, the length up to the
  // last accepted frame, whether the journal must be started afresh, the number of accepted
  // frames, and the net upserted and deleted keys. A bare header gives 0, 28, 28: it is valid but
  // holds no frames. A journal of another base has a valid length of 0 and needs a reset.
  auto cursor = [](uint64_t seq, uint64_t observed, uint64_t valid, bool reset, uint64_t frames,
                   KeySet upserts = {}, KeySet deletes = {}) {
    return JournalCursor{seq, observed, valid, reset, frames, std::move(upserts), std::move(deletes)};
  };
  for (const Case& c : std::initializer_list<Case>{
           {"no journal", std::nullopt, cursor(0, 0, 0, true, 0), {"/a", "/b"}},
           {"empty journal", "", cursor(0, 0, 0, true, 0), {"/a", "/b"}},
           {"header only", encode_journal_header(inst), cursor(0, 28, 28, false, 0), {"/a", "/b"}},
           {"another base's journal", journal(CacheInstance{1}, {upsert("/c", entry(3))}),
            cursor(0, one.size(), 0, true, 0), {"/a", "/b"}},
           {"first frame from 1", journal(inst, {upsert("/c", entry(3))}, 1), cursor(0, one.size(), 28, false, 0),
            {"/a", "/b"}},
           {"one frame", one, cursor(1, one.size(), one.size(), false, 1, {"/c"}), {"/a", "/b", "/c"}},
           {"two frames and a torn third", torn, cursor(2, torn.size(), two.size(), false, 2, {"/c"}, {"/a"}),
            {"/b", "/c"}},
           {"second frame with a bad footer", bad_digest,
            cursor(1, two.size(), one.size(), false, 1, {"/c"}), {"/a", "/b", "/c"}},
           {"second of three frames with an altered payload", bad_middle,
            cursor(1, three.size(), one.size(), false, 1, {"/c"}), {"/a", "/b", "/c"}},
           {"put then delete", put_then_delete,
            cursor(2, put_then_delete.size(), put_then_delete.size(), false, 2, {}, {"/c"}), {"/a", "/b"}},
           {"delete then put", delete_then_put,
            cursor(2, delete_then_put.size(), delete_then_put.size(), false, 2, {"/a"}, {}), {"/a", "/b"}},
       }) {
    // Every case shares one pair of files, so the journal left by the previous case has to go
    // before a case that expects none.
    write_bytes(dir / "base", base);
    std::filesystem::remove(dir / "base.journal");
    if (c.bytes) write_bytes(dir / "base.journal", *c.bytes);
    auto d = decode_cache_for(dir / "base", ME);
    ASSERT_TRUE(d) << c.name;
    const CacheBacking::Delta* delta = d->backing.delta();
    ASSERT_TRUE(delta) << c.name;
    // The last operation on a key decides which set it is in, never both. Putting and then
    // deleting "/c" leaves it among the deletes, although the base never held it; deleting and
    // then putting "/a" leaves it only among the upserts.
    EXPECT_EQ(delta->cursor->cursor, c.want) << c.name;
    std::vector<std::string> keys;
    for (const auto& [k, e] : d->entries) keys.push_back(k.str());
    EXPECT_EQ(keys, c.keys) << c.name;
  }
  write_bytes(dir / "base.journal", delete_then_put);
  // The key list looks the same whether "/a" is the old entry or the new one. Its mtime tells them
  // apart: 1 in the base, 9 in the journal.
  EXPECT_EQ(decode_cache_for(dir / "base", ME)->entries.at("/a").mtime, 9);
}

TEST(CacheLoad, OlderGenerationReplaysItsJournalAndMarksEveryEntry) {
  TempDir dir;
  const CacheInstance inst{3, 1, 4};
  // The instance is given explicitly so that the journal header can repeat it; a mismatch would
  // drop "/c" and leave two entries instead of three.
  write_bytes(dir / "base", wrap(payload(21, two_entries()), 4, 21, ME, inst));
  write_bytes(dir / "base.journal", journal(inst, {upsert("/c", entry(3))}));
  auto d = decode_cache_for(dir / "base", ME);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->generation, CacheGeneration::LegacyReparse);
  EXPECT_TRUE(d->backing.is_rewrite());
  ASSERT_EQ(d->entries.size(), 3u);
  // The journal's own entry carries the mark too, so it is re-parsed.
  for (const auto& [key, e] : d->entries) EXPECT_TRUE(e.legacy_needs_reparse) << key.view();

  // A journal that carries a marked entry makes a current base a legacy generation.
  const std::string base = encode_cache_base_for(two_entries(), ME);
  Entry marked = entry(3);
  marked.legacy_needs_reparse = true;
  write_bytes(dir / "base", base);
  write_bytes(dir / "base.journal", journal(instance_of(base), {upsert("/c", marked)}));
  auto m = decode_cache_for(dir / "base", ME);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->generation, CacheGeneration::LegacyReparse);
  EXPECT_TRUE(m->backing.is_rewrite());
  // Only the entry from the journal is marked. A current base made legacy by its journal does not
  // pass the mark on to its other entries, unlike a base of an older version.
  EXPECT_FALSE(m->entries.at("/a").legacy_needs_reparse);

  // And one that replaces a current base's only marked entry leaves it current.
  EntryMap with_mark = two_entries();
  with_mark["/b"].legacy_needs_reparse = true;
  const std::string marked_base = encode_cache_base_for(with_mark, ME);
  write_bytes(dir / "base", marked_base);
  // The generation has to be judged after the replay. Judged from the base alone, the mark on "/b"
  // would force a rewrite although the journal has already replaced that entry.
  write_bytes(dir / "base.journal", journal(instance_of(marked_base), {upsert("/b", two_entries().at("/b"))}));
  auto cleared = decode_cache_for(dir / "base", ME);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->generation, CacheGeneration::Current);
  EXPECT_FALSE(cleared->backing.is_rewrite());
}

TEST(IngestCacheLoad, ConstructorsOverEachOutcome) {
  TempDir dir;
  write_bytes(dir / "current", encode_cache_base_for(two_entries(), ME));
  write_bytes(dir / "legacy", wrap(payload(21, two_entries()), 4, 21));
  write_bytes(dir / "foreign", encode_cache_base_for(two_entries(), OTHER));
  write_bytes(dir / "corrupt", encode_cache_base_for(two_entries(), ME) + "x");

  // The fields are filled by position, both in the lambda and in the table rows, so a new flag
  // must be added at the same place in all of them. The defaulted comparison checks the whole set
  // at once.
  struct Flags {
    size_t entries;
    bool rewrite, write_blocked, warm, force_reparse, repair_mode, allow_stable_deletions, discarded_base,
        last_good_base;
    bool operator==(const Flags&) const = default;
  };
  auto flags = [](const IngestCache& c) {
    return Flags{c.entries().size(), c.backing().is_rewrite(), c.write_blocked(),        c.warm(),
                 c.force_reparse(),  c.repair_mode(),          c.allow_stable_deletions(), c.discarded_base(),
                 c.last_good_base()};
  };
  struct Case {
    const char* file;
    // A plain load forces parsing again only for a legacy base, while repair does so always and is
    // never warm. A guarded retry over a current base stays warm and appendable, and it alone
    // allows stable deletions. Repair and retry report a discarded base when none could be
    // decoded, even if the file was missing; a plain load leaves that flag unset. Only a foreign
    // base blocks writing.
    Flags load, repair, retry;
    std::optional<R> refusal;
  };
  //                              n  rewr  block  warm   force  repair stable discard good
  for (const Case& c : std::initializer_list<Case>{
           {"missing",
            {0, true, false, false, false, false, false, false, false},
            {0, true, false, false, true, true, false, true, false},
            {0, true, false, false, true, true, true, true, false},
            R::MissingFile},
           {"current",
            {2, false, false, true, false, false, false, false, true},
            {2, true, false, false, true, true, false, false, true},
            {2, false, false, true, false, true, true, false, true},
            std::nullopt},
           {"legacy",
            {2, true, false, false, true, false, false, false, true},
            {2, true, false, false, true, true, false, false, true},
            {2, true, false, false, true, true, true, false, true},
            std::nullopt},
           {"foreign",
            {0, true, true, false, false, false, false, false, false},
            {0, true, true, false, true, true, false, true, false},
            {0, true, true, false, true, true, true, true, false},
            R::ForeignOwner},
           {"corrupt",
            {0, true, false, false, false, false, false, false, false},
            {0, true, false, false, true, true, false, true, false},
            {0, true, false, false, true, true, true, true, false},
            R::BaseLengthMismatch},
       }) {
    EXPECT_EQ(flags(IngestCache::load_for_writer(dir / c.file, ME)), c.load) << c.file << " load";
    // Repair and retry return the refusal next to the cache, since the empty cache they fall back
    // to can't say why the base was not used.
    auto [repaired, repair_refusal] = IngestCache::repair_for_writer(dir / c.file, ME);
    EXPECT_EQ(flags(repaired), c.repair) << c.file << " repair";
    EXPECT_EQ(repair_refusal, c.refusal) << c.file << " repair";
    auto [retried, retry_refusal] = IngestCache::guarded_retry_for_writer(dir / c.file, ME);
    EXPECT_EQ(flags(retried), c.retry) << c.file << " guarded_retry";
    EXPECT_EQ(retry_refusal, c.refusal) << c.file << " guarded_retry";
  }
  EXPECT_EQ(flags(IngestCache::cold()), (Flags{0, true, false, false, false, false, false, false, false}));
}

// A full run of some agents drops what they cached and nothing else: the
// other agents' entries stay for their next runs to compare with.
TEST(IngestCacheLoad, ColdForSomeAgentsKeepsEveryOtherAgentsEntries) {
  TempDir dir;
  // Each dropped entry has a near neighbour that must stay: "projects-old" shares the text of the
  // root but is a different directory, the crush token has the same id as the cursor one, and the
  // cline snapshot differs from the kimi one only by agent.
  EntryMap entries = {{"/home/.claude/projects/p/a.jsonl", entry(1)},
                      {"/home/.claude/projects-old/b.jsonl", entry(2)},
                      {"/home/.codex/sessions/c.jsonl", entry(3)},
                      {token_source_key("cursor", "t1"), entry(4)},
                      {token_source_key("crush", "t1"), entry(5)},
                      {snapshot_source_key("kimi"), entry(6)},
                      {snapshot_source_key("cline"), entry(7)}};
  write_bytes(dir / "current", encode_cache_base_for(entries, ME));
  write_bytes(dir / "corrupt", encode_cache_base_for(entries, ME) + "x");
  const std::vector<std::filesystem::path> roots = {"/home/.claude/projects"};

  const IngestCache c = IngestCache::cold_for_writer(dir / "current", ME, {"claude", "cursor", "kimi"}, roots);
  std::vector<std::string> kept;
  for (const auto& [key, e] : c.entries()) kept.push_back(key.str());
  // The order is that of the map's keys. Snapshot and token keys begin with a zero byte and so
  // sort before paths, with snapshots ahead of tokens.
  EXPECT_EQ(kept, (std::vector<std::string>{snapshot_source_key("cline"), token_source_key("crush", "t1"),
                                            "/home/.claude/projects-old/b.jsonl", "/home/.codex/sessions/c.jsonl"}));
  EXPECT_EQ(c.entries().at("/home/.codex/sessions/c.jsonl"), entry(3));
  // Saved whole, and cold in every other way.
  EXPECT_TRUE(c.backing().is_rewrite());
  EXPECT_FALSE(c.warm() || c.force_reparse() || c.repair_mode() || c.last_good_base() || c.write_blocked());
  // The dropped entries are not listed as deleted. The rewrite saves the remaining map as a whole,
  // so their absence is enough.
  EXPECT_TRUE(c.dirty().empty() && c.deleted().empty() && c.touched().empty());

  // Without a base that decodes there are no other agents' entries to keep, so the result is
  // simply empty and not an error.
  for (const char* file : {"corrupt", "missing"})
    EXPECT_TRUE(IngestCache::cold_for_writer(dir / file, ME, {"claude"}, roots).entries().empty()) << file;
}

}  // namespace
}  // namespace quorl::ingest_cache

namespace quorl::ingest_cache {
namespace {

// Builds a version 8 payload whose entries have a fixed mtime of 5, a size of 6 and a message
// count of 0. With no messages, whatever a test learns about events must come from outside the
// base.
std::string v8_payload(std::initializer_list<std::string> keys) {
  std::string b;
  put_u32(b, 8);
  put_u64(b, keys.size());
  for (const std::string& k : keys) {
    put_text(b, k);
    put_i64(b, 5);
    put_u64(b, 6);
    put_u64(b, 0);  // no messages
  }
  return b;
}

TEST(CacheLoad, VersionEightTakesEventfulSourcesFromIntakeStats) {
  TempDir dir;
  // The s suffix matters: these keys contain zero bytes, and a plain literal would end at the
  // first one, leaving an empty key.
  const std::string tok = "\0tok\0crush\0sess1"s;
  write_bytes(dir / "base", v8_payload({"/a", "/b", tok}));
  // Only a positive whole number counts as having events, so "/b" (a string), "/c" (negative),
  // "/d" (a fraction) and "/e" (zero) are left out. An unknown or absent agent does not matter:
  // "x" and "y" are kept under their own names.
  write_bytes(dir / "intake_stats.json", R"({"version": 3, "files": {
      "/a": {"agent": "codex", "events": 2},
      "/b": {"agent": "codex", "events": "3"},
      "/c": {"agent": "claude", "events": -1},
      "/d": {"agent": "claude", "events": 1.5},
      "/e": {"agent": "claude", "events": 0},
      "kimi-id": {"agent": "kimi", "events": 3},
      "\u0000quorl-intake-token-v1\u0000[\"/db\",\"sess1\"]": {"agent": "crush", "events": 1},
      "x": {"agent": "nosuch", "events": 4},
      "y": {"events": 5}
  }})");
  // Some sources appear twice, once under the key in the statistics and once under the key the
  // cache uses. The kimi id also yields that agent's snapshot key, and the crush token for "/db"
  // and "sess1" also yields the cache's token key, which leaves out the database path.
  const KeySet want{"/a",
                    "kimi-id",
                    "\0snapshot\0kimi"s,
                    "\0quorl-intake-token-v1\0[\"/db\",\"sess1\"]"s,
                    tok,
                    "x",
                    "y"};
  EXPECT_EQ(legacy_eventful_keys(dir / "base"), want);

  auto d = decode_cache_for(dir / "base", ME);
  ASSERT_TRUE(d);
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& [k, e] : d->entries) {
    EXPECT_TRUE(e.legacy_needs_reparse) << k.view();
    got.emplace_back(k.str(), e.legacy_had_events);
  }
  // The Always agent's history held only events: a sentinel keeps them.
  const std::vector<std::pair<std::string, bool>> want_entries{
      {"\0snapshot\0kimi"s, true}, {tok, true}, {"/a", true}, {"/b", false}};
  EXPECT_EQ(got, want_entries);
  const Entry& sentinel = d->entries.at("\0snapshot\0kimi"s);
  EXPECT_EQ(sentinel.mtime, 0);
  EXPECT_EQ(sentinel.size, 0u);
  EXPECT_TRUE(sentinel.msgs.empty());
  EXPECT_FALSE(sentinel.identity);

  // Broken JSON, a list where an object is expected and an empty file all count as no statistics,
  // so a damaged file costs the event hints but does not stop the load.
  for (const char* bad : {"{not json", R"({"files": []})", R"([1, 2])", ""}) {
    write_bytes(dir / "intake_stats.json", bad);
    EXPECT_TRUE(legacy_eventful_keys(dir / "base").empty()) << bad;
  }
  std::filesystem::remove(dir / "intake_stats.json");
  auto plain = decode_cache_for(dir / "base", ME);
  ASSERT_TRUE(plain);
  // Three entries instead of four: without statistics no sentinel is made.
  EXPECT_EQ(plain->entries.size(), 3u);
  for (const auto& [k, e] : plain->entries) EXPECT_FALSE(e.legacy_had_events) << k.view();
  // A bare file name has no parent directory to look in, and the lookup must cope with that empty
  // path.
  EXPECT_TRUE(legacy_eventful_keys("base-without-directory").empty());
}

}  // namespace
}  // namespace quorl::ingest_cache
