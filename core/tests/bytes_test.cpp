/*
 * Checks the binary encoding of the cache: little-endian integers, one-byte flags and option tags,
 * and texts behind a 64-bit length. The data carries no field names or types, so a reader must ask
 * for values in the order they were written. Malformed input is reported through a fault that
 * ByteReader keeps, while reads at a fixed offset return nullopt instead.
 */
#include "bytes.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>

namespace quorl {
namespace {

using namespace std::string_literals;

TEST(Bytes, PrimitivesRoundTripLittleEndian) {
  std::string out;
  put_u8(out, 0xAB);
  put_u32(out, 0x01020304);
  put_u64(out, 0x0102030405060708ULL);
  put_i64(out, -2);
  put_flag(out, true);
  put_option_tag(out, false);
  put_text(out, "h\xc3\xa9");
  put_text_list(out, {"a", ""});
  // Offsets follow from the widths: u8 at 0, u32 at 1, u64 at 5, i64 at 13, flag at 21, option tag
  // at 22, text length at 23 and its three bytes at 31.
  EXPECT_EQ(out.substr(1, 4), "\x04\x03\x02\x01"s);
  EXPECT_EQ(out.substr(5, 8), "\x08\x07\x06\x05\x04\x03\x02\x01"s);
  EXPECT_EQ(out.substr(13, 8), "\xfe\xff\xff\xff\xff\xff\xff\xff"s);
  // The s suffix keeps the embedded zero bytes, at which a plain C string would end.
  EXPECT_EQ(out.substr(23, 11), "\x03\0\0\0\0\0\0\0h\xc3\xa9"s);

  ByteReader r(out);
  EXPECT_EQ(r.u8(), 0xAB);
  EXPECT_EQ(r.u32(), 0x01020304u);
  EXPECT_EQ(r.u64(), 0x0102030405060708ULL);
  EXPECT_EQ(r.i64(), -2);
  EXPECT_TRUE(r.flag());
  EXPECT_FALSE(r.option_tag());
  EXPECT_EQ(cache_wire_read_string(r), "h\xc3\xa9");
  EXPECT_EQ(cache_wire_read_string_vec(r), (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(Bytes, DecodeRefusesMalformedInput) {
  auto text_of = [](std::string body) {
    std::string b;
    put_text(b, body);
    return b;
  };
  std::string huge_list;
  put_u64(huge_list, uint64_t{1} << 63);
  std::string long_text;
  // The length promises five bytes, but three follow.
  put_u64(long_text, 5);
  long_text += "abc";
  auto read_flag = [](ByteReader& r) { r.flag(); };
  auto read_text = [](ByteReader& r) { r.text(); };
  // Must fail at the end of the data instead of reserving 2^63 elements.
  auto read_texts = [](ByteReader& r) { EXPECT_TRUE(cache_wire_read_string_vec(r).empty()); };
  struct Case {
    const char* name;
    std::string bytes;
    std::function<void(ByteReader&)> read;
    DecodeFault want;
  };
  // ED A0 80 would be U+D800, a surrogate, which UTF-8 does not allow. The cut length has three of
  // its eight bytes.
  for (const Case& c : std::initializer_list<Case>{
           {"flag 2", "\x02"s, read_flag, DecodeFault::invalid_flag},
           {"flag past the end", "", read_flag, DecodeFault::unexpected_end},
           {"text of invalid UTF-8", text_of("a\xff"), read_text, DecodeFault::invalid_utf8},
           {"text of a lone surrogate", text_of("\xed\xa0\x80"), read_text, DecodeFault::invalid_utf8},
           {"text longer than the input", long_text, read_text, DecodeFault::unexpected_end},
           {"length cut short", "\x01\0\0"s, read_text, DecodeFault::unexpected_end},
           {"list of 2^63 texts and nothing else", huge_list, read_texts, DecodeFault::unexpected_end},
       }) {
    ByteReader r(c.bytes);
    c.read(r);
    EXPECT_EQ(r.fault(), c.want) << c.name;
    ASSERT_FALSE(r.status()) << c.name;
    EXPECT_EQ(r.status().error().kind(), ErrorKind::invalid_data) << c.name;
  }
}

TEST(Bytes, FirstFaultSticksAndLaterReadsYieldZero) {
  const std::string bytes = "\x05\x01\x00\x00"s;
  ByteReader r(bytes);
  EXPECT_FALSE(r.option_tag());  // 5: invalid tag
  EXPECT_EQ(r.fault(), DecodeFault::invalid_option_tag);
  // Three bytes are still left and the next one is 1, so the 0 comes from the fault and not from
  // the data.
  EXPECT_EQ(r.u8(), 0);
  EXPECT_EQ(r.u32(), 0u);
  EXPECT_EQ(r.fault(), DecodeFault::invalid_option_tag);
  EXPECT_EQ(r.status().error().message(), "invalid option tag");

  const std::string variant = "\x02\0\0\0"s;
  ByteReader v(variant);
  // With two variants the valid values are 0 and 1. The 0 returned here looks like a valid one, so
  // callers have to check the fault.
  EXPECT_EQ(v.variant(2), 0u);
  EXPECT_EQ(v.fault(), DecodeFault::invalid_variant);
}

TEST(Bytes, FixedOffsetReadsStayInBounds) {
  const std::string b = "\x01\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00"s;
  EXPECT_EQ(read_u32_at(b, 0), 1u);
  EXPECT_EQ(read_u64_at(b, 4), 2u);
  // Twelve bytes are there: four from 9 or eight from 5 would need a thirteenth, while eight from
  // 4 just fit.
  EXPECT_EQ(read_u32_at(b, 9), std::nullopt);
  EXPECT_EQ(read_u64_at(b, 5), std::nullopt);
  // Adding the width to this offset would wrap round to 3 and seem to be in range.
  EXPECT_EQ(read_u32_at(b, SIZE_MAX), std::nullopt);
}

}  // namespace
}  // namespace quorl
