/*
 * Settles the parse cache and the search database of a data directory, in that order, so that this
 * build ends up as their owner. Both stores are probed before either is touched, and a store whose
 * state forbids a takeover refuses the run at that point. The cache goes first because a retained
 * search database is recorded only beside a cache that is missing or already stamped by this
 * build. The anchor is rewritten or removed last, and a fresh verdict over the whole directory
 * decides whether the takeover counts.
 */
#include "ownership/derived_adoption.h"

#include <variant>

#include "console.h"
#include "fs/file_identity.h"
#include "fs/state_files.h"
#include "ingest_cache/base_journal.h"
#include "ingest_cache/ingest_cache.h"
#include "ingest_cache/writer_identity.h"
#include "ownership/corpus_family.h"
#include "ownership/corpus_state.h"
#include "ownership/corpus_takeover.h"
#include "ownership/owner_record.h"
#include "ownership/verdict.h"
#include "printable.h"

namespace quorl::ownership {

namespace {

using CacheKind = ingest_cache::CacheOwnerProbe::Kind;
using CorpusKind = CorpusOwnerProbe::Kind;

std::string declined(std::string_view reason, std::string_view detail) {
  return std::string(reason) + "; takeover declined: " + std::string(detail);
}

// The parse cache settled: its outcome text, or the refusal.
std::expected<std::string, std::string> settle_parse_cache(const std::filesystem::path& data_dir,
                                                           const ingest_cache::CacheOwnerProbe& probe,
                                                           std::string_view own, std::string_view reason) {
  const std::filesystem::path base = data_dir / ingest_cache::INGEST_CACHE_FILE;
  switch (probe.kind) {
    case CacheKind::Missing: return std::string("parse cache absent");
    case CacheKind::LegacyUnowned: return std::string("legacy parse cache kept");
    case CacheKind::Current:
      // A Current probe with some other build id leaves the switch and is handled like a foreign
      // cache.
      if (probe.build_id == own) return std::string("parse cache already current");
      break;
    case CacheKind::Foreign: break;
    case CacheKind::Unreadable:
    case CacheKind::Malformed: break;  // refused before anything was touched
  }
  if (auto adopted = ingest_cache::adopt_foreign_cache(base))
    return "foreign parse cache verified and adopted (" + std::to_string(*adopted) + " sources)";
  // The adoption error is dropped: a cache that does not verify is discarded, base file first and
  // journal second. A failure on the journal therefore refuses with the base already gone.
  if (auto failed = discard_file(base)) return std::unexpected(declined(reason, *failed));
  if (auto failed = discard_file(data_dir / ingest_cache::INGEST_CACHE_JOURNAL_FILE)) return std::unexpected(declined(reason, *failed));
  return std::string("foreign parse cache discarded");
}

// The anchor rewritten to keep the retained corpus.db read-only for this build.
std::optional<std::string> publish_retained_authority(const std::filesystem::path& data_dir, std::string_view own,
                                                      const RetainedCorpusDb& candidate, std::string_view reason) {
  const std::filesystem::path db = data_dir / CORPUS_DB_FILE;
  // Probed again instead of taking the caller's result, because settle_parse_cache may have
  // adopted or discarded the cache since. A legacy cache that was kept fails the test below, so
  // the database is not recorded beside it.
  const auto cache = ingest_cache::probe_cache_owner(data_dir / ingest_cache::INGEST_CACHE_FILE);
  if (!(cache.kind == CacheKind::Missing || (cache.kind == CacheKind::Current && cache.build_id == own)))
    return declined(reason, "retained search db has no current parse-cache owner");
  const CorpusOwnerProbe state = check_corpus_db_state(db, own);
  // For a foreign database `text` carries the build id of its stamp, so this demands the same
  // owner that the candidate was taken from.
  if (state.kind != CorpusKind::Foreign || state.text != candidate.build_id)
    return declined(reason, "retained search db changed before ownership publication");
  auto identity = regular_file_reader_identity(db);
  if (!identity) return declined(reason, identity.error().to_string());
  // The outer result reports a failed lookup and the inner optional a missing file, hence the
  // double dereference further down.
  if (!*identity) return declined(reason, "retained search db disappeared after reader validation");
  if (**identity != candidate.reader_identity) return declined(reason, "retained search db changed after reader validation");
  // The proof has to describe the file as it stands now in name, length and modification time,
  // since it goes into the anchor together with the reader identity.
  if (candidate.proof.name != CORPUS_DB_FILE || candidate.proof.len != (*identity)->len ||
      candidate.proof.modified_ns != (*identity)->modified_ns)
    return declined(reason, "retained search db candidate is malformed");
  DerivedOwnerRecord record{DERIVED_OWNER_VERSION, std::string(own), std::nullopt, candidate};
  if (auto written = write_file_durably(derived_owner_path(data_dir), encode_derived_owner_record(record)); !written)
    return declined(reason, written.error().to_string());
  // The anchor is on disk by now. A database that changed while it was being written turns into a
  // refusal here, but the new anchor stays.
  if (verify_derived_ownership(data_dir).kind != DerivedOwnership::Kind::Owned)
    return declined(reason, "retained search db changed during ownership publication");
  return std::nullopt;
}

}  // namespace

std::optional<std::string> discard_corpus_family(const std::filesystem::path& db, std::string_view reason) {
  if (auto failed = discard_file(db)) return declined(reason, *failed);
  for (std::string_view suffix : SIDECAR_SUFFIXES)
    if (auto failed = discard_file(with_suffix(db, suffix))) return declined(reason, *failed);
  return std::nullopt;
}

std::optional<std::string> adopt_derived_stores(const std::filesystem::path& data_dir, std::string_view reason) {
  const std::string own = ingest_cache::current_cache_writer_build_id();
  const std::filesystem::path db = data_dir / CORPUS_DB_FILE;
  const std::filesystem::path base = data_dir / ingest_cache::INGEST_CACHE_FILE;

  const CorpusOwnerProbe state = check_corpus_db_state(db, own);
  const auto cache = ingest_cache::probe_cache_owner(base);
  // These results refuse while the directory is still as it was found. A malformed search database
  // is not among them, because the switch below discards it for rebuild; a malformed parse cache
  // is.
  if (state.kind == CorpusKind::BusyOrMoving || state.kind == CorpusKind::Unreadable)
    return declined(reason, state.text);
  if (cache.kind == CacheKind::Unreadable || cache.kind == CacheKind::Malformed)
    return std::string(reason) + "; takeover declined: parse cache ownership is not provably foreign at " +
           display_path(base);

  auto cache_outcome = settle_parse_cache(data_dir, cache, own, reason);
  if (!cache_outcome) return std::move(cache_outcome.error());

  std::string corpus_outcome;
  std::optional<RetainedCorpusDb> retained;
  switch (state.kind) {
    case CorpusKind::Missing: corpus_outcome = "search db absent"; break;
    case CorpusKind::LegacyUnowned: corpus_outcome = "legacy search db kept"; break;
    case CorpusKind::Current: corpus_outcome = "search db already current"; break;
    case CorpusKind::Malformed:
      if (auto refused = discard_corpus_family(db, reason)) return refused;
      corpus_outcome = "search db discarded for rebuild (" + printable(state.text) + ")";
      break;
    case CorpusKind::Foreign: {
      // `state.text` is the foreign build id that the stamp must still carry for the swap to this
      // build.
      CorpusTakeover taken = adopt_foreign_corpus_db(db, own, state.text);
      if (std::holds_alternative<CorpusAdopted>(taken)) {
        corpus_outcome = "search db verified and adopted";
      } else if (auto* retain = std::get_if<CorpusRetain>(&taken)) {
        retained = std::move(retain->candidate);
        corpus_outcome = "search db retained read-only for atomic rebuild (" + printable(retain->message) + ")";
      } else {
        AdoptionError& e = std::get<AdoptionError>(taken);
        // Decline leaves the database in place and ends the run. The other kinds of adoption error
        // give the database up: its whole family is discarded and the run goes on.
        if (e.kind == AdoptionError::Kind::Decline) return declined(reason, e.message);
        if (auto refused = discard_corpus_family(db, reason)) return refused;
        corpus_outcome = "search db discarded for rebuild (" + printable(e.message) + ")";
      }
      break;
    }
    case CorpusKind::BusyOrMoving:
    case CorpusKind::Unreadable: break;  // refused above
  }

  // A retained database needs an anchor that names it. In the other outcomes the old anchor goes,
  // since it described the stores as they were before this run.
  if (retained) {
    if (auto refused = publish_retained_authority(data_dir, own, *retained, reason)) return refused;
  } else if (auto failed = discard_file(derived_owner_path(data_dir))) {
    return declined(reason, *failed);
  }

  // Removing the anchor can leave the verdict at Unanchored, which counts as success just like
  // Owned. Another verdict refuses even though the stores have been changed by then.
  const DerivedOwnership verdict = verify_derived_ownership(data_dir);
  if (verdict.kind != DerivedOwnership::Kind::Owned && verdict.kind != DerivedOwnership::Kind::Unanchored)
    return declined(reason, verdict.reason);
  // Printed only after the verdict has passed, so the line never announces a takeover that ended
  // in a refusal.
  std::string line = printable(reason) + "; no live writer holds them - this build took over: " + *cache_outcome +
                     ", " + corpus_outcome + ", published transcripts kept\n";
  write_stderr(line);
  return std::nullopt;
}

}  // namespace quorl::ownership
