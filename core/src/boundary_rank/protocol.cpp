/*
 * Reads boundary-rank requests from JSON and writes the replies. read_batch_request parses the
 * document, and read_record hands over each field with its index in the field table, which picks
 * the decoder. The item list goes through the decode overload for BatchItem, which reads the spans
 * in turn. An error at any depth is passed up and the partly filled request is dropped. For
 * output, write_score chooses the object's keys by the alternative that the score holds.
 */
#include "boundary_rank/protocol.h"

#include "json/writer.h"
#include "protocol_field.h"

namespace quorl::boundary_rank {
namespace {

using json::ParseStatus;
using json::Presence;
using json::View;

// The order is tied to the switch in read_batch_request: index 0 is "protocol" and the last,
// "items", is its default case. Moving an entry means moving its case too.
constexpr json::FieldSpec REQUEST_FIELDS[] = {
    {"protocol", Presence::required}, {"query", Presence::required},  {"stats", Presence::defaulted},
    {"compact", Presence::defaulted}, {"decut", Presence::defaulted}, {"items", Presence::required},
};
constexpr json::RecordShape REQUEST_SHAPE{"BatchRequest", REQUEST_FIELDS};

// Tied in the same way to the switch in the BatchItem decoder.
constexpr json::FieldSpec ITEM_FIELDS[] = {
    {"text", Presence::required}, {"spans", Presence::defaulted}, {"validate_spans", Presence::defaulted}};
constexpr json::RecordShape ITEM_SHAPE{"BatchItem", ITEM_FIELDS};

constexpr std::string_view STAT_MISMATCH = "data did not match any variant of untagged enum StatValue";
constexpr std::string_view PAIR = "a tuple of size 2";

// A statistics entry: [n, s], or an object of integers whose "n" and "s"
// count (missing ones as 0).
json::ParseResult<StatValue> read_stat_value(View v) {
  // [3, 12] gives n 3 and s 12. A pair with a non-integer falls through to the mismatch error, as
  // does an array of another length.
  if (v.is_array() && v.size() == 2) {
    auto it = v.elements().begin();
    const auto n = (*it).get_i64();
    const auto s = (*++it).get_i64();
    if (n && s) return StatValue{*n, *s};
  }
  if (v.is_object()) {
    StatValue out;
    bool all_integers = true;
    // Members with other names are ignored but must still be integers: {"n": 3, "x": 7} gives n 3
    // and s 0, while {"n": 3, "x": "a"} is refused. Of repeated names the last counts.
    for (json::Member m : v.members()) {
      const auto value = m.value.get_i64();
      if (!value) {
        all_integers = false;
        break;
      }
      if (m.name() == "n") out.n = *value;
      if (m.name() == "s") out.s = *value;
    }
    if (all_integers) return out;
  }
  return std::unexpected(v.error_at_end(std::string(STAT_MISMATCH)));
}

ParseStatus read_stats(View v, StatsMap& out) {
  if (!v.is_object()) return std::unexpected(v.invalid_type("a map"));
  for (json::Member m : v.members()) {
    auto stat = read_stat_value(m.value);
    if (!stat) return std::unexpected(stat.error());
    // A repeated key replaces the earlier entry.
    out.insert_or_assign(std::string(m.name()), *stat);
  }
  return {};
}

ParseStatus read_span(View v, TokenSpan& out) {
  // Null stands for a token without a span, which compact scoring leaves at quality 0.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_array()) return std::unexpected(v.invalid_type(PAIR));
  if (v.size() != 2) {
    return std::unexpected(v.error_at_end("invalid length " + std::to_string(v.size()) + ", expected " +
                                          std::string(PAIR)));
  }
  auto it = v.elements().begin();
  int64_t start = 0, end = 0;
  if (auto st = json::decode(*it, start); !st) return st;
  if (auto st = json::decode(*++it, end); !st) return st;
  // The numbers are not checked against the text here; compact scoring does that through
  // span_in_bounds.
  out = std::pair{start, end};
  return {};
}

ParseStatus read_spans(View v, std::optional<std::vector<TokenSpan>>& out) {
  // Null equals leaving the field out, so the scorer looks for the tokens itself. An empty array
  // is different: it is a given list of no spans, and compact scoring refuses it unless there are
  // no tokens.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_array()) return std::unexpected(v.invalid_type("a sequence"));
  // Filled apart from `out`, which is therefore unchanged when an element fails.
  std::vector<TokenSpan> spans;
  spans.reserve(v.size());
  for (View e : v.elements()) {
    if (auto st = read_span(e, spans.emplace_back()); !st) return st;
  }
  out = std::move(spans);
  return {};
}

void write_double(json::Writer& w, double v) { w.f64(v); }

// Readers can tell the kinds apart by their keys: only a full score has "qualities", "matched" and
// "spans", and a failed one has nothing but "error".
void write_score(json::Writer& w, const BoundaryScore& score) {
  w.begin_object();
  if (const auto* full = std::get_if<ScoredText>(&score)) {
    w.key("factor");
    write_double(w, full->factor);
    w.key("qualities").begin_array();
    for (double q : full->qualities) write_double(w, q);
    w.end_array();
    w.key("match_class").string(match_class_text(full->match_class));
    w.key("matched").boolean(full->matched);
    w.key("spans").begin_array();
    for (const TokenSpan& s : full->spans) {
      if (s) {
        w.begin_array().i64(s->first).i64(s->second).end_array();
      } else {
        // The null keeps later spans at the index of their token.
        w.null();
      }
    }
    w.end_array();
  } else if (const auto* compact = std::get_if<CompactScore>(&score)) {
    w.key("factor");
    write_double(w, compact->factor);
    w.key("match_class").string(match_class_text(compact->match_class));
  } else {
    w.key("error").string(std::get<FailedScore>(score).message);
  }
  w.end_object();
}

}  // namespace

// An item, found by the reader's sequence decoder through its type.
static ParseStatus decode(View v, BatchItem& item) {
  // Argument-dependent lookup does not see into an unnamed namespace, so this overload has to
  // stand directly in the namespace of BatchItem.
  return json::read_record(v, ITEM_SHAPE, [&](size_t field, View value) -> ParseStatus {
    switch (field) {
      case 0: return json::decode(value, item.text);
      case 1: return read_spans(value, item.spans);
      default: return json::decode(value, item.validate_spans);
    }
  });
}

json::ParseResult<BatchRequest> read_batch_request(json::Parser& parser, std::string_view text) {
  auto doc = parser.parse(text);
  if (!doc) return std::unexpected(doc.error());
  BatchRequest request;
  auto st = json::read_record(*doc, REQUEST_SHAPE, [&](size_t field, View value) -> ParseStatus {
    switch (field) {
      // Only decoded here; score_boundary_batch compares the version, so a well-formed request
      // with another number still parses.
      case 0: return json::decode(value, request.protocol);
      case 1: return json::decode(value, request.query);
      case 2: return read_stats(value, request.stats);
      case 3: return json::decode(value, request.compact);
      case 4: return json::decode(value, request.decut);
      default: return json::decode(value, request.items);
    }
  });
  if (!st) return std::unexpected(st.error());
  return request;
}

// Appends to `out` without clearing it. A failed item keeps its place in "results", so replies
// match items by index.
void append_batch_response(std::string& out, const BatchResponse& response) {
  json::Writer w(out);
  w.begin_object();
  write_protocol_field(w, response.protocol);
  w.key("results").begin_array();
  for (const BoundaryScore& score : response.results) write_score(w, score);
  w.end_array();
  w.end_object();
}

// For a request that failed as a whole, the error stands at the top level and there is no
// "results" key.
void append_error_reply(std::string& out, std::string_view message) {
  json::Writer w(out);
  w.begin_object().key("error").string(message).end_object();
}

}  // namespace quorl::boundary_rank
