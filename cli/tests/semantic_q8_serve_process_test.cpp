// The q8 worker driven as the front end drives it: artifacts derived by
// semantic-q8-build, then one request stream through semantic-q8-serve, every
// reply checked against a reference computed here from the artifact bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>

#include "engine_run.h"
#include "json/reader.h"
#include "support/temp_tree.h"

namespace quorl::testing {
namespace {

namespace fs = std::filesystem;

// The text form, as the description and the manifest carry it. Requests and replies use the 16 raw
// bytes, taken from the artifact header or decoded from this string.
const std::string GENERATION = "00112233445566778899AABBCCDDEEFF";
// The set manifest below spells the dimension as a literal 8, so the two have to change together.
constexpr uint32_t DIM = 8;

// Appends the object's bytes in host order, so the type decides the width: put<uint64_t>(out, 2)
// writes eight bytes where put(out, 2) would write four. Callers name the type when they pass a
// literal.
template <class T>
void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}
// Copies instead of casting the pointer, because fields in a reply stream need not be aligned.
// There is no bounds check: the caller makes sure that at + sizeof(T) is within the bytes.
template <class T>
T get(std::string_view bytes, size_t at) {
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

std::string f32(const std::vector<float>& v) {
  std::string out;
  for (float x : v) put(out, x);
  return out;
}

// Deterministic values in [-1, 1); rows 5 and 17 repeat row 3 so that equal
// scores occur and must go to the smaller row.
std::vector<std::vector<float>> matrix(size_t rows, uint32_t seed) {
  uint32_t state = seed;
  std::vector<std::vector<float>> m(rows, std::vector<float>(DIM));
  for (auto& row : m)
    for (float& x : row) {
      // Unsigned arithmetic wraps modulo 2^32, which is defined, so a seed gives the same rows on
      // each run.
      state = state * 1664525u + 1013904223u;
      // The shift leaves 24 bits, which a float holds exactly. Dividing by 2^23 gives a value in
      // [0, 2), and subtracting 1 moves it to [-1, 1).
      x = static_cast<float>(state >> 8) / static_cast<float>(1u << 23) - 1.0f;
    }
  // Row 17 exists only from 18 rows on; the smaller matrices of the set tests and the one-row
  // queries stay without repeats.
  if (rows > 17) m[5] = m[17] = m[3];
  return m;
}

// The paths as the builder printed them; both are empty if its summary did not parse.
struct Built {
  fs::path artifact;
  fs::path groups;
};

// Derives an artifact and group map from `m` (row i in group i * 7 mod groups).
Built build(const fs::path& dir, const fs::path& data, const std::vector<std::vector<float>>& m, uint32_t groups) {
  std::string bytes, labels;
  // With five groups the rows get g0, g2, g4, g1, g3 and so on. The builder numbers labels by
  // first appearance, so g2 has id 1; that is why the reference reads the ids from the group map
  // and does not derive them from the labels.
  for (size_t i = 0; i < m.size(); ++i) {
    bytes += f32(m[i]);
    labels += "g" + std::to_string(i * 7 % groups) + "\n";
  }
  fs::create_directories(dir);
  write_file(dir / "m.f32", bytes);
  write_file(dir / "groups.txt", labels);
  // The size is taken from the bytes just written: 43 rows make 43 * 8 * 4 = 1376.
  write_file(dir / "meta.json", R"({"model":"any","dim":)" + std::to_string(DIM) +
                                    R"(,"commit":{"version":1,"generation":")" + GENERATION +
                                    R"(","rows":)" + std::to_string(m.size()) + R"(,"matrix":{"size":)" +
                                    std::to_string(bytes.size()) + "}}}");
  EngineRun run = run_engine({"semantic-q8-build", "--embeddings", (dir / "m.f32").string(), "--meta",
                              (dir / "meta.json").string(), "--groups", (dir / "groups.txt").string(),
                              "--output-dir", (dir / "out").string()},
                             {.env = {{"QUORL_DATA_DIR", data.string()}}});
  EXPECT_EQ(run.status, 0) << run.err;
  json::Parser parser;
  auto doc = parser.parse(run.out);
  if (!doc) {
    ADD_FAILURE() << run.out;
    return {};
  }
  return {std::string(*doc->find("artifact")->get_string()), std::string(*doc->find("group_artifact")->get_string())};
}

// The reference: the artifact's records and group ids read straight from the
// files, the query quantised by the documented rule.
struct Reference {
  // Declared before identity on purpose: members are initialised in this order, and identity is
  // cut out of the artifact bytes.
  std::string artifact;
  std::vector<uint32_t> group;
  std::string identity;

  Reference(const Built& b) : artifact(read_file(b.artifact)), identity(artifact.substr(24, 16)) {
    const std::string g = read_file(b.groups);
    // The ids follow the 64-byte header, four bytes per row, so group[r] belongs to row r.
    for (size_t at = 64; at + 4 <= g.size(); at += 4) group.push_back(get<uint32_t>(g, at));
  }
  uint64_t rows() const { return get<uint64_t>(artifact, 16); }

  // Scales the query so that its largest magnitude becomes 127, rounds it to integers, and
  // multiplies each row's integer dot product by both inverse norms. A query of zeros skips the
  // scaling, keeps q_inv at 0 and so scores 0 on every row.
  std::vector<float> scores(const std::vector<float>& query) const {
    float m = 0;
    for (float x : query) m = std::max(m, std::fabs(x));
    std::vector<int> q(DIM, 0);
    float q_inv = 0;
    if (m != 0) {
      const float s = 127.0f / m;
      int64_t sum = 0;
      for (size_t i = 0; i < DIM; ++i) {
        // With a largest magnitude of 0.5 the scale is 254, so 0.25 becomes 63.5 and rounds away
        // from zero to 64.
        q[i] = std::clamp(static_cast<int>(std::round(query[i] * s)), -127, 127);
        sum += int64_t{q[i]} * q[i];
      }
      // The sum cannot be zero here: the largest value became 127 or -127, which alone adds 16129.
      q_inv = 1.0f / std::sqrt(static_cast<float>(sum));
    }
    std::vector<float> out;
    for (uint64_t r = 0; r < rows(); ++r) {
      // A record is the 4-byte inverse norm and DIM value bytes, 12 in all, so row 3 starts at 64
      // + 36 = 100.
      const size_t at = 64 + r * (DIM + 4);
      int32_t dot = 0;
      // Whether plain char is signed depends on the platform; the cast makes 0xC1 count as -63
      // everywhere.
      for (size_t i = 0; i < DIM; ++i) dot += q[i] * static_cast<int8_t>(artifact[at + 4 + i]);
      // Float multiplication is not associative. Grouping the factors differently can change the
      // last bit, and the tests compare bits.
      out.push_back((get<float>(artifact, at) * static_cast<float>(dot)) * q_inv);
    }
    return out;
  }
};

using Candidates = std::vector<std::pair<uint64_t, float>>;

// Scores here are finite, so plain comparison is the total order.
bool before(const std::pair<uint64_t, float>& a, const std::pair<uint64_t, float>& b) {
  // Higher score first, then the smaller row. Row numbers are distinct within a list, so no two
  // entries tie and std::sort has just one possible result.
  return a.second != b.second ? a.second > b.second : a.first < b.first;
}

// An empty eligible vector means no filter, not that no row qualifies. A k above the number of
// rows gives them all: k = 4096 on 43 rows returns 43.
Candidates brute_top_k(const std::vector<float>& scores, size_t k, const std::vector<bool>& eligible) {
  Candidates all;
  for (size_t r = 0; r < scores.size(); ++r)
    if (eligible.empty() || eligible[r]) all.emplace_back(r, scores[r]);
  std::sort(all.begin(), all.end(), before);
  if (all.size() > k) all.resize(k);
  return all;
}

// Ranks groups by their best eligible row, keeps the first k groups and takes up to per_group rows
// from each. With k = 2 and per_group = 3 that is at most six rows. A group with no eligible row
// takes no place among the k.
Candidates brute_grouped(const std::vector<float>& scores, const std::vector<uint32_t>& group, size_t k,
                         size_t per_group, const std::vector<bool>& eligible) {
  std::map<uint32_t, Candidates> by_group;
  // The rows arrive best first, so each group's list is already sorted and its front is the
  // group's leader. An entry is made only when a row is added, so no list is empty.
  for (auto& c : brute_top_k(scores, scores.size(), eligible)) by_group[group[c.first]].push_back(c);
  std::vector<std::pair<std::pair<uint64_t, float>, uint32_t>> leaders;
  for (auto& [g, list] : by_group) leaders.push_back({list.front(), g});
  std::sort(leaders.begin(), leaders.end(), [](auto& a, auto& b) { return before(a.first, b.first); });
  Candidates out;
  for (size_t i = 0; i < std::min(k, leaders.size()); ++i) {
    const Candidates& list = by_group[leaders[i].second];
    out.insert(out.end(), list.begin(), list.begin() + static_cast<ptrdiff_t>(std::min(per_group, list.size())));
  }
  // The rows were added group by group; a second group's leader may beat the first group's later
  // rows, so the whole list is sorted again.
  std::sort(out.begin(), out.end(), before);
  return out;
}

struct Request {
  std::string magic = "ZQ8Q";
  uint32_t version = 1;
  uint32_t dim = DIM;
  uint32_t k = 0;
  uint32_t per_group = 0;
  std::string generation;
  std::vector<float> query{};
  std::vector<bool> eligible{};  // becomes the bitmap of "ZQ8F" and "ZQ8H"

  // Lays the request out as magic, version, dim, then k and per_group for the kinds that have
  // them, generation, query and bitmap. A scores request with eight values takes 12 + 16 + 32 = 60
  // bytes. The query is written at its own length, so dim must match it unless a case wants a
  // broken stream.
  std::string bytes() const {
    std::string out = magic;
    put(out, version);
    put(out, dim);
    if (magic != "ZQ8Q") put(out, k);
    if (magic == "ZQ8G" || magic == "ZQ8H") put(out, per_group);
    out += generation;
    out += f32(query);
    if (magic == "ZQ8F" || magic == "ZQ8H") {
      // One bit per row, lowest bit first, rounded up to whole bytes: 43 rows take six bytes with
      // five spare bits, and row 10 is bit 2 of byte 1.
      std::string bitmap((eligible.size() + 7) / 8, '\0');
      for (size_t r = 0; r < eligible.size(); ++r)
        if (eligible[r]) bitmap[r / 8] = static_cast<char>(bitmap[r / 8] | (1 << (r % 8)));
      out += bitmap;
    }
    return out;
  }
};

struct Reply {
  std::string magic;
  uint32_t version = 0, status = 0, reserved = 0;
  uint64_t count = 0;
  std::string identity;
  std::vector<float> scores;
  Candidates candidates;
};

// Reads the replies one after another; a short one fails the test.
class ReplyReader {
 public:
  explicit ReplyReader(std::string_view out) : out_(out) {}
  // Takes one 40-byte header and its records and moves at_ behind them. It returns nullopt when
  // the bytes left cannot hold the header or the announced records.
  std::optional<Reply> next() {
    if (out_.size() - at_ < 40) return std::nullopt;
    Reply r;
    r.magic = std::string(out_.substr(at_, 4));
    r.version = get<uint32_t>(out_, at_ + 4);
    r.status = get<uint32_t>(out_, at_ + 8);
    r.reserved = get<uint32_t>(out_, at_ + 12);
    r.count = get<uint64_t>(out_, at_ + 16);
    r.identity = std::string(out_.substr(at_ + 24, 16));
    at_ += 40;
    // A scores record is one float; a candidate is a 64-bit row and a float, 12 bytes.
    const size_t each = r.magic == "ZQ8S" ? 4 : 12;
    // A refusal has no records after its header, so the next reply starts right here.
    if (r.status != 0) return r;
    // Dividing the bytes left avoids count * each, which a wrong count could overflow.
    if ((out_.size() - at_) / each < r.count) return std::nullopt;
    for (uint64_t i = 0; i < r.count; ++i, at_ += each) {
      if (r.magic == "ZQ8S")
        r.scores.push_back(get<float>(out_, at_));
      else
        r.candidates.emplace_back(get<uint64_t>(out_, at_), get<float>(out_, at_ + 8));
    }
    return r;
  }
  // True only if nothing follows the last reply read; without this check extra output would go
  // unnoticed.
  bool done() const { return at_ == out_.size(); }

 private:
  // A view, so the run's output has to outlive the reader. Callers cut the header off a
  // string_view, because substr on the string itself would leave this pointing into a temporary.
  std::string_view out_;
  size_t at_ = 0;
};

// Scores are compared bit for bit: the worker and the reference must do the
// same f32 arithmetic in the same order.
void expect_same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  // Ends the helper on a length mismatch, since memcmp reads a.size() floats from both sides.
  // Comparing bytes also tells 0.0 from -0.0, which == would not.
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * 4), 0);
}
void expect_same(const Candidates& got, const Candidates& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << what << " #" << i;
    EXPECT_EQ(std::memcmp(&got[i].second, &want[i].second, 4), 0) << what << " #" << i;
  }
}

class Q8ServeProcess : public ::testing::Test {
 protected:
  // Passes all requests at once on standard input and returns after the worker has exited, so the
  // replies are examined only afterwards.
  EngineRun serve(const std::vector<std::string>& target, const std::string& input) {
    std::vector<std::string> args{"semantic-q8-serve"};
    args.insert(args.end(), target.begin(), target.end());
    EngineInput in;
    in.stdin_bytes = input;
    return run_engine(args, {.env = {{"QUORL_DATA_DIR", data_.path().string()}}}, in);
  }
  std::vector<std::string> single() const {
    return {"--artifact", built_.artifact.string(), "--groups", built_.groups.string()};
  }
  // The expected start of the output: magic 4, version 4, rows 8, dim 4 and generation 16,
  // together 36 bytes. That is the offset at which the tests begin to read replies.
  std::string ready() const {
    std::string out = "ZQ8R";
    put<uint32_t>(out, 1);
    put<uint64_t>(out, ref_.rows());
    put<uint32_t>(out, DIM);
    return out + ref_.identity;
  }

  // The order of these members matters: built_ needs both directories, and ref_ reads the files of
  // built_. All of it happens while the fixture is constructed, before SetUp.
  TempDir dir_;
  TempDir data_;
  Built built_ = build(dir_.path() / "a", data_.path(), matrix(43, 7), 5);
  Reference ref_{built_};
};

TEST_F(Q8ServeProcess, AnswersEveryKindInOrderAndRecoversFromRefusals) {
  ASSERT_EQ(ref_.rows(), 43u);  // the bitmap's last byte has spare bits
  const std::vector<float> query = matrix(1, 99)[0];
  // The query is row 3 itself, so its copies share the best score. A top-2 must keep rows 3 and 5
  // and drop 17. The three rows lie in different groups, so the grouped case with k = 1 must pick
  // the group of row 3.
  const std::vector<float> tie_query = matrix(43, 7)[3];  // rows 3, 5 and 17 score alike
  const std::vector<float> zero(DIM, 0.0f);
  std::vector<bool> every_third(43);
  for (size_t r = 0; r < 43; r += 3) every_third[r] = true;
  const std::string id = ref_.identity;
  std::string stale = id;
  // A single flipped bit in the last byte is enough to make the generation stale.
  stale[15] = static_cast<char>(stale[15] ^ 1);

  struct Case {
    std::string name;
    Request request;
    uint32_t status;
  };
  // All cases go through one worker in this order, so a refusal that consumed too few or too many
  // bytes would spoil the replies after it. That is why an answerable request closes the list. The
  // grouped limit is on the product: 64 * 65 = 4160 is refused, while k = 4096 alone is accepted.
  const std::vector<Case> cases = {
      {"scores", {.generation = id, .query = query}, 0},
      {"top-5", {.magic = "ZQ8K", .k = 5, .generation = id, .query = query}, 0},
      {"top-2 of three equal rows", {.magic = "ZQ8K", .k = 2, .generation = id, .query = tie_query}, 0},
      {"zero query takes the smallest rows", {.magic = "ZQ8K", .k = 4, .generation = id, .query = zero}, 0},
      {"k above the rows", {.magic = "ZQ8K", .k = 4096, .generation = id, .query = query}, 0},
      {"eligible top-5",
       {.magic = "ZQ8F", .k = 5, .generation = id, .query = query, .eligible = every_third},
       0},
      {"grouped 2 x 3", {.magic = "ZQ8G", .k = 2, .per_group = 3, .generation = id, .query = query}, 0},
      {"grouped with ties", {.magic = "ZQ8G", .k = 1, .per_group = 2, .generation = id, .query = tie_query}, 0},
      {"eligible grouped 3 x 2",
       {.magic = "ZQ8H", .k = 3, .per_group = 2, .generation = id, .query = query, .eligible = every_third},
       0},
      {"stale generation", {.magic = "ZQ8K", .k = 5, .generation = stale, .query = query}, 1},
      {"dimension mismatch", {.dim = 3, .generation = id, .query = {1, 2, 3}}, 2},
      {"version 2", {.version = 2, .generation = id, .query = query}, 2},
      {"k x per_group above 4096",
       {.magic = "ZQ8G", .k = 64, .per_group = 65, .generation = id, .query = query},
       2},
      {"bit beyond the rows",
       {.magic = "ZQ8F", .k = 5, .generation = id, .query = query, .eligible = [] {
          // 48 entries pack into the same six bytes as 43, so the request keeps its length. Entry
          // 44 is bit 4 of the last byte, among the spare bits that must be zero.
          std::vector<bool> e(48);
          e[44] = true;
          return e;
        }()},
       2},
      {"answered after the refusals", {.magic = "ZQ8K", .k = 3, .generation = id, .query = query}, 0},
  };
  std::string input;
  for (const Case& c : cases) input += c.request.bytes();
  EngineRun run = serve(single(), input);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  ASSERT_TRUE(run.out.starts_with(ready()));

  ReplyReader replies(std::string_view(run.out).substr(36));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = replies.next();
    ASSERT_TRUE(reply);
    // The kind of reply follows the kind of request, for refusals too.
    EXPECT_EQ(reply->magic, c.request.magic == "ZQ8Q" ? "ZQ8S" : "ZQ8T");
    EXPECT_EQ(reply->version, 1u);
    EXPECT_EQ(reply->reserved, 0u);
    EXPECT_EQ(reply->identity, id);  // the target's, also after a stale request
    ASSERT_EQ(reply->status, c.status);
    if (c.status != 0) {
      EXPECT_EQ(reply->count, 0u);
      continue;
    }
    const std::vector<float> scores = ref_.scores(c.request.query);
    const Request& r = c.request;
    if (r.magic == "ZQ8Q")
      expect_same_bits(reply->scores, scores);
    else if (r.magic == "ZQ8K" || r.magic == "ZQ8F")
      expect_same(reply->candidates, brute_top_k(scores, r.k, r.eligible), c.name);
    else
      expect_same(reply->candidates, brute_grouped(scores, ref_.group, r.k, r.per_group, r.eligible), c.name);
  }
  EXPECT_TRUE(replies.done());
}

TEST_F(Q8ServeProcess, EndsOfTheRequestStream) {
  const std::string query = Request{.generation = ref_.identity, .query = matrix(1, 3)[0]}.bytes();
  // Has no query of its own: these 28 bytes end with the generation, and the case below adds the
  // 16385 * 4 zero bytes that the dimension announces.
  std::string huge = Request{.dim = 16385, .generation = ref_.identity}.bytes();
  struct Case {
    std::string name;
    std::string input;
    int status;
    size_t replies;
    std::string error;  // the start of standard error
  };
  // Input that ends before a magic is complete is a normal end with status 0; once the magic has
  // been read, a cut is an error. The 40-byte cut keeps 28 bytes up to the generation and three of
  // the eight floats. Requests answered before the error still count as replies.
  const std::vector<Case> cases = {
      {"no request", "", 0, 0, ""},
      {"partial magic after a request", query + "ZQ", 0, 1, ""},
      {"cut inside the query", query + query.substr(0, 40), 1, 1, "Error: "},
      {"cut after the generation", query.substr(0, 28), 1, 0, "Error: "},
      {"dimension 16,385", huge + std::string(16385 * 4, '\0'), 1, 0,
       "Error: q8 request dimension exceeds the protocol limit"},
      {"unknown magic", query + "ZQ8Z" + query.substr(4), 1, 1, "Error: q8 request has unknown magic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRun run = serve(single(), c.input);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(run.err.starts_with(c.error)) << run.err;
    // Every string starts with the empty one, so the check above proves nothing for the cases that
    // end well.
    if (c.status == 0) {
      EXPECT_EQ(run.err, "");
    }
    // The ready header, then only whole replies (a scores reply: 40 + 4 x rows bytes).
    EXPECT_EQ(run.out.size(), 36 + c.replies * (40 + 4 * ref_.rows()));
  }
}

TEST_F(Q8ServeProcess, RefusedStartsWriteNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;
  };
  // Missing paths: a wrong combination is refused before any file is opened.
  const std::string options = "Error: exactly one of --artifact or --set is required\n";
  const std::string missing = (dir_.path() / "missing").string();
  // The last two cases name files that exist but are of the other kind, so they get past the
  // option check and fail when opened.
  const std::vector<Case> cases = {
      {"no target", {}, options},
      {"groups without artifact", {"--groups", missing}, options},
      {"artifact and set", {"--artifact", missing, "--set", missing}, options},
      {"set and groups", {"--set", missing, "--groups", missing}, options},
      {"all three", {"--artifact", missing, "--groups", missing, "--set", missing}, options},
      {"group map as artifact", {"--artifact", built_.groups.string()}, "Error: q8 artifact open: "},
      {"artifact as group map", {"--artifact", built_.artifact.string(), "--groups", built_.artifact.string()},
       "Error: q8 group map open: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRun run = serve(c.args, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // An expected text that ends in a newline is the whole message; the others are only its start,
    // and what follows the colon is left open.
    if (c.error.ends_with('\n')) EXPECT_EQ(run.err, c.error);
    else EXPECT_TRUE(run.err.starts_with(c.error)) << run.err;
  }
}

// Two segments with a gap between them and after them, two rows shadowed.
class Q8ServeSetProcess : public Q8ServeProcess {
 protected:
  // Both segments are built below set_, because the manifest has to name them by paths relative to
  // its own directory.
  void SetUp() override {
    set_ = dir_.path() / "set";
    a_ = build(set_ / "a", data_.path(), matrix(10, 11), 3);
    b_ = build(set_ / "b", data_.path(), matrix(6, 12), 3);
    std::string shadow;
    // Shadowed rows are listed as 64-bit numbers of the whole set: 15 is row 1 of the second
    // segment, which starts at 14.
    put<uint64_t>(shadow, 2);
    put<uint64_t>(shadow, 15);
    write_file(set_ / "shadow.bin", shadow);
  }
  std::string rel(const fs::path& p) const { return fs::relative(p, set_).string(); }
  // The defaults describe a valid set: 10 + 6 rows less 2 shadowed leave 14 live. Rows 10 to 13
  // and 20 to 21 belong to no segment, though the high-water mark of 22 covers them. The
  // parameters are the parts the refusal cases falsify.
  std::string manifest(const std::string& first_artifact, uint64_t live_rows = 14,
                       const std::string& shadow = "shadow.bin") const {
    return R"({"version":1,"generation":")" + GENERATION + R"(","dim":8,"row_high_water":22,"live_rows":)" +
           std::to_string(live_rows) + R"(,"group_count":3,"segments":[{"row_base":0,"rows":10,"artifact":")" +
           first_artifact + R"(","groups":")" + rel(a_.groups) + R"("},{"row_base":14,"rows":6,"artifact":")" +
           rel(b_.artifact) + R"(","groups":")" + rel(b_.groups) + R"("}],"shadows":[{"path":")" + shadow +
           R"(","rows":2}]})";
  }

  fs::path set_;
  Built a_, b_;
};

TEST_F(Q8ServeSetProcess, GapsAndShadowedRowsAreNeverServed) {
  write_file(set_ / "set.json", manifest(rel(a_.artifact)));
  std::string generation;
  // Turns each pair of hex digits into one byte, because requests carry the generation in raw
  // form.
  for (size_t i = 0; i < 32; i += 2) generation += static_cast<char>(std::stoi(GENERATION.substr(i, 2), nullptr, 16));
  const std::vector<float> query = matrix(1, 5)[0];
  // Marks the gaps and the shadowed rows as eligible too, so leaving them out is up to the worker
  // and not to the filter.
  std::vector<bool> all(22, true);
  std::string input = Request{.generation = generation, .query = query}.bytes() +
                      Request{.magic = "ZQ8F", .k = 22, .generation = generation, .query = query, .eligible = all}
                          .bytes() +
                      Request{.magic = "ZQ8G", .k = 3, .per_group = 22, .generation = generation, .query = query}
                          .bytes();
  EngineRun run = serve({"--set", (set_ / "set.json").string()}, input);
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_GE(run.out.size(), 36u);
  EXPECT_EQ(get<uint64_t>(run.out, 8), 22u);  // the high-water mark, not the live rows
  EXPECT_EQ(run.out.substr(20, 16), generation);

  // Expected scores: each segment's own records, the lowest finite f32 elsewhere.
  std::vector<float> want(22, -3.4028235e38f);
  const std::vector<float> a = Reference(a_).scores(query), b = Reference(b_).scores(query);
  std::copy(a.begin(), a.end(), want.begin());
  std::copy(b.begin(), b.end(), want.begin() + 14);
  // Has to come after the copies, which put the real scores of these two rows in place.
  want[2] = want[15] = -3.4028235e38f;
  std::vector<bool> served(22);
  // True for 14 of the 22 rows, so a k of 22 must still return only 14 candidates.
  for (size_t r = 0; r < 22; ++r) served[r] = (r < 10 || (r >= 14 && r < 20)) && r != 2 && r != 15;
  std::vector<uint32_t> group(22, 0);
  const Reference ra(a_), rb(b_);
  // Both segments have labels in the order g0, g1, g2, so their ids agree and a group can span the
  // two. The zeros left in the gaps do no harm, as served filters those rows out.
  std::copy(ra.group.begin(), ra.group.end(), group.begin());
  std::copy(rb.group.begin(), rb.group.end(), group.begin() + 14);

  ReplyReader replies(std::string_view(run.out).substr(36));
  auto scores = replies.next();
  ASSERT_TRUE(scores);
  ASSERT_EQ(scores->status, 0u);
  expect_same_bits(scores->scores, want);
  auto top = replies.next();
  ASSERT_TRUE(top);
  ASSERT_EQ(top->status, 0u);
  expect_same(top->candidates, brute_top_k(want, 22, served), "every served row");
  auto grouped = replies.next();
  ASSERT_TRUE(grouped);
  ASSERT_EQ(grouped->status, 0u);
  // Three groups with room for 22 rows each hold every served row, so this reply also shows one
  // too many if a hidden row slips in.
  expect_same(grouped->candidates, brute_grouped(want, group, 3, 22, served), "grouped");
  EXPECT_TRUE(replies.done());
}

TEST_F(Q8ServeSetProcess, RefusedManifestsEndTheCommandBeforeTheReadyHeader) {
  // The link leads to a valid artifact, so only its being a link can cause the refusal.
  make_symlink(a_.artifact, set_ / "link.q8");
  struct Case {
    std::string name;
    std::string manifest;
    std::string error;
  };
  // The first two paths also lead to the real artifact; it is their form that is refused. The last
  // two cases miss the right count of 14 by one on either side.
  const std::vector<Case> cases = {
      {"absolute path", manifest(a_.artifact.string()), "q8 segment artifact path is not a normal relative path"},
      {"dot-dot", manifest("a/../" + rel(a_.artifact)), "q8 segment artifact path is not a normal relative path"},
      {"link", manifest("link.q8"), "q8 segment artifact is not a regular file"},
      {"shadow is a group map", manifest(rel(a_.artifact), 14, rel(b_.groups)), "q8 segment set reuses an artifact path"},
      {"live rows one too many", manifest(rel(a_.artifact), 15), "q8 segment live row count does not match its shadows"},
      {"live rows one too few", manifest(rel(a_.artifact), 13), "q8 segment live row count does not match its shadows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(set_ / "set.json", c.manifest);
    // Even with no request a good start prints the ready header, so empty output shows that the
    // refusal came before it.
    EngineRun run = serve({"--set", (set_ / "set.json").string()}, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("Error: q8 segment set open: " + c.error)) << run.err;
  }
}

}  // namespace
}  // namespace quorl::testing
