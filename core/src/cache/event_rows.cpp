/*
 * Turns a flat list of events into one row per agent and session. `group_session_events` collects
 * pointers into the caller's events, `build_event_rows` spreads the groups over the pool, and
 * `build_event_row` sorts a group, renders it as JSON Lines, counts it and hashes the finished
 * text. The rows own their strings, while the groups only borrow theirs. `verify_event_payload`
 * repeats the two hashes over a payload that already exists.
 */
#include "cache/event_rows.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "event_fname.h"
#include "json/writer.h"

namespace quorl {

namespace {

struct GroupKey {
  std::string_view agent;
  std::string_view session;
  bool operator==(const GroupKey&) const = default;
};

// The zero byte keeps the fields apart: without it agent "ab" with session "c" and agent "a" with
// session "bc" would hash the same bytes. Equality still compares both fields, so a collision
// costs time, not correctness.
struct GroupKeyHash {
  size_t operator()(const GroupKey& k) const {
    return static_cast<size_t>(Fnv1a64{}.update(k.agent).update_u8(0).update(k.session).finish());
  }
};

// Compares every field that `render_event` writes. Events that tie here render to identical lines,
// so the unstable sort cannot change the payload. A newly rendered field must be added here too.
bool event_before(const Event* a, const Event* b) {
  if (a->ts != b->ts) return a->ts < b->ts;
  if (auto c = a->kind <=> b->kind; c != 0) return c < 0;
  if (auto c = a->call_id <=> b->call_id; c != 0) return c < 0;
  if (auto c = a->name <=> b->name; c != 0) return c < 0;
  if (auto c = a->input <=> b->input; c != 0) return c < 0;
  if (auto c = a->output <=> b->output; c != 0) return c < 0;
  if (auto c = a->child_session <=> b->child_session; c != 0) return c < 0;
  if (a->ok != b->ok) return a->ok < b->ok;  // unset, then false, then true
  if (a->input_chars != b->input_chars) return a->input_chars < b->input_chars;
  if (a->output_chars != b->output_chars) return a->output_chars < b->output_chars;
  return a->output_bytes < b->output_bytes;
}

void render_event(std::string& out, const Event& e) {
  out += "{\"ts\":";
  json::append_i64(out, e.ts);
  out += ",\"kind\":";
  json::append_string(out, e.kind);
  out += ",\"name\":";
  json::append_string(out, e.name);
  if (!e.input.empty()) {
    out += ",\"input\":";
    json::append_string(out, e.input);
  }
  if (!e.output.empty()) {
    out += ",\"output\":";
    json::append_string(out, e.output);
  }
  out += ",\"input_chars\":";
  json::append_u64(out, e.input_chars);
  out += ",\"output_chars\":";
  json::append_u64(out, e.output_chars);
  out += ",\"output_bytes\":";
  json::append_u64(out, e.output_bytes);
  // The flag follows the recorded count, not the length of the text held: 800 gives no flag, 801
  // does.
  if (e.input_chars > EVENT_TEXT_PREVIEW_CHARS) out += ",\"input_truncated\":true";
  if (e.output_chars > EVENT_TEXT_PREVIEW_CHARS) out += ",\"output_truncated\":true";
  if (e.ok) out += *e.ok ? ",\"ok\":true" : ",\"ok\":false";
  if (!e.call_id.empty()) {
    out += ",\"call_id\":";
    json::append_string(out, e.call_id);
  }
  if (!e.child_session.empty()) {
    out += ",\"child\":";
    json::append_string(out, e.child_session);
  }
  out += "}\n";
}

// Kinds other than "tool" and "control" count as subagents and return early, so their `ok` reaches
// neither `known` nor `fails`. Three tool events with `ok` true, false and unset give calls 3,
// known 2, fails 1.
void count_event(EventFileStats& stats, const Event& e) {
  if (e.kind != "tool" && e.kind != "control") {
    stats.subagents += 1;
    return;
  }
  stats.calls += 1;
  auto it = stats.tools.find(std::string_view(e.name));
  if (it == stats.tools.end()) it = stats.tools.emplace(e.name, ToolCounts{}).first;
  it->second.n += 1;
  if (e.ok) {
    stats.known += 1;
    if (!*e.ok) {
      stats.fails += 1;
      it->second.fails += 1;
    }
  }
}

}  // namespace

std::vector<SessionGroup> group_session_events(std::span<const Event> events) {
  std::vector<SessionGroup> groups;
  std::unordered_map<GroupKey, size_t, GroupKeyHash> index;
  // Adapters emit a session's events together, so most events join the
  // group of the event before them without a lookup.
  size_t last = SIZE_MAX;
  for (const Event& e : events) {
    const GroupKey key{e.agent, e.session};
    if (last != SIZE_MAX && groups[last].agent == key.agent && groups[last].session == key.session) {
      groups[last].events.push_back(&e);
      continue;
    }
    // The index stores positions, not pointers, because `groups` may reallocate as it grows. For
    // sessions A, B, A the third event finds position 0 again.
    auto [it, inserted] = index.try_emplace(key, groups.size());
    if (inserted) groups.push_back(SessionGroup{key.agent, key.session, {}});
    last = it->second;
    groups[last].events.push_back(&e);
  }
  // Sorting has to wait until the loop is done, since it invalidates the positions in `index`.
  // Each key occurs once, so there are no ties.
  std::sort(groups.begin(), groups.end(), [](const SessionGroup& a, const SessionGroup& b) {
    if (a.agent != b.agent) return a.agent < b.agent;
    return a.session < b.session;
  });
  return groups;
}

std::optional<EventRow> build_event_row(const SessionGroup& group) {
  if (group.session.empty()) return std::nullopt;
  std::vector<const Event*> ordered(group.events);
  std::sort(ordered.begin(), ordered.end(), event_before);

  EventRow row;
  row.name = event_fname(group.agent, group.session);
  row.agent = std::string(group.agent);
  row.session = std::string(group.session);
  size_t estimate = 0;
  for (const Event* e : ordered) {
    estimate += 160 + e->kind.size() + e->name.size() + e->input.size() + e->output.size() + e->call_id.size() +
                e->child_session.size();
  }
  // Only a reservation: 160 bytes per event for keys and numbers, plus a sixteenth for escapes.
  // One event with 1440 bytes of text reserves 1600 + 100; a longer payload still grows.
  row.payload.reserve(estimate + estimate / 16);
  row.stats.agent = row.agent;
  for (const Event* e : ordered) {
    render_event(row.payload, *e);
    count_event(row.stats, *e);
  }
  row.hash = fnv1a64(row.payload);
  row.digest = md5(row.payload);
  row.n_events = ordered.size();
  return row;
}

std::vector<std::optional<EventRow>> build_event_rows(std::span<const SessionGroup> groups) {
  std::vector<std::optional<EventRow>> rows(groups.size());
  // Each task writes only its own preallocated slot, so no lock is needed and results keep group
  // order.
  tbb::parallel_for(size_t{0}, groups.size(), [&](size_t i) { rows[i] = build_event_row(groups[i]); });
  return rows;
}

bool verify_event_payload(uint64_t hash, std::string_view digest, std::string_view payload) {
  if (fnv1a64(payload) != hash) return false;
  const Md5Digest actual = md5(payload);
  // The size test comes first so that a digest of the wrong length yields false instead of an
  // overlong read.
  return digest.size() == actual.size() && std::memcmp(digest.data(), actual.data(), actual.size()) == 0;
}

}  // namespace quorl
