/*
 * Pins the byte form and the ordering of change tokens by writing both variants into one string
 * and reading them back in turn. A four-byte little-endian variant number leads, followed by an
 * eight-byte little-endian value or the 32 digest bytes in order. A decode failure shows in the
 * reader's ok().
 */
#include "ingest/change_token.h"

#include <gtest/gtest.h>

#include <string>

namespace quorl {
namespace {

using namespace std::string_literals;

TEST(ChangeToken, WireFormOfBothVariants) {
  Sha256Digest d{};
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i);
  std::string out;
  serialize_change_token(out, ChangeToken::from_metadata(0x1122334455667788ULL));
  serialize_change_token(out, ChangeToken::from_sha256(d));
  ASSERT_EQ(out.size(), METADATA_TOKEN_LEN + CONTENT_SHA256_TOKEN_LEN);
  EXPECT_EQ(out.substr(0, 12), "\0\0\0\0\x88\x77\x66\x55\x44\x33\x22\x11"s);
  EXPECT_EQ(out.substr(12, 4), "\x01\0\0\0"s);
  EXPECT_EQ(out.substr(16), std::string(reinterpret_cast<const char*>(d.data()), 32));

  ByteReader r(out);
  EXPECT_EQ(read_change_token(r), ChangeToken::from_metadata(0x1122334455667788ULL));
  EXPECT_EQ(read_change_token(r), ChangeToken::from_sha256(d));
  EXPECT_TRUE(r.ok());
}

TEST(ChangeToken, DecodeRefusesUnknownVariantAndTruncation) {
  std::string good;
  serialize_change_token(good, ChangeToken::from_sha256({}));
  // The returned token is ignored; only the reader's state tells a refused input from an accepted
  // one.
  for (const auto& [name, bytes] : std::initializer_list<std::pair<const char*, std::string>>{
           {"variant 2", "\x02\0\0\0\0\0\0\0\0\0\0\0"s},
           {"metadata cut short", "\0\0\0\0\x01\x02"s},
           {"digest cut short", good.substr(0, good.size() - 1)},
       }) {
    ByteReader r(bytes);
    read_change_token(r);
    EXPECT_FALSE(r.ok()) << name;
  }
}

TEST(ChangeToken, OrdersByVariantThenValue) {
  Sha256Digest low{};
  // The largest metadata value still sorts below an all-zero digest, so the variant is compared
  // before the value.
  EXPECT_LT(ChangeToken::from_metadata(UINT64_MAX), ChangeToken::from_sha256(low));
  EXPECT_LT(ChangeToken::from_metadata(1), ChangeToken::from_metadata(2));
  EXPECT_NE(ChangeToken::from_metadata(0), ChangeToken::from_sha256(low));
}

}  // namespace
}  // namespace quorl
