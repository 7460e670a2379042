#pragma once
// Whether the selected agents' proofs still describe the live events store,
// and the verified reads behind that answer.
//
// `verify_event_proofs` checks each proof (version, agent, digest against
// `event_agent_state`), samples canary rows and reads them back with their
// payloads, then re-seals proofs whose content still holds but whose seal
// moved (a later publication for other agents changed the generation) and
// removes every proof it cannot vouch for. `export_agent_events` re-reads and
// verifies all of an agent's rows and yields the material of a fresh proof,
// but only when the store's seal held from start to end.
// `event_proof_is_current` is the light check of one proof against a seal the
// caller took and the digest on the caller's connection: no canaries, no
// repair; the fallback scan trusts an agent's rows only through it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cache/event_generation.h"
#include "cache/event_proofs.h"
#include "cache/event_stats.h"
#include "error.h"
#include "sqlite.h"

namespace quorl {

// At most this many canaries of one proof are read back per verification.
inline constexpr size_t EVENT_CANARY_SAMPLE = 16;

// True when every selected agent ends with a valid proof (and for no agents).
// Errors: a proof removal that fails, a digest read that fails for another
// reason than a corrupt store, an export error, a proof write that fails.
Result<bool> verify_event_proofs(const std::filesystem::path& events_dir, std::span<const std::string> agents);

struct CanaryCheck {
  bool ok = true;                       // every sampled row read back sound
  std::vector<std::string> mismatched;  // sound rows that differ from their canary
};

// The canary positions checked for `proof` in the ten-second clock interval
// `interval` (whole seconds since the epoch / 10): at most 16 consecutive
// positions, from a start derived from the generation value, the interval
// and the agent, so repeated verifications look at different rows.
std::vector<size_t> event_canary_sample(const EventProof& proof, uint64_t interval);

// Reads the sampled canary rows of each proof back from the store (hash and
// digest of the payload, event count, length). Never fails: a store that does
// not open, or a row that is missing or unsound, makes `ok` false.
CanaryCheck check_proof_canaries(const std::filesystem::path& events_dir, std::span<const EventProofRead> proofs);
CanaryCheck check_proof_canaries_at(const std::filesystem::path& events_dir, std::span<const EventProofRead> proofs,
                                    uint64_t interval);

// What a fresh proof of one agent is written from.
struct EventProofMaterial {
  EventStoreSeal seal;  // the export's first seal, agents = the one agent
  AgentProofDigest digest;
  std::vector<EventCanary> canaries;
};

// Per requested agent, in order: its material, or none when one of its rows
// fails verification or the rows disagree with `event_agent_state`. Nothing
// at all when the store cannot be sealed or opened, or its seal moved during
// the export. Errors: SQL failures, digest and canary reads.
using EventExport = std::vector<std::optional<EventProofMaterial>>;
Result<std::optional<EventExport>> export_agent_events(const std::filesystem::path& events_dir,
                                                       std::span<const std::string> agents);

// The agent's proof is version 10, names exactly this agent and `seal`, and
// its digest equals the one on `conn`. Any failure reads as false.
bool event_proof_is_current(const std::filesystem::path& events_dir, std::string_view agent,
                            const EventStoreSeal& seal, const SqliteConnection& conn);
bool all_event_proofs_current(std::span<const std::string> agents, const std::filesystem::path& events_dir,
                              const EventStoreSeal& seal, const SqliteConnection& conn);

}  // namespace quorl
