#pragma once
// The index run: what `index` does once it holds `.index.lock`.

#include <chrono>
#include <string_view>

#include "error.h"
#include "index_run/freshness.h"
#include "ownership/adoption_claim.h"

namespace quorl::cli {

// `claim` is the adoption claim the command holds (null when none).
Status run_index(std::string_view agent, bool full, std::chrono::steady_clock::time_point start,
                 ownership::AdoptionClaimGuard* claim);

// The events store's check that its per-agent proofs are sealed, for the
// lock-free freshness probe; empty while the store cannot answer it.
index_run::EventProofsSealed event_proofs_sealed();

}  // namespace quorl::cli
