#include "index_run.h"

#include "fs/data_dir.h"
#include "index_command.h"
#include "index_run/sweep.h"
#include "ownership/derived_adoption.h"
#include "ownership/freshness_inspection.h"
#include "ownership/publication.h"
#include "ownership/verdict.h"

namespace quorl::cli {

namespace {

using ownership::DerivedOwnership;

// The writer preflight under the lock: nothing when the run may go on (and
// whether it is owner-verified), or the reason to end read-only.
struct WriterPreflight {
  std::optional<std::string> readonly;
  bool owner_verified = false;
  bool adopted_notice = false;  // the takeover declined and printed its own notice
};

Result<WriterPreflight> writer_preflight(const std::filesystem::path& data_dir, bool claimed) {
  const DerivedOwnership verdict = ownership::verify_derived_ownership(data_dir);
  WriterPreflight out;
  switch (verdict.kind) {
    case DerivedOwnership::Kind::Owned:
      if (!claimed) return WriterPreflight{"derived write claim disappeared during writer preflight"};
      if (auto refusal = ownership::inspect_freshness_ownership(data_dir)) return WriterPreflight{*refusal};
      if (auto consumed = ownership::consume_retained_authority(data_dir); !consumed)
        return fail(std::move(consumed).error());
      out.owner_verified = true;
      return out;
    case DerivedOwnership::Kind::Unanchored:
      if (!claimed) return WriterPreflight{"derived ownership changed to ownerless during writer preflight"};
      if (auto refusal = ownership::inspect_freshness_ownership(data_dir)) return WriterPreflight{*refusal};
      return out;
    case DerivedOwnership::Kind::Foreign:
      if (!claimed) return WriterPreflight{"derived write claim disappeared during writer preflight"};
      if (auto refusal = ownership::inspect_freshness_ownership(data_dir))
        return WriterPreflight{verdict.reason + "; " + *refusal};
      if (auto declined = ownership::adopt_derived_stores(data_dir, verdict.reason)) {
        print_readonly_notice(*declined);
        out.adopted_notice = true;
      }
      return out;
    case DerivedOwnership::Kind::Clobbered:
    case DerivedOwnership::Kind::Unverifiable: return WriterPreflight{verdict.reason};
  }
  return out;
}

}  // namespace

index_run::EventProofsSealed event_proofs_sealed() { return {}; }

Status run_index(std::string_view agent, bool full, std::chrono::steady_clock::time_point start,
                 ownership::AdoptionClaimGuard* claim) {
  (void)agent;
  (void)full;
  (void)start;
  auto data_dir = fs::resolve_data_dir();
  if (!data_dir) return fail(std::move(data_dir).error());
  auto preflight = writer_preflight(*data_dir, claim != nullptr);
  if (!preflight) return fail(std::move(preflight).error());
  if (preflight->readonly) {
    print_readonly_notice(*preflight->readonly);
    return {};
  }
  if (preflight->adopted_notice) return {};
  index_run::sweep_stale_staging_files(*data_dir);
  return fail("index run is not implemented yet");
}

}  // namespace quorl::cli
