// The `boundary-rank` command through the built binary: reply bytes, exit
// statuses, standard error, and the serve loop across several requests.

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <optional>
#include <vector>
#include <string>

#include "engine_run.h"

namespace quorl {
namespace {

using testing::EngineOptions;
using testing::run_engine;

// These 39 bytes are the base for the positions and sizes expected below.
constexpr std::string_view EMPTY_REQUEST = R"({"protocol":2,"query":"abc","items":[]})";
constexpr std::string_view EMPTY_REPLY = "{\"protocol\":2,\"results\":[]}\n";

// Runs the built engine with `input` as its whole standard input. The environment entries are
// optional, so a test can compare runs with and without timing.
testing::EngineRun rank(std::vector<std::string> args, std::string_view input,
                        std::map<std::string, std::string> env = {}) {
  EngineOptions o;
  o.env = std::move(env);
  return run_engine(args, o, {.stdin_bytes = std::string(input), .cwd = std::nullopt});
}

// The milliseconds of a timing line, each checked for exactly three
// decimals, then the three counts.
std::optional<std::vector<uint64_t>> timing_counts(const std::string& line) {
  const std::string_view names[] = {"read", "parse", "evaluate", "serialize", "total"};
  // A view that shrinks from the front as each part matches, so the fields must come in exactly
  // this order and a mismatch at any point gives nullopt.
  std::string_view rest = line;
  if (!rest.starts_with("boundary-rank ")) return std::nullopt;
  rest.remove_prefix(14);
  for (std::string_view name : names) {
    if (!rest.starts_with(std::string(name) + "=")) return std::nullopt;
    rest.remove_prefix(name.size() + 1);
    const size_t ms = rest.find("ms ");
    // The shortest number with three decimals, such as 0.125, has five characters.
    if (ms == std::string_view::npos || ms < 5) return std::nullopt;
    const std::string_view number = rest.substr(0, ms);
    const size_t dot = number.find('.');
    // The distance from the dot to the end counts the dot itself: 12.345 has size 6 and its dot at
    // 2, which gives 4.
    if (dot == std::string_view::npos || number.size() - dot != 4) return std::nullopt;
    if (number.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
    rest.remove_prefix(ms + 3);
  }
  std::vector<uint64_t> counts;
  for (std::string_view name : {"input", "output", "items"}) {
    if (!rest.starts_with(std::string(name) + "=")) return std::nullopt;
    rest.remove_prefix(name.size() + 1);
    const size_t end = rest.find_first_not_of("0123456789");
    // Digits that run to the end of the text are refused too, since at least the line feed must
    // follow the last count.
    if (end == 0 || end == std::string_view::npos) return std::nullopt;
    counts.push_back(std::stoull(std::string(rest.substr(0, end))));
    rest.remove_prefix(end);
    // Optional because the last count is followed by the line feed, which the check after the loop
    // requires to be all that is left.
    if (rest.starts_with(" ")) rest.remove_prefix(1);
  }
  if (rest != "\n") return std::nullopt;
  return counts;
}

// The second request spans two lines of the raw string, which one-shot mode accepts because it
// takes its input as one document. For the query "bar", the capital in "fooBar" makes the match
// aligned with factor 1.0, while "foobar" is only partial with 0.625.
TEST(BoundaryRankCommand, OneShotAnswersOneRequest) {
  auto run = rank({"boundary-rank"}, EMPTY_REQUEST);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, EMPTY_REPLY);
  EXPECT_EQ(run.out.size(), 28u);

  auto scored = rank({"boundary-rank"}, R"({"protocol":2,"query":"bar","compact":true,
      "items":[{"text":"fooBar"},{"text":"foobar"}]})");
  EXPECT_EQ(scored.status, 0) << scored.err;
  EXPECT_EQ(scored.out,
            "{\"protocol\":2,\"results\":[{\"factor\":1.0,\"match_class\":\"aligned\"},"
            "{\"factor\":0.625,\"match_class\":\"partial\"}]}\n");
}

// A caller may take any output as a reply, so each failure must leave standard output empty and
// explain itself on standard error with status 1. In the last case the closing brace is byte 28,
// where the parser finds `items` absent.
TEST(BoundaryRankCommand, OneShotFailuresWriteNothingToStandardOutput) {
  struct Case {
    std::string_view input;
    std::string_view err;
  };
  for (auto [input, err] : std::initializer_list<Case>{
           {"", "Error: EOF while parsing a value at line 1 column 0\n"},
           {R"({"protocol":1,"query":"abc","items":[]})", "Error: unsupported boundary-rank protocol\n"},
           {R"({"protocol":2,"query":"abc"})", "Error: missing field `items` at line 1 column 28\n"},
       }) {
    auto run = rank({"boundary-rank"}, input);
    EXPECT_EQ(run.status, 1) << input;
    EXPECT_EQ(run.out, "") << input;
    EXPECT_EQ(run.err, err) << input;
  }
}

// White space around the request changes nothing in the reply but does count as input: 2 spaces,
// 39 bytes of request and 2 line feeds make 43. The output count of 28 includes the reply's line
// feed, and there are no items.
TEST(BoundaryRankCommand, OneShotTimingLine) {
  const std::string input = "  " + std::string(EMPTY_REQUEST) + "\n\n";
  auto quiet = rank({"boundary-rank"}, input);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");

  auto timed = rank({"boundary-rank"}, input, {{"QUORL_BOUNDARY_TIMING", ""}});
  EXPECT_EQ(timed.status, 0);
  EXPECT_EQ(timed.out, EMPTY_REPLY);
  EXPECT_EQ(timing_counts(timed.err), (std::vector<uint64_t>{input.size(), 28, 0})) << timed.err;
}

// Six lines in give six replies out, so a client can pair them by position. A bad line gets an
// error object in its place and neither stops the loop nor changes the exit status. The blank line
// is answered as well, not skipped. In the third line the request fills columns 1 to 40 with its
// space, so the stray x is at column 41.
TEST(BoundaryRankCommand, ServeAnswersEveryLineInOrder) {
  const std::string request = R"({"protocol":2,"query":"bar","compact":true,"items":[{"text":"fooBar"}]})";
  const std::string reply = R"({"protocol":2,"results":[{"factor":1.0,"match_class":"aligned"}]})";
  const std::string input = request + "\n" + "\n" + std::string(EMPTY_REQUEST) + " x\n" + request + "\r\n" +
                            R"({"protocol":3,"query":"a","items":[]})" + "\n" + request;
  auto run = rank({"boundary-rank", "--serve"}, input, {{"QUORL_BOUNDARY_TIMING", "1"}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");  // serve mode never times
  EXPECT_EQ(run.out, reply + "\n" +                                                     //
                         R"({"error":"EOF while parsing a value at line 2 column 0"})" "\n" +  //
                         R"({"error":"trailing characters at line 1 column 41"})" "\n" +   //
                         reply + "\n" +                                                  // CR LF
                         R"({"error":"unsupported boundary-rank protocol"})" "\n" +      //
                         reply + "\n");                                                  // no final line feed
}

TEST(BoundaryRankCommand, ServeEndsCleanlyOrOnBadBytes) {
  auto empty = rank({"boundary-rank", "--serve"}, "");
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "");

  // The byte FF cannot occur in UTF-8. Unlike a malformed request, it ends the loop: the third
  // line is valid but gets no reply.
  auto bad = rank({"boundary-rank", "--serve"},
                  std::string(EMPTY_REQUEST) + "\n\"\xFF\"\n" + std::string(EMPTY_REQUEST) + "\n");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, EMPTY_REPLY);  // the reply to the earlier line stays
  EXPECT_EQ(bad.err, "Error: stream did not contain valid UTF-8\n");
}

// The line holds over 3 MiB, and the only match for the query stands at its very end, so a line
// cut short could not give the aligned reply. Sending it twice also shows that reading resumes
// exactly at the start of the next line.
TEST(BoundaryRankCommand, ServeReadsALongLineWhole) {
  std::string text(3 << 20, 'x');
  text += " needle";
  const std::string request =
      R"({"protocol":2,"query":"needle","compact":true,"items":[{"text":")" + text + R"("}]})" + "\n";
  auto run = rank({"boundary-rank", "--serve"}, request + request);
  EXPECT_EQ(run.status, 0);
  const std::string reply = R"({"protocol":2,"results":[{"factor":1.0,"match_class":"aligned"}]})" "\n";
  EXPECT_EQ(run.out, reply + reply);
}

}  // namespace
}  // namespace quorl
