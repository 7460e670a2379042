/*
 * Checks the binary form of cache files and journal deltas, in both directions and in both text
 * modes. Sample entries are encoded, decoded with copied and with borrowed texts, compared, and
 * encoded again to the same bytes. Damaged payloads, cut short, with a bad tag or with an
 * impossible count, must be refused. The tests find fields by adding up encoded sizes, so a change
 * in layout breaks their offsets as well as the golden strings. The end covers two older layouts
 * and the conversion between Message and CMsg.
 */
#include "ingest_cache/codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bytes.h"

namespace quorl::ingest_cache {
namespace {

using namespace std::string_literals;

// The negative time checks that the sign survives, and the text has more bytes than characters, so
// a length counted in characters would fail.
CMsg sample_msg(std::string agent, std::string session, uint32_t turn) {
  return CMsg{
      .agent = std::move(agent),
      .project = SharedStr("proj"),
      .session = SharedStr(session),
      .ts = -1700000000123,
      .turn = turn,
      .text = SharedStr("h\xc3\xa9llo"),
      .who = SharedStr("user"),
      .model = SharedStr("m"),
      .model_source = SharedStr("explicit"),
      .reply = SharedStr("ok"),
      .reply_chars = 2,
      .side = true,
      .parent = SharedStr("p"),
  };
}

Sha256Digest digest_of(uint8_t fill) {
  Sha256Digest d;
  d.fill(fill);
  return d;
}

CacheIdentity source_identity(std::vector<ChangeToken> tokens) {
  return CacheIdentity{CacheIdentity::Source{std::move(tokens)}};
}

// One entry of every identity form, with and without messages and keys.
EntryMap sample_entries() {
  // Two keys contain NUL bytes and need the s suffix to keep their full length.
  EntryMap m;
  Entry& a = m["/h/a.jsonl"];
  a.mtime = 1700000000123456789;
  a.size = 42;
  a.identity = source_identity({ChangeToken::from_metadata(7), ChangeToken::from_sha256(digest_of(0xAA))});
  a.msgs = {sample_msg("claude", "s1", 1), sample_msg("claude", "s1", 2)};
  a.event_keys = {{"claude", "s1"}, {"claude", "s2"}};
  Entry& t = m["\0tok\0crush\0c1"s];
  t.identity = CacheIdentity{CacheIdentity::Token{"tok-1"}};
  t.msgs = {sample_msg("crush", "c1", 0)};
  t.legacy_had_events = true;
  // This entry has no identity at all, unlike the later one whose identity is an empty list of
  // sources. The two must not be confused after decoding.
  Entry& s = m["\0snapshot\0kimi"s];
  s.mtime = -5;
  s.legacy_needs_reparse = true;
  m["/h/empty-sources"].identity = source_identity({});
  m["/h/\xc3\xa9t\xc3\xa9.jsonl"].mtime = 3;
  return m;
}

// The defaults give an entry with no identity and no messages, the shortest record apart from its
// key.
Entry entry_with(int64_t mtime, std::optional<CacheIdentity> identity = {}, std::vector<CMsg> msgs = {}) {
  Entry e;
  e.mtime = mtime;
  e.identity = std::move(identity);
  e.msgs = std::move(msgs);
  return e;
}

// Borrowed texts keep an entry's messages as their stored records: the
// entries read the same, and encode to the same bytes again.
TEST(CacheCodec, EveryRecordRoundTrips) {
  const EntryMap entries = sample_entries();
  const std::string base = encode_cache_file(CacheFileRef{CACHE_VERSION, entries});
  // The length functions work out the size without encoding, so they have to follow every change
  // to the encoders.
  EXPECT_EQ(base.size(), encoded_cache_file_len(CacheFileRef{CACHE_VERSION, entries}));
  JournalDelta delta;
  for (const auto& [k, e] : entries) delta.upserts.emplace_back(k, e);
  delta.deletes = {"/gone", "\0tok\0cursor\0x"s};
  const std::string frame = encode_journal_delta(delta);
  EXPECT_EQ(frame.size(), encoded_journal_delta_len(delta));

  // Both modes must give equal entries. The encoded strings are named variables that outlive the
  // loop, since borrowed texts refer to the bytes they were decoded from.
  for (Texts texts : {Texts::copied, Texts::borrowed}) {
    const bool borrowed = texts == Texts::borrowed;
    auto file = decode_cache_file(base, texts);
    ASSERT_TRUE(file) << file.error().to_string();
    EXPECT_EQ(file->version, CACHE_VERSION);
    EXPECT_EQ(file->entries, entries) << borrowed;
    // Keys order as unsigned bytes, and are found by any text.
    std::vector<std::string> keys;
    for (const auto& [k, e] : file->entries) keys.push_back(k.str());
    // NUL sorts before "/", and the byte 0xC3 after "e". Compared as signed chars, 0xC3 would be
    // negative and the last key would come before "/h/a.jsonl".
    const std::vector<std::string> in_byte_order{"\0snapshot\0kimi"s, "\0tok\0crush\0c1"s, "/h/a.jsonl",
                                                 "/h/empty-sources", "/h/\xc3\xa9t\xc3\xa9.jsonl"};
    EXPECT_EQ(keys, in_byte_order) << borrowed;
    EXPECT_EQ(file->entries.find(std::string_view("/h/\xc3\xa9t\xc3\xa9.jsonl"))->second.mtime, 3) << borrowed;
    EXPECT_EQ(file->entries.find(std::string("/h/a.jsonl"))->second.size, 42u) << borrowed;
    // The start of a stored key is not a match.
    EXPECT_FALSE(file->entries.contains(std::string_view("/h/a.json"))) << borrowed;
    // The stored form exists only in borrowed mode. The comparison above passes in either mode, so
    // equality looks at the messages and not at how they are held.
    EXPECT_EQ(file->entries.at("/h/a.jsonl").msgs.stored_records().has_value(), borrowed);
    EXPECT_EQ(encode_cache_file(CacheFileRef{CACHE_VERSION, file->entries}), base) << borrowed;
    EXPECT_EQ(encoded_cache_file_len(CacheFileRef{CACHE_VERSION, file->entries}), base.size()) << borrowed;

    auto back = decode_journal_delta(frame, texts);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, delta) << borrowed;
    EXPECT_EQ(encode_journal_delta(*back), frame) << borrowed;

    // A change turns stored records into a list that still holds them.
    EntryMsgs changed = file->entries.at("/h/a.jsonl").msgs;
    changed.push_back(sample_msg("claude", "s1", 3));
    EXPECT_FALSE(changed.stored_records());
    EXPECT_EQ(changed, EntryMsgs({sample_msg("claude", "s1", 1), sample_msg("claude", "s1", 2),
                                  sample_msg("claude", "s1", 3)}));
    EXPECT_EQ(file->entries.at("/h/a.jsonl").msgs.at(1), sample_msg("claude", "s1", 2));
    EXPECT_THROW(file->entries.at("/h/a.jsonl").msgs.at(2), std::out_of_range);
  }
}

// The agents alone, as a walk over every entry reads them, step over each
// record's other texts: records of several agents and lengths, both forms.
TEST(CacheCodec, AgentsAreReadWithoutTheRestOfTheRecord) {
  EntryMap entries = sample_entries();
  // An empty agent and texts of unusual length make this record's size differ from its
  // neighbours', so a walk that steps by a fixed distance would lose its place.
  CMsg odd = sample_msg("", "a-much-longer-session-name", 9);
  odd.reply = SharedStr(std::string(300, 'r'));
  odd.parent = SharedStr();
  entries["/h/mixed.jsonl"].msgs = {sample_msg("claude", "s1", 1), odd, sample_msg("crush", "c", 2)};
  const std::string base = encode_cache_file(CacheFileRef{CACHE_VERSION, entries});
  for (Texts texts : {Texts::copied, Texts::borrowed}) {
    auto file = decode_cache_file(base, texts);
    ASSERT_TRUE(file) << file.error().to_string();
    for (const auto& [key, e] : file->entries) {
      std::vector<std::string> decoded, agents;
      // Reading whole messages gives the expected list. The agents-only walk must report one name
      // per message in the same order, repeats and empty names included.
      for (const CMsg& m : e.msgs) decoded.push_back(m.agent);
      e.msgs.for_each_agent([&agents](std::string_view a) { agents.emplace_back(a); });
      EXPECT_EQ(agents, decoded) << key.view();
    }
    std::vector<std::string> mixed;
    file->entries.at("/h/mixed.jsonl").msgs.for_each_agent([&mixed](std::string_view a) { mixed.emplace_back(a); });
    EXPECT_EQ(mixed, (std::vector<std::string>{"claude", "", "crush"}));
  }
}

TEST(CacheCodec, EncodedSizesOfSmallRecords) {
  EntryMap none;
  // Four bytes of version, then eight bytes of entry count.
  EXPECT_EQ(encode_cache_file(CacheFileRef{CACHE_VERSION, none}), "\x16\0\0\0\0\0\0\0\0\0\0\0"s);

  // Time 8, size 8, absent identity 1, message count 8, event key count 8 and two flags make 35.
  EXPECT_EQ(encoded_entry_len(Entry{}), 35u);
  Entry one_token = entry_with(1, source_identity({ChangeToken::from_metadata(9)}));
  one_token.size = 2;
  EntryMap m{{"k", one_token}};
  const std::string b = encode_cache_file(CacheFileRef{CACHE_VERSION, m});
  // version, count, key; then mtime and size; then the identity.
  const size_t at = 4 + 8 + 9 + 16;
  // One byte says that an identity is present, four give its variant, eight the token count, four
  // the token's variant and eight its value: 25 in all.
  EXPECT_EQ(b.substr(at, 25), "\x01\0\0\0\0\x01\0\0\0\0\0\0\0\0\0\0\0\x09\0\0\0\0\0\0\0"s);
  // The 29 bytes are time, size, presence byte, variant and token count. Then come 12 for the
  // token, 8 for each of the two empty lists and 2 for the flags, 59 in total.
  EXPECT_EQ(encoded_entry_len(one_token), 29u + 12 + 8 + 8 + 2);
}

TEST(CacheCodec, TruncationFailsAndTrailingBytesAreIgnored) {
  const EntryMap entries = sample_entries();
  JournalDelta delta{{{"k", entries.begin()->second}}, {"d"}};
  struct Payload {
    const char* name;
    std::string bytes;
    // Wraps the decoders, which return different types, as one yes or no question.
    std::function<bool(std::string_view)> decodes;
  };
  for (const Payload& p : std::initializer_list<Payload>{
           {"base", encode_cache_file(CacheFileRef{CACHE_VERSION, entries}),
            [](std::string_view b) { return decode_cache_file(b).has_value(); }},
           {"borrowed base", encode_cache_file(CacheFileRef{CACHE_VERSION, entries}),
            [](std::string_view b) { return decode_cache_file(b, Texts::borrowed).has_value(); }},
           {"delta", encode_journal_delta(delta),
            [](std::string_view b) { return decode_journal_delta(b).has_value(); }},
           {"borrowed delta", encode_journal_delta(delta),
            [](std::string_view b) { return decode_journal_delta(b, Texts::borrowed).has_value(); }},
       }) {
    // Tries every proper prefix, the empty one included. Any cut must fail, which shows that no
    // field at the end is treated as optional.
    for (size_t cut = 0; cut < p.bytes.size(); ++cut)
      ASSERT_FALSE(p.decodes(std::string_view(p.bytes).substr(0, cut))) << p.name << " cut at " << cut;
    EXPECT_TRUE(p.decodes(p.bytes + "trailing")) << p.name;
  }
  // The encoded string is a temporary that is gone by the next statement, so the comparison below
  // relies on the default mode owning its texts.
  auto extended = decode_cache_file(encode_cache_file(CacheFileRef{CACHE_VERSION, entries}) + "\x01\x02"s);
  ASSERT_TRUE(extended);
  EXPECT_EQ(extended->entries, entries);
}

TEST(CacheCodec, DecodeRefusesMalformedEntries) {
  // One entry under key "k": mtime, size, identity tag at 37, then the rest.
  Entry e = entry_with(0, source_identity({ChangeToken::from_metadata(1)}), {sample_msg("pi", "s", 0)});
  EntryMap m{{"k", e}};
  const std::string good = encode_cache_file(CacheFileRef{CACHE_VERSION, m});
  ASSERT_TRUE(decode_cache_file(good));
  // Offsets are added up field by field: the tag is at 37, the identity variant at 38, the token
  // variant at 50, the message count at 62 and the agent's text at 78, after that count and the
  // text's own length.
  const size_t tag = 4 + 8 + 9 + 16;
  const size_t id_variant = tag + 1;
  const size_t token_variant = id_variant + 4 + 8;
  const size_t msgs = token_variant + 12;
  const size_t agent_bytes = msgs + 8 + 8;
  // Counts back from the end of the message record, which closes with the side flag and the
  // parent: 8 bytes of length, 1 byte for "p" and 1 for the flag.
  const size_t side = msgs + 8 + encoded_cmsg_len(e.msgs[0]) - 8 - 1 - 1;
  const size_t had_events = good.size() - 2;
  const size_t needs_reparse = good.size() - 1;
  struct Case {
    const char* name;
    size_t at;
    char was;  // proves the offset names the field
    char byte;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"identity tag 2", tag, 1, 2},
           {"identity variant 2", id_variant, 0, 2},
           {"change token variant 2", token_variant, 0, 2},
           {"agent not UTF-8", agent_bytes, 'p', '\xc0'},
           {"side flag 2", side, 1, 2},
           {"legacy_had_events 2", had_events, 0, 2},
           {"legacy_needs_reparse 2", needs_reparse, 0, 2},
       }) {
    // Confirms the old value first, so a wrong offset fails here and does not pass as a refusal
    // for some other reason.
    ASSERT_EQ(good[c.at], c.was) << c.name;
    std::string bad = good;
    bad[c.at] = c.byte;
    EXPECT_FALSE(decode_cache_file(bad)) << c.name;
    EXPECT_FALSE(decode_cache_file(bad, Texts::borrowed)) << c.name << ", borrowed";
  }

  std::string huge;
  put_u32(huge, CACHE_VERSION);
  put_u64(huge, 1);
  put_text(huge, "k");
  put_i64(huge, 0);
  put_u64(huge, 0);
  put_option_tag(huge, false);
  // The payload ends after this count. The decoder has to return a failure: a container sized by
  // 2^63 would throw, and the exception would fail the test.
  put_u64(huge, uint64_t{1} << 63);  // messages
  EXPECT_FALSE(decode_cache_file(huge));
  std::string huge_map;
  put_u32(huge_map, CACHE_VERSION);
  // The largest possible count, for which count times record size would overflow.
  put_u64(huge_map, UINT64_MAX);
  EXPECT_FALSE(decode_cache_file(huge_map));
}

// Borrowed texts check every entry's message records, wherever the entry
// stands among many, and read what copied texts read.
TEST(CacheCodec, BorrowedBaseChecksEveryEntrysRecords) {
  EntryMap m;
  for (int i = 0; i < 1000; ++i) {
    // Starting at 1000 gives every number four digits, so the byte order of the keys is also their
    // numeric order and entry i is the i-th record.
    Entry& e = m["/h/" + std::to_string(1000 + i) + ".jsonl"];
    e.identity = source_identity({ChangeToken::from_metadata(static_cast<uint64_t>(i))});
    e.msgs = {sample_msg("claude", "s" + std::to_string(i), 1), sample_msg("claude", "s" + std::to_string(i), 2)};
    e.event_keys = {{"claude", "s" + std::to_string(i)}};
  }
  const std::string good = encode_cache_file(CacheFileRef{CACHE_VERSION, m});
  auto copied = decode_cache_file(good);
  auto borrowed = decode_cache_file(good, Texts::borrowed);
  ASSERT_TRUE(copied && borrowed);
  EXPECT_EQ(borrowed->entries, copied->entries);
  EXPECT_EQ(borrowed->entries, m);

  // The second message's text ("h\xc3\xa9llo") of the first, a middle and the
  // last entry, its lead byte made a lone continuation byte.
  std::vector<size_t> texts;
  // Each message holds this text once, so two messages in each of 1000 entries give 2000 hits.
  // Adding 1 skips the "h" and lands on the lead byte.
  for (size_t at = good.find("h\xc3\xa9llo"); at != std::string::npos; at = good.find("h\xc3\xa9llo", at + 1))
    texts.push_back(at + 1);
  ASSERT_EQ(texts.size(), 2000u);
  // Entry i owns hits 2i and 2i + 1, so these are the second messages of entries 0, 500 and 999.
  for (size_t at : {texts[1], texts[1001], texts[1999]}) {
    std::string bad = good;
    bad[at] = '\x80';
    EXPECT_FALSE(decode_cache_file(bad)) << at;
    EXPECT_FALSE(decode_cache_file(bad, Texts::borrowed)) << at;
  }
}

// A base payload of the given (key, mtime) records in that order, repeats
// included, which no encoder of a map writes.
std::string base_of(const std::vector<std::pair<std::string, int64_t>>& records) {
  std::string b;
  put_u32(b, CACHE_VERSION);
  put_u64(b, records.size());
  for (const auto& [key, mtime] : records) {
    put_text(b, key);
    // Encodes a map with one entry and cuts off the version, the count and the nine-byte key, 21
    // bytes in all. What is left is the entry's record, which goes behind the wanted key.
    b += encode_cache_file(CacheFileRef{CACHE_VERSION, EntryMap{{"x", entry_with(mtime)}}}).substr(4 + 8 + 9);
  }
  return b;
}

TEST(CacheCodec, RepeatedKeyKeepsLaterEntry) {
  // Records are decoded side by side in ranges: repeats within a range,
  // across ranges, and keys out of order must all come out as one in-order
  // insertion.
  std::vector<std::pair<std::string, int64_t>> many;
  // The records run from "k1000" with time 0 to "k1999" with time 999.
  for (int i = 0; i < 1000; ++i) many.emplace_back("k" + std::to_string(1000 + i), i);
  std::vector<std::pair<std::string, int64_t>> repeated_far = many;
  // "k1003" first appears near the start, with time 3, and its repeat is almost a thousand records
  // later. The repeat of "k1999" is just two records after the original.
  repeated_far.emplace_back("k1003", -1);
  repeated_far.emplace_back("k1999", -2);
  std::vector<std::pair<std::string, int64_t>> descending(many.rbegin(), many.rend());
  descending.emplace_back("k1500", -3);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int64_t>> records;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"adjacent", {{"k", 1}, {"k", 2}}},
           {"across runs", repeated_far},
           {"descending", descending},
       }) {
    std::map<std::string, int64_t> want;
    // Plain assignment in record order is the model: "k1003" holds 3 at first and ends as -1.
    for (const auto& [key, mtime] : c.records) want[key] = mtime;
    auto f = decode_cache_file(base_of(c.records));
    ASSERT_TRUE(f) << c.name;
    std::map<std::string, int64_t> got;
    for (const auto& [key, e] : f->entries) got[key.str()] = e.mtime;
    EXPECT_EQ(got, want) << c.name;
  }
  // A fault found only by decoding (a key not UTF-8) in the last range still
  // refuses the whole payload.
  std::vector<std::pair<std::string, int64_t>> bad = many;
  // 0xC0 does not occur in valid UTF-8. The record counts and lengths stay consistent, so the
  // fault can be found only by checking the key's text.
  bad.back().first = "\xc0";
  EXPECT_FALSE(decode_cache_file(base_of(bad)));
}

TEST(CacheCodec, LegacyShapesDecode) {
  const CMsg m = sample_msg("codex", "s", 4);
  std::string msg_bytes;
  {
    // The message part of an entry is the same in every shape.
    EntryMap one{{"k", entry_with(0, {}, {m})}};
    const std::string b = encode_cache_file(CacheFileRef{CACHE_VERSION, one});
    // With no identity the record has 17 bytes before its messages: time, size and one tag byte.
    // The slice takes the eight-byte message count and the single message.
    msg_bytes = b.substr(4 + 8 + 9 + 17, 8 + encoded_cmsg_len(m));
  }
  std::string v15;
  put_u32(v15, 15);
  put_u64(v15, 1);
  put_text(v15, "/a");
  put_i64(v15, 11);
  put_u64(v15, 12);
  // This shape has no identity tag, so the messages follow the size directly. After them come the
  // event keys and the two flags.
  v15 += msg_bytes;
  put_u64(v15, 1);
  put_text(v15, "codex");
  put_text(v15, "s");
  put_flag(v15, true);
  put_flag(v15, false);
  auto f15 = decode_legacy_cache_file_v15(v15);
  ASSERT_TRUE(f15);
  EXPECT_EQ(f15->version, 15u);
  const LegacyEntryV15& e15 = f15->entries.at("/a");
  EXPECT_EQ(e15.mtime, 11);
  EXPECT_EQ(e15.size, 12u);
  EXPECT_EQ(e15.msgs, std::vector<CMsg>{m});
  EXPECT_EQ(e15.event_keys, (std::vector<CEventKey>{{"codex", "s"}}));
  EXPECT_TRUE(e15.legacy_had_events);
  EXPECT_FALSE(e15.legacy_needs_reparse);
  // The missing byte is the last flag, which this version requires.
  EXPECT_FALSE(decode_legacy_cache_file_v15(v15.substr(0, v15.size() - 1)));

  std::string v8;
  put_u32(v8, 8);
  put_u64(v8, 1);
  put_text(v8, "/b");
  put_i64(v8, 21);
  put_u64(v8, 22);
  // The oldest shape tested ends with its messages and has neither event keys nor flags.
  v8 += msg_bytes;
  auto f8 = decode_legacy_cache_file_v8(v8);
  ASSERT_TRUE(f8);
  EXPECT_EQ(f8->version, 8u);
  EXPECT_EQ(f8->entries.at("/b").msgs, std::vector<CMsg>{m});
  EXPECT_FALSE(decode_legacy_cache_file_v8(v8.substr(0, v8.size() - 1)));
}

TEST(CachedMessage, ConversionSharesTextsAndInternsTheAgent) {
  Message msg;
  msg.agent = "claude";
  msg.project = SharedStr("p");
  msg.session = SharedStr("s");
  msg.text = SharedStr("t");
  msg.who = SharedStr("user");
  msg.model_source = SharedStr("unknown");
  msg.reply = SharedStr("r");
  msg.reply_chars = 1;
  msg.parent = SharedStr("q");
  const CMsg c = CMsg::from(msg);
  EXPECT_EQ(c.agent, "claude");
  // Equal data pointers show that the buffer is shared and that the text was not copied. The reply
  // is checked the same way on the way back.
  EXPECT_EQ(c.text.data(), msg.text.data());
  const Message back = c.to_msg();
  EXPECT_EQ(back, msg);
  EXPECT_EQ(back.reply.data(), msg.reply.data());
  // The message does not point at the agent string stored in the cache record: it gets the text
  // held by intern_agent, so the name stays valid once the record is gone.
  EXPECT_EQ(back.agent.data(), intern_agent("claude").data());

  // Names match exactly, case included. One that is not known becomes "unknown" and not an error,
  // so a record with an unfamiliar agent can still be converted.
  for (auto [stored, want] : std::initializer_list<std::pair<std::string, std::string_view>>{
           {"claude", "claude"}, {"pi", "pi"}, {"antigravity", "antigravity"},
           {"Claude", "unknown"}, {"", "unknown"}, {"copilot", "unknown"}}) {
    CMsg cm;
    cm.agent = stored;
    EXPECT_EQ(cm.to_msg().agent, want) << stored;
  }
}

}  // namespace
}  // namespace quorl::ingest_cache
