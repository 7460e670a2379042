#include "semantic_q8/artifact.h"

#include <gtest/gtest.h>
#include <fcntl.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "semantic_q8/group_map.h"
#include "semantic_q8/kernels.h"
#include "semantic_q8/q8_fixtures.h"
#include "support/temp_tree.h"

namespace quorl::semantic_q8 {
namespace {

using testing::arena_of;
using testing::artifact_bytes;
using testing::group_map_bytes;
using testing::plain_fnv1a64;
using testing::q8_file;
using testing::set_le;

// `bytes` changed by `edit`.
template <class F>
std::string edited(std::string bytes, F&& edit) {
  edit(bytes);
  return bytes;
}

std::string error_of(const Status& st) { return st ? "ok" : st.error().to_string(); }
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? "ok" : r.error().to_string();
}

TEST(Q8ArtifactHeader, ValidationMessagesInOrder) {
  const std::string good = artifact_bytes(3, 2);
  struct Case {
    const char* name;
    std::string bytes;
    const char* want;
  };
  const Case cases[] = {
      {"valid", good, "ok"},
      {"63 bytes", good.substr(0, 63), "q8 artifact is shorter than its header"},
      {"empty", "", "q8 artifact is shorter than its header"},
      {"magic", edited(good, [](std::string& b) { b[3] = 'G'; }), "q8 artifact has bad magic"},
      {"magic before version", edited(good, [](std::string& b) { b[0] = 'X', set_le(b, 4, uint32_t{2}); }),
       "q8 artifact has bad magic"},
      {"version", edited(good, [](std::string& b) { set_le(b, 4, uint32_t{2}); }), "q8 artifact version mismatch"},
      {"version before flags", edited(good, [](std::string& b) { set_le(b, 4, uint32_t{0}), set_le(b, 12, uint32_t{0}); }),
       "q8 artifact version mismatch"},
      {"flags", edited(good, [](std::string& b) { set_le(b, 12, uint32_t{3}); }), "q8 artifact flags are unsupported"},
      {"dim 0", edited(good, [](std::string& b) { set_le(b, 8, uint32_t{0}), set_le(b, 40, uint32_t{4}); }),
       "q8 artifact has invalid dimensions"},
      {"dim 16385", q8_file("QOQ8", 1, 16385, 1, 0, 16389, plain_fnv1a64(""), ""),
       "q8 artifact has invalid dimensions"},
      {"stride dim + 5", edited(good, [](std::string& b) { set_le(b, 40, uint32_t{8}); }),
       "q8 artifact has invalid dimensions"},
      {"word at 44", edited(good, [](std::string& b) { b[44] = 1; }), "q8 artifact has invalid dimensions"},
      {"byte 60", edited(good, [](std::string& b) { b[60] = 1; }), "q8 artifact reserved bytes are nonzero"},
      {"byte 56", edited(good, [](std::string& b) { b[56] = 1; }), "q8 artifact reserved bytes are nonzero"},
      {"rows x stride overflows", edited(good, [](std::string& b) { set_le(b, 16, uint64_t{1} << 62); }),
       "q8 payload length overflow"},
      {"64 + payload overflows", edited(good, [](std::string& b) { set_le(b, 16, (UINT64_MAX - 10) / 7); }),
       "q8 artifact length mismatch"},
      {"one byte more", good + "x", "q8 artifact length mismatch"},
      {"one byte less", good.substr(0, good.size() - 1), "q8 artifact length mismatch"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(parse_q8_artifact(arena_of(c.bytes))), c.want) << c.name;
}

TEST(Q8ArtifactHeader, ViewAndChecksum) {
  // The widest row and an empty artifact parse; the empty payload's checksum is the offset basis.
  auto wide = parse_q8_artifact(arena_of(q8_file("QOQ8", 1, 16384, 1, 0, 16388, 0xcbf29ce484222325ULL, "")));
  ASSERT_TRUE(wide) << wide.error().to_string();
  EXPECT_EQ(wide->dim, 16384u);
  EXPECT_EQ(wide->stride, 16388u);
  EXPECT_TRUE(verify_q8_artifact_checksum(*wide));

  std::string bytes = artifact_bytes(5, 3);
  auto a = parse_q8_artifact(arena_of(bytes));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->rows, 3u);
  EXPECT_EQ(a->length, bytes.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a->identity.data()), 16), testing::GENERATION_BYTES);
  EXPECT_EQ(a->checksum, plain_fnv1a64(bytes.substr(64)));
  EXPECT_TRUE(verify_q8_artifact_checksum(*a));

  bytes[70] ^= 1;
  auto flipped = parse_q8_artifact(arena_of(bytes));
  ASSERT_TRUE(flipped);
  EXPECT_EQ(error_of(verify_q8_artifact_checksum(*flipped)), "q8 artifact checksum mismatch");

  // The encoder lays out the same header as the hand-made one.
  auto header = encode_q8_artifact_header(5, 3, a->identity, a->checksum);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.data()), 64), artifact_bytes(5, 3).substr(0, 64));
}

TEST(Q8GroupMapHeader, ValidationMessagesInOrder) {
  const std::string good = group_map_bytes({0, 1, 0}, 2);
  struct Case {
    const char* name;
    std::string bytes;
    const char* want;
  };
  const Case cases[] = {
      {"valid", good, "ok"},
      {"id at or above groups", group_map_bytes({0, 7}, 2), "ok"},
      {"39 bytes", good.substr(0, 39), "q8 group map is shorter than its header"},
      {"magic", edited(good, [](std::string& b) { b[3] = '8'; }), "q8 group map has bad magic"},
      {"version", edited(good, [](std::string& b) { set_le(b, 4, uint32_t{2}); }), "q8 group map version mismatch"},
      {"word at 8", edited(good, [](std::string& b) { b[8] = 1; }), "q8 group map version mismatch"},
      {"entry width 8", edited(good, [](std::string& b) { set_le(b, 40, uint32_t{8}); }), "q8 group map version mismatch"},
      {"groups 0", edited(good, [](std::string& b) { set_le(b, 12, uint32_t{0}); }), "q8 group map header is invalid"},
      {"groups 0 and no rows", group_map_bytes({}, 0), "q8 group map header is invalid"},
      {"word at 44", edited(good, [](std::string& b) { b[47] = 1; }), "q8 group map header is invalid"},
      {"byte 63", edited(good, [](std::string& b) { b[63] = 1; }), "q8 group map header is invalid"},
      {"rows 2^62", edited(good, [](std::string& b) { set_le(b, 16, uint64_t{1} << 62); }), "q8 group map length overflow"},
      {"64 + body overflows", edited(good, [](std::string& b) { set_le(b, 16, (uint64_t{1} << 62) - 1); }),
       "q8 group map length mismatch"},
      {"one byte more", good + "x", "q8 group map length mismatch"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(parse_q8_group_map(arena_of(c.bytes))), c.want) << c.name;

  std::string bytes = good;
  auto map = parse_q8_group_map(arena_of(bytes));
  ASSERT_TRUE(map);
  EXPECT_EQ(map->groups, 2u);
  EXPECT_EQ(map->group_of(1), 1u);
  EXPECT_TRUE(verify_q8_group_map_checksum(*map));
  auto header = encode_q8_group_map_header(2, 3, map->identity, map->checksum);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.data()), 64), good.substr(0, 64));
  bytes[68] ^= 1;
  auto flipped = parse_q8_group_map(arena_of(bytes));
  ASSERT_TRUE(flipped);
  EXPECT_EQ(error_of(verify_q8_group_map_checksum(*flipped)), "q8 group map checksum mismatch");
}

TEST(Q8Files, OpeningMapsOrReads) {
  testing::TempDir dir;
  testing::write_file(dir / "a.q8", artifact_bytes(4, 2));
  testing::write_file(dir / "empty.q8");
  testing::write_file(dir / "g.q8g", group_map_bytes({1}, 2));
  testing::write_file(dir / "empty.q8g");

  auto a = open_q8_artifact(dir / "a.q8");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_TRUE(a->arena.mapped());
  EXPECT_EQ(a->rows, 2u);
  auto g = open_q8_group_map(dir / "g.q8g");
  ASSERT_TRUE(g) << g.error().to_string();
  EXPECT_EQ(g->group_of(0), 1u);

  // An empty file is read, never mapped, and fails as too short.
  EXPECT_EQ(error_of(open_q8_artifact(dir / "empty.q8")), "q8 artifact is shorter than its header");
  EXPECT_EQ(error_of(open_q8_group_map(dir / "empty.q8g")), "q8 group map is shorter than its header");
  int fd = ::open((dir / "empty.q8").c_str(), O_RDONLY);
  EXPECT_EQ(error_of(map_readonly(fd, 0)), "cannot map an empty arena");
  auto read = read_whole_file(fd, 0);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 0u);
  ::close(fd);

  auto missing = open_q8_artifact(dir / "missing.q8");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
}

TEST(Q8Generation, ParsesThirtyTwoHexDigits) {
  auto lower = parse_generation_hex(testing::GENERATION_TEXT);
  ASSERT_TRUE(lower);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(lower->data()), 16), testing::GENERATION_BYTES);
  auto mixed = parse_generation_hex("00112233445566778899AaBbCcDdEeFf");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, *lower);
  struct Case {
    std::string text;
    const char* want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {std::string(31, 'a'), "embedding generation is not 16-byte hex"},
           {std::string(33, 'a'), "embedding generation is not 16-byte hex"},
           {"", "embedding generation is not 16-byte hex"},
           {std::string(31, 'a') + "g", "embedding generation is not hex"},
           {"+" + std::string(31, '0'), "embedding generation is not hex"},
           // 16 characters in 32 bytes: the length counts bytes.
           {[] {
              std::string s;
              for (int i = 0; i < 16; ++i) s += "\xc3\xa9";
              return s;
            }(),
            "embedding generation is not hex"},
       }) {
    EXPECT_EQ(error_of(parse_generation_hex(c.text)), c.want) << c.text;
  }
}

// Quantisation through every vector path the processor offers.
class Q8Quantize : public ::testing::TestWithParam<Q8Isa> {
 protected:
  void SetUp() override {
    if (!q8_isa_supported(GetParam())) GTEST_SKIP() << "path not supported here";
    force_q8_isa(GetParam());
  }
  void TearDown() override { force_q8_isa(std::nullopt); }
};

TEST_P(Q8Quantize, RoundsHalvesAwayFromZeroAndClamps) {
  const float inf = std::numeric_limits<float>::infinity();
  const float tiny = std::numeric_limits<float>::denorm_min();
  struct Case {
    const char* name;
    std::vector<float> values;
    std::vector<int8_t> want;
    float inverse_norm;
  };
  std::vector<float> long_row(40);
  std::vector<int8_t> long_want(40);
  for (int i = 0; i < 40; ++i) {
    // Halves land on .5 exactly when the largest value is 127.
    long_row[static_cast<size_t>(i)] = i == 39 ? -127.0f : static_cast<float>(i) - 20.5f;
    long_want[static_cast<size_t>(i)] = static_cast<int8_t>(i == 39 ? -127 : (i < 21 ? i - 21 : i - 20));
  }
  const Case cases[] = {
      {"example", {62.5f, -62.5f, 127.0f}, {63, -63, 127}, 1.0f / std::sqrt(24067.0f)},
      {"zero row", {0.0f, -0.0f, 0.0f}, {0, 0, 0}, 0.0f},
      {"empty", {}, {}, 0.0f},
      {"scaled", {0.5f, -1.0f, 0.25f}, {64, -127, 32}, 1.0f / std::sqrt(4096.0f + 16129.0f + 1024.0f)},
      {"long row", long_row, long_want, 0.0f},
      // 127 / m overflows: 0 x inf is NaN and becomes 0, the rest clamps.
      {"tiny", {tiny, 0.0f, -tiny}, {127, 0, -127}, 1.0f / std::sqrt(2.0f * 16129.0f)},
  };
  for (const Case& c : cases) {
    auto q = quantize_embedding(c.values);
    ASSERT_TRUE(q) << c.name;
    EXPECT_EQ(q->components, c.want) << c.name;
    if (std::string_view(c.name) != "long row") {
      EXPECT_EQ(q->inverse_norm, c.inverse_norm) << c.name;
    }
  }
  EXPECT_NEAR(quantize_embedding(std::vector<float>{62.5f, -62.5f, 127.0f})->inverse_norm, 0.0064459811, 1e-9);

  std::vector<float> row(37, 1.0f);
  for (float bad : {inf, -inf, std::nanf("")}) {
    for (size_t at : {size_t{0}, size_t{17}, size_t{36}}) {
      auto r = row;
      r[at] = bad;
      auto q = quantize_embedding(r);
      ASSERT_FALSE(q);
      EXPECT_EQ(q.error().to_string(), "embedding contains a non-finite value") << at;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Q8Quantize, ::testing::Values(Q8Isa::scalar, Q8Isa::sse2, Q8Isa::avx2),
                         [](const auto& info) {
                           return std::string(info.param == Q8Isa::scalar ? "scalar"
                                              : info.param == Q8Isa::sse2 ? "sse2"
                                                                          : "avx2");
                         });

}  // namespace
}  // namespace quorl::semantic_q8
