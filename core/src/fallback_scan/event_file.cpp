#include "fallback_scan/event_file.h"

#include <algorithm>
#include <limits>

#include "byte_search.h"
#include "event_fname.h"
#include "fallback_scan/event_match.h"

namespace quorl::fallback_scan {

namespace {

constexpr std::string_view ROW_NAME_MISMATCH = "event row filename does not match its owner identity";
constexpr std::string_view ROW_CENSUS_DISAGREES = "event row owner disagrees with the published census";
constexpr std::string_view LEGACY_CENSUS_INCONSISTENT = "legacy event owner census is inconsistent";

constexpr std::string_view UNICODE_ESCAPE = "\\u";

bool is_high_surrogate(uint16_t v) { return v >= 0xD800 && v <= 0xDBFF; }
bool is_low_surrogate(uint16_t v) { return v >= 0xDC00 && v <= 0xDFFF; }

// Walks the \u escapes inside the line's strings and calls `on_lone(pos)`
// with the offset of every escape of a surrogate that is not half of a valid
// pair; stops when it returns false.
template <class F>
void for_each_lone_surrogate(std::string_view line, F&& on_lone) {
  bool in_string = false;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == '"') {
      in_string = !in_string;
      ++i;
      continue;
    }
    if (c != '\\' || !in_string) {
      ++i;
      continue;
    }
    if (i + 1 >= line.size() || line[i + 1] != 'u') {
      i += 2;
      continue;
    }
    auto v = parse_hex4(line, i + 2);
    if (!v) {
      i += 2;
      continue;
    }
    if (is_high_surrogate(*v)) {
      if (line.substr(i + 6, 2) == UNICODE_ESCAPE) {
        auto low = parse_hex4(line, i + 8);
        if (low && is_low_surrogate(*low)) {
          i += 12;
          continue;
        }
      }
      if (!on_lone(i)) return;
    } else if (is_low_surrogate(*v)) {
      if (!on_lone(i)) return;
    }
    i += 6;
  }
}

enum Field : int { K_TS, K_KIND, K_NAME, K_INPUT, K_OUTPUT, K_OK, FIELD_COUNT };

int field_of(std::string_view key) {
  if (key == "ts") return K_TS;
  if (key == "kind") return K_KIND;
  if (key == "name") return K_NAME;
  if (key == "input") return K_INPUT;
  if (key == "output") return K_OUTPUT;
  if (key == "ok") return K_OK;
  return -1;
}

void set_field(EventView& e, int field, json::View v) {
  switch (field) {
    case K_TS: e.ts = read_lenient_ts(v); break;
    case K_KIND: e.kind = read_lenient_text(v); break;
    case K_NAME: e.name = read_lenient_text(v); break;
    case K_INPUT: e.input = read_lenient_text(v); break;
    case K_OUTPUT: e.output = read_lenient_text(v); break;
    case K_OK: e.ok = read_lenient_ok(v); break;
    default: break;
  }
}

// Drops events of the caller's own session from its boundary turn on: the
// turn in force at an event is the last mark at or before it (the first mark
// for an undated event or one before every mark).
bool outside_caller_window(const CallerEventWindow& w, int64_t time) {
  int64_t turn = 0;
  if (!w.marks.empty()) {
    if (time == 0) {
      turn = w.marks.front().turn;
    } else {
      auto after = std::upper_bound(w.marks.begin(), w.marks.end(), time,
                                    [](int64_t t, const EventTurnMark& m) { return t < m.ts; });
      turn = after == w.marks.begin() ? w.marks.front().turn : std::prev(after)->turn;
    }
  }
  return turn >= w.boundary;
}

template <class Map, class Key>
const typename Map::mapped_type* lookup(const Map& map, Key key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// The owner index of the row, or nothing when it is not eligible or broke an
// identity rule (then recorded).
//
// The events store keeps the streams of sessions that have no published row
// (tool calls without a human turn; other agents' sessions after a scoped
// run), so a row whose owner is not in the census is not eligible rather
// than inconsistent. A legacy row has only its name to go by, and a name
// absent from the census says no more than that.
std::optional<size_t> row_owner(ScanContext& ctx, const EventScanRow& row) {
  const bool census = ctx.published_owners.has_value();
  if (!row.session.empty()) {
    if (event_fname(row.agent, row.session) != row.name) {
      record_integrity_failure(ctx, ROW_NAME_MISMATCH);
      return std::nullopt;
    }
    if (census) {
      const auto* sessions = lookup(ctx.published_lookup, row.agent);
      const size_t* index = sessions ? lookup(*sessions, row.session) : nullptr;
      const size_t* by_name = lookup(ctx.published_names, row.name);
      if (!index) {
        // Unpublished, unless the census gives its name to another owner.
        if (by_name) record_integrity_failure(ctx, ROW_CENSUS_DISAGREES);
        return std::nullopt;
      }
      if (!by_name || *by_name != *index || *index >= ctx.published_owners->size() ||
          !owner_matches_row((*ctx.published_owners)[*index], row)) {
        record_integrity_failure(ctx, ROW_CENSUS_DISAGREES);
        return std::nullopt;
      }
    }
    const auto* sessions = lookup(ctx.eligible_lookup, row.agent);
    const size_t* index = sessions ? lookup(*sessions, row.session) : nullptr;
    if (!index) return std::nullopt;
    return *index;
  }
  if (census) {
    const size_t* index = lookup(ctx.published_names, row.name);
    if (!index) return std::nullopt;
    if (*index >= ctx.published_owners->size()) {
      record_integrity_failure(ctx, LEGACY_CENSUS_INCONSISTENT);
      return std::nullopt;
    }
  }
  const size_t* index = lookup(ctx.eligible_names, row.name);
  if (!index) return std::nullopt;
  return *index;
}

}  // namespace

bool owner_matches_row(const SessionOwner& owner, const EventScanRow& row) {
  return owner.agent == row.agent && owner.session == row.session;
}

bool contains_ascii_ci(std::string_view hay, std::string_view needle) {
  return find_ascii_ci(hay, needle, 0) != std::string_view::npos;
}

std::optional<uint16_t> parse_hex4(std::string_view bytes, size_t pos) {
  if (pos > bytes.size() || bytes.size() - pos < 4) return std::nullopt;
  uint16_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    char c = bytes[pos + k];
    uint16_t d;
    if (c >= '0' && c <= '9') {
      d = uint16_t(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = uint16_t(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = uint16_t(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    v = uint16_t(v << 4 | d);
  }
  return v;
}

bool has_legacy_surrogate(std::string_view line) {
  bool found = false;
  for_each_lone_surrogate(line, [&](size_t) {
    found = true;
    return false;
  });
  return found;
}

std::optional<EventView> EventLineDecoder::decode(std::string_view line) {
  if (auto doc = parser_.parse(line)) return read_view(*doc, false);
  // The reader refuses a lone surrogate escape wherever it stands, but one
  // inside the value of a key the scan does not read must not cost the line:
  // retry with those escapes replaced by U+FFFD (same length, so offsets
  // hold) and accept only when each lay in such a value.
  if (line.find(UNICODE_ESCAPE) == std::string_view::npos) return std::nullopt;
  lone_escapes_.clear();
  for_each_lone_surrogate(line, [&](size_t pos) {
    lone_escapes_.push_back(pos);
    return true;
  });
  if (lone_escapes_.empty()) return std::nullopt;
  patched_.assign(line);
  for (size_t pos : lone_escapes_) patched_.replace(pos + 2, 4, "FFFD");
  auto doc = parser_.parse(patched_);
  if (!doc) return std::nullopt;
  return read_view(*doc, true);
}

std::optional<EventView> EventLineDecoder::read_view(json::View v, bool patched) {
  EventView e;
  if (v.is_object()) {
    unsigned seen = 0;
    for (json::Member m : v.members()) {
      int field = field_of(m.name());
      if (field < 0) continue;
      if (seen >> field & 1) return std::nullopt;
      seen |= 1u << field;
      set_field(e, field, m.value);
    }
    if (patched) {
      for (size_t pos : lone_escapes_) {
        bool in_skipped_value = false;
        for (json::Member m : v.members()) {
          if (field_of(m.name()) < 0 && pos >= m.value.start_offset() && pos < m.value.end_offset()) {
            in_skipped_value = true;
            break;
          }
        }
        if (!in_skipped_value) return std::nullopt;
      }
    }
    return e;
  }
  // Every element of the array form is a field the scan reads.
  if (!v.is_array() || v.size() > FIELD_COUNT || patched) return std::nullopt;
  int field = 0;
  for (json::View el : v.elements()) set_field(e, field++, el);
  return e;
}

void verify_and_match_event_file(ScanContext& ctx, const EventScanRow& row) {
  ScanTotals& t = ctx.scanned;
  saturating_add(t.sessions, 1);
  saturating_add(t.events, row.n_events);
  saturating_add(t.bytes, row.payload.size());

  const std::optional<size_t> owner = row_owner(ctx, row);
  if (!owner) return;

  // Backslashes are common in payloads (every escaped line break), so the
  // escape is looked for with the vectorised search, not by stopping at each.
  const std::vector<std::string>& anchors = ctx.prefilter_anchors;
  if (!anchors.empty() && !contains_ascii_ci(row.payload, anchors.front()) &&
      !contains_bytes(row.payload, UNICODE_ESCAPE)) {
    return;
  }

  saturating_add(t.candidate_sessions, 1);
  saturating_add(t.candidate_events, row.n_events);
  saturating_add(t.candidate_bytes, row.payload.size());

  const ScanRequest& req = ctx.request;
  const bool own_session =
      req.caller_event_window && ctx.eligible_owners[*owner].session == req.caller_event_window->session;
  thread_local EventLineDecoder decoder;
  uint64_t ordinal = 0;
  std::string_view rest = row.payload;
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (line.empty()) continue;
    const uint64_t event_ordinal = ordinal++;

    if (!anchors.empty()) {
      bool all_found = std::all_of(anchors.begin(), anchors.end(),
                                   [&](const std::string& a) { return contains_ascii_ci(line, a); });
      if (!all_found && !contains_bytes(line, UNICODE_ESCAPE)) continue;
    }

    std::optional<EventView> event = decoder.decode(line);
    if (!event) {
      if (has_legacy_surrogate(line)) ctx.legacy_surrogates = true;
      continue;
    }
    int64_t time = event->ts.value_or(0);
    if (time == std::numeric_limits<int64_t>::min()) time = 0;
    if (req.since_ms && time < *req.since_ms) continue;
    if (req.until_ms && time >= *req.until_ms) continue;
    if (own_session && outside_caller_window(*req.caller_event_window, time)) continue;
    match_scan_event(ctx, *event, time, event_ordinal, *owner);
  }
}

}  // namespace quorl::fallback_scan
