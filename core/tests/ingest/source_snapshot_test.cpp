/*
 * Tests the byte form of a source inventory and the functions that derive one inventory from
 * another. Most tests build a SourceSnapshot in memory with the small builders below, encode it,
 * pass the bytes to the function under test, and compare the result either as bytes or after
 * decoding. Some expectations index adapters by position or poke bytes at computed offsets, so
 * they depend on the fixed field values of file() and on the record order in sample(). The made-up
 * paths under /h must not exist on the machine, because publication_inventory looks at the disk;
 * one test builds a real temporary tree to exercise that lookup.
 */
#include "ingest/source_snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

#include "bytes.h"
#include "fs/path_components.h"
#include "ingest_cache/snapshot_agents.h"
#include "support/temp_tree.h"

namespace quorl {
namespace {

using namespace std::string_literals;

// Little-endian layout: format version 11 in 4 bytes, cache schema word 22 in 4, label length 3 in
// 8, the label, adapter count 0 in 8, then one byte for the complete flag: 4+4+8+3+8+1 = 28. The
// literal is split before "all" because a hex escape takes every hex digit that follows, and "a"
// is one. The s suffix keeps the zero bytes, at which a plain C string would end.
const std::string EMPTY_ALL =
    "\x0b\x00\x00\x00\x16\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00"
    "all\x00\x00\x00\x00\x00\x00\x00\x00\x01"s;

// The time, the nanosecond part 5 and the metadata token 42 are fixed on purpose: the order test
// needs 6 to be later than the default, and the stamp test expects token 42 back. Change them here
// and those expectations must change too.
SourceFile file(std::string agent, std::string path, uint64_t len = 1, std::optional<uint64_t> hash = std::nullopt) {
  return SourceFile{std::move(agent), std::move(path), len, 1'700'000'000, 5, ChangeToken::from_metadata(42), hash};
}

// Later tests address these records by index: 0 is crush with tokens and no files, 1 is kimi with
// an issue, 2 is opencode with a database and its -wal file. Between them they cover both token
// forms, a present and an absent content hash, and a complete and an incomplete record. Insert new
// records at the end or adjust the indices.
SourceSnapshot sample() {
  Sha256Digest digest{};
  // The largest value is 31 * 7 = 217, which still fits in a byte, so all 32 bytes differ and a
  // shifted or swapped byte would show up in the round trip.
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(i * 7);
  // The hash lies above the signed 64-bit maximum, so it survives the round trip only if it is
  // handled as unsigned. Length 0 together with a present hash also keeps the two fields from
  // being mistaken for each other.
  SourceFile hashed = file("kimi", "/h/.kimi/sessions/a/b/context.jsonl", 0, 14695981039346656037u);
  SourceFile content = file("opencode", "/h/.local/share/opencode/opencode.db", 4096);
  content.change_token = ChangeToken::from_sha256(digest);
  SourceSnapshot s;
  s.label = "all";
  // The first token key contains zero bytes, so keys have to be written with their length and not
  // as C strings; the s suffix is what keeps those bytes in the literal.
  s.adapters = {
      AdapterSnapshot{"crush", {}, {{"\0ns\0s1"s, "u:1:x:00:h:1"}, {"id", "tok"}}, {}, true},
      AdapterSnapshot{"kimi",
                      {hashed},
                      {},
                      {{"kimi", "/h/.kimi/sessions/x", "unsupported-link", "symlink sources are not followed"}},
                      false},
      AdapterSnapshot{
          "opencode", {content, file("opencode", "/h/.local/share/opencode/opencode.db-wal")}, {}, {}, true},
  };
  // Set by hand because the encoder stores this flag as given and does not work it out from the
  // records. It is false here to agree with the incomplete kimi record.
  s.complete = false;
  return s;
}

TEST(SourceSnapshot, EmptySnapshotHasItsFixedBytes) {
  SourceSnapshot empty;
  empty.label = "all";
  auto bytes = encode_source_snapshot(empty);
  ASSERT_TRUE(bytes);
  // Comparing with literal bytes pins the format itself. A round trip alone would still pass if
  // encoder and decoder changed together, while inventories already stored would stop being
  // readable.
  EXPECT_EQ(*bytes, EMPTY_ALL);
  EXPECT_EQ(bytes->size(), 28u);
  auto decoded = decode_source_snapshot(EMPTY_ALL);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, empty);
  EXPECT_TRUE(snapshot_complete(EMPTY_ALL));
  EXPECT_TRUE(snapshot_issues(EMPTY_ALL).empty());
}

TEST(SourceSnapshot, RoundTripsEveryFieldForm) {
  SourceSnapshot s = sample();
  auto bytes = encode_source_snapshot(s);
  ASSERT_TRUE(bytes);
  auto decoded = decode_source_snapshot(*bytes);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(*decoded, s);
  // SourceFile equality compares paths by component, so "/a//b" equals "/a/b" and the comparison
  // above would not notice a respelled path. Encoding again and comparing bytes does.
  EXPECT_EQ(encode_source_snapshot(*decoded), bytes);
  EXPECT_FALSE(snapshot_complete(*bytes));
  EXPECT_EQ(snapshot_issues(*bytes), s.adapters[1].issues);

  // A SourceFile with a metadata token takes 49 bytes besides its texts; a
  // content hash adds 8, a content digest 24.
  std::string one;
  ASSERT_TRUE(serialize_source_file(one, file("a", "bc")));
  // The 49 bytes are two 8-byte text lengths, 8 for the length, 8 for the seconds, 4 for the
  // nanoseconds, 12 for the token (a 4-byte form and an 8-byte value) and 1 for the option tag.
  // With "a" and "bc" that makes 49 + 1 + 2 = 52.
  EXPECT_EQ(one.size(), 49u + 3u);
  one.clear();
  ASSERT_TRUE(serialize_source_file(one, s.adapters[1].files[0]));
  EXPECT_EQ(one.size(), 49u + 4u + s.adapters[1].files[0].path.size() + 8u);
  one.clear();
  ASSERT_TRUE(serialize_source_file(one, s.adapters[2].files[0]));
  // A digest takes 32 bytes where a metadata value takes 8, hence 24 more; the 4-byte form tag is
  // there in both cases.
  EXPECT_EQ(one.size(), 49u + 8u + s.adapters[2].files[0].path.size() + 24u);
}

TEST(SourceSnapshot, PathsThatAreNotUtf8CannotBeEncoded) {
  std::string out;
  // The byte ff can occur nowhere in UTF-8. The second path below fails differently: c3 opens a
  // two-byte sequence, but a full stop follows instead of a continuation byte. One bad path makes
  // the whole snapshot fail to encode, not just its own file.
  auto bad = serialize_source_file(out, file("claude", "/h/\xff.jsonl"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "path contains invalid UTF-8 characters");
  SourceSnapshot s;
  s.adapters.push_back(AdapterSnapshot{"claude", {file("claude", "/h/\xc3.jsonl")}, {}, {}, true});
  EXPECT_FALSE(encode_source_snapshot(s));
}

// Readers treat bytes that do not decode as an absent snapshot.
TEST(SourceSnapshot, DamagedBytesReadAsAbsent) {
  std::string sample_bytes = *encode_source_snapshot(sample());
  std::string bad_flag = EMPTY_ALL;
  bad_flag.back() = '\x02';
  std::string bad_label = EMPTY_ALL;
  // Byte 8 is the lowest byte of the label length, so the length becomes 64 while 20 - 8 = 12
  // bytes are left after that field.
  bad_label[8] = '\x40';  // label length points past the end
  std::string not_utf8 = EMPTY_ALL;
  // Byte 16 is the first letter of the label: 4 + 4 + 8 bytes come before it.
  not_utf8[16] = '\xff';
  std::string huge_count = EMPTY_ALL;
  // The adapter count starts at 4 + 4 + 8 + 3 = 19. It becomes the largest signed 64-bit value, so
  // a decoder that reserved room for the count before checking it against the input would try to
  // allocate far too much.
  huge_count.replace(19, 8, "\xff\xff\xff\xff\xff\xff\xff\x7f"s);
  // The kimi file's option tag and the opencode file's token form.
  std::string bad_option = sample_bytes;
  // From the end of the path's 13-character file name, skip length (8), seconds (8), nanoseconds
  // (4) and metadata token (12) to reach the option tag. The assertion below checks that the tag
  // is 1, so a change of layout fails there and not by damaging some other byte.
  size_t kimi_hash = sample_bytes.find("context.jsonl") + 13 + 8 + 8 + 4 + 12;
  ASSERT_EQ(bad_option[kimi_hash], '\x01');
  bad_option[kimi_hash] = '\x02';
  std::string bad_form = sample_bytes;
  // The same walk, stopping before the token: the first match is the database path, and its form
  // tag of 1 marks a content digest. The -wal path comes later in the bytes and is not reached by
  // find().
  size_t db_token = sample_bytes.find("opencode.db") + 11 + 8 + 8 + 4;
  ASSERT_EQ(bad_form[db_token], '\x01');
  bad_form[db_token] = '\x02';
  struct Case {
    std::string_view name;
    std::string bytes;
  };
  for (const Case& c :
       std::initializer_list<Case>{{"empty", ""},
                                   {"seven bytes", EMPTY_ALL.substr(0, 7)},
                                   {"no complete flag", EMPTY_ALL.substr(0, 27)},
                                   {"flag 2", bad_flag},
                                   {"label past the end", bad_label},
                                   {"label not UTF-8", not_utf8},
                                   {"count beyond the input", huge_count},
                                   {"option tag 2", bad_option},
                                   {"token form 2", bad_form},
                                   {"truncated sample", sample_bytes.substr(0, sample_bytes.size() - 1)}}) {
    // Each damaged input goes through the decoder and every reader. The decoder reports
    // invalid_data; the readers have no error to return and fall back to false or empty. The view
    // is the exception, as it also says that it failed, which lets a caller tell damage from an
    // inventory without agents.
    auto decoded = decode_source_snapshot(c.bytes);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().kind(), ErrorKind::invalid_data) << c.name;
    EXPECT_FALSE(snapshot_complete(c.bytes)) << c.name;
    EXPECT_TRUE(snapshot_issues(c.bytes).empty()) << c.name;
    auto agents = snapshot_agents_and_paths(c.bytes);
    EXPECT_TRUE(agents.agents.empty() && agents.paths.empty()) << c.name;
    auto view = source_snapshot_view(c.bytes);
    EXPECT_TRUE(view.failed && view.agents.empty()) << c.name;
  }
}

TEST(SourceSnapshot, VersionWordsAreLeftToReaders) {
  std::string old = EMPTY_ALL;
  // The first word becomes 10. Decoding accepts it and hands the number on, so callers that care
  // must compare it themselves; snapshot_complete does, and answers false although the flag byte
  // is still 1.
  old[0] = '\x0a';
  auto decoded = decode_source_snapshot(old);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->format_version, 10u);
  EXPECT_FALSE(snapshot_complete(old));
  std::string other_cache = EMPTY_ALL;
  other_cache[4] = '\x15';
  EXPECT_TRUE(snapshot_complete(other_cache)) << "the cache schema word is not compared";
  EXPECT_TRUE(snapshot_complete(EMPTY_ALL + "trailing bytes"));
  // The view refuses another format version; its agents and paths still read.
  SourceSnapshot s = sample();
  s.format_version = 10;
  const std::string old_sample = *encode_source_snapshot(s);
  EXPECT_TRUE(source_snapshot_view(old_sample).failed);
  EXPECT_FALSE(snapshot_agents_and_paths(old_sample).paths.empty());
}

// An agent counts when its record has files or tokens: crush has tokens alone and stays, while pi
// has nothing but an issue and drops out. The -wal, -shm and -journal files beside the database
// are not listed as paths, as they come and go with its use.
TEST(SourceSnapshot, AgentsAndPathsLeaveSidecarsAndEmptyAdaptersOut) {
  SourceSnapshot s = sample();
  s.adapters.push_back(AdapterSnapshot{"pi", {}, {}, {{"pi", "/h/.pi", "io-error", "x"}}, false});
  s.adapters[2].files.push_back(file("opencode", "/h/.local/share/opencode/opencode.db-shm"));
  s.adapters[2].files.push_back(file("opencode", "/h/.local/share/opencode/opencode.db-journal"));
  auto got = snapshot_agents_and_paths(*encode_source_snapshot(s));
  EXPECT_EQ(got.agents, (std::set<std::string>{"crush", "kimi", "opencode"}));
  EXPECT_EQ(got.paths, (std::set<std::string, PathTextLess>{"/h/.kimi/sessions/a/b/context.jsonl",
                                                            "/h/.local/share/opencode/opencode.db"}));

  // Taken from the cache's view and added to what is already expected: the
  // same agents and paths, nothing doubled.
  std::set<std::string, std::less<>> agents{"crush"};
  std::set<std::string, PathTextLess> paths{"/h/.kimi/sessions/a/b/context.jsonl", "/h/elsewhere"};
  // The sets passed in are added to, not replaced: "/h/elsewhere" survives, and the kimi path that
  // was already there stays single.
  ingest_cache::add_expected_sources(source_snapshot_view(*encode_source_snapshot(s)), agents, paths);
  EXPECT_EQ(agents, (std::set<std::string, std::less<>>{"crush", "kimi", "opencode"}));
  EXPECT_EQ(paths, (std::set<std::string, PathTextLess>{"/h/.kimi/sessions/a/b/context.jsonl",
                                                        "/h/.local/share/opencode/opencode.db", "/h/elsewhere"}));
}

// A scoped run's inventory: its own records, and the others' as the last
// inventory had them; its own records alone give back what it observed.
TEST(ScopedInventory, CarriesTheOthersRecordsAndGivesBackItsOwn) {
  // In this test the label decides which record belongs to the run. with_others_carried keeps the
  // run's own record and takes the rest from the earlier inventory; observed_records reverses that
  // by keeping the record the label names. Under the label "all" every record is the run's own, so
  // nothing is removed.
  const std::string before = *encode_source_snapshot(sample());
  SourceSnapshot scoped;
  scoped.label = "opencode";
  scoped.adapters = {AdapterSnapshot{"opencode", {file("opencode", "/h/.local/share/opencode/opencode.db", 8192)}, {}, {},
                                     true}};
  const std::string own = *encode_source_snapshot(scoped);

  const std::string carried = with_others_carried(own, before);
  SourceSnapshot want = sample();
  want.label = "opencode";
  want.adapters[2] = scoped.adapters[0];
  want.complete = false;  // kimi's record is not
  EXPECT_EQ(decode_source_snapshot(carried), want);
  // Equality of bytes, not just of records: the complete flag must return to true as well,
  // although the carried inventory was incomplete because of kimi.
  EXPECT_EQ(observed_records(carried), own);
  EXPECT_EQ(observed_records(before), before);

  // Another scoped run after it: its own record replaces the carried one.
  SourceSnapshot crush;
  crush.label = "crush";
  crush.adapters = {AdapterSnapshot{"crush", {}, {{"id", "tok2"}}, {}, true}};
  const std::string crush_own = *encode_source_snapshot(crush);
  want.label = "crush";
  want.adapters[0] = crush.adapters[0];
  // The opencode record comes from the previous scoped run, with length 8192 and not the 4096 of
  // the first inventory. Carrying therefore chains: each run passes on the newest record it was
  // given for the others.
  const std::string recarried = with_others_carried(crush_own, carried);
  EXPECT_EQ(decode_source_snapshot(recarried), want);
  EXPECT_EQ(observed_records(recarried), crush_own);

  // Nothing to carry from bytes that do not decode, or of another format
  // version; bytes that do not decode are their own records.
  SourceSnapshot old = sample();
  old.format_version = 10;
  for (const std::string& previous : {std::string(), before.substr(0, before.size() - 1),
                                      *encode_source_snapshot(old), EMPTY_ALL})
    EXPECT_EQ(with_others_carried(own, previous), own) << previous.size();
  // Nor is anything left out of those, or under a label no run selects by.
  SourceSnapshot audit = want;
  audit.label = "stores";
  for (const std::string& bytes : {std::string("\x0b"), *encode_source_snapshot(old), *encode_source_snapshot(audit)})
    EXPECT_EQ(observed_records(bytes), bytes) << bytes.size();
}

// What a first scoped run carries for the others: an empty, complete record
// of every agent, so that none of them is left unaccounted for.
TEST(ScopedInventory, OfAFirstPublicationHoldsNothingOfTheOthers) {
  SourceSnapshot scoped;
  scoped.label = "opencode";
  scoped.adapters = {AdapterSnapshot{"opencode", {file("opencode", "/h/.local/share/opencode/opencode.db", 8192)}, {}, {},
                                     true}};
  const std::string own = *encode_source_snapshot(scoped);
  // Starting from the empty inventory, the other nine agents appear with complete, empty records.
  // With no bytes at all as the previous inventory, only the run's own record would be there, as
  // the test above shows.
  const std::string carried = with_others_carried(own, empty_publication_inventory());
  auto decoded = decode_source_snapshot(carried);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->complete);
  EXPECT_EQ(decoded->label, "opencode");
  std::vector<std::string> names;
  for (const AdapterSnapshot& a : decoded->adapters) {
    names.push_back(a.name);
    if (a.name == "opencode") {
      EXPECT_EQ(a, scoped.adapters[0]);
    } else {
      EXPECT_TRUE(a.files.empty() && a.tokens.empty() && a.issues.empty() && a.complete) << a.name;
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"antigravity", "claude", "cline", "codex", "crush", "cursor", "gemini",
                                             "kimi", "opencode", "pi"}));
  EXPECT_EQ(observed_records(carried), own);
}

// The files of each record as "agent path len", its issues' paths, and
// whether it is complete; "none" where no inventory is made.
std::vector<std::string> listing(const std::optional<std::string>& bytes) {
  if (!bytes) return {"none"};
  auto decoded = decode_source_snapshot(*bytes);
  if (!decoded) return {"undecodable"};
  std::vector<std::string> out;
  for (const AdapterSnapshot& a : decoded->adapters) {
    for (const SourceFile& f : a.files) out.push_back(a.name + " " + f.path + " " + std::to_string(f.len));
    for (const SourceIssue& i : a.issues) out.push_back(a.name + " issue " + i.path);
    if (!a.complete) out.push_back(a.name + " incomplete");
  }
  out.push_back(decoded->complete ? "complete" : "incomplete");
  return out;
}

// The snapshot's own flag stays at its default of true, so pass complete records here; an
// incomplete one would not lower the flag.
std::string inventory_of(std::vector<AdapterSnapshot> adapters) {
  SourceSnapshot s;
  s.label = "all";
  s.adapters = std::move(adapters);
  return *encode_source_snapshot(s);
}

TEST(PublicationInventory, UnreadSourcesTakenInOrder) {
  // Length 1 marks a file as observed now and length 9 one from the last inventory, so each
  // expected line shows where it came from. "/h/pq/d" guards the prefix test: its text begins with
  // "/h/p", but it is not below that directory and must stay in every case that names "/h/p".
  const std::string now = inventory_of({AdapterSnapshot{
      "claude", {file("claude", "/h/p/a"), file("claude", "/h/p/b"), file("claude", "/h/p/sub/c"), file("claude", "/h/pq/d")},
      {}, {}, true}});
  const std::string before = inventory_of({AdapterSnapshot{
      "claude",
      {file("claude", "/h/p/a", 9), file("claude", "/h/p/sub/c", 9), file("claude", "/h/p/sub/y", 9), file("claude", "/h/p/x", 9)},
      {}, {}, true}});
  const SourceIssue read{"claude", "/h/p/a", "source-invalid", "not JSON"};
  using Unread = std::vector<UnreadSource>;
  struct Case {
    std::string_view name;
    Unread unread;
    std::vector<std::string> want;
    std::optional<std::string> previous = std::nullopt;
  };
  // Serving "/h/p" swaps the whole subtree: b goes because the last inventory lacks it, and sub/y
  // and x return although the observation lacks them. Only "/h/pq/d", outside the directory, keeps
  // its length of 1.
  const std::vector<std::string> served_p = {"claude /h/p/a 9", "claude /h/p/sub/c 9", "claude /h/p/sub/y 9",
                                             "claude /h/p/x 9", "claude /h/pq/d 1", "complete"};
  // Fields after the path are served, read_in_part and the read issue. Order counts where sources
  // overlap: with "/h/p" served first, an unserved sub/c is then removed, while the other way
  // round the directory brings sub/c back with length 9. The previous sub/y and x are missing from
  // the unserved cases because nothing exists at those paths on disk. An unread source of an agent
  // without a record changes nothing, not even by its issue. If the source is served but the last
  // inventory has no record of the agent, no inventory is made.
  for (const Case& c : std::vector<Case>{
           {"a file not served goes", {{"claude", "/h/p/a", false, false, std::nullopt}},
            {"claude /h/p/b 1", "claude /h/p/sub/c 1", "claude /h/pq/d 1", "complete"}},
           {"a served directory holds what the last inventory held below it", {{"claude", "/h/p", true, false, std::nullopt}}, served_p},
           {"a served directory, then a file below it not served",
            {{"claude", "/h/p", true, false, std::nullopt}, {"claude", "/h/p/sub/c", false, false, std::nullopt}},
            {"claude /h/p/a 9", "claude /h/p/sub/y 9", "claude /h/p/x 9", "claude /h/pq/d 1", "complete"}},
           {"a file not served, then its directory served",
            {{"claude", "/h/p/sub/c", false, false, std::nullopt}, {"claude", "/h/p", true, false, std::nullopt}}, served_p},
           {"a directory spelled otherwise", {{"claude", "/h//p/sub/", true, false, std::nullopt}},
            {"claude /h/p/a 1", "claude /h/p/b 1", "claude /h/p/sub/c 9", "claude /h/p/sub/y 9", "claude /h/pq/d 1",
             "complete"}},
           {"the empty path holds every file", {{"claude", "", false, false, std::nullopt}}, {"complete"}},
           {"a directory read in part keeps its files", {{"claude", "/h/p", false, true, std::nullopt}},
            {"claude /h/p/a 1", "claude /h/p/b 1", "claude /h/p/sub/c 1", "claude /h/pq/d 1", "complete"}},
           {"a file not served, then its directory read in part",
            {{"claude", "/h/p/a", false, false, std::nullopt}, {"claude", "/h/p", false, true, std::nullopt}},
            {"claude /h/p/b 1", "claude /h/p/sub/c 1", "claude /h/pq/d 1", "complete"}},
           {"a directory served, then a file below it read in part",
            {{"claude", "/h/p", true, false, std::nullopt}, {"claude", "/h/p/sub/c", false, true, std::nullopt}}, served_p},
           {"a read issue stays in the record", {{"claude", "/h/p/a", false, false, read}},
            {"claude /h/p/b 1", "claude /h/p/sub/c 1", "claude /h/pq/d 1", "claude issue /h/p/a", "claude incomplete",
             "incomplete"}},
           {"an agent without a record here", {{"codex", "/h/p", true, false, read}},
            {"claude /h/p/a 1", "claude /h/p/b 1", "claude /h/p/sub/c 1", "claude /h/pq/d 1", "complete"}},
           {"served where the last inventory has no record", {{"claude", "/h/p", true, false, std::nullopt}}, {"none"}, EMPTY_ALL},
       }) {
    EXPECT_EQ(listing(publication_inventory(now, c.previous.value_or(before), c.unread)), c.want) << c.name;
  }
}

// The inventory as one pass per unread source over every file made it.
std::optional<std::string> inventory_source_by_source(std::string_view candidate, std::string_view previous,
                                                      std::span<const UnreadSource> unread) {
  auto out = decode_source_snapshot(candidate);
  auto before = decode_source_snapshot(previous);
  // Each source works on what the ones before it left. One that is neither served nor read in part
  // can remove files an earlier directory restored, and a later directory can restore files an
  // earlier source removed. Reordering the list changes the result.
  for (const UnreadSource& u : unread) {
    auto now = std::ranges::find(out->adapters, u.agent, &AdapterSnapshot::name);
    if (now == out->adapters.end()) continue;
    // Reading in part leaves the list as it stands at this point; it does not bring back an
    // observed file that an earlier source removed. If the source is also served, the old files
    // join the observed ones and both versions remain.
    if (!u.read_in_part)
      std::erase_if(now->files, [&](const SourceFile& f) { return path_starts_with(f.path, u.path); });
    if (u.served) {
      auto then = std::ranges::find(before->adapters, u.agent, &AdapterSnapshot::name);
      if (then == before->adapters.end()) return std::nullopt;
      for (const SourceFile& f : then->files)
        if (path_starts_with(f.path, u.path)) now->files.push_back(f);
    }
    if (u.read_issue) now->issues.push_back(*u.read_issue);
  }
  // The flag is computed afresh from every record, including those without an unread source, so a
  // single issue anywhere makes the inventory incomplete.
  out->complete = true;
  for (AdapterSnapshot& a : out->adapters) {
    // Sorting has to come before unique, which drops neighbouring equals only. Duplicates do
    // arise: two overlapping served sources, both read in part, would each append the same old
    // file.
    std::ranges::sort(a.files);
    a.files.erase(std::unique(a.files.begin(), a.files.end()), a.files.end());
    std::ranges::sort(a.issues);
    a.issues.erase(std::unique(a.issues.begin(), a.issues.end()), a.issues.end());
    a.complete = a.complete && a.issues.empty();
    out->complete = out->complete && a.complete;
  }
  return encode_source_snapshot(*out).value();
}

TEST(PublicationInventory, ManyUnreadSourcesAsOneAtATime) {
  // Thousands of broken files in a few directories, some of them and some
  // directories served, in an order where they overlap both ways.
  std::vector<SourceFile> now_files, then_files;
  for (int i = 0; i < 2000; ++i) {
    // Files spread over 9 by 4 directory names so that one directory source covers many of them.
    // Those with i % 10 == 3 exist only in the last inventory, those with 7 only in the
    // observation, and the rest in both with lengths 2 and 1.
    const std::string path = "/h/p" + std::to_string(i % 9) + "/s" + std::to_string(i % 4) + "/f" + std::to_string(i);
    if (i % 10 != 3) now_files.push_back(file("claude", path, 1));
    if (i % 10 != 7) then_files.push_back(file("claude", path, 2));
  }
  std::ranges::sort(now_files);
  std::ranges::sort(then_files);
  const std::string now = inventory_of({AdapterSnapshot{"claude", now_files, {}, {}, true},
                                        AdapterSnapshot{"pi", {file("pi", "/h/p1/s1/f1")}, {}, {}, true}});
  const std::string before = inventory_of({AdapterSnapshot{"claude", then_files, {}, {}, true},
                                           AdapterSnapshot{"pi", {file("pi", "/h/p1/s1/f1", 2)}, {}, {}, true}});
  std::vector<UnreadSource> unread;
  for (int i = 0; i < 1500; ++i) {
    // 7919 shares no factor with 2000, so 1500 different files are picked in scattered order, and
    // directories meet their files both before and after them. The largest product, 1499 * 7919,
    // is about 11.9 million and fits an int.
    const int f = (i * 7919) % 2000;
    std::string path = "/h/p" + std::to_string(f % 9);
    if (i % 50 == 0) path += "/";                                  // a directory
    else if (i % 50 == 1) path += "/s" + std::to_string(f % 4) + "//";  // one spelled otherwise
    else path += "/s" + std::to_string(f % 4) + "/f" + std::to_string(f);
    std::optional<SourceIssue> issue;
    if (i % 3 == 0) issue = SourceIssue{"claude", path, "source-invalid", "not JSON"};
    // 4 and 5 share no factor, so all four combinations occur: i = 0 is neither, 1 served, 2
    // served and read in part, 12 read in part alone. The few sources given to pi check that a
    // path affects the record of its own agent and no other.
    unread.push_back(UnreadSource{i % 17 == 0 ? "pi" : "claude", path, i % 4 != 0, i % 5 == 2, issue});
  }
  const auto got = publication_inventory(now, before, unread);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, inventory_source_by_source(now, before, unread));
}

// Past a source it could not read, the inventory lists what the publication
// holds of it: the last inventory's files where its last good rows were
// served, the observation's where it read in part, none otherwise.
TEST(PublicationInventory, ListsWhatThePublicationHoldsOfAnUnreadSource) {
  const std::string db = "/h/.local/share/opencode/opencode.db";
  SourceSnapshot seen = sample();
  // The observation drops the -wal file that the last inventory lists. It must not come back when
  // the database is served: "opencode.db-wal" is a different component, not something below
  // "opencode.db".
  seen.adapters[2].files = {file("opencode", db, 8192)};
  const std::string candidate = *encode_source_snapshot(seen);
  const std::string previous = *encode_source_snapshot(sample());
  const SourceIssue issue{"opencode", db, "source-read-failed", "malformed part JSON: prt_01"};
  struct Case {
    std::string_view name;
    bool served, in_part;
    std::vector<SourceFile> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"neither", false, false, {}},
           {"served", true, false, {sample().adapters[2].files[0]}},
           {"read in part", false, true, {file("opencode", db, 8192)}},
           {"both", true, true, {sample().adapters[2].files[0], file("opencode", db, 8192)}}}) {
    const UnreadSource unread{"opencode", db, c.served, c.in_part, issue};
    auto inventory = publication_inventory(candidate, previous, std::span(&unread, 1));
    ASSERT_TRUE(inventory) << c.name;
    auto decoded = decode_source_snapshot(*inventory);
    ASSERT_TRUE(decoded) << c.name;
    std::vector<SourceFile> want = c.want;
    // The inventory lists files in SourceFile order. For "both", the two versions share a path and
    // differ in length, so 4096 comes before 8192 and neither replaces the other.
    std::ranges::sort(want);
    EXPECT_EQ(decoded->adapters[2].files, want) << c.name;
    EXPECT_EQ(decoded->adapters[2].issues, std::vector<SourceIssue>{issue}) << c.name;
  }
}

// A problem met on the way to a source (a project list that cannot be read
// hides the stores it names) is no proof that the source is gone: what the
// last inventory lists of an agent with an unread source, outside its unread
// sources, stays listed while something is at its path.
TEST(PublicationInventory, KeepsWhatAnAgentsObservationNoLongerListsWhileItIsThere) {
  testing::TempDir home;
  const std::string list = (home / "list.json").string(), kept = (home / "p1/store.db").string(),
                    gone = (home / "p2/store.db").string(), below = (home / "p3/store.db").string();
  // Three of the four paths are created; "gone" is not, which is why it drops out of every case.
  // The files hold one byte while the inventory says 9: something at the path is enough, and the
  // entry keeps its old identity.
  for (const std::string& p : {list, kept, below}) {
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    testing::write_bytes(p, "x");
  }
  const std::string previous = inventory_of(
      {AdapterSnapshot{"claude", {file("claude", (home / "c.jsonl").string(), 9)}, {}, {}, true},
       AdapterSnapshot{"crush",
                       {file("crush", list, 9), file("crush", kept, 9), file("crush", gone, 9), file("crush", below, 9)},
                       {},
                       {},
                       true}});
  const std::string candidate = inventory_of({AdapterSnapshot{"claude", {}, {}, {}, true},
                                              AdapterSnapshot{"crush", {file("crush", list, 1)}, {}, {}, true}});
  const std::string p3 = (home / "p3").string();
  using Unread = std::vector<UnreadSource>;
  struct Case {
    std::string_view name;
    Unread unread;
    std::vector<std::string> want;
  };
  // In the third case p3/store.db is on disk yet goes, because it lies below an unread source that
  // was not served; being present helps only files outside all unread sources. In the last case
  // the unread source belongs to codex, so crush keeps just its observed list file with length 1,
  // although p1 and p3 are still there.
  for (const Case& c : std::vector<Case>{
           {"a list served: the stores still there stay",
            {{"crush", list, true, false, std::nullopt}},
            {"crush " + list + " 9", "crush " + kept + " 9", "crush " + below + " 9", "complete"}},
           {"a list not served: the same",
            {{"crush", list, false, false, std::nullopt}},
            {"crush " + kept + " 9", "crush " + below + " 9", "complete"}},
           {"below an unread source nothing served stays",
            {{"crush", list, true, false, std::nullopt}, {"crush", p3, false, false, std::nullopt}},
            {"crush " + list + " 9", "crush " + kept + " 9", "complete"}},
           {"an agent with nothing unread lists what it observed", {{"codex", list, true, false, std::nullopt}},
            {"crush " + list + " 1", "complete"}},
       }) {
    EXPECT_EQ(listing(publication_inventory(candidate, previous, c.unread)), c.want) << c.name;
  }
}

// Observed after the read, the sources keep the identities the last
// inventory gave them, or one no file has: never one newer than the read.
TEST(ListedAsBefore, KeepsTheLastInventorysIdentitiesAndTakesNoneNewer) {
  const std::string before = *encode_source_snapshot(sample());
  SourceSnapshot seen = sample();
  SourceFile changed = seen.adapters[2].files[0];
  changed.len = 9999;
  changed.modified_sec += 60;
  seen.adapters[2].files[0] = changed;
  seen.adapters[2].files.push_back(file("opencode", "/h/.local/share/opencode/new.db", 77));
  // One token changed, one unchanged and one new. The changed one must fall back to its earlier
  // value, and the new one to an empty value, so that a later comparison with the real value finds
  // a difference.
  seen.adapters[0].tokens = {{"\0ns\0s1"s, "u:2:x:00:h:2"}, {"id", "tok"}, {"new", "u:1"}};
  std::ranges::sort(seen.adapters[0].tokens);

  auto listed = decode_source_snapshot(listed_as_before(*encode_source_snapshot(seen), before));
  ASSERT_TRUE(listed);
  const AdapterSnapshot& opencode = listed->adapters[2];
  ASSERT_EQ(opencode.files.size(), 3u);
  // The new file was appended last but comes out first, so the result is in path order. Its
  // length, time and token are at their defaults instead of the observed 77 and the rest.
  EXPECT_EQ(opencode.files[0].path, "/h/.local/share/opencode/new.db");
  EXPECT_EQ(opencode.files[0].len, 0u);
  EXPECT_EQ(opencode.files[0].modified_sec, 0u);
  EXPECT_EQ(opencode.files[0].change_token, ChangeToken{});
  EXPECT_EQ(opencode.files[1], sample().adapters[2].files[0]);
  EXPECT_EQ(opencode.files[2], sample().adapters[2].files[1]);
  EXPECT_EQ(listed->adapters[0].tokens,
            (std::vector<std::pair<std::string, std::string>>{{"\0ns\0s1"s, "u:1:x:00:h:1"}, {"id", "tok"}, {"new", ""}}));
  EXPECT_EQ(listed->adapters[1], sample().adapters[1]);

  // Without a last inventory every identity is unknown; the sources stay.
  auto first = decode_source_snapshot(listed_as_before(*encode_source_snapshot(seen), std::nullopt));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->adapters[2].files.size(), 3u);
  for (const SourceFile& f : first->adapters[2].files) EXPECT_EQ(f.len, 0u) << f.path;
}

TEST(SourceFileOrder, ComparesFieldByFieldWithPathsByComponent) {
  Sha256Digest zero{};
  SourceFile with_digest = file("a", "/p");
  with_digest.change_token = ChangeToken::from_sha256(zero);
  SourceFile later_nsec = file("a", "/p");
  later_nsec.modified_nsec = 6;
  struct Case {
    std::string_view name;
    SourceFile lo, hi;
  };
  // Each pair differs in the field under test, and the first also has paths in the opposite order
  // to show that the agent wins. For the siblings, plain text order would put "P-x" first, since
  // "-" sorts before "/"; by component, "P" is a leading part of "P-x" and comes first, keeping a
  // directory's files together. A present hash of 0 still sorts after an absent one.
  for (const Case& c : std::initializer_list<Case>{
           {"agent first", file("a", "/z"), file("b", "/a")},
           {"a directory before its longer sibling", file("a", "/s/P/x/y"), file("a", "/s/P-x/a")},
           {"a leading part sorts first", file("a", "/s/P"), file("a", "/s/P/x")},
           {"then length", file("a", "/p", 1), file("a", "/p", 2)},
           {"then nanoseconds", file("a", "/p"), later_nsec},
           {"metadata token before content digest", file("a", "/p"), with_digest},
           {"absent hash first", file("a", "/p"), file("a", "/p", 1, 0)},
       }) {
    EXPECT_LT(c.lo, c.hi) << c.name;
    EXPECT_GT(c.hi, c.lo) << c.name;
  }
  EXPECT_EQ(file("a", "/s//P/./x/"), file("a", "/s/P/x")) << "separators and inner dots form no component";
}

TEST(SourceStatStamp, SaturatesTheNanosecondTime) {
  struct Case {
    uint64_t sec;
    uint32_t nsec;
    int64_t want;
  };
  constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
  // The third row lands exactly on the maximum, 9223372036854775807, without clamping, and the
  // fourth is one nanosecond beyond it. In the last row the multiplication by 10^9 would already
  // overflow, so checking the addition alone is not enough.
  for (const Case& c : std::initializer_list<Case>{{0, 0, 0},
                                                   {1'700'000'000, 5, 1'700'000'000'000'000'005},
                                                   {9'223'372'036, 854'775'807, MAX},
                                                   {9'223'372'036, 854'775'808, MAX},
                                                   {std::numeric_limits<uint64_t>::max(), 999'999'999, MAX}}) {
    SourceFile f = file("a", "/p", 9);
    f.modified_sec = c.sec;
    f.modified_nsec = c.nsec;
    SourceStatStamp stamp = source_stat_stamp(f);
    EXPECT_EQ(stamp.mtime_ns, c.want) << c.sec << "." << c.nsec;
    EXPECT_EQ(stamp.len, 9u);
    EXPECT_EQ(stamp.change_token, ChangeToken::from_metadata(42));
    EXPECT_FALSE(stamp.content_hashed);
  }
  EXPECT_TRUE(source_stat_stamp(file("a", "/p", 1, 7)).content_hashed);
}

}  // namespace
}  // namespace quorl

namespace quorl {
namespace {

// An agent is cleanly absent when its record is complete and holds no files, tokens or issues,
// which here is codex alone. claude has a file; crush has a token, an issue and an unfinished
// record. The stamp's time is 2 * 10^9 + 3 nanoseconds.
TEST(SourceSnapshotView, CarriesStampsTokensAndCleanAbsence) {
  SourceSnapshot snap;
  snap.label = "all";
  snap.adapters = {
      AdapterSnapshot{"claude", {SourceFile{"claude", "/h/p/a.jsonl", 7, 2, 3, ChangeToken::from_metadata(9), {}}}, {}, {}, true},
      AdapterSnapshot{"codex", {}, {}, {}, true},
      AdapterSnapshot{"crush", {}, {{"id", "tok"}}, {SourceIssue{"crush", "/d", "permission-denied", "no"}}, false},
  };
  snap.complete = false;
  auto bytes = encode_source_snapshot(snap);
  ASSERT_TRUE(bytes);
  auto view = source_snapshot_view(*bytes);
  EXPECT_FALSE(view.failed);
  EXPECT_FALSE(view.complete());
  ASSERT_EQ(view.agents.size(), 3u);
  EXPECT_EQ(view.agents[0].files.at(0).second, (SourceStatStamp{2'000'000'003, 7, ChangeToken::from_metadata(9), false}));
  EXPECT_EQ(view.agents[2].tokens, (std::vector<std::pair<std::string, std::string>>{{"id", "tok"}}));
  EXPECT_EQ(view.agents[2].problems, 1u);
  EXPECT_EQ(ingest_cache::cleanly_absent_agents(view), (std::set<std::string, std::less<>>{"codex"}));

  EXPECT_TRUE(source_snapshot_view("garbage").failed);
  // A view that failed names no absent agents. Otherwise unreadable bytes could pass for proof
  // that an agent's sources are gone.
  EXPECT_TRUE(ingest_cache::cleanly_absent_agents(source_snapshot_view("")).empty());
}

// The view reads the bytes directly; it must see what the full decoder sees,
// with lists kept as listed (out of order, doubled) and every field form.
TEST(SourceSnapshotView, AgreesWithTheFullDecoder) {
  SourceSnapshot listed;
  listed.label = "all";
  SourceFile digest = file("codex", "/c/b", 3);
  digest.change_token = ChangeToken::from_sha256(Sha256Digest{1, 2, 3});
  // "/h/a" and "/h//a" name the same path by component but must both appear, each spelled as
  // given, and the doubled token "b" stays doubled. A view that sorted or merged its lists would
  // fail here.
  listed.adapters = {
      AdapterSnapshot{"claude", {file("claude", "/h/z"), file("claude", "/h/a", 2), file("claude", "/h//a", 5)}, {}, {},
                      true},
      AdapterSnapshot{"codex", {digest, file("codex", "/h/a", 7, 99)}, {{"b", "t"}, {"a", "t"}, {"b", "t"}}, {}, true},
      AdapterSnapshot{"pi", {}, {}, {SourceIssue{"pi", "/p", "io-error", "x"}, SourceIssue{"pi", "/q", "k", "y"}}, false},
  };
  SourceSnapshot empty;
  empty.label = "claude";
  for (const SourceSnapshot& s : {sample(), listed, empty}) {
    const std::string bytes = *encode_source_snapshot(s);
    // A copy that outlives the view it was taken from, which outlives the
    // bytes it was given.
    ingest_cache::SourceSnapshotView view;
    {
      auto taken = source_snapshot_view(std::string(bytes));
      view = taken;
    }
    const std::string name = s.label + "/" + std::to_string(s.adapters.size());
    ASSERT_FALSE(view.failed) << name;
    // In "listed" the pi record is unfinished while the snapshot's flag is left true. The view
    // must report the stored flag, not one worked out from its agents.
    EXPECT_EQ(view.complete_flag, s.complete) << name;
    ASSERT_EQ(view.agents.size(), s.adapters.size()) << name;
    for (size_t i = 0; i < s.adapters.size(); ++i) {
      const AdapterSnapshot& a = s.adapters[i];
      const ingest_cache::SnapshotAgentView& v = view.agents[i];
      EXPECT_EQ(v.agent, a.name) << name;
      ASSERT_EQ(v.files.size(), a.files.size()) << name << " " << a.name;
      for (size_t j = 0; j < a.files.size(); ++j) {
        EXPECT_EQ(v.files[j].first, a.files[j].path) << name << " " << a.name << " " << j;
        // Runs the view's direct reading against source_stat_stamp on the original file, so a
        // change to how stamps are made has to reach both paths.
        EXPECT_EQ(v.files[j].second, source_stat_stamp(a.files[j])) << name << " " << a.name << " " << j;
      }
      EXPECT_EQ(v.tokens, a.tokens) << name << " " << a.name;
      EXPECT_EQ(v.problems, a.issues.size()) << name << " " << a.name;
      EXPECT_EQ(v.finished, a.complete) << name << " " << a.name;
    }
  }
}

}  // namespace
}  // namespace quorl
