/*
 * Checks how a parser's result is brought into one form and how its outcome is then used.
 * into_parsed turns five result shapes into a ParsedRead, and the outcome helpers decide whether a
 * read may replace old rows, which reason is reported, and which of two outcomes survives a merge.
 */
#include "ingest_cache/pass_results.h"

#include <gtest/gtest.h>

namespace quorl::ingest_cache {
namespace {

using O = ReadOutcome;

TEST(PassResults, EachParserShapeBecomesRowsAndAnOptionalOutcome) {
  // Rows and events come from lambdas so that each case can give its vectors away and the checks
  // can build equal ones afresh.
  auto rows = [] {
    return std::vector<Message>{RawMessage{.agent = "gemini", .session = "s", .text = "t"}.freeze()};
  };
  auto events = [] { return std::vector<Event>{Event{.agent = "gemini", .session = "s", .kind = "tool"}}; };
  struct Case {
    std::string name;
    ParsedRead read;
    std::optional<ReadOutcome> want;
    std::optional<ReadCause> cause = std::nullopt;
  };
  // A bare pair says nothing about completeness and leaves the outcome unset. A flag maps to
  // Complete or Invalid, so a parser that needs to report Partial must pass an outcome.
  for (auto& c : std::vector<Case>{
           {"rows only", into_parsed(std::pair{rows(), events()}), std::nullopt},
           {"flag true", into_parsed(std::tuple{rows(), events(), true}), O::Complete},
           {"flag false", into_parsed(std::tuple{rows(), events(), false}), O::Invalid},
           {"outcome", into_parsed(std::tuple{rows(), events(), O::Partial}), O::Partial},
           {"a source with its cause",
            into_parsed(ParsedSource{.messages = rows(), .events = events(), .outcome = O::Partial,
                                    .cause = ReadCause{"source-read-failed", "torn"}}),
            O::Partial, ReadCause{"source-read-failed", "torn"}},
       }) {
    EXPECT_EQ(c.read.outcome, c.want) << c.name;
    EXPECT_EQ(c.read.messages, rows()) << c.name;
    EXPECT_EQ(c.read.events, events()) << c.name;
    EXPECT_EQ(c.read.cause, c.cause) << c.name;
  }
}

TEST(PassResults, OnlyACompleteReadReplacesAndTheStrongestOutcomeWins) {
  struct Case {
    std::optional<ReadOutcome> outcome;
    bool replaces;
    std::string_view reason;
  };
  // Shared by all outcomes but Partial, including Complete and none at all.
  const std::string_view failed = "source parser could not complete the read";
  for (const auto& c : std::initializer_list<Case>{
           {std::nullopt, true, failed},
           {O::Complete, true, failed},
           {O::Invalid, false, failed},
           {O::Skipped, false, failed},
           {O::Partial, false, "source parser could not cover part of the read"},
       }) {
    // licenses_replacement takes a plain outcome, so the row without one checks only the reason.
    if (c.outcome) {
      EXPECT_EQ(licenses_replacement(*c.outcome), c.replaces);
    }
    EXPECT_EQ(read_issue_reason(c.outcome), c.reason);
  }
  struct Merge {
    O a, b, want;
  };
  // The expected results rank the outcomes from weakest to strongest as Complete, Partial,
  // Skipped, Invalid.
  for (const auto& m : std::initializer_list<Merge>{{O::Partial, O::Skipped, O::Skipped},
                                                    {O::Complete, O::Invalid, O::Invalid},
                                                    {O::Skipped, O::Invalid, O::Invalid},
                                                    {O::Complete, O::Partial, O::Partial},
                                                    {O::Complete, O::Complete, O::Complete}}) {
    EXPECT_EQ(merge_read_outcome(m.a, m.b), m.want);
    // Merging must not depend on which read came first.
    EXPECT_EQ(merge_read_outcome(m.b, m.a), m.want);
  }
}

}  // namespace
}  // namespace quorl::ingest_cache
