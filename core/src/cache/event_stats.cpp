/*
 * Turns session statistics into canonical JSON and back, and folds session rows into per-agent
 * totals that can be checked by digest. There are two ways to reach the same totals: a full pass,
 * where `rescan_event_rows` feeds `accumulate_event_row` and `rebuild_event_stats` stores the map,
 * and an incremental one, where `AgentStatsDelta::apply` adds or removes a single row. Both
 * fingerprint a row from its re-encoded statistics, so the encoder, the hash input and the root
 * arithmetic must stay the same for both. The read side condenses the stored totals into the
 * numbers of a proof.
 */
#include "cache/event_stats.h"

#include <array>

#include "cache/event_sql.h"
#include "digest.h"
#include "json/reader.h"
#include "json/writer.h"

namespace quorl {

namespace {

// `decode_stats_value` switches on the position in this table, so the order here and its cases
// must change together.
constexpr std::array<json::FieldSpec, 6> STATS_FIELDS{{
    {"agent", json::Presence::required},
    {"calls", json::Presence::required},
    {"fails", json::Presence::required},
    {"known", json::Presence::required},
    {"subagents", json::Presence::required},
    {"tools", json::Presence::required},
}};
constexpr json::RecordShape STATS_SHAPE{"EventFileStats", STATS_FIELDS};

// Position 0 goes to `n` and the other to `fails` in `decode_tools`; swapping the entries would
// swap the counts without any error.
constexpr std::array<json::FieldSpec, 2> TOOL_FIELDS{{
    {"n", json::Presence::required},
    {"fails", json::Presence::required},
}};
constexpr json::RecordShape TOOL_SHAPE{"ToolCounts", TOOL_FIELDS};

json::ParseStatus decode_tools(json::View v, ToolCountMap& out) {
  if (!v.is_object()) return std::unexpected(v.invalid_type("a map"));
  for (json::Member m : v.members()) {
    ToolCounts counts;
    auto st = json::read_record(m.value, TOOL_SHAPE, [&](size_t i, json::View f) -> json::ParseStatus {
      return json::decode(f, i == 0 ? counts.n : counts.fails);
    });
    if (!st) return st;
    // A tool name met again replaces the earlier counts instead of adding to them.
    out.insert_or_assign(std::string(m.name()), counts);
  }
  return {};
}

json::ParseStatus decode_stats_value(json::View v, EventFileStats& stats) {
  return json::read_record(v, STATS_SHAPE, [&](size_t i, json::View f) -> json::ParseStatus {
    switch (i) {
      case 0: return json::decode(f, stats.agent);
      case 1: return json::decode(f, stats.calls);
      case 2: return json::decode(f, stats.fails);
      case 3: return json::decode(f, stats.known);
      case 4: return json::decode(f, stats.subagents);
      default: return decode_tools(f, stats.tools);
    }
  });
}

// Takes bytes 0 to 7 and 8 to 15 of the digest as two little-endian numbers, whatever the host's
// byte order. Going from the highest index down leaves byte 0 in the low eight bits: a digest
// starting 01 02 followed by zeros gives a first half of 0x0201, which is 513.
std::pair<uint64_t, uint64_t> halves(const Md5Digest& d) {
  uint64_t a = 0, b = 0;
  for (int i = 7; i >= 0; --i) {
    a = a << 8 | d[static_cast<size_t>(i)];
    b = b << 8 | d[static_cast<size_t>(i) + 8];
  }
  return {a, b};
}

// Feeds exactly eight bytes, lowest first, so the digest is the same on every host; 258 goes in as
// 02 01 and six zero bytes. The fixed width also means that numbers need no separator in the hash
// input.
void md5_u64(Md5& md5, uint64_t v) {
  char le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<char>(v >> (8 * i));
  md5.update(std::string_view(le, 8));
}

// Debug-style rendering of an agent inside a message: quoted and escaped.
std::string quoted(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

}  // namespace

// These bytes go into the row fingerprint. A change of member order, spacing or escaping would
// change the fingerprint of rows already counted, and removing such a row would no longer cancel
// what its addition put into the roots.
std::string encode_event_file_stats(const EventFileStats& stats) {
  std::string out;
  // Only an estimate to save reallocations; long tool names or escapes simply make the string
  // grow.
  out.reserve(96 + stats.agent.size() + stats.tools.size() * 32);
  out += "{\"agent\":";
  json::append_string(out, stats.agent);
  out += ",\"calls\":";
  json::append_u64(out, stats.calls);
  out += ",\"fails\":";
  json::append_u64(out, stats.fails);
  out += ",\"known\":";
  json::append_u64(out, stats.known);
  out += ",\"subagents\":";
  json::append_u64(out, stats.subagents);
  out += ",\"tools\":{";
  bool first = true;
  // The map iterates in name order, so the output does not depend on the order in which tools were
  // counted.
  for (const auto& [name, counts] : stats.tools) {
    if (!first) out += ',';
    first = false;
    json::append_string(out, name);
    out += ":{\"n\":";
    json::append_u64(out, counts.n);
    out += ",\"fails\":";
    json::append_u64(out, counts.fails);
    out += '}';
  }
  out += "}}";
  return out;
}

// The result holds its own strings and counts, so it outlives both the parser and the input bytes.
Result<EventFileStats> decode_event_file_stats(std::string_view bytes) {
  json::Parser parser;
  auto doc = parser.parse(bytes);
  if (!doc) return fail(doc.error().to_error());
  EventFileStats stats;
  if (auto st = decode_stats_value(*doc, stats); !st) return fail(st.error().to_error());
  return stats;
}

// One entry that does not decode fails the whole file; the entries read before it are dropped with
// the local map.
Result<std::map<std::string, EventFileStats, std::less<>>> decode_legacy_stats_file(std::string_view bytes) {
  json::Parser parser;
  auto doc = parser.parse(bytes);
  if (!doc) return fail(doc.error().to_error());
  if (!doc->is_object()) return fail(doc->invalid_type("a map").to_error());
  std::map<std::string, EventFileStats, std::less<>> out;
  for (json::Member m : doc->members()) {
    EventFileStats stats;
    if (auto st = decode_stats_value(m.value, stats); !st) return fail(st.error().to_error());
    out.insert_or_assign(std::string(m.name()), std::move(stats));
  }
  return out;
}

// The owner is stored twice, in the column and inside the JSON. Queries select rows by the column
// while the aggregation files them under the JSON's agent, so a row where the two differ would be
// counted for an agent other than the one it was selected for.
Result<EventFileStats> decode_row_stats(std::string_view name, std::string_view agent, std::string_view stats_bytes) {
  auto stats = decode_event_file_stats(stats_bytes);
  if (!stats) {
    return fail("event row " + std::string(name) + " has invalid stats: " + stats.error().to_string());
  }
  if (stats->agent != agent) {
    return fail("event row " + std::string(name) + " owner mismatch: column=" + quoted(agent) +
                ", stats=" + quoted(stats->agent));
  }
  return stats;
}

// The zero bytes keep neighbouring texts apart: without them name "ab" with session "c" would hash
// like name "a" with session "bc".
std::pair<uint64_t, uint64_t> event_row_fingerprint(std::string_view name, std::string_view session, uint64_t hash,
                                                    uint64_t n_events, std::string_view digest,
                                                    std::string_view stats_json) {
  Md5 md5;
  md5.update(name).update_u8(0).update(session).update_u8(0);
  md5_u64(md5, hash);
  md5_u64(md5, n_events);
  md5.update(digest).update(stats_json);
  return halves(md5.finish());
}

std::pair<uint64_t, uint64_t> agent_stats_digest(uint64_t calls, uint64_t fails, uint64_t known, uint64_t subagents,
                                                 const ToolCountMap& tools) {
  Md5 md5;
  md5_u64(md5, calls);
  md5_u64(md5, fails);
  md5_u64(md5, known);
  md5_u64(md5, subagents);
  for (const auto& [name, counts] : tools) {
    md5.update(name).update_u8(0);
    md5_u64(md5, counts.n);
    md5_u64(md5, counts.fails);
  }
  return halves(md5.finish());
}

// Runs two queries, one for the state row and one for the tools. They describe the same moment
// only if the caller holds a transaction around both or no writer commits in between.
Result<AgentProofDigest> read_agent_event_stats(const SqliteConnection& conn, std::string_view agent) {
  // The zeros stand for an agent without a state row. With no tool rows either, its inventory
  // numbers are zero but its statistics digest is not: that is the MD5 of 32 zero bytes.
  uint64_t v[7] = {};
  {
    auto stmt = conn.prepare(
        "SELECT row_count,root_a,root_b,calls,fails,known,subagents FROM event_agent_state WHERE agent=?1");
    if (!stmt) return sql_fail(stmt.error());
    if (auto st = stmt->bind_text(1, agent); !st) return sql_fail(st.error());
    auto row = stmt->step();
    if (!row) return sql_fail(row.error());
    if (*row) {
      // The column order of the SELECT fixes the meaning of each slot: 0 to 2 are the row count
      // and the two roots, 3 to 6 the counters that go into the digest below.
      for (int i = 0; i < 7; ++i) {
        // Read by bit pattern because a root uses all 64 bits, so a negative stored value is an
        // ordinary one.
        auto x = column_u64_bits(*stmt, i);
        if (!x) return fail(std::move(x).error());
        v[i] = *x;
      }
    }
  }
  ToolCountMap tools;
  auto stmt = conn.prepare("SELECT name,n,fails FROM event_tool_stats WHERE agent=?1 ORDER BY name");
  if (!stmt) return sql_fail(stmt.error());
  if (auto st = stmt->bind_text(1, agent); !st) return sql_fail(st.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return sql_fail(row.error());
    if (!*row) break;
    auto name = column_text_strict(*stmt, 0);
    if (!name) return fail(std::move(name).error());
    auto n = column_u64_bits(*stmt, 1);
    if (!n) return fail(std::move(n).error());
    auto fails = column_u64_bits(*stmt, 2);
    if (!fails) return fail(std::move(fails).error());
    tools.insert_or_assign(std::string(*name), ToolCounts{*n, *fails});
  }
  auto [stats_hash, stats_hash_b] = agent_stats_digest(v[3], v[4], v[5], v[6], tools);
  return AgentProofDigest{v[0], v[1], v[2], stats_hash, stats_hash_b};
}

// Encodes the statistics again instead of taking the stored bytes, as `AgentStatsDelta::apply`
// does. A row whose JSON was stored with another member order therefore gets the same fingerprint
// on both paths.
void accumulate_event_row(AgentStatsMap& map, std::string_view name, std::string_view session, uint64_t hash,
                          uint64_t n_events, std::string_view digest, const EventFileStats& stats) {
  const std::string encoded = encode_event_file_stats(stats);
  auto [fa, fb] = event_row_fingerprint(name, session, hash, n_events, digest, encoded);
  auto it = map.find(stats.agent);
  if (it == map.end()) it = map.emplace(stats.agent, AgentEventState{}).first;
  AgentEventState& s = it->second;
  s.row_count += 1;
  // XOR and wrapping addition give the same roots in any row order and can both be undone. With
  // halves of 5 and 3 for two rows, `root_a` is 6 and `root_b` is 8 if each row's halves are
  // equal; taking the second row out again leaves 5 and 5. A row added twice cancels out of
  // `root_a` but still counts in `row_count` and goes into `root_b` twice.
  s.root_a ^= fa;
  s.root_b += fb;
  s.calls += stats.calls;
  s.fails += stats.fails;
  s.known += stats.known;
  s.subagents += stats.subagents;
  for (const auto& [tool, counts] : stats.tools) {
    auto t = s.tools.find(tool);
    if (t == s.tools.end()) t = s.tools.emplace(tool, ToolCounts{}).first;
    t->second.n += counts.n;
    t->second.fails += counts.fails;
  }
}

// Adds to whatever the map already holds, so scanning the same rows twice into one map counts them
// twice. The first bad row ends the scan, with the rows before it already in the map; after a
// failure the map is partial.
Status rescan_event_rows(const SqliteConnection& conn, AgentStatsMap& map, std::optional<std::string_view> agent) {
  auto stmt = conn.prepare(agent ? "SELECT name,agent,session,hash,n_events,digest,stats FROM event_sessions "
                                   "WHERE agent=?1 ORDER BY name"
                                 : "SELECT name,agent,session,hash,n_events,digest,stats FROM event_sessions "
                                   "ORDER BY name");
  if (!stmt) return sql_fail(stmt.error());
  // The query without an agent has no parameter, so a bind there would be an error.
  if (agent) {
    if (auto st = stmt->bind_text(1, *agent); !st) return sql_fail(st.error());
  }
  for (;;) {
    auto row = stmt->step();
    if (!row) return sql_fail(row.error());
    if (!*row) return {};
    auto name = column_text_strict(*stmt, 0);
    if (!name) return fail(std::move(name).error());
    auto owner = column_text_strict(*stmt, 1);
    if (!owner) return fail(std::move(owner).error());
    auto session = column_text_strict(*stmt, 2);
    if (!session) return fail(std::move(session).error());
    auto hash = column_u64_bits(*stmt, 3);
    if (!hash) return fail(std::move(hash).error());
    auto n_events = column_u64_bits(*stmt, 4);
    if (!n_events) return fail(std::move(n_events).error());
    auto digest = column_blob_strict(*stmt, 5);
    if (!digest) return fail(std::move(digest).error());
    auto stats_bytes = column_blob_strict(*stmt, 6);
    if (!stats_bytes) return fail(std::move(stats_bytes).error());
    auto stats = decode_row_stats(*name, *owner, *stats_bytes);
    if (!stats) return fail(std::move(stats).error());
    // The text and blob views borrow from the current row, so they must be used up before the next
    // step; the accumulation only hashes them and keeps none.
    accumulate_event_row(map, *name, *session, *hash, *n_events, *digest, *stats);
  }
}

Status rebuild_event_stats(const SqliteConnection& conn, const AgentStatsMap& map,
                           std::optional<std::span<const std::string>> agents) {
  // No list and an empty list differ: the first clears both tables, the second deletes nothing,
  // and the map's entries are then inserted beside the rows already there.
  if (!agents) {
    if (auto st = execute_sql(conn, "DELETE FROM event_agent_state"); !st) return st;
    if (auto st = execute_sql(conn, "DELETE FROM event_tool_stats"); !st) return st;
  } else if (!agents->empty()) {
    auto del_state = conn.prepare("DELETE FROM event_agent_state WHERE agent=?1");
    if (!del_state) return sql_fail(del_state.error());
    auto del_tools = conn.prepare("DELETE FROM event_tool_stats WHERE agent=?1");
    if (!del_tools) return sql_fail(del_tools.error());
    for (const std::string& agent : *agents) {
      for (SqliteStatement* stmt : {&*del_state, &*del_tools}) {
        // SQLite refuses to bind to a statement that has been stepped and not reset, so each reuse
        // starts with a reset.
        if (auto st = stmt->reset(); !st) return sql_fail(st.error());
        if (auto st = stmt->bind_text(1, agent); !st) return sql_fail(st.error());
        if (auto r = stmt->step(); !r) return sql_fail(r.error());
      }
    }
  }
  // Listed agents that have no entry in the map end up with no statistics rows at all.
  if (map.empty()) return {};
  auto ins_state = conn.prepare(
      "INSERT INTO event_agent_state (agent,row_count,root_a,root_b,calls,fails,known,subagents) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)");
  if (!ins_state) return sql_fail(ins_state.error());
  auto ins_tool = conn.prepare("INSERT INTO event_tool_stats(agent,name,n,fails) VALUES(?1,?2,?3,?4)");
  if (!ins_tool) return sql_fail(ins_tool.error());
  for (const auto& [agent, s] : map) {
    SqliteStatement& st = *ins_state;
    if (auto r = st.reset(); !r) return sql_fail(r.error());
    const uint64_t values[7] = {s.row_count, s.root_a, s.root_b, s.calls, s.fails, s.known, s.subagents};
    if (auto r = st.bind_text(1, agent); !r) return sql_fail(r.error());
    for (int i = 0; i < 7; ++i) {
      // Parameter 1 is the agent, hence the offset of 2. The cast keeps the bits: a root of 2^64-1
      // is stored as -1 and comes back whole through `column_u64_bits`.
      if (auto r = st.bind_int64(i + 2, static_cast<int64_t>(values[i])); !r) return sql_fail(r.error());
    }
    if (auto r = st.step(); !r) return sql_fail(r.error());
    for (const auto& [tool, counts] : s.tools) {
      SqliteStatement& t = *ins_tool;
      if (auto r = t.reset(); !r) return sql_fail(r.error());
      if (auto r = t.bind_text(1, agent); !r) return sql_fail(r.error());
      if (auto r = t.bind_text(2, tool); !r) return sql_fail(r.error());
      if (auto r = t.bind_int64(3, static_cast<int64_t>(counts.n)); !r) return sql_fail(r.error());
      if (auto r = t.bind_int64(4, static_cast<int64_t>(counts.fails)); !r) return sql_fail(r.error());
      if (auto r = t.step(); !r) return sql_fail(r.error());
    }
  }
  return {};
}

// Prepares the slot's statement on first use and afterwards only resets it, ignoring `sql`, so a
// slot must be given the same text each time. A reset keeps the old bindings in SQLite, so callers
// bind every parameter again. The pointer refers to the member slot and is valid as long as this
// object.
Result<SqliteStatement*> AgentStatsDelta::statement(SqliteStatement& slot, const char* sql) {
  if (!slot.get()) {
    auto stmt = conn_.prepare(sql);
    if (!stmt) return sql_fail(stmt.error());
    slot = std::move(*stmt);
  } else if (auto r = slot.reset(); !r) {
    return sql_fail(r.error());
  }
  return &slot;
}

// Reads the current totals, computes the new ones and writes them back as absolute values, first
// for the agent, then for each tool of the row. A removal must be given the same values as the
// addition, since the fingerprint is recomputed from them and not looked up.
Status AgentStatsDelta::apply(const EventStatsRow& row, StatsDirection direction) {
  const EventFileStats& stats = *row.stats;
  const std::string encoded = encode_event_file_stats(stats);
  auto [fa, fb] = event_row_fingerprint(row.name, row.session, row.hash, row.n_events, row.digest, encoded);
  const bool add = direction == StatsDirection::add;

  // The agent's state row: row count, roots and counters read together, in
  // the caller's transaction.
  uint64_t cur[7] = {};
  {
    auto stmt = statement(read_state_,
                          "SELECT row_count,root_a,root_b,calls,fails,known,subagents FROM event_agent_state "
                          "WHERE agent=?1");
    if (!stmt) return fail(std::move(stmt).error());
    SqliteStatement& s = **stmt;
    if (auto r = s.bind_text(1, stats.agent); !r) return sql_fail(r.error());
    auto found = s.step();
    if (!found) return sql_fail(found.error());
    // An agent without a row keeps the zeros: an addition starts from them, while a removal stops
    // at the row count check below.
    if (*found) {
      for (int i = 0; i < 7; ++i) {
        auto x = column_u64_bits(s, i);
        if (!x) return fail(std::move(x).error());
        cur[i] = *x;
      }
    }
    // A SELECT left standing on its row stays active and would hold its read open beyond the
    // caller's commit; the reset ends it before the writes.
    if (auto r = s.reset(); !r) return sql_fail(r.error());
  }
  uint64_t row_count = cur[0];
  uint64_t root_b = cur[2];
  if (add) {
    // Only the row count is guarded at its limits. The roots are sums modulo 2^64, where wrapping
    // is normal.
    if (row_count == UINT64_MAX) return fail("event count overflow");
    row_count += 1;
    root_b += fb;
  } else {
    if (row_count == 0) return fail("event aggregate underflow for " + stats.agent);
    row_count -= 1;
    root_b -= fb;
  }
  // XOR is its own inverse, so one line serves both directions.
  const uint64_t root_a = cur[1] ^ fa;

  const uint64_t deltas[4] = {stats.calls, stats.fails, stats.known, stats.subagents};
  int64_t counters[4];
  for (int i = 0; i < 4; ++i) {
    // The subtraction may wrap, and the sign then shows it: 2 minus 3 gives 2^64-1, which is -1 as
    // a signed number and is refused. An addition that reaches 2^63 is refused by the same test,
    // with the same message.
    const uint64_t next = add ? cur[3 + i] + deltas[i] : cur[3 + i] - deltas[i];
    counters[i] = static_cast<int64_t>(next);
    if (counters[i] < 0) return fail("event stats underflow");
  }

  // An agent whose last row is gone loses its state row, which matches a rebuild: there an agent
  // gets an entry only with its first row.
  if (row_count != 0) {
    auto stmt = statement(upsert_state_,
                          "INSERT INTO event_agent_state (agent,row_count,root_a,root_b,calls,fails,known,subagents) "
                          "VALUES(?1,?2,?3,?4,?5,?6,?7,?8) ON CONFLICT(agent) DO UPDATE SET "
                          "row_count=excluded.row_count, root_a=excluded.root_a, root_b=excluded.root_b, "
                          "calls=excluded.calls, fails=excluded.fails, known=excluded.known, "
                          "subagents=excluded.subagents");
    if (!stmt) return fail(std::move(stmt).error());
    SqliteStatement& s = **stmt;
    const int64_t values[7] = {static_cast<int64_t>(row_count), static_cast<int64_t>(root_a),
                               static_cast<int64_t>(root_b), counters[0], counters[1], counters[2], counters[3]};
    if (auto r = s.bind_text(1, stats.agent); !r) return sql_fail(r.error());
    for (int i = 0; i < 7; ++i) {
      if (auto r = s.bind_int64(i + 2, values[i]); !r) return sql_fail(r.error());
    }
    if (auto r = s.step(); !r) return sql_fail(r.error());
  } else {
    auto stmt = statement(delete_state_, "DELETE FROM event_agent_state WHERE agent=?1");
    if (!stmt) return fail(std::move(stmt).error());
    if (auto r = (*stmt)->bind_text(1, stats.agent); !r) return sql_fail(r.error());
    if (auto r = (*stmt)->step(); !r) return sql_fail(r.error());
  }

  for (const auto& [tool, counts] : stats.tools) {
    // A tool without a row counts as zero, so removing 2 calls from it yields -2 and fails below
    // instead of creating a row.
    uint64_t n = 0, fails = 0;
    {
      auto stmt = statement(read_tool_, "SELECT n, fails FROM event_tool_stats WHERE agent=?1 AND name=?2");
      if (!stmt) return fail(std::move(stmt).error());
      SqliteStatement& s = **stmt;
      if (auto r = s.bind_text(1, stats.agent); !r) return sql_fail(r.error());
      if (auto r = s.bind_text(2, tool); !r) return sql_fail(r.error());
      auto found = s.step();
      if (!found) return sql_fail(found.error());
      if (*found) {
        auto a = column_u64_bits(s, 0);
        if (!a) return fail(std::move(a).error());
        auto b = column_u64_bits(s, 1);
        if (!b) return fail(std::move(b).error());
        n = *a;
        fails = *b;
      }
      if (auto r = s.reset(); !r) return sql_fail(r.error());
    }
    const auto next_n = static_cast<int64_t>(add ? n + counts.n : n - counts.n);
    const auto next_fails = static_cast<int64_t>(add ? fails + counts.fails : fails - counts.fails);
    if (next_n < 0 || next_fails < 0) return fail("event tool stats underflow");
    // `agent_stats_digest` hashes every tool row it is given, even one with zero counts, so a
    // leftover 0/0 row would give another digest than no row. The row goes only when both counts
    // are zero.
    if (next_n == 0 && next_fails == 0) {
      auto stmt = statement(delete_tool_, "DELETE FROM event_tool_stats WHERE agent=?1 AND name=?2");
      if (!stmt) return fail(std::move(stmt).error());
      if (auto r = (*stmt)->bind_text(1, stats.agent); !r) return sql_fail(r.error());
      if (auto r = (*stmt)->bind_text(2, tool); !r) return sql_fail(r.error());
      if (auto r = (*stmt)->step(); !r) return sql_fail(r.error());
    } else {
      auto stmt = statement(upsert_tool_,
                            "INSERT INTO event_tool_stats(agent,name,n,fails) VALUES(?1,?2,?3,?4) "
                            "ON CONFLICT(agent,name) DO UPDATE SET n=excluded.n, fails=excluded.fails");
      if (!stmt) return fail(std::move(stmt).error());
      SqliteStatement& s = **stmt;
      if (auto r = s.bind_text(1, stats.agent); !r) return sql_fail(r.error());
      if (auto r = s.bind_text(2, tool); !r) return sql_fail(r.error());
      if (auto r = s.bind_int64(3, next_n); !r) return sql_fail(r.error());
      if (auto r = s.bind_int64(4, next_fails); !r) return sql_fail(r.error());
      if (auto r = s.step(); !r) return sql_fail(r.error());
    }
  }
  return {};
}

// Prepares its statements anew on each call, which suits a single row; a loop over many rows
// should keep one `AgentStatsDelta`.
Status apply_agent_stats_delta(const SqliteConnection& conn, const EventStatsRow& row, StatsDirection direction) {
  AgentStatsDelta delta(conn);
  return delta.apply(row, direction);
}

}  // namespace quorl
