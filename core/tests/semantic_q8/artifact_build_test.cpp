#include "semantic_q8/artifact_build.h"

#include <gtest/gtest.h>

#include <cmath>

#include "semantic_q8/q8_fixtures.h"
#include "support/temp_tree.h"

namespace quorl::semantic_q8 {
namespace {

namespace fs = std::filesystem;
using testing::f32_bytes;
using testing::GENERATION_TEXT;
using testing::TempDir;
using testing::dir_entries;
using testing::write_file;

TEST(Q8F32Meta, ReadsObjectAndArrayForms) {
  const std::string commit =
      R"({"version":1,"generation":"00112233445566778899AABBCCDDEEFF","rows":4,"matrix":{"size":48}})";
  for (const std::string& text : std::vector<std::string>{R"({"dim":3,"model":"m","commit":)" + commit + "}",
                                  R"( [3, [1, "00112233445566778899AABBCCDDEEFF", 4, [48]]] )"}) {
    auto meta = parse_f32_meta(text);
    ASSERT_TRUE(meta) << meta.error().to_string();
    EXPECT_EQ(meta->dim, 3u);
    EXPECT_EQ(meta->version, 1u);
    EXPECT_EQ(meta->generation, "00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(meta->rows, 4u);
    EXPECT_EQ(meta->matrix_size, 48u);
  }
  struct Case {
    std::string text;
    const char* want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"dim":3})", "invalid f32 metadata: missing field `commit` at line 1 column 9"},
           {R"({"dim":3,"dim":4,"commit":)" + commit + "}",
            "invalid f32 metadata: duplicate field `dim` at line 1 column 14"},
           {R"({"dim":"3","commit":)" + commit + "}",
            "invalid f32 metadata: invalid type: string \"3\", expected u32 at line 1 column 10"},
           {R"({"dim":3,"commit":5})", "invalid f32 metadata: invalid type: integer `5`, expected struct F32Commit "
                                       "at line 1 column 19"},
           {R"({"dim":3,"commit":{"version":1,"generation":"x","rows":1,"matrix":[]}})",
            "invalid f32 metadata: invalid length 0, expected struct F32Matrix with 1 element at line 1 column 68"},
           {R"({"dim":3,"commit":)" + commit + "} x", "invalid f32 metadata: trailing characters at line 1 column 112"},
       }) {
    auto meta = parse_f32_meta(c.text);
    ASSERT_FALSE(meta) << c.text;
    EXPECT_EQ(meta.error().to_string(), c.want);
  }
}

TEST(Q8ArtifactDerivation, StreamsRowsIntoASyncedArtifact) {
  TempDir dir;
  const Q8Identity identity = *parse_generation_hex(GENERATION_TEXT);
  // 300 rows of 3 values: rows straddle the 1 MiB read buffer nowhere, but
  // the row loop and the checksum cover more than one buffer of output.
  std::vector<float> values;
  for (int r = 0; r < 300; ++r)
    for (int i = 0; i < 3; ++i) values.push_back(static_cast<float>((r * 7 + i * 13) % 41) - 20.0f);
  write_file(dir / "m.f32", f32_bytes(values));
  auto derived = write_q8_artifact(dir / "m.f32", dir / ".tmp", 3, 300, identity);
  ASSERT_TRUE(derived) << derived.error().to_string();
  auto written = open_q8_artifact(dir / ".tmp");
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_TRUE(verify_q8_artifact_checksum(*written));
  EXPECT_EQ(written->rows, 300u);
  EXPECT_EQ(written->identity, identity);
  for (int r : {0, 1, 299}) {
    auto q = quantize_embedding(std::span<const float>(values).subspan(static_cast<size_t>(r) * 3, 3));
    const uint8_t* rec = written->records() + static_cast<size_t>(r) * 7;
    float inv;
    std::memcpy(&inv, rec, 4);
    EXPECT_EQ(inv, q->inverse_norm) << r;
    EXPECT_EQ(0, std::memcmp(rec + 4, q->components.data(), 3)) << r;
  }
  // Dropping the derivation without publishing it removes the file.
  derived = fail("dropped");
  EXPECT_FALSE(fs::exists(dir / ".tmp"));
}

TEST(Q8ArtifactDerivation, FailuresRemoveTheTemporaryFile) {
  const Q8Identity identity = *parse_generation_hex(GENERATION_TEXT);
  struct Case {
    const char* name;
    std::vector<float> values;
    uint64_t rows;
    const char* want;
  };
  const Case cases[] = {
      {"NaN", {1, 2, 3, 4, std::nanf(""), 6}, 2, "embedding contains a non-finite value"},
      {"infinity", {1, 2, 3, 4, 5, -INFINITY}, 2, "embedding contains a non-finite value"},
      {"matrix shorter", {1, 2, 3, 4, 5}, 2, "failed to fill whole buffer"},
      {"matrix longer", {1, 2, 3, 4, 5, 6, 7}, 2, "f32 matrix has trailing bytes"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / "m.f32", f32_bytes(c.values));
    auto derived = write_q8_artifact(dir / "m.f32", dir / ".tmp", 3, c.rows, identity);
    ASSERT_FALSE(derived) << c.name;
    EXPECT_EQ(derived.error().to_string(), c.want) << c.name;
    EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"m.f32"}) << c.name;
  }
}

TEST(Q8ArtifactDerivation, FindsTheFirstIntactArtifactOfTheGeneration) {
  TempDir dir;
  const std::string gen = "00112233445566778899AABBCCDDEEFF";
  const Q8Identity identity = *parse_generation_hex(gen);
  write_file(dir / "m.f32", f32_bytes({1, 2, 3, 4, 5, 6}));
  auto derived = write_q8_artifact(dir / "m.f32", dir / ".tmp", 3, 2, identity);
  ASSERT_TRUE(derived);
  ASSERT_TRUE(derived->publish(dir / ("embeddings." + gen + ".7.9.q8")));
  const std::string good = testing::read_file(dir / ("embeddings." + gen + ".7.9.q8"));
  std::string altered = good;
  altered[70] ^= 1;
  write_file(dir / ("embeddings." + gen + ".5.q8"), altered);  // sorts first, fails its checksum
  write_file(dir / ("embeddings." + gen + ".q8"), good);       // sorts last

  auto found = find_reusable_q8_artifact(dir.path(), gen, 2, identity, 3);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, dir / ("embeddings." + gen + ".7.9.q8"));
  EXPECT_EQ(found->checksum, found->artifact.checksum);
  EXPECT_FALSE(find_reusable_q8_artifact(dir.path(), gen, 3, identity, 3)) << "other rows";
  EXPECT_FALSE(find_reusable_q8_artifact(dir.path(), gen, 2, identity, 4)) << "other dim";
  EXPECT_FALSE(find_reusable_q8_artifact(dir.path(), GENERATION_TEXT, 2, identity, 3)) << "other spelling";
  Q8Identity other = identity;
  other[0] ^= 1;
  EXPECT_FALSE(find_reusable_q8_artifact(dir.path(), gen, 2, other, 3)) << "other identity";
}

}  // namespace
}  // namespace quorl::semantic_q8
