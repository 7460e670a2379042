/*
 * Tests how one stored event file is checked, filtered and searched. A row passes through
 * verify_and_match_event_file, which counts it, checks its name and owner, looks for the query's
 * anchors in the raw payload and then decodes and matches the lines. Results gather in the
 * ScanContext as counters, the first integrity failure, a surrogate flag and the retained
 * candidates, so calls on one context add up. A randomized test compares runs with and without the
 * anchors to show that skipping payloads loses no match.
 */
#include "fallback_scan/event_file.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <initializer_list>
#include <random>
#include <string>

#include "event_fname.h"
#include "fallback_scan/sample_request.h"

namespace quorl::fallback_scan {
namespace {

const SessionOwner CLAUDE_S1{"claude", "s1", "p"};
const SessionOwner CODEX_C1{"codex", "c1", ""};

// The census is optional: without it the context has no published list to check rows against.
// adjust runs last, so it can override the query and the time set here.
ScanContext context_for(std::string query, std::vector<SessionOwner> owners = {CLAUDE_S1, CODEX_C1},
                        std::optional<std::vector<SessionOwner>> census = std::nullopt,
                        void (*adjust)(ScanRequest&) = nullptr) {
  ScanRequest r = sample_request();
  r.query = std::move(query);
  r.now_ms = 1e12;
  if (adjust) adjust(r);
  auto ctx = build_scan_context(r, std::move(owners), std::move(census));
  EXPECT_TRUE(ctx) << ctx.error();
  return std::move(*ctx);
}

struct Row {
  std::string name, agent, session, payload;
  uint64_t n_events;
  EventScanRow view() const { return {name, agent, session, payload, n_events}; }
};

// The name is derived from the owner, so the row passes the identity check until a test changes
// it. n_events is what the row claims and need not match the lines of the payload.
Row row_of(const SessionOwner& o, std::string payload, uint64_t n_events = 1) {
  return {event_fname(o.agent, o.session), o.agent, o.session, std::move(payload), n_events};
}

// Empties the retention, so a second call on the same context returns just what was matched in
// between. Candidates come out in ranking order, hence the sort by ordinal.
std::vector<uint64_t> matched_event_ordinals(ScanContext& ctx) {
  std::vector<uint64_t> out;
  for (const ScanCandidate& c : take_ordered_candidates(ctx.retention)) out.push_back(c.event_ordinal);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FallbackScanEventFile, LinesDecodeLenientlyInObjectAndArrayForm) {
  struct Case {
    std::string_view line;
    bool decodes;
    std::optional<int64_t> ts;
    std::optional<std::string_view> name;
  };
  // A value of an unexpected type costs the field and not the line: 1.7e12 and "5" leave ts empty.
  // A repeated kind, a seventh array element or text after the value refuses the whole line. A
  // lone surrogate does so in a name or a key but is tolerated in call_id.
  for (const Case& c : std::initializer_list<Case>{
           {R"([123,"tool","Bash"])", true, 123, "Bash"},
           {R"(  {"ts":1.7e12,"name":"x","input":5,"ok":"false"} )", true, std::nullopt, "x"},
           {R"({"ts":"5","x":[1,{"y":null}],"name":null})", true, std::nullopt, std::nullopt},
           {R"({"kind":"tool","kind":"tool"})", false, std::nullopt, std::nullopt},
           {R"([1,"a","b","c","d",true,7])", false, std::nullopt, std::nullopt},
           {R"("tool")", false, std::nullopt, std::nullopt},
           {R"({"ts":1} x)", false, std::nullopt, std::nullopt},
           {"   ", false, std::nullopt, std::nullopt},
           {R"({"name":"a\ud800b"})", false, std::nullopt, std::nullopt},
           {R"({"a\udc00":1,"name":"n"})", false, std::nullopt, std::nullopt},
           {R"({"call_id":"a\ud800b","name":"n"})", true, std::nullopt, "n"},
           {R"({"name":"\ud83d\ude00"})", true, std::nullopt, "\U0001F600"},
       }) {
    EventLineDecoder d;
    auto e = d.decode(c.line);
    ASSERT_EQ(e.has_value(), c.decodes) << c.line;
    if (!e) continue;
    EXPECT_EQ(e->ts, c.ts) << c.line;
    EXPECT_EQ(e->name, c.name) << c.line;
  }
}

TEST(FallbackScanEventFile, LegacySurrogateScanFindsOnlyLoneEscapesInsideStrings) {
  struct Case {
    std::string_view line;
    bool found;
  };
  for (auto [line, found] : std::initializer_list<Case>{{R"({"a":"\ud800x"})", true},
                                                         {R"({"a":"\udc00"})", true},
                                                         {R"({"a":"\ud83d\ude00"})", false},
                                                         {R"({"a":"\ud83d"})", true},
                                                         {R"({"a":"\\ud800"})", false},
                                                         {R"({"a":1} \ud800)", false},
                                                         {R"({"a":"\u00e9\ud8"})", false}}) {
    EXPECT_EQ(has_legacy_surrogate(line), found) << line;
  }
  // The second argument is the offset of the first digit. Digits may be of either case, and four
  // of them must be present.
  EXPECT_EQ(parse_hex4("x00aF", 1), 0x00AF);
  EXPECT_EQ(parse_hex4("00a", 0), std::nullopt);
  EXPECT_EQ(parse_hex4("00g0", 0), std::nullopt);
}

TEST(FallbackScanEventFile, CountsRowsNumbersLinesAndSetsTheLegacyFlag) {
  ScanContext ctx = context_for("network");
  const std::string ok_line = R"({"ts":5,"kind":"tool","name":"network"})";
  Row empty = row_of(CLAUDE_S1, "", 0);
  verify_and_match_event_file(ctx, empty.view());
  EXPECT_EQ(ctx.scanned.sessions, 1u);
  EXPECT_EQ(ctx.scanned.candidate_sessions, 0u);  // the anchor is not in an empty payload

  // The line "a" takes number 0 although it cannot be decoded and the empty line takes none, so
  // the two good lines are 1 and 2. The event counters add the 7 the row claims, not the lines
  // found.
  Row lines = row_of(CODEX_C1, "a\n\n" + ok_line + "\n" + ok_line, 7);
  verify_and_match_event_file(ctx, lines.view());
  EXPECT_EQ(ctx.scanned.sessions, 2u);
  EXPECT_EQ(ctx.scanned.events, 7u);
  EXPECT_EQ(ctx.scanned.bytes, lines.payload.size());
  EXPECT_EQ(ctx.scanned.candidate_sessions, 1u);
  EXPECT_EQ(ctx.scanned.candidate_events, 7u);
  EXPECT_EQ(matched_event_ordinals(ctx), (std::vector<uint64_t>{1, 2}));
  EXPECT_FALSE(ctx.legacy_surrogates);

  // The first line is refused by the decoder and sets the flag; the paired escape in the second is
  // accepted. That one match joins the two from before, which makes 3 tools.
  Row legacy = row_of(CODEX_C1, R"({"name":"network \ud800"})" "\n" R"({"x":"\ud83d\ude00","name":"network"})");
  verify_and_match_event_file(ctx, legacy.view());
  EXPECT_TRUE(ctx.legacy_surrogates);
  EXPECT_EQ(ctx.matched.tools, 3u);

  // Both k and s can stem from non-ASCII characters, so this query has no anchor to search for and
  // even an empty payload counts as a candidate.
  ScanContext no_anchor = context_for("sks");
  verify_and_match_event_file(no_anchor, empty.view());
  EXPECT_EQ(no_anchor.scanned.candidate_sessions, 1u);
}

TEST(FallbackScanEventFile, TimeRangeAndCallerWindowDropEvents) {
  auto line = [](int64_t ts) { return R"({"ts":)" + std::to_string(ts) + R"(,"name":"network"})"; };
  auto payload = [&](std::initializer_list<int64_t> times) {
    std::string p;
    for (int64_t t : times) p += line(t) + "\n";
    return p;
  };
  {
    ScanContext ctx = context_for("network", {CLAUDE_S1, CODEX_C1}, std::nullopt, [](ScanRequest& r) {
      r.since_ms = 100;
      r.until_ms = 200;
    });
    // The range includes since_ms and excludes until_ms: of 99, 100, 199 and 200 the middle two
    // stay.
    Row r = row_of(CLAUDE_S1, payload({99, 100, 199, 200}));
    verify_and_match_event_file(ctx, r.view());
    EXPECT_EQ(matched_event_ordinals(ctx), (std::vector<uint64_t>{1, 2}));
  }
  struct Case {
    int64_t boundary;
    std::vector<EventTurnMark> marks;
    std::vector<uint64_t> kept;  // of events at 150, 200, 50, 0 (no ts)
  };
  // An event belongs to the last mark at or before its time and is dropped when that mark's turn
  // has reached the boundary. With marks (100, 3) and (200, 5) and boundary 5, the event at 150
  // falls under turn 3 and stays, while the one at 200 falls under turn 5 and goes. Events before
  // the first mark or without a time stay. With no marks, boundary 0 drops the whole session and
  // boundary 1 nothing.
  for (const Case& c : std::initializer_list<Case>{{0, {}, {}},
                                                   {1, {}, {0, 1, 2, 3}},
                                                   {5, {{100, 3}, {200, 5}}, {0, 2, 3}},
                                                   {4, {{200, 5}, {100, 3}, {200, 4}}, {0, 2, 3}}}) {
    ScanRequest r = sample_request();
    r.query = "network";
    r.caller_event_window = CallerEventWindow{"s1", c.boundary, c.marks};
    // Marks arrive sorted by the context: (ts, turn) ascending.
    auto ctx = build_scan_context(r, {CLAUDE_S1, CODEX_C1}, std::nullopt);
    ASSERT_TRUE(ctx);
    Row own = row_of(CLAUDE_S1, payload({150, 200, 50}) + R"({"name":"network"})");
    verify_and_match_event_file(*ctx, own.view());
    EXPECT_EQ(matched_event_ordinals(*ctx), c.kept) << c.boundary;
    Row other = row_of(CODEX_C1, payload({150, 200, 50}));
    verify_and_match_event_file(*ctx, other.view());
    EXPECT_EQ(matched_event_ordinals(*ctx).size(), 3u) << "other sessions are never dropped";
  }
}

TEST(FallbackScanEventFile, IdentityRulesRecordTheFirstFailureAndSkipIneligibleRows) {
  const std::string line = R"({"name":"network"})";
  const SessionOwner other{"kimi", "k1", ""};
  const std::vector<SessionOwner> census = {CLAUDE_S1, CODEX_C1, other};
  struct Case {
    const char* label;
    bool with_census;
    Row row;
    std::optional<std::string_view> failure;
    uint64_t matches;
  };
  // Owner and name are each well formed, but the name was derived for another session.
  Row renamed = row_of(CLAUDE_S1, line);
  renamed.name = event_fname("claude", "s2");
  Row unpublished = row_of({"claude", "zz", ""}, line);
  // Legacy rows have no session, so the file name has to tell whose they are. old.jsonl belongs to
  // no known owner and is passed over; the next row carries the name of an eligible owner and is
  // searched.
  Row legacy_unknown{"old.jsonl", "claude", "", line, 1};
  Row legacy_eligible{event_fname("codex", "c1"), "codex", "", line, 1};
  for (const Case& c : std::initializer_list<Case>{
           {"eligible row", true, row_of(CLAUDE_S1, line), std::nullopt, 1},
           {"published but not eligible", true, row_of(other, line), std::nullopt, 0},
           {"name of another owner", false, renamed, "event row filename does not match its owner identity", 0},
           {"not in the census", true, unpublished, std::nullopt, 0},
           {"not eligible without census", false, unpublished, std::nullopt, 0},
           {"legacy name not in the census", true, legacy_unknown, std::nullopt, 0},
           {"legacy name skipped without census", false, legacy_unknown, std::nullopt, 0},
           {"legacy row of an eligible file name", false, legacy_eligible, std::nullopt, 1},
       }) {
    ScanContext ctx = context_for("network", {CLAUDE_S1, CODEX_C1},
                                  c.with_census ? std::optional(census) : std::nullopt);
    verify_and_match_event_file(ctx, c.row.view());
    EXPECT_EQ(ctx.integrity_failure, c.failure) << c.label;
    EXPECT_EQ(ctx.matched.tools, c.matches) << c.label;
    // A row counts as scanned whatever its identity check says, so skipped and refused rows are in
    // the total; they do not become candidates.
    EXPECT_EQ(ctx.scanned.sessions, 1u) << c.label;
    if (!c.matches) {
      EXPECT_EQ(ctx.scanned.candidate_sessions, 0u) << c.label;
    }
  }

  // The events store keeps the streams of sessions that have no published
  // row (tool calls without a human turn, other agents after a scoped run):
  // they are passed over, and the rows around them are still checked.
  {
    ScanContext ctx = context_for("network", {CLAUDE_S1, CODEX_C1}, census);
    for (const Row& r : {unpublished, legacy_unknown, row_of(CLAUDE_S1, line)}) verify_and_match_event_file(ctx, r.view());
    EXPECT_EQ(ctx.integrity_failure, std::nullopt);
    EXPECT_EQ(ctx.scanned.sessions, 3u);
    EXPECT_EQ(ctx.scanned.candidate_sessions, 1u);
    EXPECT_EQ(ctx.matched.tools, 1u);
    verify_and_match_event_file(ctx, renamed.view());
    EXPECT_EQ(ctx.integrity_failure, "event row filename does not match its owner identity");
  }
  // An unpublished owner whose file name the census gives to another owner.
  {
    ScanContext ctx = context_for("network", {CLAUDE_S1, CODEX_C1}, census);
    // The file name is now in the census while its agent and session are not, which turns a row
    // that would be skipped into a failure.
    ctx.published_names.emplace(unpublished.name, 0);
    verify_and_match_event_file(ctx, unpublished.view());
    EXPECT_EQ(ctx.integrity_failure, "event row owner disagrees with the published census");
  }

  // A census whose file-name table disagrees with its owner table.
  ScanContext ctx = context_for("network", {CLAUDE_S1, CODEX_C1}, census);
  // Each file name now leads to the other owner's position, so the lookup by name and the lookup
  // by owner contradict each other although the row itself is correct.
  std::swap(ctx.published_names.at(event_fname("claude", "s1")), ctx.published_names.at(event_fname("codex", "c1")));
  Row first = row_of(CLAUDE_S1, line);
  verify_and_match_event_file(ctx, first.view());
  EXPECT_EQ(ctx.integrity_failure, "event row owner disagrees with the published census");
  verify_and_match_event_file(ctx, renamed.view());
  EXPECT_EQ(ctx.integrity_failure, "event row owner disagrees with the published census") << "the first stays";
  EXPECT_EQ(ctx.scanned.sessions, 2u);
}

// A JSON string of `text` in which ASCII letters are sometimes written as
// \u escapes, which hide them from a byte search.
std::string json_text(std::string_view text, std::mt19937& rng) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      // A raw line feed would split the event, since a payload has one event per line.
      out += "\\n";
    } else if (std::isalpha(static_cast<unsigned char>(c)) && rng() % 8 == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(static_cast<unsigned char>(c)));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

TEST(FallbackScanEventFile, PrefilterNeverDropsAMatchingEvent) {
  // Words that fold, render or escape into a query token without holding its
  // bytes: the Kelvin sign, long s, dotted and dotless I, the heads the
  // rendering adds, and letters of every case.
  const std::vector<std::string> words = {
      "network", "NETWORK", "Net", "work", "timeout", "TimeOut", "\u212Aey", "key", "\u017Fsh", "ssh",
      "\u0130ndex", "index", "subagent", "result", "failed", "agent", "foo", "bar", "é", "-", ",", " ",
      "\n", "net-work", "time_out", "sub", "agent_x"};
  const std::vector<std::string> query_words = {"network", "timeout", "key", "ssh", "index", "subagent",
                                                "result", "failed", "agent", "foo", "bar", "work", "net",
                                                "Timeout", "KEY", "sub"};
  const std::vector<std::string> kinds = {"tool", "subagent_start", "subagent_result", "control", ""};
  std::mt19937 rng(20261214);
  auto phrase = [&](size_t max_words) {
    std::string s;
    // Words may be joined without a space, so net and work can form network across two picks. A
    // phrase may also be empty.
    for (size_t n = rng() % (max_words + 1); n > 0; --n) s += words[rng() % words.size()] + (rng() % 2 ? " " : "");
    return s;
  };
  uint64_t matched_total = 0;
  for (int round = 0; round < 300; ++round) {
    std::string query;
    for (size_t n = 1 + rng() % 3; n > 0; --n) query += query_words[rng() % query_words.size()] + " ";
    std::string payload;
    for (size_t n = 1 + rng() % 6; n > 0; --n) {
      std::string line = "{\"ts\":" + std::to_string(rng() % 1000);
      if (const std::string& k = kinds[rng() % kinds.size()]; !k.empty()) line += ",\"kind\":\"" + k + "\"";
      if (rng() % 4) line += ",\"name\":" + json_text(phrase(3), rng);
      if (rng() % 2) line += ",\"input\":" + json_text(phrase(6), rng);
      if (rng() % 2) line += ",\"output\":" + json_text(phrase(8), rng);
      if (rng() % 3 == 0) line += rng() % 2 ? ",\"ok\":false" : ",\"ok\":true";
      payload += line + "}\n";
    }
    Row row = row_of(CLAUDE_S1, payload, 1);
    ScanContext filtered = context_for(query);
    ScanContext unfiltered = context_for(query);
    // Without anchors no payload is skipped, so this context gives the full result to compare
    // with.
    unfiltered.prefilter_anchors.clear();
    verify_and_match_event_file(filtered, row.view());
    verify_and_match_event_file(unfiltered, row.view());
    auto a = take_ordered_candidates(filtered.retention);
    auto b = take_ordered_candidates(unfiltered.retention);
    ASSERT_EQ(a.size(), b.size()) << query << "\n" << payload;
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].event_ordinal, b[i].event_ordinal) << query << "\n" << payload;
      EXPECT_EQ(a[i].upper_score, b[i].upper_score) << query << "\n" << payload;
      EXPECT_EQ(a[i].occurrences, b[i].occurrences) << query << "\n" << payload;
    }
    // Retention is bounded by candidate_limit, so the totals are compared as well.
    EXPECT_EQ(filtered.matched.tools, unfiltered.matched.tools);
    matched_total += b.size();
  }
  // The generator must actually produce matches for the comparison to mean anything.
  EXPECT_GT(matched_total, 100u);
}

}  // namespace
}  // namespace quorl::fallback_scan
