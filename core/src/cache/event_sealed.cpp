/*
 * Checks that an event store, its generation file and its agents' proofs belong together and hold
 * still while they are read. Sealing captures the file identities, reads the generation value,
 * then captures again and compares. Verification wraps that in a second bracket: proofs, seal,
 * cross-checks, the caller's `between`, then seal and proofs once more. Sealing reports what
 * failed as an error, whereas verification answers any failure with nothing.
 */
#include "cache/event_sealed.h"

#include <algorithm>
#include <vector>

#include "bytes.h"
#include "cache/event_layout.h"
#include "cache/event_proofs.h"
#include "cache/event_store_validate.h"
#include "digest.h"

namespace quorl {

namespace fs = std::filesystem;

namespace {

// Only `not_found` becomes an empty value. Other errors are passed on, so a sidecar that could not
// be examined is not mistaken for an absent one.
Result<std::optional<FileIdentitySeal>> optional_identity(const fs::path& path) {
  auto id = event_path_identity(path);
  if (id) return std::optional<FileIdentitySeal>(*id);
  if (id.error().kind() == ErrorKind::not_found) return std::optional<FileIdentitySeal>();
  return fail(std::move(id).error());
}

// Accepts exactly 32 lowercase hex digits, so a trailing newline (33 bytes) or an uppercase digit
// is refused.
bool is_generation_value(std::string_view bytes) {
  return bytes.size() == 32 &&
         std::all_of(bytes.begin(), bytes.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<EventStoreFamily> capture(const fs::path& events_dir) {
  return capture_event_store_family(event_store_path(events_dir), event_store_sidecar_path(events_dir, "-wal"),
                                    event_store_sidecar_path(events_dir, "-shm"),
                                    event_store_sidecar_path(events_dir, "-journal"),
                                    event_generation_path(events_dir));
}

// The generation the proofs' inventories add up to: the records the store
// hashes from `event_agent_state`, for the agents whose proofs hold rows.
std::string generation_of_proofs(const std::vector<EventProofRead>& reads) {
  std::vector<const EventProof*> held;
  for (const EventProofRead& r : reads) {
    const EventProof& p = r.proof;
    // A proof whose count and both hashes are zero stands for an agent without rows and adds no
    // record.
    if (p.inventory_count != 0 || p.inventory_hash != 0 || p.inventory_hash_b != 0) held.push_back(&p);
  }
  // Sorting by agent makes the result independent of the order in which the caller listed them.
  // `front()` relies on each proof naming an agent, which the verifier checks before calling.
  std::stable_sort(held.begin(), held.end(),
                   [](const EventProof* a, const EventProof* b) { return a->agents.front() < b->agents.front(); });
  Md5 md5;
  std::string record;
  for (const EventProof* p : held) {
    record.assign(p->agents.front());
    record.push_back('\0');
    put_u64(record, p->inventory_count);
    put_u64(record, p->inventory_hash);
    put_u64(record, p->inventory_hash_b);
    md5.update(record);
  }
  return to_hex(md5.finish());
}

}  // namespace

// The store and generation files must exist, while the three sidecars may be absent. The
// identities are taken one after another, so a single capture is no snapshot; a caller has to
// compare two.
Result<EventStoreFamily> capture_event_store_family(const fs::path& store, const fs::path& wal, const fs::path& shm,
                                                    const fs::path& journal, const fs::path& generation) {
  EventStoreFamily family;
  auto s = event_path_identity(store);
  if (!s) return fail(std::move(s).error());
  family.store = *s;
  // The two arrays are paired by position and must keep the same order.
  std::optional<FileIdentitySeal>* sidecars[] = {&family.wal, &family.shm, &family.journal};
  const fs::path* paths[] = {&wal, &shm, &journal};
  for (size_t i = 0; i < 3; ++i) {
    auto id = optional_identity(*paths[i]);
    if (!id) return fail(std::move(id).error());
    *sidecars[i] = *id;
  }
  auto g = event_path_identity(generation);
  if (!g) return fail(std::move(g).error());
  family.generation = *g;
  return family;
}

Result<EventStoreSeal> seal_event_store_files(const fs::path& events_dir) {
  if (auto st = check_event_store_regular_file(events_dir); !st) return fail(std::move(st).error());
  auto first = capture(events_dir);
  if (!first) return fail(std::move(first).error());
  // Only a store with no pending write reads as its main file alone.
  if (first->wal.has_value() != first->shm.has_value() || (first->wal && first->wal->size != 0) ||
      first->journal) {
    // An empty WAL beside its shm file passes. One without the other, a WAL with content, or any
    // journal ends here.
    return fail("event store sidecar family is incomplete");
  }
  auto generation = read_event_path(event_generation_path(events_dir));
  if (!generation) return fail(std::move(generation).error());
  if (!is_generation_value(*generation)) return fail("event generation is malformed");
  // The second capture ties the generation value just read to the store: if either file was
  // replaced meanwhile, the identities differ and no seal is returned.
  auto second = capture(events_dir);
  if (!second) return fail(std::move(second).error());
  if (second->store != first->store || second->wal != first->wal || second->shm != first->shm ||
      second->journal || second->generation != first->generation) {
    return fail("event store changed while sealing its files");
  }
  // The sidecars have been checked by now, but their identities do not go into the seal.
  return EventStoreSeal{{}, first->store, std::nullopt, first->generation, std::move(*generation)};
}

std::optional<SealedEventProofs> verify_event_proofs_sealed(const fs::path& events_dir,
                                                            std::span<const std::string> agents) {
  return verify_event_proofs_sealed(events_dir, agents, [] {});
}

std::optional<SealedEventProofs> verify_event_proofs_sealed(const fs::path& events_dir,
                                                            std::span<const std::string> agents,
                                                            const std::function<void()>& between) {
  // An empty list proves nothing and is refused. Duplicates are refused too: "b", "a", "b" sorts
  // to "a", "b", "b", where the equal neighbours show.
  if (agents.empty()) return std::nullopt;
  std::vector<std::string> sorted(agents.begin(), agents.end());
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return std::nullopt;

  std::vector<EventProofRead> reads;
  reads.reserve(agents.size());
  // Proofs are read before the first seal and again after the second, so a proof replaced during
  // the check is noticed.
  for (const std::string& agent : agents) {
    auto read = read_event_proof(events_dir, agent);
    if (!read) return std::nullopt;
    const EventProof& p = read->proof;
    if (p.version != EVENT_PROOF_VERSION || p.agents.size() != 1 || p.agents.front() != agent) return std::nullopt;
    reads.push_back(std::move(*read));
  }

  auto a = seal_event_store_files(events_dir);
  if (!a) return std::nullopt;
  for (size_t i = 0; i < reads.size(); ++i) {
    const EventProof& p = reads[i].proof;
    if (p.agents.front() != agents[i] || !event_proof_names_seal(p, *a)) return std::nullopt;
  }
  // Matching the seal one by one does not show that the list is complete. Leaving out an agent
  // that holds rows changes the recomputed generation, so the comparison fails.
  if (generation_of_proofs(reads) != a->generation_value) return std::nullopt;
  // Runs between the two passes, so a change it makes to the sealed files is caught below.
  between();

  auto b = seal_event_store_files(events_dir);
  if (!b || !event_store_seal_eq(*a, *b)) return std::nullopt;
  // `reads[i]` belongs to `agents[i]`, the caller's order; `sorted` must not be used as the index
  // here.
  for (size_t i = 0; i < reads.size(); ++i) {
    auto again = read_event_proof(events_dir, agents[i]);
    if (!again || !event_proof_read_eq(*again, reads[i])) return std::nullopt;
  }
  return SealedEventProofs{std::move(*b), std::move(sorted)};
}

}  // namespace quorl
