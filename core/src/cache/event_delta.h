#pragma once
// The read-only checks an index run makes around its ingest, so that a run
// that changed no event can prove it without writing anything:
//
//   before ingest   probe_event_publication: verifies (and re-seals or
//                   withdraws) the selected agents' proofs; its sealed result
//                   is the publish transaction's probe seal
//   after ingest    check_event_delta, only when the probe returned a result:
//                   the counts of a publication that would change nothing, or
//                   nothing ("changed"); it never fails
//   then            publish_event_delta (event_publication.h) with that answer
//
// The delta check compares the rows rebuilt from the staged events with the
// stored ones (agent, session, event count, hash, digest, stats bytes and
// payload length; stored payloads are never read), checks that nothing would
// be pruned, that the statistics file and `.generation` belong to the store,
// and that every selected proof names the store's seal, all between two seals
// of the store.

#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "cache/event_generation.h"
#include "cache/event_publish.h"
#include "error.h"
#include "model.h"
#include "sqlite.h"

namespace quorl {

// The delta check's answer: the counts of an unchanged publication (rows in
// the store, events of the staged rows, nothing rewritten), or nothing when
// the events changed or anything could not be proven.
using EventDelta = std::optional<EventPublishCounts>;

struct EventDeltaInput {
  std::span<const Event> events;             // this run's staged events
  std::filesystem::path events_dir;
  const std::set<std::string>& live_names;   // names owned by a live source after this ingest
  std::span<const std::string> agents;       // the agents this run publishes
  const std::set<std::string>& prune_names;  // names a partial publication would delete
};

// Every failure (open, seal, proof read, SQL, build) answers "changed".
EventDelta check_event_delta(const EventDeltaInput& in);

// The manifest is "db-v2", and the stored generation, `.generation` and
// `event_stats.json` all equal what the store's statistics give. A missing
// manifest or any mismatch is false; SQL failures, a missing 'generation'
// row and a missing or unreadable `.generation` or `event_stats.json` are
// errors.
Result<bool> event_meta_is_current(const SqliteConnection& conn, const std::filesystem::path& events_dir);

// Every agent's proof is version 10, names exactly that agent and the seal's
// files and generation (true for no agents). A proof that cannot be read (a
// missing one included) is an error.
Result<bool> event_proofs_match_seal(const std::filesystem::path& events_dir, std::span<const std::string> agents,
                                     const EventStoreSeal& seal);

// Before ingest: the store's seal with the selected agents sorted, when their
// proofs verify and name the store as it is now; nothing when the last
// publication is incomplete. May rewrite or withdraw proofs (see
// verify_event_proofs). "event store is missing" without a store.
Result<std::optional<SealedEventProofs>> probe_event_publication(const std::filesystem::path& events_dir,
                                                                 std::span<const std::string> agents);

}  // namespace quorl
