#pragma once
// Per-agent event proofs: `.events_complete.<agent>.json` in the marker
// directory binds one agent's published inventory and statistics to the exact
// store files and generation current when it was written, so that later runs,
// the lock-free freshness probe and the fallback scan can trust the agent's
// rows without reading them again.
//
// File: one compact JSON object (no spaces, no line end), version 10, keys in
// this order:
//   version            10
//   agents             ["<agent>"]                    exactly the one agent
//   store              {"device":N,"inode":N,"size":N,"modified_ns":N,"changed_ns":N}
//   wal                the same shape, or null when the log is missing or empty
//   generation         the same shape, of `.generation`
//   generation_value   [48,...]  the 32 bytes of `.generation` as numbers
//   inventory_hash, inventory_hash_b, inventory_count, stats_hash, stats_hash_b
//   canaries           [{"name":"...","stamp":{"len":N,"modified_ns":N},"hash":N},...]
//                      at most 256 rows of the agent, the names that sort first;
//                      stamp.len = payload bytes, stamp.modified_ns = n_events,
//                      hash = the row's hash column as unsigned
// Readers accept the object form (unknown keys skipped, a repeated key
// refused, wal may be left out) or an array of the twelve fields in order, and
// refuse files over 262,144 bytes before reading them.
//
// `.events_cursor.<agent>.bin` is never written here, only removed whenever a
// proof is written or withdrawn. Every operation that forms a file name from
// an agent refuses an unsafe name with "unsafe event agent name" first.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cache/event_files.h"
#include "cache/event_generation.h"
#include "cache/event_stats.h"
#include "error.h"
#include "sqlite.h"

namespace quorl {

inline constexpr uint32_t EVENT_PROOF_VERSION = 10;
inline constexpr uint64_t EVENT_PROOF_SIZE_LIMIT = 262'144;
inline constexpr size_t EVENT_PROOF_MAX_CANARIES = 256;

struct FileStamp {
  uint64_t len = 0;
  uint64_t modified_ns = 0;  // holds the row's n_events

  bool operator==(const FileStamp&) const = default;
};

// One sampled session row of the agent.
struct EventCanary {
  std::string name;
  FileStamp stamp;
  uint64_t hash = 0;

  bool operator==(const EventCanary&) const = default;
};

struct EventProof {
  uint32_t version = EVENT_PROOF_VERSION;
  std::vector<std::string> agents;
  FileIdentitySeal store;
  std::optional<FileIdentitySeal> wal;
  FileIdentitySeal generation;
  std::string generation_value;
  uint64_t inventory_hash = 0;
  uint64_t inventory_hash_b = 0;
  uint64_t inventory_count = 0;
  uint64_t stats_hash = 0;
  uint64_t stats_hash_b = 0;
  std::vector<EventCanary> canaries;

  bool operator==(const EventProof&) const = default;
};

std::string encode_event_proof(const EventProof& proof);
// The JSON reader's error when the bytes are not a proof.
Result<EventProof> parse_event_proof(std::string_view bytes);

// Whether the proof's store, wal, generation and generation value are the
// seal's (its agents are not compared).
bool event_proof_names_seal(const EventProof& proof, const EventStoreSeal& seal);
// The proof's five digest numbers.
AgentProofDigest event_proof_digest(const EventProof& proof);

// One read of a proof file: the parsed proof, the file's identity before it
// was read, and the bytes.
struct EventProofRead {
  EventProof proof;
  FileIdentitySeal identity;
  std::string bytes;
};

// Same identity, same bytes, same proof.
bool event_proof_read_eq(const EventProofRead& a, const EventProofRead& b);

// Reads and parses the agent's proof between identity checks. Errors: "unsafe
// event agent name", the identity errors ("not found" when there is no
// proof), "event proof exceeds its size limit", "event proof changed while it
// was read", the JSON reader's. Judges nothing: version and agents are the
// callers' checks.
Result<EventProofRead> read_event_proof(const std::filesystem::path& events_dir, std::string_view agent);

// Writes the proof of the seal's one agent (atomically), then removes its
// cursor file. "event proof requires one agent" for a seal without one.
Status write_event_proof(const std::filesystem::path& events_dir, const EventStoreSeal& seal,
                         const AgentProofDigest& digest, std::span<const EventCanary> canaries);

// Removes the agent's proof and cursor file; missing files are fine.
Status invalidate_event_proof(const std::filesystem::path& events_dir, std::string_view agent);

// Writes every named agent's proof from the current store. False when the
// store cannot be sealed or opened, after withdrawing every named proof (the
// cause is dropped). Errors of reads and writes are returned; proofs written
// before stay.
Result<bool> publish_event_proofs(const std::filesystem::path& events_dir, std::span<const std::string> agents);

// The seal of the store now, on a fresh read-only connection; "event store
// is missing" when there is no store.
Result<EventStoreSeal> read_event_generation_seal(const std::filesystem::path& events_dir);

// The agent's first 256 row names in byte order, each read as a canary.
Result<std::vector<EventCanary>> collect_event_canaries(const SqliteConnection& conn, std::string_view agent);
Result<EventCanary> read_event_canary(const SqliteConnection& conn, std::string_view name);

}  // namespace quorl
