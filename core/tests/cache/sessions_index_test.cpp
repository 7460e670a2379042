/*
 * Pins down how a list of messages becomes one row per session and how those rows are published.
 * The fixture's messages go through aggregate_sessions, whose result is rendered by
 * append_session_row or compared with files on disk, while write_sessions_index and
 * refresh_session_family_meta start from the messages themselves. The SessionsIndex tests carry
 * files in one temporary directory from step to step, so an expectation often rests on what the
 * step before it left there.
 */
#include "cache/sessions_index.h"

#include <gtest/gtest.h>

#include "cache/row_fixture.h"
#include "process_capture.h"
#include "support/temp_tree.h"

namespace quorl {
namespace {

using namespace std::string_literals;
using testing::message;
using testing::reference_family_digest;
using testing::read_file;
using testing::TempDir;

// Words are parted in turn by a no-break space and by a mix of blanks, tabs and newlines; either
// must shrink to one space. Twenty five-letter words with their spaces fill 5 + 19 * 6 = 119
// characters, so the cut at 120 keeps just the space before the twenty-first.
TEST(FirstText, WordsJoinedBySingleSpacesCutTo120Characters) {
  const std::string astral = "\xf0\x9f\x98\x80";  // one character, four bytes
  std::string runs;
  for (int i = 0; i < 25; ++i) runs += "word" + std::to_string(i % 10) + (i % 2 ? " \t\n " : "\u00a0");
  std::string want_runs;
  for (int i = 0; i < 25 && want_runs.size() < 120; ++i) want_runs += (i ? " word" : "word") + std::to_string(i % 10);
  want_runs.resize(120);
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // The limit counts characters, not bytes: 119 x's and the four-byte character are 120 characters
  // in 123 bytes. Trimming applies to the ends of the text, not to the cut, so a separator in
  // 120th place stays as one space.
  for (const Case& c : std::initializer_list<Case>{
           {"runs of white space", runs, want_runs},
           {"leading and trailing space", "\n  a   b\t", "a b"},
           {"astral characters count once", std::string(119, 'x') + astral + "yz", std::string(119, 'x') + astral},
           {"the cut falls on a separator", std::string(119, 'x') + "   more", std::string(119, 'x') + " "},
           {"exactly 120", std::string(120, 'y'), std::string(120, 'y')},
       }) {
    EXPECT_EQ(first_text_of(c.text), c.want) << c.name;
  }
}

// Session a takes agent, project and text from its first message in the list, while first_ts and
// last_ts are the extremes, 10 and 90, of 50, 10 and 90. In b the blank text and the recap count
// towards n = 3 but are passed over for first_text, and the ts of -3 does not pull first_ts below
// 0.
TEST(AggregateSessions, OneRowPerSessionIdInByteOrder) {
  std::vector<Message> messages = {
      message({.session = "b", .ts = 0, .turn = 0, .text = "   ", .who = "user"}),
      message({.session = "b", .ts = -3, .turn = 1, .text = "a recap", .who = "recap"}),
      message({.session = "b", .ts = 0, .turn = 2, .text = "  real\n start "}),
      message({.session = "a", .ts = 50, .turn = 0, .text = "first"}),
      message({.agent = "codex", .project = "/other", .session = "a", .ts = 10, .turn = 0, .text = "twin"}),
      message({.session = "a", .ts = 90, .turn = 1, .text = "later"}),
      message({.session = "\xc3\xa9", .turn = 0, .text = "recap only", .who = "recap"}),
      message({.session = "a-b", .ts = 7, .turn = 0, .parent = "a"}),
  };
  std::string err;
  SessionAggregates sessions;
  err = testing::capture_fd(2, [&] { sessions = aggregate_sessions(messages); });
  EXPECT_EQ(err, "");

  std::vector<std::string> rows;
  for (const SessionAggregate& a : sessions) {
    std::string row;
    append_session_row(row, a);
    rows.push_back(row);
  }
  // Ids compare as unsigned bytes, which puts the one starting with 0xc3 last. The parent key is
  // left out when there is none, whereas an empty first_text is still written.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      R"({"session":"a","agent":"claude","project":"/home/u/app","n":3,"first_ts":10,"last_ts":90,)"
                      R"("first_text":"first"})",
                      R"({"session":"a-b","agent":"claude","project":"/home/u/app","n":1,"first_ts":7,"last_ts":7,)"
                      R"("first_text":"hi","parent":"a"})",
                      R"({"session":"b","agent":"claude","project":"/home/u/app","n":3,"first_ts":0,"last_ts":0,)"
                      R"("first_text":"real start"})",
                      "{\"session\":\"\xc3\xa9\",\"agent\":\"claude\",\"project\":\"/home/u/app\",\"n\":1,"
                      "\"first_ts\":0,\"last_ts\":0,\"first_text\":\"\"}",
                  }));
}

TEST(AggregateSessions, ParentConflictsKeepTheFirstAndAreReported) {
  // The aggregates view the messages, which are kept until the next call.
  std::vector<Message> messages;
  SessionAggregates sessions;
  auto run = [&](std::vector<Message> list) {
    messages = std::move(list);
    return testing::capture_fd(2, [&] { sessions = aggregate_sessions(messages); });
  };
  // A message without a parent makes no claim, so the middle one conflicts with nothing. A single
  // conflict gets no summary line, and the control byte in the rival id is printed escaped.
  std::string err = run({message({.session = "s", .parent = "P"}), message({.session = "s", .turn = 1}),
                         message({.session = "s", .turn = 2, .parent = "Q\x1b"})});
  EXPECT_EQ(sessions.front().parent, "P");
  EXPECT_EQ(err, "  ! session s has conflicting parents P and Q\\u001b; keeping the first\n");

  // The first claim need not come from the first message: s gets P from turn 1. Its Q and t's Y
  // make two conflicts, while t's second X agrees with the kept parent and is not counted.
  err = run({message({.session = "s", .turn = 0}), message({.session = "s", .turn = 1, .parent = "P"}),
             message({.session = "s", .turn = 2, .parent = "Q"}), message({.session = "t", .parent = "X"}),
             message({.session = "t", .turn = 1, .parent = "Y"}), message({.session = "t", .turn = 2, .parent = "X"})});
  EXPECT_EQ(sessions.front().parent, "P");
  EXPECT_EQ(err,
            "  ! session s has conflicting parents P and Q; keeping the first\n"
            "  ! 2 conflicting parent claims absorbed (first claim kept)\n");

  // The first conflict in list order is reported, whichever session sorts first.
  err = run({message({.session = "t", .parent = "X"}), message({.session = "s", .parent = "P"}),
             message({.session = "t", .turn = 1, .parent = "Y"}), message({.session = "s", .turn = 1, .parent = "Q"})});
  EXPECT_EQ(err,
            "  ! session t has conflicting parents X and Y; keeping the first\n"
            "  ! 2 conflicting parent claims absorbed (first claim kept)\n");
}

// The two sessions alternate in the list, so grouping cannot rely on neighbours. For s the blank
// opening text gives way to "second", the repeated p1 is no conflict, and the last message lowers
// first_ts from 5 to 2.
TEST(AggregateSessions, MessagesOfASessionApartInTheListMakeOneRowFilledInListOrder) {
  std::vector<Message> messages = {
      message({.session = "s", .ts = 5, .turn = 0, .text = " ", .who = "user"}),
      message({.agent = "codex", .session = "r", .ts = 1, .turn = 0, .text = "other"}),
      message({.session = "s", .ts = 9, .turn = 1, .text = "second", .parent = "p1"}),
      message({.agent = "pi", .project = "/x", .session = "r", .ts = 3, .turn = 1, .text = "late"}),
      message({.session = "s", .ts = 2, .turn = 2, .text = "third", .parent = "p1"}),
  };
  const SessionAggregates sessions = aggregate_sessions(messages);
  ASSERT_EQ(sessions.size(), 2u);
  std::string rows;
  for (const SessionAggregate& a : sessions) append_session_row(rows, a);
  EXPECT_EQ(rows,
            R"({"session":"r","agent":"codex","project":"/home/u/app","n":2,"first_ts":1,"last_ts":3,)"
            R"("first_text":"other"})"
            R"({"session":"s","agent":"claude","project":"/home/u/app","n":3,"first_ts":2,"last_ts":9,)"
            R"("first_text":"second","parent":"p1"})");
}

TEST(SessionsIndex, WritesTheFamilyRecordThenTheRows) {
  TempDir dir;
  std::vector<Message> messages = {message({.session = "s2", .turn = 0, .parent = "s1"}),
                                   message({.session = "s1", .turn = 0, .text = "root"})};
  // The signature is passed with a blank before and a newline after it; the record must hold it
  // stripped, as 2:99.
  auto count = write_sessions_index(messages, dir / "sessions.jsonl", dir / "session_family.meta.json", " 2:99\n");
  ASSERT_TRUE(count) << count.error().to_string();
  EXPECT_EQ(*count, 2u);
  // The digest runs over the pairs in id order, s1 before s2, although the list names s2 first.
  EXPECT_EQ(read_file(dir / "session_family.meta.json"),
            R"({"version":2,"algorithm":"md5-fnv64-v1","ingest_signature":"2:99","count":2,"digest":")" +
                reference_family_digest({{"s1", ""}, {"s2", "s1"}}) + R"("})");
  EXPECT_EQ(read_file(dir / "sessions.jsonl"),
            R"({"session":"s1","agent":"claude","project":"/home/u/app","n":1,"first_ts":0,"last_ts":0,)"
            R"("first_text":"root"})"
            "\n"
            R"({"session":"s2","agent":"claude","project":"/home/u/app","n":1,"first_ts":0,"last_ts":0,)"
            R"("first_text":"hi","parent":"s1"})"
            "\n");
  EXPECT_EQ(testing::mode_of(dir / "sessions.jsonl"), 0600u);
  EXPECT_EQ(testing::mode_of(dir / "session_family.meta.json"), 0600u);

  // The empty list: an empty index and a record of the first step alone.
  ASSERT_TRUE(write_sessions_index({}, dir / "sessions.jsonl", dir / "session_family.meta.json", "0:0\n"));
  EXPECT_EQ(read_file(dir / "sessions.jsonl"), "");
  EXPECT_EQ(read_file(dir / "session_family.meta.json"),
            R"({"version":2,"algorithm":"md5-fnv64-v1","ingest_signature":"0:0","count":0,"digest":")" +
                reference_family_digest({}) + R"("})");

  // A refused family record leaves the old index alone ...
  testing::write_file(dir / "blocked/x", "");
  // The record's target is a directory with a file in it, so it cannot be replaced by a file. The
  // index is still the empty one from the step before; two rows in it would mean that it was
  // written despite the failed record.
  auto refused = write_sessions_index(messages, dir / "sessions.jsonl", dir / "blocked", "2:99\n");
  EXPECT_FALSE(refused);
  EXPECT_EQ(read_file(dir / "sessions.jsonl"), "");
  // ... and a refused index leaves the new record beside the old index.
  testing::write_file(dir / "rows.jsonl/x", "");
  auto half = write_sessions_index(messages, dir / "rows.jsonl", dir / "session_family.meta.json", "2:99\n");
  EXPECT_FALSE(half);
  // The record held count 0 until this call, so a count of 2 shows that it was replaced before the
  // index failed.
  EXPECT_NE(read_file(dir / "session_family.meta.json").find("\"count\":2"), std::string::npos);
  // Neither refused call may leave a temporary file behind.
  EXPECT_EQ(testing::names_in(dir.path()),
            (std::vector<std::string>{"blocked", "rows.jsonl", "session_family.meta.json", "sessions.jsonl"}));

  // More sessions than one window of rendered rows: every row once, in order.
  std::vector<Message> many;
  // 7919 and 20000 share no factor, so each number below 20000 comes up once, scattered: 0, 7919,
  // 15838, 3757 and so on. The offset of 100000 keeps the ids at six digits, which makes byte
  // order equal numeric order.
  for (int i = 0; i < 20000; ++i) {
    const std::string id = "m" + std::to_string(100000 + (i * 7919) % 20000);
    many.push_back(message({.session = id, .turn = 0, .text = id}));
  }
  ASSERT_TRUE(write_sessions_index(many, dir / "sessions.jsonl", dir / "session_family.meta.json", "1:1\n"));
  std::string want;
  for (int i = 0; i < 20000; ++i) {
    const std::string id = "m" + std::to_string(100000 + i);
    want += R"({"session":")" + id + R"(","agent":"claude","project":"/home/u/app","n":1,"first_ts":0,"last_ts":0,)" +
            R"("first_text":")" + id + "\"}\n";
  }
  EXPECT_EQ(read_file(dir / "sessions.jsonl"), want);

  // The refresh rewrites the record only.
  ASSERT_TRUE(std::filesystem::remove(dir / "session_family.meta.json"));
  // With the old record removed, what is read next can only come from the refresh. It covers the
  // two sessions of messages, while the index must keep its 20000 rows.
  auto refreshed = refresh_session_family_meta(messages, dir / "session_family.meta.json", "2:100");
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(*refreshed, 2u);
  EXPECT_NE(read_file(dir / "session_family.meta.json").find("\"ingest_signature\":\"2:100\""), std::string::npos);
  EXPECT_EQ(read_file(dir / "sessions.jsonl"), want);
}

TEST(SessionsIndex, SessionsEnteringOrLeavingThePublishedSet) {
  const std::vector<Message> messages = {message({.session = "b"}), message({.session = "d"}),
                                         message({.session = "a\"q"}), message({.session = "c"})};
  const SessionAggregates now = aggregate_sessions(messages);
  TempDir dir;
  const auto row = [](const std::string& id) { return R"({"session":")" + id + R"(","agent":"claude","n":1})" "\n"; };
  struct Case {
    const char* name;
    std::optional<std::string> published;  // none: no file
    std::optional<std::vector<std::string>> want;
  };
  // An empty list means the sets agree; nullopt means the file gives no answer, and one bad row is
  // enough for that. Ids found on one side only are merged into one sorted list: in "entered and
  // left", bb and e are only published, c and d only current, giving bb, c, d, e. A repeated row
  // counts once.
  for (const Case& c : std::initializer_list<Case>{
           {"no published file", std::nullopt, std::vector<std::string>{"a\"q", "b", "c", "d"}},
           {"the same set", row("a\\\"q") + row("b") + row("c") + row("d"), std::vector<std::string>{}},
           {"entered and left", row("a\\\"q") + row("b") + row("bb") + row("e"), std::vector<std::string>{"bb", "c", "d", "e"}},
           {"rows of another order and shape, blank lines",
            "\n" + row("d") + R"({"agent":"x","session":"b"})" "\n  \n" + row("c") + row("c"),
            std::vector<std::string>{"a\"q"}},
           {"a row without a session", row("b") + R"({"agent":"x"})" "\n", std::nullopt},
           {"a row that is no JSON", row("b") + "{\"session\n", std::nullopt},
       }) {
    const std::filesystem::path file = dir / c.name;
    if (c.published) testing::write_bytes(file, *c.published);
    EXPECT_EQ(published_session_set_changes(now, file), c.want) << c.name;
  }
  // A missing file reads as an empty set, but a directory in its place gives no answer.
  EXPECT_EQ(published_session_set_changes(now, dir.path()), std::nullopt) << "a directory";

  // The family record tells an unchanged set without the rows.
  const std::filesystem::path family = dir / "session_family.meta.json";
  EXPECT_FALSE(same_session_family(family, session_family_meta(now, "4:1"))) << "no record";
  ASSERT_TRUE(write_session_family_meta(now, family, "4:1\n"));
  // The signature differs from the stored 4:1 and the answer is still yes, so it plays no part in
  // the comparison.
  EXPECT_TRUE(same_session_family(family, session_family_meta(now, "5:2")));
  const SessionAggregates fewer = aggregate_sessions(std::vector<Message>(messages.begin(), messages.end() - 1));
  EXPECT_FALSE(same_session_family(family, session_family_meta(fewer, "4:1")));
  testing::write_bytes(family, "{");
  EXPECT_FALSE(same_session_family(family, session_family_meta(now, "4:1"))) << "not JSON";
}

}  // namespace
}  // namespace quorl
