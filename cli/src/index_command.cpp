/*
 * Decides whether an index run may write to the data directory, and makes the run if so. The
 * checks go in order: the read-only variable, the writer identity, a leftover rollback journal,
 * then ownership and the adoption claim. A refusal prints a notice and returns success, while a
 * check that itself fails returns an error. Only past them does the command try the answer that
 * needs no lock, and then take the index lock for the full run.
 */
#include "index_command.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "console.h"
#include "emit.h"
#include "fs/data_dir.h"
#include "fs/moving_sources.h"
#include "fs/path_components.h"
#include "index_run.h"
#include "index_run/freshness.h"
#include "ingest/sqlite_snapshot.h"
#include "ingest_cache/writer_identity.h"
#include "ownership/adoption_claim.h"
#include "ownership/corpus_state.h"
#include "ownership/fast_path.h"
#include "ownership/index_lock.h"
#include "ownership/verdict.h"
#include "printable.h"
#include "text.h"

namespace quorl::cli {

namespace {

using Clock = std::chrono::steady_clock;
using ownership::DerivedOwnership;

// The directory named by QUORL_DATA_READONLY is this one: real paths when both
// resolve, else the paths as given, compared component by component.
bool readonly_names(const std::filesystem::path& data_dir) {
  const char* value = std::getenv("QUORL_DATA_READONLY");
  if (value == nullptr || *value == '\0') return false;
  const std::filesystem::path guarded(value);
  std::error_code e1, e2;
  const auto a = std::filesystem::canonical(data_dir, e1);
  const auto b = std::filesystem::canonical(guarded, e2);
  // Resolving fails for a path that does not exist, so before the data directory is created a
  // symlinked spelling of it does not match.
  if (!e1 && !e2) return paths_equal(a, b);
  return paths_equal(data_dir, guarded);
}

// Why this process must not write, before anything else is looked at.
std::optional<std::string> identity_refusal() {
  // A value that is blank or not valid UTF-8 does not refuse by itself; the computed identity
  // below is still asked.
  if (const char* blocked = std::getenv("QUORL_DERIVED_WRITER_IDENTITY_BLOCKED");
      blocked != nullptr && is_valid_utf8(blocked) && !trim_white_space(blocked).empty())
    return "derived writer identity is unavailable: " + std::string(blocked);
  if (auto refusal = ingest_cache::current_cache_writer_identity_refusal())
    return "derived writer identity is unavailable: " + *refusal;
  return std::nullopt;
}

std::string one_decimal_ms(Clock::time_point since) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f", std::chrono::duration<double, std::milli>(Clock::now() - since).count());
  return buf;
}

// The lock-free "unchanged" answer, printed when it holds.
bool unchanged_without_lock(const std::filesystem::path& data_dir, std::string_view agent, Clock::time_point start) {
  std::optional<index_run::FreshIndex> fresh;
  // The probe leaves its counts in `fresh`, which is read below only after a true answer; that
  // answer must therefore never come without a successful probe.
  const bool unchanged = ownership::unchanged_while_search_update_holds(data_dir, [&] {
    fresh = index_run::probe_index_freshness(data_dir, agent, event_proofs_sealed());
    return fresh.has_value();
  });
  if (!unchanged) return false;
  write_stdout("  unchanged since last index (" + std::to_string(fresh->messages) +
               " messages); skipped ingest + writes (" + one_decimal_ms(start) + "ms)\n  phases: source-check " +
               std::to_string(fresh->elapsed_ms) + "ms\n");
  return true;
}

}  // namespace

void print_readonly_notice(std::string_view reason) {
  write_stderr(printable(reason) + "; serving the published snapshot read-only\n");
}

Status run_index_command(std::string_view agent, bool full, bool emit_rows) {
  if (emit_rows) emit::turn_on();
  // The run looks at the stores several times: each source is named once,
  // and a store found busy, or a source found moving, is so for each look.
  const SourceWarningsOnce once_per_source;
  const BusyStoresOnce busy_once_per_run;
  const MovingSourcesOnce moving_once_per_run;
  // Taken before the checks, so the times printed for the run include them.
  const Clock::time_point start = Clock::now();
  auto data_dir = fs::resolve_data_dir();
  if (!data_dir) return fail(std::move(data_dir).error());

  if (readonly_names(*data_dir)) {
    print_readonly_notice("QUORL_DATA_READONLY protects this data directory from ingest writes");
    return {};
  }
  if (auto refusal = identity_refusal()) {
    print_readonly_notice(*refusal);
    return {};
  }

  // Three outcomes: an error fails the command, a reason ends it read-only with success, and an
  // empty value lets it go on.
  auto journal = ownership::resolve_hot_rollback_journal(*data_dir);
  if (!journal) return fail(std::move(journal).error());
  if (*journal) {
    print_readonly_notice(**journal);
    return {};
  }

  const DerivedOwnership verdict = ownership::verify_derived_ownership(*data_dir);
  // Declared outside the switch so that the claim is held through the run and the release of the
  // lock.
  std::optional<ownership::AdoptionClaimGuard> claim;
  // Each kind that goes on past this switch has set `claim`, which the dereference at `run_index`
  // relies on; a new kind must set it or return.
  switch (verdict.kind) {
    case DerivedOwnership::Kind::Owned:
    case DerivedOwnership::Kind::Unanchored:
    case DerivedOwnership::Kind::Foreign: {
      auto published = ownership::publish_adoption_claim(*data_dir);
      if (!published) {
        print_readonly_notice(verdict.kind == DerivedOwnership::Kind::Foreign
                                  ? verdict.reason + "; " + published.error()
                                  : published.error());
        return {};
      }
      claim.emplace(std::move(*published));
      break;
    }
    case DerivedOwnership::Kind::Clobbered:
    case DerivedOwnership::Kind::Unverifiable: print_readonly_notice(verdict.reason); return {};
  }

  // Any other verdict needs the full run even when no source changed, as do --full and the
  // emitting of rows.
  if (verdict.kind == DerivedOwnership::Kind::Owned && !full && !emit_rows &&
      unchanged_without_lock(*data_dir, agent, start))
    return {};

  auto lock = resolve_index_data_dir();
  if (!lock) return fail(std::move(lock).error());
  Status ran = run_index(agent, full, start, &*claim);
  // Released by hand and whether or not the run succeeded, so that a failed release can be
  // reported.
  Status released = release_index_lock(*lock);
  // When both fail, one message carries both errors, the run's first. A failed release alone still
  // fails the command, though the index run itself succeeded.
  if (!ran && !released)
    return fail(ran.error().to_string() + "; additionally failed to release the index lock: " +
                released.error().to_string());
  if (!ran) return ran;
  return released;
}

}  // namespace quorl::cli
