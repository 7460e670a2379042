#pragma once
// Table-driven parser tests: a fixture in, the expected messages, events and
// tallies out. An adapter's parser test lists its fixtures as ParserCase rows
// and runs them through `expect_parser_cases`; the expect_* checks also serve
// its one-off cases.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/adapter.h"
#include "intake.h"
#include "model.h"
#include "support/temp_tree.h"

namespace quorl::testing {

struct WantMessage {
  std::string_view project, session;
  int64_t ts;
  uint32_t turn;
  std::string text;
  std::string_view model, model_source;
  std::string reply;
  uint64_t reply_chars;
  bool side = false;
  std::string_view parent = "";
  std::string_view who = "user";
};

struct WantEvent {
  std::string_view kind, name;
  std::string input;
  uint64_t input_chars;
  std::string output;
  uint64_t output_chars, output_bytes;
  std::optional<bool> ok;
  std::string_view call_id;
  std::string_view session;
  int64_t ts;
};

// Every counter of an IntakeTally, in its order; a row names only those it
// expects to be non-zero.
struct WantTally {
  uint64_t seen = 0, rows = 0, agent_rows = 0, events = 0, wrapper = 0, meta = 0, sidechain = 0, non_message = 0,
           non_human = 0, empty_text = 0, replay = 0, unreferenced = 0, throwaway = 0, errors = 0;
  std::optional<std::string> first_error{};
};

inline void expect_tally(const IntakeTally& t, const WantTally& w, const std::string& where) {
  EXPECT_EQ(t.seen.load(), w.seen) << where;
  EXPECT_EQ(t.rows.load(), w.rows) << where;
  EXPECT_EQ(t.agent_rows.load(), w.agent_rows) << where;
  EXPECT_EQ(t.events.load(), w.events) << where;
  EXPECT_EQ(t.wrapper.load(), w.wrapper) << where;
  EXPECT_EQ(t.meta.load(), w.meta) << where;
  EXPECT_EQ(t.sidechain.load(), w.sidechain) << where;
  EXPECT_EQ(t.non_message.load(), w.non_message) << where;
  EXPECT_EQ(t.non_human.load(), w.non_human) << where;
  EXPECT_EQ(t.empty_text.load(), w.empty_text) << where;
  EXPECT_EQ(t.replay.load(), w.replay) << where;
  EXPECT_EQ(t.unreferenced.load(), w.unreferenced) << where;
  EXPECT_EQ(t.throwaway.load(), w.throwaway) << where;
  EXPECT_EQ(t.errors.load(), w.errors) << where;
  EXPECT_EQ(t.first_error(), w.first_error) << where;
  // Every counted line lands under exactly one heading.
  EXPECT_EQ(t.seen.load(), t.rows + t.agent_rows + t.wrapper + t.meta + t.sidechain + t.non_message + t.non_human +
                               t.empty_text + t.replay + t.unreferenced + t.throwaway + t.errors)
      << where;
}

inline void expect_messages(const std::vector<Message>& got, const std::vector<WantMessage>& want,
                            std::string_view agent, const std::string& where) {
  ASSERT_EQ(got.size(), want.size()) << where;
  for (size_t i = 0; i < got.size(); ++i) {
    const Message& g = got[i];
    const WantMessage& w = want[i];
    const std::string at = where + " message " + std::to_string(i);
    EXPECT_EQ(g.agent, agent) << at;
    EXPECT_EQ(g.project, w.project) << at;
    EXPECT_EQ(g.session, w.session) << at;
    EXPECT_EQ(g.ts, w.ts) << at;
    EXPECT_EQ(g.turn, w.turn) << at;
    EXPECT_EQ(g.text, w.text) << at;
    EXPECT_EQ(g.who, w.who) << at;
    EXPECT_EQ(g.model, w.model) << at;
    EXPECT_EQ(g.model_source, w.model_source) << at;
    EXPECT_EQ(g.reply, w.reply) << at;
    EXPECT_EQ(g.reply_chars, w.reply_chars) << at;
    EXPECT_EQ(g.side, w.side) << at;
    EXPECT_EQ(g.parent, w.parent) << at;
  }
}

inline void expect_events(const std::vector<Event>& got, const std::vector<WantEvent>& want, std::string_view agent,
                          const std::string& where) {
  ASSERT_EQ(got.size(), want.size()) << where;
  for (size_t i = 0; i < got.size(); ++i) {
    const Event& g = got[i];
    const WantEvent& w = want[i];
    const std::string at = where + " event " + std::to_string(i);
    EXPECT_EQ(g.agent, agent) << at;
    EXPECT_EQ(g.session, w.session) << at;
    EXPECT_EQ(g.ts, w.ts) << at;
    EXPECT_EQ(g.kind, w.kind) << at;
    EXPECT_EQ(g.name, w.name) << at;
    EXPECT_EQ(g.input, w.input) << at;
    EXPECT_EQ(g.input_chars, w.input_chars) << at;
    EXPECT_EQ(g.output, w.output) << at;
    EXPECT_EQ(g.output_chars, w.output_chars) << at;
    EXPECT_EQ(g.output_bytes, w.output_bytes) << at;
    EXPECT_EQ(g.ok, w.ok) << at;
    EXPECT_EQ(g.call_id, w.call_id) << at;
    EXPECT_EQ(g.child_session, "") << at;
  }
}

struct ParserCase {
  std::filesystem::path fixture;
  std::vector<WantMessage> messages;
  std::vector<WantEvent> events;
  WantTally tally;
};

// Parses each case's fixture twice with `parse(path, tally)`, which gives
// messages, events and an outcome: both passes read Complete and give exactly
// the expected rows and counts (a parser keeps nothing from one file to the
// next), and nothing under `fixtures` changes.
template <class Parse>
void expect_parser_cases(std::string_view agent, const std::filesystem::path& fixtures,
                         std::span<const ParserCase> cases, Parse&& parse) {
  const std::string before = tree_fingerprint(fixtures);
  for (const ParserCase& c : cases) {
    const std::string where = c.fixture.filename().string();
    for (int pass = 0; pass < 2; ++pass) {
      IntakeTally tally;
      auto got = parse(c.fixture, tally);
      EXPECT_EQ(got.outcome, ReadOutcome::Complete) << where;
      expect_messages(got.messages, c.messages, agent, where);
      expect_events(got.events, c.events, agent, where);
      expect_tally(tally, c.tally, where);
    }
  }
  EXPECT_EQ(tree_fingerprint(fixtures), before) << "parsing changed the fixtures";
}

}  // namespace quorl::testing
