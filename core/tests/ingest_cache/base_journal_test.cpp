/*
 * Pins the byte layout of the cache base and its journal, and the rules for accepting a base
 * header. Golden bytes fix the encoders, hand-built digests fix how the payload digest is
 * composed, and headers put together field by field are then damaged one field at a time to see
 * which refusal comes back. The random instance in a base is the one part that differs between two
 * encodings of the same entries, so comparisons step around it.
 */
#include "ingest_cache/base_journal.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "bytes.h"
#include "ingest_cache/codec.h"

namespace quorl::ingest_cache {
namespace {

using namespace std::string_literals;

// Takes two digits at a time, so a leftover odd digit is dropped, while a pair that starts with a
// non-hex character makes std::stoi throw.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The parsed id is dereferenced unchecked, so the literal must stay a valid id. It takes up 20
// bytes of the base header.
WriterBuildId test_writer() { return *WriterBuildId::parse("0123456789abcdef0123"); }

// The cache of the golden files: one stat-keyed source with one message and
// one event stream.
EntryMap golden_entries() {
  // The values are chosen to expose encoding slips: the text has five characters in six bytes, and
  // the change token below has eight different bytes, so a wrong byte order would show.
  CMsg m;
  m.agent = "claude";
  m.project = SharedStr("proj");
  m.session = SharedStr("s1");
  m.ts = 1700000000123;
  m.turn = 3;
  m.text = SharedStr("h\xc3\xa9llo");
  m.who = SharedStr("user");
  m.model = SharedStr("m");
  m.model_source = SharedStr("explicit");
  m.reply = SharedStr("ok");
  m.reply_chars = 2;
  EntryMap entries;
  Entry& e = entries["/h/a.jsonl"];
  e.mtime = 1700000000123456789;
  e.size = 42;
  e.identity = CacheIdentity{CacheIdentity::Source{{ChangeToken::from_metadata(0x0102030405060708ULL)}}};
  e.msgs = {m};
  e.event_keys = {{"claude", "s1"}};
  return entries;
}

// Bytes written independently from the documented layout.
constexpr std::string_view GOLDEN_BASE_HEX =
    "160000000000000000000000514f524c4342303104000000303132333435363738396162636465663031323300000000000000000000"
    "000000000000ef00000000000000067249ddbc1d2d8af22acfc8f3ed94a60000000000000000ef000000000000001600000001000000"
    "000000000a000000000000002f682f612e6a736f6e6c15cd853dfe9c97172a0000000000000001000000000100000000000000000000"
    "00080706050403020101000000000000000600000000000000636c61756465040000000000000070726f6a020000000000000073317b"
    "68e5cf8b01000003000000060000000000000068c3a96c6c6f04000000000000007573657201000000000000006d0800000000000000"
    "6578706c6963697402000000000000006f6b020000000000000000000000000000000001000000000000000600000000000000636c61"
    "756465020000000000000073310000";
constexpr std::string_view GOLDEN_FRAME_HEX =
    "514f524c43463031000000000000000001000000000000006b00000000000000beb3addf419379da358b1e0f51ef7dae010000000000"
    "00000d0000000000000000746f6b0063727573680063310000000000000000000000000000000001010000000500000000000000746f"
    "6b2d3100000000000000000000000000000000000101000000000000000a000000000000002f682f622e6a736f6e6c514f524c434f4d"
    "3101000000000000006b00000000000000beb3addf419379da358b1e0f51ef7dae";

TEST(CacheFiles, GoldenBase) {
  std::string base = encode_cache_base_for(golden_entries(), test_writer());
  const std::string want = unhex(GOLDEN_BASE_HEX);
  // The sizes are asserted first because the substr calls below throw when the base is shorter
  // than their start offset.
  ASSERT_EQ(base.size(), want.size());
  // The instance is fresh for every base; everything else is fixed.
  EXPECT_EQ(base.substr(0, 44), want.substr(0, 44));
  // The payload digest lies in this range too, so it cannot depend on the instance in bytes 44 to
  // 59.
  EXPECT_EQ(base.substr(60), want.substr(60));

  auto h = parse_base_header(base);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->storage_version, CACHE_BASE_STORAGE_VERSION);
  EXPECT_EQ(h->writer_build_id, test_writer());
  EXPECT_EQ(h->header_len, BASE_HEADER_LEN);
  // Raw length equal to the bytes after the header means that this payload is stored as it is,
  // which is why the decode below can read it straight from there.
  EXPECT_EQ(h->raw_len, base.size() - BASE_HEADER_LEN);
  EXPECT_EQ(h->instance, read_digest(base, 44));
  auto payload = decode_cache_file(std::string_view(base).substr(BASE_HEADER_LEN));
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->entries, golden_entries());
}

TEST(CacheFiles, GoldenJournalFrame) {
  Entry e;
  e.identity = CacheIdentity{CacheIdentity::Token{"tok-1"}};
  e.legacy_needs_reparse = true;
  // The key holds NUL bytes, so it needs the s suffix: a plain literal would end at its first byte
  // and give an empty key.
  JournalDelta delta{{{"\0tok\0crush\0c1"s, e}}, {"/h/b.jsonl"}};
  auto frame = encode_journal_frame(0, 1, delta);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, unhex(GOLDEN_FRAME_HEX));

  CacheInstance inst;
  // Sixteen different bytes from 0xF0 to 0xFF, so a swapped or sign-extended byte would not
  // compare equal below.
  for (size_t i = 0; i < inst.size(); ++i) inst[i] = static_cast<uint8_t>(0xF0 + i);
  std::string header = encode_journal_header(inst);
  ASSERT_EQ(header.size(), JOURNAL_HEADER_LEN);
  // Twelve bytes come before the instance: the eight-byte magic and a little-endian 32-bit 2.
  EXPECT_EQ(header.substr(0, 12), "QORLCJ01\x02\0\0\0"s);
  EXPECT_EQ(read_digest(header, 12), inst);
}

TEST(CacheFiles, DigestDomainAndLeaves) {
  // The length is given because the domain ends in a NUL that counts: 21 characters and the NUL
  // make 22.
  EXPECT_EQ(CACHE_DIGEST_DOMAIN, std::string_view("quorl-cache-digest-v2\0", 22));
  EXPECT_EQ(to_hex(cache_digest("")), "964c1d55471ccd81963356cd839bf764");
  // These twelve bytes are the payload of an empty cache: version 22 in four bytes and an entry
  // count of zero in eight.
  EXPECT_EQ(to_hex(cache_digest("\x16\0\0\0\0\0\0\0\0\0\0\0"s)), "41f5bbc5cbf94f49b6aec5adc36da752");
  EXPECT_NE(cache_digest("abc"), md5("abc"));

  // One leaf up to 1 MiB, two beyond: the root is MD5(domain, length, leaf count, leaves).
  auto root_of = [](std::string_view input, std::initializer_list<std::string_view> chunks) {
    std::string head(CACHE_DIGEST_DOMAIN);
    put_u64(head, input.size());
    put_u64(head, chunks.size());
    for (std::string_view c : chunks) put_bytes(head, md5(c));
    return md5(head);
  };
  std::string mib(CACHE_DIGEST_CHUNK, 'x');
  EXPECT_EQ(cache_digest(mib), root_of(mib, {mib}));
  // One byte past the chunk size starts a second leaf, which holds just "y".
  std::string more = mib + "y";
  EXPECT_EQ(cache_digest(more), root_of(more, {mib, "y"}));

  std::string two(2 * CACHE_DIGEST_CHUNK, 'a');
  std::fill(two.begin() + CACHE_DIGEST_CHUNK, two.end(), 'b');
  std::string swapped = two.substr(CACHE_DIGEST_CHUNK) + two.substr(0, CACHE_DIGEST_CHUNK);
  std::string flipped = two;
  flipped[12345] ^= 1;
  // The set keeps distinct digests, so a size of four proves that swapping the chunks, flipping
  // one bit and dropping the last byte each change the root.
  std::set<Md5Digest> seen{cache_digest(two), cache_digest(swapped), cache_digest(flipped),
                           cache_digest(std::string_view(two).substr(0, two.size() - 1))};
  EXPECT_EQ(seen.size(), 4u);
}

TEST(CacheFiles, EmptyCacheBaseAndFreshInstances) {
  const std::string a = encode_cache_base_for({}, test_writer());
  const std::string b = encode_cache_base_for({}, test_writer());
  // The header takes 100 bytes and the empty payload 12. The reads below find the raw length at
  // 60, the codec at 84 and the stored length at 92, and the two lengths agree because nothing is
  // compressed.
  ASSERT_EQ(a.size(), 112u);
  EXPECT_EQ(read_u64(a, 60), 12u);
  EXPECT_EQ(read_u32(a, 84), CACHE_CODEC_NONE);
  EXPECT_EQ(read_u64(a, 92), 12u);
  EXPECT_NE(a.substr(44, 16), b.substr(44, 16));
  EXPECT_NE(new_cache_instance(), new_cache_instance());

  // Read as a bare payload, a wrapped base is an empty version 22 cache.
  auto bare = decode_cache_file(a);
  ASSERT_TRUE(bare);
  // The header opens with the version and a zero 64-bit word, just where a bare payload keeps its
  // version and entry count. With a count of zero, the remaining bytes are ignored as trailing.
  EXPECT_EQ(bare->version, CACHE_VERSION);
  EXPECT_TRUE(bare->entries.empty());
}

// A version 4 header for `payload_len` bytes, then fields patched per case.
std::string header_v4(uint64_t raw, uint64_t stored, uint32_t codec) {
  std::string h;
  put_u32(h, CACHE_VERSION);
  put_u64(h, 0);
  put_bytes(h, CACHE_BASE_MAGIC);
  put_u32(h, 4);
  put_bytes(h, test_writer().as_str());
  put_bytes(h, std::string(16, '\x11'));
  put_u64(h, raw);
  put_bytes(h, std::string(16, '\x22'));
  put_u32(h, codec);
  put_u32(h, 0);
  put_u64(h, stored);
  return h;
}

// Shares the first 24 bytes with version 4 but has no writer id, so the instance starts at 24 and
// the header ends at 80. Its first 64 bytes, up to the end of the digest, serve as a version 2
// header once the storage version is patched.
std::string header_v3(uint32_t reserved) {
  std::string h = header_v4(12, 12, 0).substr(0, 24);
  // Setting the low byte is enough, since the little-endian 4 written there has zeros in its other
  // three bytes.
  h[20] = 3;
  put_bytes(h, std::string(16, '\x11'));
  put_u64(h, 12);
  put_bytes(h, std::string(16, '\x22'));
  put_u32(h, 0);
  put_u32(h, reserved);
  put_u64(h, 12);
  return h;
}

// Overwrites in place and keeps the length as long as the new bytes fit before the end, so later
// fields stay at their offsets.
std::string patched(std::string s, size_t at, std::string_view bytes) {
  s.replace(at, bytes.size(), bytes);
  return s;
}

std::string u32_bytes(uint32_t v) {
  std::string b;
  put_u32(b, v);
  return b;
}

TEST(CacheFiles, BaseHeaderRules) {
  using R = CacheDecodeRefusal;
  const std::string v4 = header_v4(12, 12, 0);
  // With a raw length of 8 GiB + 1 and 8 GiB stored, the stored length is below the raw one and
  // the growth is small, which leaves the size cap as the reason to refuse.
  const uint64_t EIGHT_GIB = uint64_t{8} << 30;
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<R> want;  // nothing: accepted
  };
  // A malformed field wins over an unknown version: storage 5 alone gives StorageVersion, but
  // storage 5 with a bad owner gives BaseHeader. The expansion case is one byte over its bound: 10
  // stored bytes allow 64 * 10 + 16 MiB = 16777856 raw bytes, and the header claims 16777857.
  for (const Case& c : std::initializer_list<Case>{
           {"version 4", v4, std::nullopt},
           {"version 3", header_v3(0), std::nullopt},
           {"version 2", patched(header_v3(0).substr(0, 64), 20, u32_bytes(2)), std::nullopt},
           {"semantic 21", patched(v4, 0, u32_bytes(21)), std::nullopt},
           {"semantic 18", patched(v4, 0, u32_bytes(18)), std::nullopt},
           {"codec 1 within bounds", header_v4(1000, 100, 1), std::nullopt},
           {"three bytes", v4.substr(0, 3), R::BaseHeader},
           {"magic at 12 in 22 bytes", v4.substr(0, 22), R::BaseHeader},
           {"nonzero word at 4", patched(v4, 4, "\x01"), R::BaseHeader},
           {"no magic", patched(v4, 12, "QORLCB02"), R::BaseHeader},
           {"reserved word nonzero", patched(v4, 88, "\x01"), R::BaseHeader},
           {"raw length 0", header_v4(0, 0, 0), R::BaseHeader},
           {"codec 2", header_v4(12, 12, 2), R::BaseHeader},
           {"codec 0 with unequal lengths", header_v4(12, 13, 0), R::BaseHeader},
           {"codec 1 stored equal to raw", header_v4(100, 100, 1), R::BaseHeader},
           {"codec 1 stored 0", header_v4(100, 0, 1), R::BaseHeader},
           {"codec 1 raw above 8 GiB", header_v4(EIGHT_GIB + 1, EIGHT_GIB, 1), R::BaseHeader},
           {"codec 1 expands too far", header_v4(64 * 10 + (16 << 20) + 1, 10, 1), R::BaseHeader},
           {"version 4 short header", v4.substr(0, 99), R::BaseHeader},
           {"version 3 reserved nonzero", header_v3(1), R::BaseHeader},
           {"owner with g", patched(v4, 24, "g"), R::BaseHeader},
           {"storage 5 owner with g", patched(patched(v4, 20, u32_bytes(5)), 24, "g"), R::BaseHeader},
           {"semantic 20", patched(v4, 0, u32_bytes(20)), R::StorageVersion},
           {"semantic 23", patched(v4, 0, u32_bytes(23)), R::StorageVersion},
           {"storage 5", patched(v4, 20, u32_bytes(5)), R::StorageVersion},
           {"storage 1", patched(v4, 20, u32_bytes(1)), R::StorageVersion},
       }) {
    auto h = parse_base_header(c.bytes);
    if (c.want) {
      EXPECT_FALSE(h) << c.name;
      if (!h) {
        EXPECT_EQ(h.error(), *c.want) << c.name;
      }
    } else {
      EXPECT_TRUE(h) << c.name << ": " << (h ? "" : label(h.error()));
    }
  }

  auto v3 = parse_base_header(header_v3(0));
  ASSERT_TRUE(v3);
  EXPECT_EQ(v3->header_len, BASE_HEADER_V3_LEN);
  EXPECT_EQ(v3->writer_build_id, std::nullopt);
  // The outer result tells whether the header could be read and the inner optional whether it
  // names a writer, so a version 3 header succeeds with no value.
  auto no_owner = base_writer_build_id(header_v3(0));
  ASSERT_TRUE(no_owner);
  EXPECT_EQ(*no_owner, std::nullopt);
  // The patch replaces the first six digits, "012345". Upper case is accepted and comes back as
  // lower case.
  std::string upper = patched(v4, 24, "ABCDEF");
  EXPECT_EQ(base_writer_build_id(upper)->value().as_str(), "abcdef6789abcdef0123");
}

TEST(CacheFiles, FrameSizeLimitAndJournalPath) {
  // The limit is inclusive. The check takes a size, so no buffer of 512 MiB is needed to test it.
  EXPECT_TRUE(frame_payload_fits(MAX_FRAME_BYTES));
  EXPECT_FALSE(frame_payload_fits(MAX_FRAME_BYTES + 1));
  EXPECT_EQ(MAX_FRAME_BYTES, uint64_t{512} << 20);

  EXPECT_EQ(cache_journal_path("/d/.ingest_cache.bin"), std::filesystem::path("/d/.ingest_cache.bin.journal"));
  // A path that ends in a slash has no file name to extend, so a default name is used inside that
  // directory. In the next case the byte 0xFF, which is not UTF-8, becomes the three-byte
  // replacement character.
  EXPECT_EQ(cache_journal_path("/d/"), std::filesystem::path("/d/ingest-cache.journal"));
  EXPECT_EQ(cache_journal_path("/d/a\xff"), std::filesystem::path("/d/a\xef\xbf\xbd.journal"));
}

}  // namespace
}  // namespace quorl::ingest_cache
