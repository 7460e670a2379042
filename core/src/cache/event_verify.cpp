/*
 * Decides whether stored per-agent proofs still describe the events store, and renews or withdraws
 * them. Verification moves from cheap tests to costly ones: the proof itself, the digest kept in
 * the store, a few sampled rows, and a full re-read of an agent's rows when its proof names
 * another seal. A false answer from verification follows the removal of the proofs in doubt, while
 * the light check of a single proof changes nothing. The export seals the store before and after
 * its reads and drops everything if the two seals differ.
 */
#include "cache/event_verify.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "cache/event_sql.h"
#include "cache/event_store_open.h"
#include "cache/event_store_validate.h"
#include "digest.h"

namespace quorl {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds STORE_BUSY_TIMEOUT{5};

// Whole seconds since the epoch / 10; 0 before the epoch.
uint64_t current_interval() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return secs > 0 ? static_cast<uint64_t>(secs) / 10 : 0;
}

bool digest_matches(std::string_view stored, std::string_view payload) {
  // The compare below needs 16 stored bytes to read, so any other length, an empty digest
  // included, is turned away first.
  if (stored.size() != 16) return false;
  const Md5Digest d = md5(payload);
  return std::memcmp(stored.data(), d.data(), d.size()) == 0;
}

Status withdraw(const fs::path& events_dir, std::span<const std::string> agents) {
  for (const std::string& agent : agents) {
    if (auto st = invalidate_event_proof(events_dir, agent); !st) return st;
  }
  return {};
}

// Withdraws the named proofs and answers incomplete.
Result<bool> incomplete(const fs::path& events_dir, std::span<const std::string> agents) {
  if (auto st = withdraw(events_dir, agents); !st) return fail(std::move(st).error());
  return false;
}

// One sampled row: whether it reads back sound (its payload matches its hash
// and digest), and if so whether it still equals its canary.
enum class CanaryVerdict { unsound, mismatch, match };

CanaryVerdict check_canary(SqliteStatement& stmt, const EventCanary& canary) {
  // One prepared statement serves all canaries, so the reset must precede the bind: SQLite refuses
  // to bind to a statement that has been stepped and not reset. A missing row counts as unsound
  // too.
  if (!stmt.reset() || !stmt.bind_text(1, canary.name)) return CanaryVerdict::unsound;
  auto row = stmt.step();
  if (!row || !*row) return CanaryVerdict::unsound;
  auto hash = column_u64_bits(stmt, 0);
  auto n_events = column_count_strict(stmt, 1);
  auto digest = column_blob_strict(stmt, 2);
  auto payload = column_blob_strict(stmt, 3);
  if (!hash || !n_events || !digest || !payload) return CanaryVerdict::unsound;
  if (fnv1a64(*payload) != *hash || !digest_matches(*digest, *payload)) return CanaryVerdict::unsound;
  // The stamp holds row figures here: `len` is compared with the payload size and `modified_ns`
  // with the event count, not with a time. A self-consistent row with 41 events against a canary
  // of 40 is a mismatch, not unsound.
  if (*hash != canary.hash || payload->size() != canary.stamp.len || *n_events != canary.stamp.modified_ns) {
    return CanaryVerdict::mismatch;
  }
  return CanaryVerdict::match;
}

// The sums an agent's rows add up to, recomputed from the rows themselves.
struct ExportSums {
  AgentEventState state;
  bool sound = true;
};

// Failures leave in two ways: an SQL error or unreadable column is returned as an error, while a
// row whose content does not check out ends the scan with `sound` false. The sums are then
// partial, so callers must test `sound` before using them.
Result<ExportSums> sum_agent_rows(const SqliteConnection& conn, std::string_view agent) {
  auto stmt = conn.prepare("SELECT name,session,hash,n_events,digest,stats,payload FROM event_sessions WHERE agent=?1");
  if (!stmt) return sql_fail(stmt.error());
  if (auto st = stmt->bind_text(1, agent); !st) return sql_fail(st.error());
  ExportSums out;
  AgentEventState& s = out.state;
  for (;;) {
    auto row = stmt->step();
    if (!row) return sql_fail(row.error());
    if (!*row) return out;
    auto name = column_text_strict(*stmt, 0);
    if (!name) return fail(std::move(name).error());
    auto session = column_text_strict(*stmt, 1);
    if (!session) return fail(std::move(session).error());
    auto hash = column_u64_bits(*stmt, 2);
    if (!hash) return fail(std::move(hash).error());
    auto n_events = column_u64_bits(*stmt, 3);
    if (!n_events) return fail(std::move(n_events).error());
    auto digest = column_blob_strict(*stmt, 4);
    if (!digest) return fail(std::move(digest).error());
    auto stats_bytes = column_blob_strict(*stmt, 5);
    if (!stats_bytes) return fail(std::move(stats_bytes).error());
    auto payload = column_blob_strict(*stmt, 6);
    if (!payload) return fail(std::move(payload).error());

    auto stats = decode_event_file_stats(*stats_bytes);
    if (fnv1a64(*payload) != *hash || !digest_matches(*digest, *payload) || !stats || stats->agent != agent) {
      out.sound = false;
      return out;
    }
    const auto [fa, fb] = event_row_fingerprint(*name, *session, *hash, *n_events, *digest, *stats_bytes);
    s.row_count += 1;
    // Both folds are independent of row order, so the query needs no ORDER BY. They complement
    // each other: two equal values 5 and 5 cancel to 0 in the xor but leave 10 in the sum.
    s.root_a ^= fa;
    s.root_b += fb;
    s.calls += stats->calls;
    s.fails += stats->fails;
    s.known += stats->known;
    s.subagents += stats->subagents;
    for (const auto& [tool, counts] : stats->tools) {
      ToolCounts& t = s.tools[tool];
      t.n += counts.n;
      t.fails += counts.fails;
    }
  }
}

}  // namespace

// Takes neighbours from a hashed start and wraps at the end: with 40 canaries and start 30 it
// yields 30 to 39, then 0 to 5. With 5 canaries it yields all five, without repeats. The empty
// case returns early because the modulo would divide by zero.
std::vector<size_t> event_canary_sample(const EventProof& proof, uint64_t interval) {
  const size_t n = proof.canaries.size();
  if (n == 0) return {};
  Fnv1a64 h;
  h.update(proof.generation_value);
  h.state ^= interval;
  if (!proof.agents.empty()) h.update(proof.agents.front());
  const size_t start = static_cast<size_t>(h.finish() % n);
  std::vector<size_t> positions;
  const size_t k = std::min(EVENT_CANARY_SAMPLE, n);
  positions.reserve(k);
  for (size_t i = 0; i < k; ++i) positions.push_back((start + i) % n);
  return positions;
}

CanaryCheck check_proof_canaries(const fs::path& events_dir, std::span<const EventProofRead> proofs) {
  return check_proof_canaries_at(events_dir, proofs, current_interval());
}

CanaryCheck check_proof_canaries_at(const fs::path& events_dir, std::span<const EventProofRead> proofs,
                                    uint64_t interval) {
  CanaryCheck out;
  auto conn = open_event_store_readonly(events_dir, STORE_BUSY_TIMEOUT);
  if (!conn || !*conn) return {false, {}};
  auto stmt = (*conn)->prepare("SELECT hash,n_events,digest,payload FROM event_sessions WHERE name=?1");
  if (!stmt) return {false, {}};
  for (const EventProofRead& read : proofs) {
    for (size_t pos : event_canary_sample(read.proof, interval)) {
      const EventCanary& canary = read.proof.canaries[pos];
      switch (check_canary(*stmt, canary)) {
        // The break leaves the switch, not the loops, so sampling continues after a bad row and
        // mismatched names are still collected.
        case CanaryVerdict::unsound: out.ok = false; break;
        case CanaryVerdict::mismatch: out.mismatched.push_back(canary.name); break;
        case CanaryVerdict::match: break;
      }
    }
  }
  return out;
}

Result<std::optional<EventExport>> export_agent_events(const fs::path& events_dir,
                                                       std::span<const std::string> agents) {
  auto first = read_event_generation_seal(events_dir);
  if (!first) return std::optional<EventExport>();
  EventExport entries;
  {
    auto conn = open_event_store_readonly(events_dir, STORE_BUSY_TIMEOUT);
    if (!conn || !*conn) return std::optional<EventExport>();
    for (const std::string& agent : agents) {
      auto sums = sum_agent_rows(**conn, agent);
      if (!sums) return fail(std::move(sums).error());
      auto live = read_agent_event_stats(**conn, agent);
      if (!live) return fail(std::move(live).error());
      const AgentEventState& s = sums->state;
      const auto [stats_hash, stats_hash_b] = agent_stats_digest(s.calls, s.fails, s.known, s.subagents, s.tools);
      const AgentProofDigest digest{s.row_count, s.root_a, s.root_b, stats_hash, stats_hash_b};
      // The rows must be sound and add up to the digest the store keeps: 12 rows against a live
      // count of 13 give an empty entry. That entry holds the agent's place, since
      // verify_event_proofs pairs results with its list by index.
      if (!sums->sound || digest != *live) {
        entries.emplace_back();
        continue;
      }
      auto canaries = collect_event_canaries(**conn, agent);
      if (!canaries) return fail(std::move(canaries).error());
      EventStoreSeal seal = *first;
      seal.agents = {agent};
      entries.emplace_back(EventProofMaterial{std::move(seal), digest, std::move(*canaries)});
    }
  }
  auto second = read_event_generation_seal(events_dir);
  // A moved seal means the agents' rows may have been read from different states of the store, so
  // even entries that passed are discarded.
  if (!second || !event_store_seal_eq(*first, *second)) return std::optional<EventExport>();
  return std::optional<EventExport>(std::move(entries));
}

// A failure tied to one agent withdraws that agent's proof and ends the run before later agents
// are examined. A failure that cannot be tied to one agent withdraws the proofs of all of them.
Result<bool> verify_event_proofs(const fs::path& events_dir, std::span<const std::string> agents) {
  if (agents.empty()) return true;
  std::vector<EventProofRead> reads;
  reads.reserve(agents.size());
  for (const std::string& agent : agents) {
    auto read = read_event_proof(events_dir, agent);
    if (!read || read->proof.version != EVENT_PROOF_VERSION || read->proof.agents.size() != 1 ||
        read->proof.agents.front() != agent) {
      return incomplete(events_dir, std::span(&agent, 1));
    }
    reads.push_back(std::move(*read));
  }

  auto seal = read_event_generation_seal(events_dir);
  if (!seal) return incomplete(events_dir, agents);
  {
    auto conn = open_event_store_readonly(events_dir, STORE_BUSY_TIMEOUT);
    if (!conn || !*conn) return incomplete(events_dir, agents);
    for (size_t i = 0; i < agents.size(); ++i) {
      auto live = read_agent_event_stats(**conn, agents[i]);
      if (!live) {
        // Other errors, such as a busy store, say nothing about the proofs, so they are passed up
        // and the proofs stay.
        if (is_corrupt_store_error(live.error())) return incomplete(events_dir, agents);
        return fail(std::move(live).error());
      }
      if (*live != event_proof_digest(reads[i].proof)) return incomplete(events_dir, agents.subspan(i, 1));
    }
  }
  // Mismatches are listed by row name and `ok` covers the whole batch, so the result does not tell
  // which agent is at fault.
  const CanaryCheck canaries = check_proof_canaries(events_dir, reads);
  if (!canaries.ok || !canaries.mismatched.empty()) return incomplete(events_dir, agents);

  // The pointers refer to elements of `reads`, which must not grow or be moved from while they are
  // in use.
  std::vector<std::string> stale;
  std::vector<const EventProof*> stale_proofs;
  for (size_t i = 0; i < agents.size(); ++i) {
    if (!event_proof_names_seal(reads[i].proof, *seal)) {
      stale.push_back(agents[i]);
      stale_proofs.push_back(&reads[i].proof);
    }
  }
  if (stale.empty()) return true;

  auto exported = export_agent_events(events_dir, stale);
  if (!exported) return fail(std::move(exported).error());
  if (!*exported) return incomplete(events_dir, stale);
  bool complete = true;
  for (size_t i = 0; i < stale.size(); ++i) {
    const std::optional<EventProofMaterial>& entry = (**exported)[i];
    // Renewal may change the seal a proof names but not the content it vouches for, hence the
    // comparison with the old digest. After a difference the loop goes on, so the remaining agents
    // can still be renewed.
    if (!entry || entry->digest != event_proof_digest(*stale_proofs[i])) {
      if (auto st = invalidate_event_proof(events_dir, stale[i]); !st) return fail(std::move(st).error());
      complete = false;
      continue;
    }
    // Uses the export's seal rather than the one taken earlier in this function, because the
    // digest and canaries were read under the export's and the store may have moved in between.
    if (auto st = write_event_proof(events_dir, entry->seal, entry->digest, entry->canaries); !st) {
      return fail(std::move(st).error());
    }
  }
  return complete;
}

bool event_proof_is_current(const fs::path& events_dir, std::string_view agent, const EventStoreSeal& seal,
                            const SqliteConnection& conn) {
  auto read = read_event_proof(events_dir, agent);
  if (!read) return false;
  const EventProof& p = read->proof;
  if (p.version != EVENT_PROOF_VERSION || p.agents.size() != 1 || p.agents.front() != agent ||
      !event_proof_names_seal(p, seal)) {
    return false;
  }
  // The query comes last, so a proof that already fails on its own fields or seal costs no
  // database read.
  auto live = read_agent_event_stats(conn, agent);
  return live && *live == event_proof_digest(p);
}

bool all_event_proofs_current(std::span<const std::string> agents, const fs::path& events_dir,
                              const EventStoreSeal& seal, const SqliteConnection& conn) {
  return std::all_of(agents.begin(), agents.end(), [&](const std::string& agent) {
    return event_proof_is_current(events_dir, agent, seal, conn);
  });
}

}  // namespace quorl
