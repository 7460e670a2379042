/*
 * Checks the intake statistics book: sources register and receive a tally, code adds counts and
 * notes errors, and a flush merges these tallies into a JSON file and returns totals per agent for
 * this run only. The registry is shared by the whole process and emptied by a flush, so tests that
 * compare a written book drain it first. Output is compared byte for byte, which fixes field
 * order, name order and escaping. The last test covers the token names that join a path and a
 * session into one id.
 */
#include "intake.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_tree.h"

namespace quorl {
namespace {

using namespace std::string_literals;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// Other tests in the same process may have registered sources; start clean.
void drain() {
  // The leftover tallies go to a scratch file, so they cannot appear in the book or the totals of
  // the test that follows.
  TempDir scratch;
  ASSERT_TRUE(flush_intake_stats(scratch.path() / "drain.json"));
}

// Written exactly as a flush prints a record, because the tests expect these same bytes back. It
// ends with the closing brace, which lets a case cut off one character and append more fields.
const std::string EARLIER_RECORD =
    R"({"agent":"codex","key":"s:1:2","seen":1,"rows":1,"agent_rows":0,"events":0,"skips":{"meta":2},"errors":0})";

TEST(IntakeStats, EarlierFileIsKeptOnlyWhenItReadsAsVersionOne) {
  struct Case {
    const char* name;
    std::string earlier;
    bool kept;
  };
  // The earlier file is kept or dropped as a whole: one bad record discards the good ones before
  // it. Records given as arrays, in field order, are accepted and rewritten as objects, while a
  // null first_error and the unknown "extra" field vanish from the output.
  for (const auto& c : std::initializer_list<Case>{
           {"valid", R"({"version":1,"files":{"/old":)" + EARLIER_RECORD + "}}", true},
           {"array forms",
            R"([1,{"/old":["codex","s:1:2",1,1,0,0,{"meta":2},0,null]}])", true},
           {"first_error null", R"({"version":1,"files":{"/old":)" + EARLIER_RECORD.substr(0, EARLIER_RECORD.size() - 1) +
                                    R"(,"first_error":null,"extra":5}}})", true},
           {"no version", R"({"files":{"/old":)" + EARLIER_RECORD + "}}", false},
           {"version 2", R"({"version":2,"files":{"/old":)" + EARLIER_RECORD + "}}", false},
           {"record lacks errors",
            R"({"version":1,"files":{"/old":{"agent":"codex","key":"k","seen":1,"rows":1,"agent_rows":0,"events":0,"skips":{}}}})",
            false},
           {"duplicate version", R"({"version":1,"version":1,"files":{}})", false},
           {"trailing garbage", R"({"version":1,"files":{}}x)", false},
           {"not json", "garbage", false},
           {"a bad record after good ones",
            R"({"version":1,"files":{"/old":)" + EARLIER_RECORD + R"(,"/z":{"agent":"codex"}}})", false},
           {"a syntax error after good records", R"({"version":1,"files":{"/old":)" + EARLIER_RECORD + R"(,"/z":}})",
            false},
       }) {
    drain();
    TempDir dir;
    auto path = dir.path() / "intake_stats.json";
    write_file(path, c.earlier);
    auto totals = flush_intake_stats(path);
    ASSERT_TRUE(totals) << c.name;
    // The totals are empty even when earlier records are kept, since nothing was registered in
    // this run. An unusable earlier file does not make the flush fail either.
    EXPECT_TRUE(totals->empty()) << c.name;
    std::string want = c.kept ? R"({"version":1,"files":{"/old":)" + EARLIER_RECORD + "}}"
                              : R"({"version":1,"files":{}})";
    EXPECT_EQ(read_file(path), want) << c.name;
  }
}

TEST(IntakeStats, MergesThisRunsTalliesOverEarlierRecords) {
  drain();
  TempDir dir;
  auto path = dir.path() / "intake_stats.json";
  auto legacy = R"({"agent":"crush","key":"","seen":9,"rows":9,"agent_rows":9,"events":9,"skips":{},"errors":0})"s;
  write_file(path, R"({"version":1,"files":{"/a.jsonl":)" + EARLIER_RECORD + R"(,"db.sqlite#s1":)" + legacy + "}}");

  auto a = intake_register("claude", "/a.jsonl", "s:5:6");
  IntakeTally::add(a->seen, 3);
  IntakeTally::add(a->rows, 2);
  IntakeTally::add(a->meta);
  intake_note(*a, std::string(200, 'x'));
  intake_note(*a, "later");
  // Registering the same name again starts a separate tally. The book keeps only this later one,
  // with seen 1 and no errors, and the earlier counts are not added to it.
  auto again = intake_register("claude", "/a.jsonl", "s:7:8");  // a later read wins whole
  IntakeTally::add(again->seen, 1);
  auto tok = intake_register_token("crush", "db.sqlite", "s1", "tok");
  IntakeTally::add(tok->events, 4);
  // The negative number is raised to 0 in the key, which comes out as s:0:10.
  auto pre_epoch = source_token_id("antigravity", "/b", -5'000'000, 10);
  IntakeTally::add(pre_epoch->wrapper, 1);
  IntakeTally::add(pre_epoch->replay, 2);

  auto totals = flush_intake_stats(path);
  ASSERT_TRUE(totals) << totals.error().to_string();
  std::vector<std::string> agents;
  for (const auto& [name, t] : *totals) agents.push_back(name);
  EXPECT_EQ(agents, (std::vector<std::string>{"antigravity", "claude", "crush"}));
  // The totals, unlike the book, include the superseded tally: 2 registrations, 3 + 1 = 4 seen, 2
  // rows, 1 meta skip and 2 errors.
  EXPECT_EQ(totals->at("claude"), (AgentIntakeTotals{2, 4, 2, 0, 0, 1, 2}));

  std::string token = token_id("db.sqlite", "s1");
  // The token name begins with a NUL and so sorts ahead of the names starting with a slash. The
  // earlier "db.sqlite#s1" record is gone, as that session now stands under its token name.
  std::string want = R"({"version":1,"files":{)"s + "\"" + "\\u0000quorl-intake-token-v1\\u0000[\\\"db.sqlite\\\",\\\"s1\\\"]" +
                     R"(":{"agent":"crush","key":"tok","seen":0,"rows":0,"agent_rows":0,"events":4,"skips":{},"errors":0},)" +
                     R"("/a.jsonl":{"agent":"claude","key":"s:7:8","seen":1,"rows":0,"agent_rows":0,"events":0,"skips":{},"errors":0},)" +
                     R"("/b":{"agent":"antigravity","key":"s:0:10","seen":0,"rows":0,"agent_rows":0,"events":0,"skips":{"replay":2,"wrapper":1},"errors":0}}})";
  EXPECT_EQ(read_file(path), want);
  EXPECT_EQ(a->first_error(), std::string(160, 'x'));
}

// The earlier records come out in name order, each name once (the last of a
// name counts), with this run's merged in, whatever the earlier layout; a book
// larger than one written block included.
TEST(IntakeStats, MergesInNameOrderWhateverTheEarlierLayout) {
  // The seen count serves as a marker that tells which of several earlier records survived, such
  // as 9 against 1 for "/a".
  auto record = [](int seen) {
    return R"({"agent":"codex","key":"k","seen":)" + std::to_string(seen) +
           R"(,"rows":0,"agent_rows":0,"events":0,"skips":{},"errors":0})";
  };
  std::string many;  // /m0000 ... /m2999, about 300 KB
  for (int i = 0; i < 3000; ++i) {
    char name[16];
    // Zero padding makes name order equal number order, and the whole run falls between "/e" and
    // "/n". Each entry starts with a comma so that the block can follow another record.
    std::snprintf(name, sizeof name, "/m%04d", i);
    many += ","s + "\"" + name + "\":" + record(i);
  }
  const std::string fresh_c = R"({"agent":"claude","key":"s:1:1","seen":0,"rows":0,"agent_rows":0,"events":0,"skips":{},"errors":0})";
  const std::string want = R"({"version":1,"files":{"/a":)" + record(1) + R"(,"/b":)" + fresh_c + R"(,"/c":)" +
                           fresh_c + R"(,"/e":)" + record(5) + many + R"(,"/n":)" + fresh_c + "}}";
  struct Case {
    const char* name;
    std::string earlier;
  };
  // A repeated file name is tolerated and its last record wins, so "/a" ends with 1 and not 9.
  // This differs from a repeated "version" key, which makes the whole file unusable.
  for (const auto& c : std::initializer_list<Case>{
           {"this writer's layout", R"({"version":1,"files":{"/a":)" + record(1) + R"(,"/c":)" + record(3) +
                                        R"(,"/e":)" + record(5) + many + "}}"},
           {"white space and names out of order",
            "{ \"files\" : {\"/e\":" + record(5) + many + R"(, "/c":)" + record(3) + R"(,"/a":)" + record(1) +
                "},\n\"version\": 1 }\n"},
           {"a name twice", R"({"version":1,"files":{"/a":)" + record(9) + R"(,"/c":)" + record(3) + R"(,"/e":)" +
                                record(5) + R"(,"/a":)" + record(1) + many + "}}"},
       }) {
    drain();
    TempDir dir;
    auto path = dir.path() / "intake_stats.json";
    write_file(path, c.earlier);
    // Registered out of name order on purpose of the check: "/b" must be inserted, "/c" must
    // replace its earlier record, and "/n" must come after the long run.
    for (const char* id : {"/n", "/c", "/b"}) intake_register("claude", id, "s:1:1");
    ASSERT_TRUE(flush_intake_stats(path)) << c.name;
    EXPECT_EQ(read_file(path), want) << c.name;
  }
}

TEST(IntakeStats, FirstErrorKeepsWholeCharactersAndIsNeverReplaced) {
  IntakeTally t;
  std::string text;
  for (int i = 0; i < 200; ++i) text += "\xc3\xa9";  // 200 two-byte characters
  intake_note(t, text);
  intake_note(t, "short");
  // The limit is 160 characters and not bytes: of the 400 bytes given, 160 two-byte characters
  // make 320. The second note still raises the error count.
  EXPECT_EQ(t.first_error()->size(), 320u);
  EXPECT_EQ(t.errors.load(), 2u);

  IntakeTally empty_first;
  // An empty message counts as the first error, so being set must be tracked apart from the text
  // being non-empty.
  intake_note(empty_first, "");
  intake_note(empty_first, "later");
  EXPECT_EQ(empty_first.first_error(), ""s);
}

TEST(IntakeTokenId, EncodesAndDecodes) {
  // Both parts contain a '#', so joining them with that character would leave the split ambiguous;
  // a JSON array keeps the boundary clear.
  EXPECT_EQ(token_id("db#part.sqlite", "session#part"),
            std::string(INTAKE_TOKEN_PREFIX) + R"(["db#part.sqlite","session#part"])");
  // The invalid byte \xff becomes the three-byte replacement character, so such a path does not
  // come back unchanged from a decode.
  EXPECT_EQ(token_id("p\xff", "q\"\\\x01"s),
            std::string(INTAKE_TOKEN_PREFIX) + "[\"p\xef\xbf\xbd\",\"q\\\"\\\\\\u0001\"]");
  // The s suffix keeps the NULs at both ends of the session; as a plain C string it would be
  // empty.
  auto census = token_id("/s/state.vscdb", "\0census\0"s);
  EXPECT_EQ(parse_token_id(census), (std::pair<std::string, std::string>{"/s/state.vscdb", "\0census\0"s}));
  EXPECT_EQ(parse_token_id(std::string(INTAKE_TOKEN_PREFIX) + R"( [ "a" , "b" ] )"),
            (std::pair<std::string, std::string>{"a", "b"}));
  // Decoding needs the prefix, then exactly two strings with a non-empty first one, and nothing
  // after the closing bracket. Spaces inside the array, as accepted above, are no obstacle.
  for (std::string bad : {R"(["a","b"])"s, std::string(INTAKE_TOKEN_PREFIX) + R"(["a"])",
                          std::string(INTAKE_TOKEN_PREFIX) + R"(["a","b","c"])",
                          std::string(INTAKE_TOKEN_PREFIX) + R"(["","b"])",
                          std::string(INTAKE_TOKEN_PREFIX) + R"(["a",1])",
                          std::string(INTAKE_TOKEN_PREFIX) + R"(["a","b"]x)"})
    EXPECT_FALSE(parse_token_id(bad)) << bad;
}

}  // namespace
}  // namespace quorl
