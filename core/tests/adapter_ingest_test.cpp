/*
 * Checks how label_messages classes messages and fills in missing models, how run_adapter_ingest
 * applies those labels to what adapters collect, and how the session and issue-path sets treat
 * duplicates. The messages come from make, which turns a short In into a frozen Message. The
 * labelling tests work on plain lists, while the ingest test sends such messages through fake
 * adapters and also reads the timing line from stderr.
 */
#include "adapter_ingest.h"

#include <gtest/gtest.h>


#include "ingest/fake_adapter.h"
#include "ingest_cache/ingest_cache.h"
#include "process_capture.h"
#include "support/scoped_env.h"

namespace quorl {
namespace {

// Holds the input of one message; a test names only the fields that matter to it, and the rest
// fall back to a plain user turn of session "s".
struct In {
  std::string_view agent = "claude";
  std::string_view session = "s";
  uint32_t turn = 0;
  std::string_view model{};
  std::string_view text = "fix it";
  std::string_view who = "user";
  bool side = false;
};

// Builds the message through RawMessage and freeze, then sets who on the result. The recap case
// needs this: its text is the ordinary default, and only the incoming who marks it.
Message make(const In& in) {
  RawMessage raw{.agent = in.agent,
                 .project = "/home/u/p",
                 .session = std::string(in.session),
                 .turn = in.turn,
                 .text = std::string(in.text),
                 .model = std::string(in.model),
                 .side = in.side};
  Message m = std::move(raw).freeze();
  m.who = SharedStr(in.who);
  return m;
}

struct Want {
  std::string_view who;
  std::string_view model;
  std::string_view source;
};

// One message list labelled at once: attribution looks across the whole list,
// so the cases of one session must be labelled together.
TEST(LabelMessages, LabelsByClassAndAttributesSessionModels) {
  struct Case {
    const char* name;
    In in;
    Want want;
  };
  // Where a session has several models, a model-less turn borrows only if the carrying turns on
  // both sides agree. In "back", turn 5 lies between B at 4 and A at 6 and stays ambiguous, while
  // turn 7 lies between A at 6 and A at 8 and gets A. A turn with a carrying neighbour on one side
  // only takes that model, as turns 1 and 8 of "two" do. Adding a row with a model can therefore
  // change what other rows of its session expect.
  const std::vector<Case> cases = {
      // One explicit model lends itself to every model-less turn around it.
      {"one model, before", {.session = "one", .turn = 1}, {"user", "m", "session"}},
      {"one model, before again", {.session = "one", .turn = 2}, {"user", "m", "session"}},
      {"one model, itself", {.session = "one", .turn = 3, .model = "m"}, {"user", "m", "explicit"}},
      {"one model, after", {.session = "one", .turn = 4}, {"user", "m", "session"}},
      // Two models: the nearest carrying turns decide.
      {"two, before both", {.session = "two", .turn = 1}, {"user", "A", "temporal_session"}},
      {"two, A", {.session = "two", .turn = 2, .model = "A"}, {"user", "A", "explicit"}},
      {"two, between", {.session = "two", .turn = 4}, {"user", "", "ambiguous_session"}},
      {"two, spaces between", {.session = "two", .turn = 5, .model = "  "}, {"user", "  ", "ambiguous_session"}},
      {"two, B", {.session = "two", .turn = 6, .model = "B"}, {"user", "B", "explicit"}},
      {"two, after both", {.session = "two", .turn = 8}, {"user", "B", "temporal_session"}},
      {"back, A", {.session = "back", .turn = 2, .model = "A"}, {"user", "A", "explicit"}},
      {"back, B", {.session = "back", .turn = 4, .model = "B"}, {"user", "B", "explicit"}},
      {"back, B then A", {.session = "back", .turn = 5}, {"user", "", "ambiguous_session"}},
      {"back, A again", {.session = "back", .turn = 6, .model = "A"}, {"user", "A", "explicit"}},
      {"back, A on both sides", {.session = "back", .turn = 7}, {"user", "A", "temporal_session"}},
      {"back, A last", {.session = "back", .turn = 8, .model = "A"}, {"user", "A", "explicit"}},
      // Exact texts: case and surrounding spaces make two models.
      {"exact, M", {.session = "exact", .turn = 1, .model = "M"}, {"user", "M", "explicit"}},
      {"exact, between", {.session = "exact", .turn = 2}, {"user", "", "ambiguous_session"}},
      {"exact, m", {.session = "exact", .turn = 3, .model = "M "}, {"user", "M ", "explicit"}},
      // None at all, and a model of spaces that stays.
      {"none", {.session = "none", .turn = 1}, {"user", "", "unknown"}},
      {"none, spaces", {.session = "none", .turn = 2, .model = " \t"}, {"user", " \t", "unknown"}},
      // The same session id under another agent is another session.
      {"codex twin", {.agent = "codex", .session = "none", .turn = 3, .model = "x"}, {"user", "x", "explicit"}},
      {"codex twin, blank", {.agent = "codex", .session = "none", .turn = 4}, {"user", "x", "session"}},
      // Harness, control and recap turns lend nothing; a subagent turn does.
      {"harness keeps its model",
       {.session = "lend", .turn = 1, .model = "h", .text = "You are an independent verifier."},
       {"harness", "h", "explicit_harness"}},
      {"control loses its model", {.session = "lend", .turn = 2, .model = "c", .text = "continue"},
       {"control", "<control>", "control"}},
      {"recap", {.session = "lend", .turn = 3, .model = "r", .who = "recap"}, {"recap", "<recap>", "recap"}},
      {"nothing lent by them", {.session = "lend", .turn = 4}, {"user", "", "unknown"}},
      {"subagent lends", {.session = "side", .turn = 1, .model = "sub", .side = true}, {"subagent", "sub", "explicit"}},
      {"subagent borrows too", {.session = "side", .turn = 2, .text = "[subagent task] go"},
       {"subagent", "sub", "session"}},
      // Labels of the other classes.
      {"harness without model", {.session = "h", .text = "  Return only valid JSON that matches the schema below."},
       {"harness", "<harness>", "harness"}},
      {"harness of spaces", {.session = "h", .turn = 1, .model = " ", .text = "You are an independent verifier."},
       {"harness", "<harness>", "harness"}},
      {"control marker kept", {.session = "c", .model = "<control>", .text = "Request interrupted by user"},
       {"control", "<control>", "control"}},
      {"synthetic", {.session = "syn", .model = " <synthetic>"}, {"synthetic", " <synthetic>", "synthetic"}},
  };
  std::vector<Message> messages;
  for (const Case& c : cases) messages.push_back(make(c.in));
  const std::vector<Message> before = messages;

  label_messages(messages, {});

  // Must stop the test on a mismatch, as the loop uses one index for cases, messages and before.
  ASSERT_EQ(messages.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Message& m = messages[i];
    EXPECT_EQ(m.who, cases[i].want.who) << cases[i].name;
    EXPECT_EQ(m.model, cases[i].want.model) << cases[i].name;
    EXPECT_EQ(m.model_source, cases[i].want.source) << cases[i].name;
    // Nothing else moves or changes.
    Message rest = m;
    // Putting the old labels back lets one comparison of whole messages cover the remaining
    // fields.
    rest.who = before[i].who, rest.model = before[i].model, rest.model_source = before[i].model_source;
    EXPECT_EQ(rest, before[i]) << cases[i].name;
  }
}

TEST(LabelMessages, HarnessPrefixesApplyAfterControlAndBeforeSubagent) {
  std::vector<std::string> prefixes = {"EVAL:"};
  // The second text lacks the colon and the third differs in case, so neither matches the prefix.
  // The last two are side-chain turns that would otherwise be subagent: control wins for one, and
  // the prefix wins for the other even behind a leading space.
  std::vector<Message> messages = {make({.text = "EVAL: grade this"}), make({.text = "EVALUATE the file"}),
                                   make({.text = "eval: lower case"}), make({.text = "continue", .side = true}),
                                   make({.text = " EVAL: on a side chain", .side = true})};
  label_messages(messages, prefixes);
  std::vector<std::string> who;
  for (const Message& m : messages) who.push_back(m.who.str());
  EXPECT_EQ(who, (std::vector<std::string>{"harness", "user", "user", "control", "harness"}));
}

TEST(LabelMessages, EmptyListAndSharedLabels) {
  std::vector<Message> none;
  label_messages(none, {});
  EXPECT_TRUE(none.empty());

  // Labels are shared, not copied per message, and texts are never copied.
  std::vector<Message> messages = {make({.turn = 1, .text = "a"}), make({.turn = 2, .text = "b"})};
  // Taken before labelling, so that an equal pointer afterwards shows the text still sits in the
  // same storage.
  const char* text = messages[0].text.data();
  label_messages(messages, {});
  EXPECT_EQ(messages[0].model_source.data(), messages[1].model_source.data());
  EXPECT_EQ(messages[0].text.data(), text);
}

using testing::FakeAdapter;

TEST(RunAdapterIngest, LabelsTheRegistryOutputAndPassesTheRestThrough) {
  CollectReport claude;
  // Only turn 0 carries a model, so turn 2 must borrow opus while the control turn between them
  // must not.
  claude.messages = {make({.session = "a", .turn = 0, .model = "opus"}),
                     make({.session = "a", .turn = 1, .text = "continue"}), make({.session = "a", .turn = 2})};
  claude.events = {Event{.agent = "claude", .session = "a", .kind = "tool", .name = "Bash", .call_id = "c1"}};
  CollectReport codex;
  // Same session id under another agent, with a text that the extra prefix turns into harness.
  codex.messages = {make({.agent = "codex", .session = "a", .turn = 0, .text = "EVAL: x"})};
  // The lambdas return copies of the reports, which leaves claude.events intact for the comparison
  // below.
  FakeAdapter first("claude", Fingerprint::Stat, [&](IngestCache&) -> Result<CollectReport> { return claude; });
  FakeAdapter second("codex", Fingerprint::Stat, [&](IngestCache&) -> Result<CollectReport> { return codex; });
  const Adapter* adapters[] = {&first, &second};
  std::vector<std::string> prefixes = {"EVAL:"};

  IngestCache cache = IngestCache::cold();
  testing::ScopedEnv debug("QUORL_DEBUG", "");
  Result<RegistryOutput> out;
  // Descriptor 2 is captured around the run because the timings go to stderr; the result leaves
  // the lambda through out.
  std::string err = testing::capture_fd(2, [&] { out = run_adapter_ingest(adapters, cache, prefixes); });
  ASSERT_TRUE(out) << out.error().to_string();
  // "* [quorl ingest] collect {ms} · normalize {ms}" with one decimal each,
  // after the registry's own line.
  const size_t at = err.find("* [quorl ingest] collect");
  // Must stop here when the line is absent, since substr with npos would throw.
  ASSERT_NE(at, std::string::npos) << err;
  std::string shape;
  for (char c : err.substr(at)) {
    if (c >= '0' && c <= '9') {
      // Each run of digits shrinks to a single 9, so the measured time does not matter: 12.3ms and
      // 0.4ms both become 9.9ms.
      if (shape.empty() || shape.back() != '9') shape += '9';
    } else {
      shape += c;
    }
  }
  // The two escaped bytes are the UTF-8 form of the middle dot. The substring runs to the end of
  // the captured text, so nothing may be printed after this line.
  EXPECT_EQ(shape, "* [quorl ingest] collect 9.9ms \xc2\xb7 normalize 9.9ms\n") << err;

  std::vector<std::string> got;
  for (const Message& m : out->messages)
    got.push_back(std::string(m.agent) + "/" + m.who.str() + "/" + m.model.str() + "/" + m.model_source.str());
  EXPECT_EQ(got, (std::vector<std::string>{"claude/user/opus/explicit", "claude/control/<control>/control",
                                           "claude/user/opus/session", "codex/harness/<harness>/harness"}));
  EXPECT_EQ(out->events, claude.events);

  // The first adapter still succeeds here, so the test also shows that one failure refuses the
  // whole run instead of giving partial output.
  FakeAdapter broken("codex", Fingerprint::Stat, [](IngestCache&) -> Result<CollectReport> {
    return fail(Error(ErrorKind::permission_denied, "store refused"));
  });
  const Adapter* failing[] = {&first, &broken};
  IngestCache again = IngestCache::cold();
  auto refused = run_adapter_ingest(failing, again, prefixes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error(ErrorKind::permission_denied, "store refused"));
}

TEST(SessionSets, SessionsAloneAndIssuePathsByComponents) {
  // Session "a" occurs under two agents yet counts once, because the set holds bare session ids.
  std::vector<Message> messages = {make({.session = "a"}), make({.agent = "codex", .session = "a"}),
                                   make({.session = "b", .turn = 1})};
  EXPECT_EQ(session_set_of(messages), (SessionSet{"a", "b"}));
  EXPECT_TRUE(session_set_of({}).empty());

  // The first two records spell one path differently, r2 with a doubled and a trailing slash, so
  // they collapse and five records leave four entries. The others differ in agent, in a further
  // path component, or in the case of the agent name.
  std::vector<SourceIssue> records = {
      {"claude", "/h/.claude/projects/x", "source-read-failed", "r1"},
      {"claude", "/h/.claude//projects/x/", "unsupported-link", "r2"},
      {"codex", "/h/.claude/projects/x", "source-read-failed", "r3"},
      {"claude", "/h/.claude/projects/x/y", "source-read-failed", "r4"},
      {"Claude", "/h/.claude/projects/x", "source-read-failed", "r5"},
  };
  IssuePathSet set = issue_path_set(std::move(records));
  ASSERT_EQ(set.size(), 4u);
  // Of two equal pairs the first stays, with its own spelling of the path.
  EXPECT_EQ(set.begin()->first, "Claude");
  EXPECT_TRUE(set.contains({"claude", "/h/.claude/projects/x//"}));
  EXPECT_EQ(set.find({"claude", "/h/.claude/projects/x"})->second, "/h/.claude/projects/x");
  EXPECT_TRUE(set.contains({"codex", "/h/.claude/projects/x"}));
  EXPECT_TRUE(set.contains({"claude", "/h/.claude/projects/x/y"}));
}

}  // namespace
}  // namespace quorl
