/*
 * Writes small segment sets to a temporary directory, loads them through a JSON manifest and
 * checks what is served and what is refused. The fixture lays down two segments and a shadow file;
 * a test may add files, then passes a manifest string to load, which writes it to set.json and
 * reads the set back. One test searches the loaded set and checks that results carry row numbers
 * of the whole set, without the shadowed ones. The other two are tables of manifests: layouts that
 * must load, and faulty ones with the exact error text.
 */
#include "semantic_q8/segment_set.h"

#include <gtest/gtest.h>

#include <functional>

#include "semantic_q8/q8_fixtures.h"
#include "semantic_q8/search.h"
#include "support/temp_tree.h"

namespace quorl::semantic_q8 {
namespace {

namespace fs = std::filesystem;
using testing::artifact_of;
using testing::group_map_bytes;
using testing::put_le;
using testing::Record;
using testing::TempDir;
using testing::write_file;

// Row r of every segment has components {r % 100, 1}: scores rise with the
// row within a segment of at most 100 rows.
std::vector<Record> rows_of(uint64_t n) {
  std::vector<Record> out;
  for (uint64_t r = 0; r < n; ++r) out.push_back({0.01f, {static_cast<int8_t>(r % 100), 1}});
  return out;
}

template <class T>
std::string error_of_search(const Result<T>& r) {
  return r ? "ok" : r.error().to_string();
}

// A shadow file is bare 64-bit row numbers without a header, so {5, 160} makes 16 bytes. Rows are
// written as given, unsorted or repeated, which the refusal cases use.
std::string shadow_bytes(const std::vector<uint64_t>& rows) {
  std::string out;
  for (uint64_t r : rows) put_le(out, r);
  return out;
}

// Paths go into the JSON unescaped, so a quote or backslash in one would break the manifest. rows
// is only a claim and may differ from the file's own count.
std::string segment_json(uint64_t base, uint64_t rows, const std::string& artifact, const std::string& groups) {
  return R"({"row_base":)" + std::to_string(base) + R"(,"rows":)" + std::to_string(rows) + R"(,"artifact":")" +
         artifact + R"(","groups":")" + groups + R"("})";
}

// live is the caller's own sum: rows of the segments less the shadowed ones, for example 200 - 2 =
// 198. The trailing parameters are all integers, so an argument in the wrong place still compiles.
std::string manifest_json(const std::string& segments, const std::string& shadows, uint64_t live,
                          uint64_t high_water = 300, uint32_t groups = 3, uint32_t dim = 2, uint32_t version = 1) {
  return R"({"version":)" + std::to_string(version) + R"(,"generation":")" + testing::GENERATION_TEXT +
         R"(","dim":)" + std::to_string(dim) + R"(,"row_high_water":)" + std::to_string(high_water) +
         R"(,"live_rows":)" + std::to_string(live) + R"(,"group_count":)" + std::to_string(groups) +
         R"(,"segments":[)" + segments + R"(],"shadows":[)" + shadows + "]}";
}

// Two segments, rows 0..99 and 150..249, and a shadow file naming rows 5 and 160.
class Q8SegmentSetLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    write_segment("a", 100);
    write_segment("b", 100);
    write_file(dir_ / "s1.bin", shadow_bytes({5, 160}));
  }
  // ids is taken by value because it is filled in here: an empty list means row % 3. The map's
  // header states 3 groups, the default of manifest_json, whatever the ids say, so an id of 3 can
  // be written on purpose.
  void write_segment(const std::string& name, uint64_t rows, std::vector<uint32_t> ids = {}) {
    if (ids.empty())
      for (uint64_t r = 0; r < rows; ++r) ids.push_back(static_cast<uint32_t>(r % 3));
    write_file(dir_ / (name + ".q8"), artifact_of(2, rows_of(rows)));
    write_file(dir_ / (name + ".q8g"), group_map_bytes(ids, 3));
  }
  // With the default high water of 300 this leaves a gap at rows 100 to 149 and a tail at 250 to
  // 299, neither of which has data.
  std::string good_segments() const {
    return segment_json(0, 100, "a.q8", "a.q8g") + "," + segment_json(150, 100, "b.q8", "b.q8g");
  }
  const std::string good_shadows = R"({"path":"s1.bin","rows":2})";
  // Relative paths in the manifest start from the directory of set.json, so they name files in
  // dir_. Each call replaces the file, which lets a table of cases share one directory.
  Result<Q8SegmentSet> load(const std::string& manifest) {
    write_file(dir_ / "set.json", manifest);
    return load_segment_set(dir_ / "set.json");
  }
  std::string error_of(const std::string& manifest) {
    auto set = load(manifest);
    return set ? "ok" : set.error().to_string();
  }

  TempDir dir_;
};

TEST_F(Q8SegmentSetLoad, ServesTheSegmentsMinusTheShadows) {
  auto set = load(manifest_json(good_segments(), good_shadows, 198));
  ASSERT_TRUE(set) << set.error().to_string();
  EXPECT_EQ(set->segments.size(), 2u);
  EXPECT_EQ(set->row_high_water, 300u);
  EXPECT_TRUE(set->shadowed(5) && set->shadowed(160));
  EXPECT_FALSE(set->shadowed(6));
  // Ranges are half open: a segment with base 0 and 100 rows holds 99 but not 100.
  for (auto [row, inside] : {std::pair<uint64_t, bool>{0, true}, {99, true}, {100, false}, {149, false},
                             {150, true}, {249, true}, {250, false}, {299, false}})
    EXPECT_EQ(segment_contains_row(row, set->segments), inside) << row;

  // Scores: a real score for every served row, the lowest finite value for
  // the gap, the tail and the shadowed rows.
  const std::vector<float> query{127.0f, 0.0f};
  auto scores = q8_scores_set(*set, query);
  ASSERT_TRUE(scores) << scores.error().to_string();
  ASSERT_EQ(scores->size(), 300u);
  for (uint64_t r : {5u, 100u, 149u, 160u, 250u, 299u}) EXPECT_EQ((*scores)[r], Q8_UNSERVED_SCORE) << r;
  const float q_inv = 1.0f / 127.0f;
  // r % 150 is the row within its segment, as the second one starts at 150: row 249 becomes 99 and
  // scores 0.01 x (99 x 127) / 127. The grouping of the factors matters because the floats are
  // compared exactly.
  for (uint64_t r : {0u, 4u, 99u, 150u, 249u})
    EXPECT_EQ((*scores)[r], (0.01f * static_cast<float>((r % 150) * 127)) * q_inv) << r;

  // Rows 99 and 249 score highest (99 each); the shadowed row 160 never comes
  // back, even when it is the only eligible row.
  auto top = q8_top_k_set(*set, query, 3, std::nullopt);
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 3u);
  // Rows 99 and 249 tie at about 0.99, as do 98 and 248 behind them, and the smaller row of a tie
  // comes first across segments as well.
  EXPECT_EQ((*top)[0].row, 99u);
  EXPECT_EQ((*top)[1].row, 249u);
  EXPECT_EQ((*top)[2].row, 98u);
  // The bitmap covers row numbers up to the high water, not the 200 stored rows: 300 bits round up
  // to 38 bytes.
  std::vector<uint8_t> bitmap(38, 0);
  bitmap[160 / 8] |= 1 << (160 % 8);
  auto only_shadowed = q8_top_k_set(*set, query, 3, std::span<const uint8_t>(bitmap));
  ASSERT_TRUE(only_shadowed);
  EXPECT_TRUE(only_shadowed->empty());
  // Rows 160 and 161 are now both eligible, but 160 is shadowed, so one row is left although three
  // groups are asked for.
  bitmap[161 / 8] |= 1 << (161 % 8);
  auto grouped = q8_grouped_top_k_set(*set, query, 3, 2, std::span<const uint8_t>(bitmap));
  ASSERT_TRUE(grouped) << grouped.error().to_string();
  ASSERT_EQ(grouped->size(), 1u);
  EXPECT_EQ((*grouped)[0].row, 161u);

  // Grouped over the whole set: each segment's map gives its rows' groups
  // (row % 100 % 3 here); the best group holds rows 99 (group 0) and 249.
  auto all = q8_grouped_top_k_set(*set, query, 1, 2, std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // Row 249 is row 99 of its segment, and 99 % 3 = 0, so it shares group 0 with row 99 of the
  // first segment.
  EXPECT_EQ((*all)[0].row, 99u);
  EXPECT_EQ((*all)[1].row, 249u);
  EXPECT_EQ(error_of_search(q8_top_k_set(*set, query, 1, std::span<const uint8_t>(bitmap.data(), 37))),
            "q8 eligibility length mismatch");
  EXPECT_EQ(error_of_search(q8_scores_set(*set, std::vector<float>{1.0f, 2.0f, 3.0f})), "q8 query vector is invalid");
}

TEST_F(Q8SegmentSetLoad, SegmentLayouts) {
  write_segment("c", 50);
  write_segment("d", 80);
  // Rows 200 to 229 all lie in segment d, which covers 150 to 229 in its case. The three segments
  // hold 230 rows, so 200 stay live.
  write_file(dir_ / "thirty.bin", shadow_bytes([] {
               std::vector<uint64_t> rows;
               for (uint64_t r = 0; r < 30; ++r) rows.push_back(200 + r);
               return rows;
             }()));
  // Segments of another identity load as long as each map carries its own artifact's.
  std::string other_identity(16, '\x42');
  write_file(dir_ / "e.q8", artifact_of(2, rows_of(10), other_identity));
  std::string map = group_map_bytes(std::vector<uint32_t>(10, 2), 3);
  // Bytes 24 to 39 of the header hold the identity. The checksum is taken over the body alone, so
  // it still fits after the change.
  map.replace(24, 16, other_identity);
  write_file(dir_ / "e.q8g", map);
  testing::make_dirs(dir_ / "sub");
  fs::copy_file(dir_ / "a.q8", dir_ / "sub" / "a.q8");

  struct Case {
    const char* name;
    std::string manifest;
  };
  // The path case is the accepted side of the path rule: doubled slashes, an inner dot and a
  // trailing slash are passed over, while a leading dot is refused in RefusedManifests. The array
  // form gives the fields by position, in the order in which manifest_json writes the keys.
  const Case cases[] = {
      {"no shadows", manifest_json(good_segments(), "", 200)},
      {"touching segments", manifest_json(segment_json(0, 100, "a.q8", "a.q8g") + "," +
                                              segment_json(100, 100, "b.q8", "b.q8g"),
                                          "", 200)},
      {"ending at the high water", manifest_json(good_segments(), "", 200, 250)},
      {"three segments, thirty shadows",
       manifest_json(segment_json(0, 100, "a.q8", "a.q8g") + "," + segment_json(100, 50, "c.q8", "c.q8g") + "," +
                         segment_json(150, 80, "d.q8", "d.q8g"),
                     R"({"path":"thirty.bin","rows":30})", 200, 230)},
      {"another identity", manifest_json(good_segments() + "," + segment_json(260, 10, "e.q8", "e.q8g"), "", 210)},
      {"separators and inner dots", manifest_json(segment_json(0, 100, "sub//./a.q8/", "a.q8g"), "", 100)},
      {"array form", R"([1,")" + testing::GENERATION_TEXT + R"(",2,100,100,3,[[0,100,"a.q8","a.q8g"]],[]])"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.manifest), "ok") << c.name;
}

TEST_F(Q8SegmentSetLoad, RefusedManifests) {
  testing::make_dirs(dir_ / "sub");
  testing::make_symlink("a.q8", dir_ / "link.q8");
  testing::make_symlink("sub", dir_ / "linkdir");
  fs::copy_file(dir_ / "a.q8", dir_ / "sub" / "a.q8");
  write_file(dir_ / "s2.bin", shadow_bytes({160}));
  write_file(dir_ / "twice.bin", shadow_bytes({7, 7}));
  write_file(dir_ / "gap.bin", shadow_bytes({120}));
  write_file(dir_ / "down.bin", shadow_bytes({9, 8}));
  write_file(dir_ / "short.bin", shadow_bytes({1}).substr(0, 7));
  write_segment("big", 100, std::vector<uint32_t>(100, 3));  // id 3 = group_count
  // Valid by itself, but its 3 components do not match the manifest's dim of 2.
  write_file(dir_ / "wide.q8", artifact_of(3, {{0.1f, {1, 2, 3}}}));
  write_file(dir_ / "wide.q8g", group_map_bytes({0}, 3));
  std::string foreign = group_map_bytes(std::vector<uint32_t>(100, 0), 3);
  // Byte 30 lies within the identity, so the map stays well formed and differs from its artifact's
  // identity by one bit.
  foreign[30] ^= 1;
  write_file(dir_ / "foreign.q8g", foreign);
  write_file(dir_ / "empty.q8", "");

  const std::string b = segment_json(150, 100, "b.q8", "b.q8g");
  // Varies just the files of the first segment; base, rows and the live count stay right, so the
  // refusal has to come from the path or the file.
  auto with_a = [&](const std::string& artifact, const std::string& groups = "a.q8g") {
    return manifest_json(segment_json(0, 100, artifact, groups) + "," + b, "", 200);
  };
  const std::string not_normal = "q8 segment artifact path is not a normal relative path";
  const std::string not_regular = "q8 segment artifact is not a regular file";
  const std::string overlap = "q8 segment ranges overlap or are out of order";
  const std::string mismatch = "q8 segment artifacts do not match their descriptor";
  struct Case {
    const char* name;
    std::string manifest;
    std::string want;
  };
  // The row in two shadow files comes with 197 live rows, as if three distinct rows were shadowed,
  // so the count cannot be what fails. 2305843009213693952 is 2^61, which times 8 bytes per row
  // overflows 64 bits. The shadow that names b.q8g also has the wrong length for 2 rows, yet the
  // reuse message is expected, so reuse must be found before the length is compared.
  const Case cases[] = {
      {"absolute path", with_a((dir_ / "a.q8").string()), not_normal},
      {"parent component", with_a("sub/../a.q8"), not_normal},
      {"leading dot", with_a("./a.q8"), not_normal},
      {"empty path", with_a(""), not_normal},
      {"parent groups path", with_a("a.q8", "../a.q8g"), not_normal},
      {"link", with_a("link.q8"), not_regular},
      {"link on the way", with_a("linkdir/a.q8"), not_regular},
      {"directory", with_a("sub"), not_regular},
      {"missing file", with_a("nothing.q8"), "No such file or directory (os error 2)"},
      {"empty artifact", with_a("empty.q8"), "q8 artifact is shorter than its header"},
      {"overlap", manifest_json(segment_json(0, 100, "a.q8", "a.q8g") + "," + segment_json(99, 100, "b.q8", "b.q8g"),
                                "", 200),
       overlap},
      {"out of order", manifest_json(b + "," + segment_json(0, 100, "a.q8", "a.q8g"), "", 200), overlap},
      {"past the high water", manifest_json(good_segments(), "", 200, 249), overlap},
      {"empty segment", manifest_json(segment_json(0, 0, "a.q8", "a.q8g"), "", 200), overlap},
      {"range overflow", manifest_json(segment_json(UINT64_MAX, 100, "a.q8", "a.q8g"), "", 200),
       "q8 segment row range overflow"},
      {"artifact used twice",
       manifest_json(segment_json(0, 100, "a.q8", "a.q8g") + "," + segment_json(150, 100, "a.q8", "b.q8g"), "", 200),
       "q8 segment set reuses an artifact path"},
      {"same file spelled twice",
       manifest_json(segment_json(0, 100, "sub/a.q8", "a.q8g") + "," + segment_json(150, 100, "sub//./a.q8", "b.q8g"),
                     "", 200),
       "q8 segment set reuses an artifact path"},
      {"shadow is a group map", manifest_json(good_segments(), R"({"path":"b.q8g","rows":2})", 198),
       "q8 segment set reuses an artifact path"},
      {"row in two shadow files",
       manifest_json(good_segments(), good_shadows + R"(,{"path":"s2.bin","rows":1})", 197),
       "q8 shadow row is duplicated"},
      {"row twice in a file", manifest_json(good_segments(), R"({"path":"twice.bin","rows":2})", 198),
       "q8 shadows are not sorted unique live row references"},
      {"descending rows", manifest_json(good_segments(), R"({"path":"down.bin","rows":2})", 198),
       "q8 shadows are not sorted unique live row references"},
      {"row in the gap", manifest_json(good_segments(), R"({"path":"gap.bin","rows":1})", 199),
       "q8 shadows are not sorted unique live row references"},
      {"shadow file too short", manifest_json(good_segments(), R"({"path":"short.bin","rows":1})", 199),
       "q8 shadow length mismatch"},
      {"shadow rows overflow", manifest_json(good_segments(), R"({"path":"s1.bin","rows":2305843009213693952})", 1),
       "q8 shadow length overflow"},
      {"live rows one short", manifest_json(good_segments(), good_shadows, 197),
       "q8 segment live row count does not match its shadows"},
      {"live rows one over", manifest_json(good_segments(), good_shadows, 199),
       "q8 segment live row count does not match its shadows"},
      {"group id at the count", with_a("big.q8", "big.q8g"), mismatch},
      {"other dim", manifest_json(segment_json(0, 1, "wide.q8", "wide.q8g"), "", 1), mismatch},
      {"rows differ from the record", manifest_json(segment_json(0, 99, "a.q8", "a.q8g"), "", 99), mismatch},
      {"map of another artifact", with_a("a.q8", "foreign.q8g"), mismatch},
      {"version 2", manifest_json(good_segments(), "", 200, 300, 3, 2, 2), "q8 segment set version mismatch"},
      {"dim 0", manifest_json(good_segments(), "", 200, 300, 3, 0), "q8 segment set header is invalid"},
      {"no groups", manifest_json(good_segments(), "", 200, 300, 0), "q8 segment set header is invalid"},
      {"no live rows", manifest_json(good_segments(), "", 0), "q8 segment set header is invalid"},
      {"no segments", manifest_json("", "", 200), "q8 segment set header is invalid"},
      {"missing shadows", R"({"version":1,"generation":")" + testing::GENERATION_TEXT +
                              R"(","dim":2,"row_high_water":300,"live_rows":100,"group_count":3,"segments":[]})",
       "invalid q8 segment set: missing field `shadows` at line 1 column 136"},
      {"unknown key", R"({"version":1,"extra":0})",
       "invalid q8 segment set: unknown field `extra`, expected one of `version`, `generation`, `dim`, "
       "`row_high_water`, `live_rows`, `group_count`, `segments`, `shadows` at line 1 column 20"},
      {"bad generation", R"({"version":1,"generation":"xyz","dim":2,"row_high_water":3,"live_rows":1,)"
                         R"("group_count":1,"segments":[],"shadows":[]})",
       "embedding generation is not 16-byte hex"},
  };
  // Whole messages are compared, down to line and column for JSON errors, so a change of wording
  // or of the key list has to be made here too.
  for (const Case& c : cases) EXPECT_EQ(error_of(c.manifest), c.want) << c.name;
}

}  // namespace
}  // namespace quorl::semantic_q8
