/*
 * Answers whether published state still matches its sources through a chain of checks in which the
 * first failure returns nothing. The chain goes from pending markers and ownership, through the
 * current policy and a new discovery of the sources, to the signature, the derived files bound to
 * it and the published copies. Ownership is checked near the start and again at the end, so a
 * change of owner that happens meanwhile and persists is not answered as fresh.
 */
#include "index_run/freshness.h"

#include <chrono>

#include "cache/event_layout.h"
#include "decimal.h"
#include "fs/file_identity.h"
#include "fs/regular_files.h"
#include "fs/state_files.h"
#include "harness_policy.h"
#include "index_run/markers.h"
#include "ingest/discovery.h"
#include "ingest/registry.h"
#include "ingest/source_health.h"
#include "ingest/source_snapshot.h"
#include "ownership/owner_record.h"
#include "ownership/verdict.h"
#include "text.h"

namespace quorl::index_run {

namespace {

bool owned(const std::filesystem::path& data_dir) {
  return ownership::verify_derived_ownership(data_dir).kind == ownership::DerivedOwnership::Kind::Owned;
}

// True only for a definite "not found". A lookup that fails for another reason counts as present,
// which makes the probe give up.
bool entry_absent(const std::filesystem::path& path) {
  auto meta = lstat_metadata(path);
  return !meta && meta.error().kind() == ErrorKind::not_found;
}

}  // namespace

std::optional<uint64_t> signature_message_count(std::string_view signature) {
  const std::string_view text = trim_white_space(signature);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // "12:abc" gives 12, and a text without a colon gives nothing. The digest is not examined here.
  auto count = parse_plus_decimal(text.substr(0, colon), UINT64_MAX);
  if (!count) return std::nullopt;
  return static_cast<uint64_t>(*count);
}

std::optional<FreshIndex> probe_index_freshness(const std::filesystem::path& data_dir, std::string_view agent,
                                                const EventProofsSealed& sealed) {
  const auto start = std::chrono::steady_clock::now();
  for (std::string_view name : {INGEST_PENDING_FILE, SOURCE_ABSENCE_MARKER_FILE, SOURCE_HEALTH_FILE})
    if (!entry_absent(data_dir / name)) return std::nullopt;

  auto anchor = read_file_guarded(ownership::derived_owner_path(data_dir), ownership::OWNERSHIP_READ_LIMIT);
  if (!anchor) return std::nullopt;
  // An absent anchor is not refused at this point but left to owned() below. A present one must
  // decode and must not have `retained_corpus_db` set.
  if (*anchor) {
    auto record = ownership::decode_derived_owner_record(**anchor);
    if (!record || record->retained_corpus_db) return std::nullopt;
  }
  if (!owned(data_dir)) return std::nullopt;

  auto policy = load_harness_policy();
  if (!policy) return std::nullopt;
  auto snapshot = discover_sources(agent, agent, false);
  if (!snapshot || !snapshot_complete(*snapshot) || !snapshot_issues(*snapshot).empty()) return std::nullopt;

  auto sig = read_regular_file_bounded(data_dir / INGEST_SIGNATURE_FILE);
  if (!sig || !*sig || !is_valid_utf8(**sig)) return std::nullopt;
  // Ties the signature to the files on disk, so that the count taken from it next describes what
  // is really there.
  if (!derived_generation_matches(data_dir, **sig)) return std::nullopt;
  auto count = signature_message_count(**sig);
  if (!count) return std::nullopt;

  auto published = read_file_guarded(data_dir / SOURCE_SNAPSHOT_FILE, SNAPSHOT_READ_LIMIT);
  auto harness = read_file_guarded(data_dir / HARNESS_PREFIXES_SNAPSHOT_FILE, HARNESS_SNAPSHOT_READ_LIMIT);
  if (!published || !*published || !harness || !*harness) return std::nullopt;
  // A scoped run's inventory carries the other agents' records.
  if ((**published != *snapshot && observed_records(**published) != *snapshot) || **harness != policy->identity)
    return std::nullopt;

  const std::vector<std::string_view> agents = selected_adapter_names(agent);
  // An empty function cannot vouch for the events store, so it answers "not fresh" too.
  if (!sealed || !sealed(data_dir / EVENTS_DIR, agents)) return std::nullopt;
  if (!owned(data_dir)) return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return FreshIndex{*count, static_cast<uint64_t>(ms.count())};
}

}  // namespace quorl::index_run
