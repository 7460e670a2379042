/*
 * Compares the q8 searches with slow references that score every row, sort everything and cut the
 * list. Records and ids are written as file bytes and parsed, then searched directly and by group,
 * once for each supported kernel path. Queries are chosen so that the test can work out the
 * expected scores alone and demand equal bits. The remaining tests pin single rules: the order of
 * odd float values, ties, the order in which bad arguments are refused, and group counts far above
 * the row count.
 */
#include "semantic_q8/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "semantic_q8/kernels.h"
#include "semantic_q8/q8_fixtures.h"

namespace quorl::semantic_q8 {
namespace {

using testing::arena_of;
using testing::artifact_of;
using testing::group_map_bytes;
using testing::Record;

// dim must equal the length of each record's components, since the fixture copies dim bytes from
// each.
Q8Artifact artifact(uint32_t dim, const std::vector<Record>& records) {
  auto a = parse_q8_artifact(arena_of(artifact_of(dim, records)));
  EXPECT_TRUE(a) << a.error().to_string();
  return std::move(*a);
}

// An id at or above groups still parses; the search is what refuses it, and RefusalsInTheirOrder
// depends on that.
Q8GroupMap group_map(const std::vector<uint32_t>& ids, uint32_t groups) {
  auto m = parse_q8_group_map(arena_of(group_map_bytes(ids, groups)));
  EXPECT_TRUE(m) << m.error().to_string();
  return std::move(*m);
}

std::string error_of(const auto& r) { return r ? "ok" : r.error().to_string(); }

// Queries of integers with a largest magnitude of 127 quantise to
// themselves, so the test knows the int8 query without the quantiser.
struct KnownQuery {
  std::vector<float> values;
  float q_inv;
};
// Squares are summed as integers and turned to float once before the root, because q_inv has to
// match the engine's to the last bit: {127, 0} gives 1 / 127. A zero sum gets 0.0, as an infinite
// inverse times a zero dot would be NaN.
KnownQuery known_query(const std::vector<int>& ints) {
  KnownQuery q;
  int64_t sum = 0;
  for (int v : ints) {
    q.values.push_back(static_cast<float>(v));
    sum += int64_t{v} * v;
  }
  q.q_inv = sum == 0 ? 0.0f : 1.0f / std::sqrt(static_cast<float>(sum));
  return q;
}

// The dot survives the conversion to float: 384 products of 127 x 127 add up to 6,193,536, below
// 2^24. The two factors are applied one after the other, because another grouping may round
// differently.
float reference_score(const Record& r, const std::vector<float>& query, float q_inv) {
  int32_t dot = 0;
  for (size_t i = 0; i < r.components.size(); ++i) dot += r.components[i] * static_cast<int32_t>(query[i]);
  return (r.inverse_norm * static_cast<float>(dot)) * q_inv;
}

// Plain comparison is enough for the reference, since its scores are finite and a zero dot gives
// +0.0 when the inverse norms and q_inv are not negative. With NaN or -0.0 it would part from
// ranks_before.
bool reference_before(const Q8Candidate& a, const Q8Candidate& b) {
  return a.score != b.score ? a.score > b.score : a.row < b.row;
}

// Bits are read from the low end of each byte: row 10 is bit 2 of byte 1. A null bitmap lets every
// row in.
bool eligible_in(const std::vector<uint8_t>* bitmap, uint64_t row) {
  return bitmap == nullptr || ((*bitmap)[row / 8] >> (row % 8) & 1);
}

std::vector<Q8Candidate> reference_top_k(const std::vector<float>& scores, size_t k,
                                         const std::vector<uint8_t>* bitmap) {
  std::vector<Q8Candidate> all;
  for (size_t r = 0; r < scores.size(); ++r)
    if (eligible_in(bitmap, r)) all.push_back({r, scores[r]});
  std::sort(all.begin(), all.end(), reference_before);
  all.resize(std::min(k, all.size()));
  return all;
}

// k counts groups and per_group counts rows within one, so up to k x per_group rows come back.
// With scores 9 and 1 in one group, 8 and 7 in another and both limits at 2, the result is 9, 8,
// 7, 1: the last sort mixes the groups.
std::vector<Q8Candidate> reference_grouped(const std::vector<float>& scores, const std::vector<uint32_t>& ids,
                                           size_t k, size_t per_group, const std::vector<uint8_t>* bitmap) {
  std::map<uint32_t, std::vector<Q8Candidate>> by_group;
  for (size_t r = 0; r < scores.size(); ++r)
    if (eligible_in(bitmap, r)) by_group[ids[r]].push_back({r, scores[r]});
  std::vector<std::vector<Q8Candidate>> groups;
  for (auto& [id, rows] : by_group) {
    std::sort(rows.begin(), rows.end(), reference_before);
    rows.resize(std::min(per_group, rows.size()));
    groups.push_back(rows);
  }
  // a[0] exists because by_group has an entry only for a group with an eligible row, and because
  // callers pass a per_group of at least 1.
  std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return reference_before(a[0], b[0]); });
  std::vector<Q8Candidate> out;
  for (size_t g = 0; g < std::min(k, groups.size()); ++g) out.insert(out.end(), groups[g].begin(), groups[g].end());
  std::sort(out.begin(), out.end(), reference_before);
  return out;
}

// Runs its tests once per kernel path. A forced path stays in force after the call, so TearDown
// has to lift it or later tests would run on it. GTEST_SKIP returns from SetUp, so an unsupported
// path is not forced.
class Q8Search : public ::testing::TestWithParam<Q8Isa> {
 protected:
  void SetUp() override {
    if (!q8_isa_supported(GetParam())) GTEST_SKIP() << "path not supported here";
    force_q8_isa(GetParam());
  }
  void TearDown() override { force_q8_isa(std::nullopt); }
};

TEST_P(Q8Search, AgreesWithABruteForceReference) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> comp(-127, 127);
  std::uniform_int_distribution<int> small(0, 2);
  std::uniform_real_distribution<float> inv(0.001f, 0.02f);
  for (uint32_t dim : {1u, 37u, 384u}) {
    const size_t rows = 700;
    const uint32_t groups = 9;
    std::vector<Record> records;
    std::vector<uint32_t> ids;
    for (size_t r = 0; r < rows; ++r) {
      Record rec{inv(rng), {}};
      // A few rows repeat earlier ones, so equal scores must order by row.
      if (r >= 10 && r % 10 == 0) rec = records[r - 10];
      else
        for (uint32_t i = 0; i < dim; ++i) rec.components.push_back(static_cast<int8_t>(comp(rng)));
      records.push_back(rec);
      // Row 10 copies row 0, row 20 copies row 10 and so on, so rows 0, 10 ... 690 tie. Their ids
      // are drawn separately, so ties can also occur between groups.
      ids.push_back(static_cast<uint32_t>(rng() % groups));
    }
    const Q8Artifact a = artifact(dim, records);
    const Q8GroupMap g = group_map(ids, groups);
    // A zero query scores every row 0.0: the smallest rows win, across blocks.
    for (bool zero : {false, true}) {
      std::vector<int> ints(dim);
      for (auto& v : ints) v = comp(rng);
      // Pins the largest magnitude at 127, so the quantiser scales by 1. The zero fill has to come
      // after it, or that query would not be all zero.
      ints[dim / 2] = -127;
      if (zero) std::fill(ints.begin(), ints.end(), 0);
      const KnownQuery q = known_query(ints);
      std::vector<float> want(rows);
      for (size_t r = 0; r < rows; ++r) want[r] = reference_score(records[r], q.values, q.q_inv);

      auto scores = q8_scores(a, q.values);
      ASSERT_TRUE(scores) << scores.error().to_string();
      ASSERT_EQ(scores->size(), rows);
      EXPECT_EQ(0, std::memcmp(scores->data(), want.data(), rows * 4)) << dim;

      // 700 rows need 88 bytes, and the last one covers rows 696 to 703. The mask 0x0f keeps 696
      // to 699; a bit above them would get the bitmap refused.
      std::vector<uint8_t> bitmap((rows + 7) / 8);
      for (auto& b : bitmap) b = static_cast<uint8_t>(rng() & rng());  // about a quarter eligible
      bitmap.back() &= 0x0f;  // no bit at or above row 700
      for (const std::vector<uint8_t>* mask : std::initializer_list<const std::vector<uint8_t>*>{nullptr, &bitmap}) {
        Eligibility e;
        if (mask) e = std::span<const uint8_t>(*mask);
        for (size_t k : {size_t{1}, size_t{10}, size_t{4096}}) {
          auto top = q8_top_k(a, q.values, k, e);
          ASSERT_TRUE(top) << top.error().to_string();
          EXPECT_EQ(*top, reference_top_k(want, k, mask)) << "dim " << dim << " k " << k << " zero " << zero;
        }
        // About 78 rows fall to each of the 9 groups, so 64 cuts a group without the bitmap but
        // exceeds its 19 or so eligible rows with it. 100 asks for more groups than there are.
        for (auto [k, per] : {std::pair<size_t, size_t>{1, 1}, {3, 2}, {2, 64}, {100, 1}}) {
          auto grouped = q8_grouped_top_k(a, g, q.values, k, per, e);
          ASSERT_TRUE(grouped) << grouped.error().to_string();
          EXPECT_EQ(*grouped, reference_grouped(want, ids, k, per, mask))
              << "dim " << dim << " k " << k << " per " << per << " zero " << zero;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Q8Search, ::testing::Values(Q8Isa::scalar, Q8Isa::sse2, Q8Isa::avx2),
                         [](const auto& info) {
                           return std::string(info.param == Q8Isa::scalar ? "scalar"
                                              : info.param == Q8Isa::sse2 ? "sse2"
                                                                          : "avx2");
                         });

TEST(Q8SearchOrder, TotalOrderThenSmallerRow) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    Q8Candidate a, b;
    bool a_first;
  };
  // In the zero and positive NaN cases the winner has the larger row, so the score has to decide.
  // A plain > finds neither side greater there.
  for (const Case& c : std::initializer_list<Case>{
           {{5, 0.5f}, {1, 0.25f}, true},
           {{1, 0.5f}, {5, 0.5f}, true},
           {{5, 0.5f}, {1, 0.5f}, false},
           {{9, 0.0f}, {1, -0.0f}, true},  // +0.0 above -0.0
           {{9, nan}, {1, std::numeric_limits<float>::infinity()}, true},
           {{9, -nan}, {1, -std::numeric_limits<float>::infinity()}, false},
       }) {
    EXPECT_EQ(ranks_before(c.a, c.b), c.a_first) << c.a.row << " " << c.a.score << " vs " << c.b.row << " " << c.b.score;
  }
}

TEST(Q8SearchEdges, TiesEligibilityAndEmptyResults) {
  // Rows 0 and 2 are equal; row 1 scores higher.
  const Q8Artifact a = artifact(2, {{0.01f, {10, 0}}, {0.01f, {20, 0}}, {0.01f, {10, 0}}, {0.01f, {0, 0}}});
  const std::vector<float> query{127.0f, 0.0f};
  auto rows_of = [](const Result<std::vector<Q8Candidate>>& r) {
    std::vector<uint64_t> rows;
    if (r)
      for (auto& c : *r) rows.push_back(c.row);
    return rows;
  };
  EXPECT_EQ(rows_of(q8_top_k(a, query, 3, std::nullopt)), (std::vector<uint64_t>{1, 0, 2}));
  EXPECT_EQ(rows_of(q8_top_k(a, query, 2, std::nullopt)), (std::vector<uint64_t>{1, 0})) << "the smaller tied row stays";
  EXPECT_EQ(rows_of(q8_top_k(a, query, 99, std::nullopt)), (std::vector<uint64_t>{1, 0, 2, 3}));
  // An all-zero query scores 0.0 everywhere: the smallest rows win.
  EXPECT_EQ(rows_of(q8_top_k(a, std::vector<float>{0.0f, 0.0f}, 2, std::nullopt)), (std::vector<uint64_t>{0, 1}));
  const uint8_t none[] = {0}, odd[] = {0b1010};
  EXPECT_EQ(rows_of(q8_top_k(a, query, 3, std::span<const uint8_t>(none))), std::vector<uint64_t>{});
  EXPECT_EQ(rows_of(q8_top_k(a, query, 3, std::span<const uint8_t>(odd))), (std::vector<uint64_t>{1, 3}));

  const Q8Artifact empty = artifact(2, {});
  auto nothing = q8_top_k(empty, query, 5, std::nullopt);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  EXPECT_TRUE(q8_scores(empty, query)->empty());
}

TEST(Q8SearchEdges, GroupsRankByTheirBestRow) {
  // Group 0 ("A") scores 0.9 and 0.1, group 1 ("B") 0.89 and 0.88.
  auto row = [](int v) { return Record{1.0f / 127.0f, {static_cast<int8_t>(v)}}; };
  // A component v scores v x 127 / 127 / 127 = v / 127, so rows 0 to 4 score about 0.008, 0.898,
  // 0.890, 0.102 and 0.882.
  const Q8Artifact a = artifact(1, {row(1), row(114), row(113), row(13), row(112)});
  const Q8GroupMap g = group_map({1, 0, 1, 0, 2}, 3);
  // One group of two rows: group 0 wins through row 1 and brings row 3 along, although rows 2 and
  // 4 outscore row 3.
  auto top = q8_grouped_top_k(a, g, std::vector<float>{127.0f}, 1, 2, std::nullopt);
  ASSERT_TRUE(top) << top.error().to_string();
  ASSERT_EQ(top->size(), 2u);
  EXPECT_EQ((*top)[0].row, 1u);
  EXPECT_EQ((*top)[1].row, 3u);
  // Every group with an eligible row leads; without eligible rows it never does.
  const uint8_t only_group_two[] = {0b10000};
  auto third = q8_grouped_top_k(a, g, std::vector<float>{127.0f}, 5, 5, std::span<const uint8_t>(only_group_two));
  ASSERT_TRUE(third);
  // 14224 is 112 x 127, the dot of row 4. The factors are multiplied in the same order as in
  // reference_score, so the floats can compare equal.
  EXPECT_EQ(*third, (std::vector<Q8Candidate>{{4, ((1.0f / 127.0f) * 14224.0f) * (1.0f / 127.0f)}}));
}

TEST(Q8SearchEdges, RefusalsInTheirOrder) {
  const Q8Artifact a = artifact(2, {{0.1f, {1, 2}}, {0.1f, {3, 4}}});
  const Q8GroupMap g = group_map({0, 1}, 2);
  const std::vector<float> q{1.0f, 2.0f};
  const std::vector<float> bad_q{1.0f, std::nanf("")};
  // Two rows use bits 0 and 1 of one byte: 3 sets both, 4 names a row 2 that does not exist, and
  // the third array is a byte too long.
  const uint8_t fine[] = {3}, stray[] = {4}, two[] = {3, 0};
  auto e = [](const uint8_t* p, size_t n) { return Eligibility(std::span<const uint8_t>(p, n)); };
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  // Several cases carry more than one bad argument, and the message shows which check comes first:
  // counts, then eligibility, then the query. Grouped searches also check the group ids before the
  // query, so a NaN query beside an id out of range still expects the id message.
  const Case cases[] = {
      {"k 0", error_of(q8_top_k(a, bad_q, 0, e(stray, 1))), "q8 candidate count is zero"},
      {"stray bit", error_of(q8_top_k(a, bad_q, 1, e(stray, 1))), "q8 eligibility contains out-of-range rows"},
      {"long bitmap", error_of(q8_top_k(a, q, 1, e(two, 2))), "q8 eligibility length mismatch"},
      {"NaN", error_of(q8_top_k(a, bad_q, 1, e(fine, 1))), "q8 query vector is invalid"},
      {"short query", error_of(q8_scores(a, std::vector<float>{1.0f})), "q8 query vector is invalid"},
      {"infinite", error_of(q8_scores(a, std::vector<float>{1.0f, INFINITY})), "q8 query vector is invalid"},
      {"other map", error_of(q8_grouped_top_k(a, group_map({0}, 1), q, 1, 1, std::nullopt)),
       "q8 group map does not match the matrix"},
      {"per_group 0", error_of(q8_grouped_top_k(a, g, q, 1, 0, std::nullopt)), "q8 candidate count is zero"},
      {"per_group 2^32", error_of(q8_grouped_top_k(a, g, bad_q, 1, uint64_t{1} << 32, std::nullopt)),
       "q8 candidate count exceeds u32"},
      {"id out of range", error_of(q8_grouped_top_k(a, group_map({0, 2}, 2), bad_q, 1, 1, std::nullopt)),
       "q8 group id is out of range"},
      {"id out of range, all eligible", error_of(q8_grouped_top_k(a, group_map({0, 2}, 2), q, 1, 1, e(fine + 0, 1))),
       "q8 group id is out of range"},
      {"query after the groups", error_of(q8_grouped_top_k(a, g, bad_q, 1, 1, std::nullopt)),
       "q8 query vector is invalid"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // Only row 0 is eligible, so row 1's id of 2 does not get the search refused.
  const uint8_t first_only[] = {1};
  EXPECT_TRUE(q8_grouped_top_k(a, group_map({0, 2}, 2), q, 1, 1, e(first_only, 1))) << "ineligible rows are not counted";

  // n rows need n / 8 bytes rounded up, and spare high bits must be zero: for 10 rows the second
  // byte may use bits 0 and 1. For UINT64_MAX - 6, adding 7 to round up would wrap to 0 and make
  // an empty bitmap seem long enough, hence an error of its own.
  struct Bitmap {
    uint64_t n;
    std::vector<uint8_t> bytes;
    const char* want;
  };
  for (const Bitmap& b : std::initializer_list<Bitmap>{
           {10, {0xff, 0x03}, "ok"},
           {10, {0xff, 0x04}, "q8 eligibility contains out-of-range rows"},
           {10, {0xff, 0x80}, "q8 eligibility contains out-of-range rows"},
           {10, {0xff}, "q8 eligibility length mismatch"},
           {16, {0xff, 0xff}, "ok"},
           {0, {}, "ok"},
           {UINT64_MAX - 6, {}, "q8 eligibility length overflow"},
       }) {
    EXPECT_EQ(error_of(check_q8_eligibility(std::span<const uint8_t>(b.bytes), b.n)), b.want) << b.n;
  }
  EXPECT_TRUE(check_q8_eligibility(std::nullopt, UINT64_MAX));
}

TEST(Q8SearchEdges, GroupCountFarAboveTheRows) {
  // A header may claim 2^32 - 1 groups over a few rows: the search must not
  // need memory for every claimed group, and ranks as it does for few groups.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> comp(-127, 127);
  // UINT32_MAX - 1 is the largest id allowed under a count of UINT32_MAX; the end of the test
  // shows that the next one is refused.
  const uint32_t sparse_ids[] = {0, 7, uint32_t{1} << 20, UINT32_MAX - 1};
  std::vector<Record> records;
  std::vector<uint32_t> ids;
  for (uint32_t r = 0; r < 300; ++r) {
    records.push_back({0.01f, {static_cast<int8_t>(comp(rng)), static_cast<int8_t>(comp(rng)), static_cast<int8_t>(r % 3)}});
    ids.push_back(sparse_ids[rng() % 4]);
  }
  const Q8Artifact a = artifact(3, records);
  const Q8GroupMap g = group_map(ids, UINT32_MAX);
  const std::vector<float> query{40.0f, -90.0f, 127.0f};
  // The reference ranks the engine's own scores, so this test is about ranking; the brute-force
  // test covers the scores.
  auto scores = q8_scores(a, query);
  ASSERT_TRUE(scores);
  std::vector<uint8_t> bitmap(300 / 8 + 1);
  for (auto& byte : bitmap) byte = static_cast<uint8_t>(rng());
  bitmap.back() &= 0x0f;
  const std::vector<uint8_t>* const bitmaps[] = {nullptr, &bitmap};
  for (const std::vector<uint8_t>* eligible : bitmaps) {
    // {4, 300} returns every eligible row, and UINT32_MAX is a k far beyond the four groups in
    // use.
    for (auto [k, per_group] : {std::pair<size_t, size_t>{1, 1}, {2, 5}, {4, 300}, {UINT32_MAX, 3}}) {
      auto got = q8_grouped_top_k(a, g, query, k, per_group,
                                  eligible ? Eligibility(std::span<const uint8_t>(*eligible)) : std::nullopt);
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, reference_grouped(*scores, ids, k, per_group, eligible))
          << "k " << k << ", per group " << per_group << (eligible ? ", bitmap" : "");
    }
  }
  ids[299] = UINT32_MAX;
  EXPECT_EQ(error_of(q8_grouped_top_k(a, group_map(ids, UINT32_MAX), query, 1, 1, std::nullopt)),
            "q8 group id is out of range");
}

TEST(Q8SearchEdges, GroupedWorstCaseStaysFast) {
  // One group, rising scores: every row displaces the group's worst slot.
  const uint32_t rows = 20000;
  std::vector<Record> records;
  // With query 127, row r scores about r + 1. Scanning 4096 kept slots for each of the 15904 rows
  // that follow them would take about 65 million steps.
  for (uint32_t r = 0; r < rows; ++r) records.push_back({1.0f + static_cast<float>(r), {1}});
  const Q8Artifact a = artifact(1, records);
  const Q8GroupMap g = group_map(std::vector<uint32_t>(rows, 0), 1);
  auto top = q8_grouped_top_k(a, g, std::vector<float>{127.0f}, 1, 4096, std::nullopt);
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 4096u);
  EXPECT_EQ(top->front().row, rows - 1);
  EXPECT_EQ(top->back().row, rows - 4096);
}

}  // namespace
}  // namespace quorl::semantic_q8
