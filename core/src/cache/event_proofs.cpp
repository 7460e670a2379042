/*
 * Writes, reads and withdraws the per-agent JSON proofs that tie an agent's event digest and a
 * sample of its sessions to one sealed state of the store. Publishing seals the store once, then
 * for each agent reads the digest and canaries through a second connection and writes them with a
 * copy of that seal. If the store cannot be sealed or opened, the agents' proofs are withdrawn
 * instead. Reading checks the name, size and file identity before the JSON is parsed. Encoder and
 * decoder share one field layout and must change together.
 */
#include "cache/event_proofs.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "cache/event_layout.h"
#include "cache/event_sql.h"
#include "cache/event_store_open.h"
#include "fs/state_files.h"
#include "json/reader.h"
#include "json/writer.h"

namespace quorl {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds PROOF_BUSY_TIMEOUT{5};

// The position of each entry is the index that decode_proof switches on, so adding or moving a
// field here means renumbering the cases there. Only "wal" may be missing.
constexpr std::array<json::FieldSpec, 12> PROOF_FIELDS{{
    {"version", json::Presence::required},
    {"agents", json::Presence::required},
    {"store", json::Presence::required},
    {"wal", json::Presence::optional},
    {"generation", json::Presence::required},
    {"generation_value", json::Presence::required},
    {"inventory_hash", json::Presence::required},
    {"inventory_hash_b", json::Presence::required},
    {"inventory_count", json::Presence::required},
    {"stats_hash", json::Presence::required},
    {"stats_hash_b", json::Presence::required},
    {"canaries", json::Presence::required},
}};
constexpr json::RecordShape PROOF_SHAPE{"EventProof", PROOF_FIELDS};

constexpr std::array<json::FieldSpec, 5> SEAL_FIELDS{{
    {"device", json::Presence::required},
    {"inode", json::Presence::required},
    {"size", json::Presence::required},
    {"modified_ns", json::Presence::required},
    {"changed_ns", json::Presence::required},
}};
constexpr json::RecordShape SEAL_SHAPE{"FileIdentitySeal", SEAL_FIELDS};

constexpr std::array<json::FieldSpec, 3> CANARY_FIELDS{{
    {"name", json::Presence::required},
    {"stamp", json::Presence::required},
    {"hash", json::Presence::required},
}};
constexpr json::RecordShape CANARY_SHAPE{"EventCanary", CANARY_FIELDS};

constexpr std::array<json::FieldSpec, 2> STAMP_FIELDS{{
    {"len", json::Presence::required},
    {"modified_ns", json::Presence::required},
}};
constexpr json::RecordShape STAMP_SHAPE{"FileStamp", STAMP_FIELDS};

json::ParseStatus decode_seal(json::View v, FileIdentitySeal& out) {
  // The pointers must stay in the order of SEAL_FIELDS, because the field index selects the
  // target. All five are uint64_t, so a swapped pair would still compile and decode into the wrong
  // members.
  uint64_t* fields[] = {&out.device, &out.inode, &out.size, &out.modified_ns, &out.changed_ns};
  return json::read_record(v, SEAL_SHAPE, [&](size_t i, json::View f) { return json::decode(f, *fields[i]); });
}

json::ParseStatus decode_canary(json::View v, EventCanary& out) {
  return json::read_record(v, CANARY_SHAPE, [&](size_t i, json::View f) -> json::ParseStatus {
    switch (i) {
      case 0: return json::decode(f, out.name);
      case 1:
        return json::read_record(f, STAMP_SHAPE, [&](size_t j, json::View g) {
          // STAMP_FIELDS has two entries, so index 0 is "len" and the only other index is
          // "modified_ns".
          return json::decode(g, j == 0 ? out.stamp.len : out.stamp.modified_ns);
        });
      default: return json::decode(f, out.hash);
    }
  });
}

json::ParseStatus decode_proof(json::View v, EventProof& out) {
  return json::read_record(v, PROOF_SHAPE, [&](size_t i, json::View f) -> json::ParseStatus {
    switch (i) {
      case 0: return json::decode(f, out.version);
      case 1: return json::decode(f, out.agents);
      case 2: return decode_seal(f, out.store);
      case 3:
        // Null is how the encoder records a store without a log, and it must decode to an absent
        // wal for the comparison with a seal to hold.
        if (f.is_null()) {
          out.wal.reset();
          return {};
        }
        return decode_seal(f, out.wal.emplace());
      case 4: return decode_seal(f, out.generation);
      // The value is stored as an array of byte numbers, not as a JSON string, so [97,49] becomes
      // "a1".
      case 5: {
        std::vector<uint8_t> bytes;
        if (auto st = json::decode(f, bytes); !st) return st;
        out.generation_value.assign(bytes.begin(), bytes.end());
        return {};
      }
      case 6: return json::decode(f, out.inventory_hash);
      case 7: return json::decode(f, out.inventory_hash_b);
      case 8: return json::decode(f, out.inventory_count);
      case 9: return json::decode(f, out.stats_hash);
      case 10: return json::decode(f, out.stats_hash_b);
      default: {
        if (!f.is_array()) return std::unexpected(f.invalid_type("a sequence"));
        out.canaries.clear();
        for (json::View e : f.elements()) {
          // Each element is decoded in place in the vector. A bad one leaves a partly filled
          // proof, which parse_event_proof discards by returning the error.
          if (auto st = decode_canary(e, out.canaries.emplace_back()); !st) return st;
        }
        return {};
      }
    }
  });
}

// Writes the keys in the order of SEAL_FIELDS, which is also the member order of the identity.
void write_seal(json::Writer& w, const FileIdentitySeal& s) {
  w.begin_object();
  w.key("device").u64(s.device);
  w.key("inode").u64(s.inode);
  w.key("size").u64(s.size);
  w.key("modified_ns").u64(s.modified_ns);
  w.key("changed_ns").u64(s.changed_ns);
  w.end_object();
}

// Withdraws the proof of every named agent, stopping at the first error.
Status withdraw_all(const fs::path& events_dir, std::span<const std::string> agents) {
  for (const std::string& agent : agents) {
    if (auto st = invalidate_event_proof(events_dir, agent); !st) return st;
  }
  return {};
}

}  // namespace

std::string encode_event_proof(const EventProof& proof) {
  std::string out;
  // Only a size estimate to limit regrowth: 256 canaries reserve 512 + 256 * 160 = 41472 bytes,
  // and longer output still fits by growing.
  out.reserve(512 + proof.canaries.size() * 160);
  json::Writer w(out);
  w.begin_object();
  w.key("version").u64(proof.version);
  w.key("agents").begin_array();
  for (const std::string& a : proof.agents) w.string(a);
  w.end_array();
  w.key("store");
  write_seal(w, proof.store);
  w.key("wal");
  if (proof.wal) write_seal(w, *proof.wal);
  else w.null();
  w.key("generation");
  write_seal(w, proof.generation);
  w.key("generation_value").begin_array();
  // The cast keeps bytes above 127 in range: where char is signed, byte 0xFF would otherwise
  // become -1 and be written as 2^64 - 1.
  for (char c : proof.generation_value) w.u64(static_cast<unsigned char>(c));
  w.end_array();
  w.key("inventory_hash").u64(proof.inventory_hash);
  w.key("inventory_hash_b").u64(proof.inventory_hash_b);
  w.key("inventory_count").u64(proof.inventory_count);
  w.key("stats_hash").u64(proof.stats_hash);
  w.key("stats_hash_b").u64(proof.stats_hash_b);
  w.key("canaries").begin_array();
  for (const EventCanary& c : proof.canaries) {
    w.begin_object();
    w.key("name").string(c.name);
    w.key("stamp").begin_object();
    w.key("len").u64(c.stamp.len);
    w.key("modified_ns").u64(c.stamp.modified_ns);
    w.end_object();
    w.key("hash").u64(c.hash);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

// Checks only the JSON and its shape. Whether the proof fits the store is decided separately, by
// comparing it with a seal.
Result<EventProof> parse_event_proof(std::string_view bytes) {
  json::Parser parser;
  auto doc = parser.parse(bytes);
  if (!doc) return fail(doc.error().to_error());
  EventProof proof;
  if (auto st = decode_proof(*doc, proof); !st) return fail(st.error().to_error());
  return proof;
}

// Leaves out the agents, digest and canaries: a match means that the proof was written for this
// store state, not that its counts and hashes were computed again.
bool event_proof_names_seal(const EventProof& proof, const EventStoreSeal& seal) {
  return proof.store == seal.store && proof.wal == seal.wal && proof.generation == seal.generation &&
         proof.generation_value == seal.generation_value;
}

AgentProofDigest event_proof_digest(const EventProof& proof) {
  return AgentProofDigest{proof.inventory_count, proof.inventory_hash, proof.inventory_hash_b, proof.stats_hash,
                          proof.stats_hash_b};
}

// The raw bytes are compared as well as the decoded proof, so two files with equal values but
// different spacing are not equal.
bool event_proof_read_eq(const EventProofRead& a, const EventProofRead& b) {
  return a.identity == b.identity && a.bytes == b.bytes && a.proof == b.proof;
}

Result<EventProofRead> read_event_proof(const fs::path& events_dir, std::string_view agent) {
  if (auto st = check_event_agent_name(agent); !st) return fail(std::move(st).error());
  const fs::path path = event_proof_path(events_dir, agent);
  auto identity = event_path_identity(path);
  if (!identity) return fail(std::move(identity).error());
  // Checked before the read, because read_event_path allocates the whole file size and sets no
  // limit of its own.
  if (identity->size > EVENT_PROOF_SIZE_LIMIT) return fail("event proof exceeds its size limit");
  auto bytes = read_event_path(path);
  if (!bytes) return fail(std::move(bytes).error());
  auto again = event_path_identity(path);
  if (!again) return fail(std::move(again).error());
  // The read takes its own identity, so a file replaced after the size check could still be read
  // consistently. Matching the first identity ties the bytes to the size that was checked.
  if (*again != *identity) return fail("event proof changed while it was read");
  auto proof = parse_event_proof(*bytes);
  if (!proof) return fail(std::move(proof).error());
  return EventProofRead{std::move(*proof), *identity, std::move(*bytes)};
}

Status write_event_proof(const fs::path& events_dir, const EventStoreSeal& seal, const AgentProofDigest& digest,
                         std::span<const EventCanary> canaries) {
  if (seal.agents.empty()) return fail("event proof requires one agent");
  // The first name alone is checked and picks the file, while the whole list is written into the
  // proof. Callers therefore set the list to the one agent concerned.
  const std::string& agent = seal.agents.front();
  if (auto st = check_event_agent_name(agent); !st) return st;
  EventProof proof;
  proof.agents = seal.agents;
  proof.store = seal.store;
  proof.wal = seal.wal;
  proof.generation = seal.generation;
  proof.generation_value = seal.generation_value;
  proof.inventory_hash = digest.inventory_hash;
  proof.inventory_hash_b = digest.inventory_hash_b;
  proof.inventory_count = digest.inventory_count;
  proof.stats_hash = digest.stats_hash;
  proof.stats_hash_b = digest.stats_hash_b;
  proof.canaries.assign(canaries.begin(), canaries.end());
  // The new proof is written before the cursor is removed. If the removal fails, the call returns
  // an error although the proof is already in place.
  if (auto st = write_file_atomically(event_proof_path(events_dir, agent), encode_event_proof(proof)); !st) return st;
  return remove_file_if_exists(event_cursor_path(events_dir, agent));
}

// The proof goes first: if the cursor cannot be removed afterwards, the agent is already without a
// proof. Repeating the call is harmless, since missing files are not errors.
Status invalidate_event_proof(const fs::path& events_dir, std::string_view agent) {
  if (auto st = check_event_agent_name(agent); !st) return st;
  if (auto st = remove_file_if_exists(event_proof_path(events_dir, agent)); !st) return st;
  return remove_file_if_exists(event_cursor_path(events_dir, agent));
}

Result<EventStoreSeal> read_event_generation_seal(const fs::path& events_dir) {
  auto conn = open_event_store_readonly(events_dir, PROOF_BUSY_TIMEOUT);
  if (!conn) return fail(std::move(conn).error());
  // An open can succeed and still yield no connection, which means that there is no store. Sealing
  // needs one, so this becomes an error.
  if (!*conn) return fail("event store is missing");
  return seal_event_generation(events_dir, **conn);
}

// False means that the store could not be sealed or opened and the proofs were withdrawn. An error
// means that the withdrawal failed or that an agent's data could not be read or written. With no
// agents, a store that seals and opens gives true and nothing is written.
Result<bool> publish_event_proofs(const fs::path& events_dir, std::span<const std::string> agents) {
  auto seal = read_event_generation_seal(events_dir);
  if (!seal) {
    // The sealing error is dropped on purpose of the return value: the caller learns of it as
    // false, and only a failed withdrawal is reported as an error.
    if (auto st = withdraw_all(events_dir, agents); !st) return fail(std::move(st).error());
    return false;
  }
  auto conn = open_event_store_readonly(events_dir, PROOF_BUSY_TIMEOUT);
  if (!conn || !*conn) {
    if (auto st = withdraw_all(events_dir, agents); !st) return fail(std::move(st).error());
    return false;
  }
  for (const std::string& agent : agents) {
    auto digest = read_agent_event_stats(**conn, agent);
    // Errors in this loop return at once without withdrawing anything, so agents handled earlier
    // keep their new proofs and later ones keep what they had.
    if (!digest) return fail(std::move(digest).error());
    auto canaries = collect_event_canaries(**conn, agent);
    if (!canaries) return fail(std::move(canaries).error());
    // The shared seal has no agents. Each proof gets its own copy naming one agent, which also
    // picks the file it is written to.
    EventStoreSeal own = *seal;
    own.agents = {agent};
    if (auto st = write_event_proof(events_dir, own, *digest, *canaries); !st) return fail(std::move(st).error());
  }
  return true;
}

Result<std::vector<EventCanary>> collect_event_canaries(const SqliteConnection& conn, std::string_view agent) {
  std::vector<std::string> names;
  {
    // The limit bounds the size of a proof: an agent with 1000 sessions gets canaries for the
    // first 256 names only, so a change in a later session does not show in them.
    auto stmt = conn.prepare("SELECT name FROM event_sessions WHERE agent=?1 ORDER BY name LIMIT 256");
    if (!stmt) return sql_fail(stmt.error());
    if (auto st = stmt->bind_text(1, agent); !st) return sql_fail(st.error());
    auto collected = collect_name_rows(*stmt);
    if (!collected) return fail(std::move(collected).error());
    names = std::move(*collected);
  }
  // Puts the names in plain byte order whatever collation the query sorted by, so the same set of
  // names always gives the same list in the proof.
  std::sort(names.begin(), names.end());
  std::vector<EventCanary> canaries;
  canaries.reserve(names.size());
  for (const std::string& name : names) {
    auto canary = read_event_canary(conn, name);
    if (!canary) return fail(std::move(canary).error());
    canaries.push_back(std::move(*canary));
  }
  return canaries;
}

// Looks the session up by name alone, without the agent. A name with no row is an error, so a
// session that disappears after the names were collected fails the whole collection.
Result<EventCanary> read_event_canary(const SqliteConnection& conn, std::string_view name) {
  auto stmt = conn.prepare("SELECT hash, n_events, length(payload) FROM event_sessions WHERE name=?1");
  if (!stmt) return sql_fail(stmt.error());
  if (auto st = stmt->bind_text(1, name); !st) return sql_fail(st.error());
  auto row = stmt->step();
  if (!row) return sql_fail(row.error());
  if (!*row) return fail(no_rows_error());
  auto hash = column_u64_bits(*stmt, 0);
  if (!hash) return fail(std::move(hash).error());
  auto n_events = column_count_strict(*stmt, 1);
  if (!n_events) return fail(std::move(n_events).error());
  auto len = column_count_strict(*stmt, 2);
  if (!len) return fail(std::move(len).error());
  // The stamp's fields carry store values, not file data: len is the payload length and
  // modified_ns the number of events. A 2048-byte BLOB payload with 12 events is written as len
  // 2048 and modified_ns 12.
  return EventCanary{std::string(name), FileStamp{*len, *n_events}, *hash};
}

}  // namespace quorl
