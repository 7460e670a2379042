/*
 * Reaches the ownership verdict in one pass of early returns: the anchor record is read first,
 * then the parse cache is probed, then corpus.db. Without an anchor record the pass goes on with
 * `anchor` empty, and the later branches split on that. When an anchor exists, an unusable cache
 * ends the pass at once. Without one, cache trouble is held back until corpus.db has been asked,
 * so that a foreign owner found there is still reported as Foreign.
 */
#include "ownership/verdict.h"

#include <optional>

#include "fs/state_files.h"
#include "ingest_cache/base_journal.h"
#include "ingest_cache/writer_identity.h"
#include "ownership/corpus_family.h"
#include "ownership/corpus_state.h"
#include "ownership/freshness_inspection.h"
#include "printable.h"

namespace quorl::ownership {

namespace {

using Kind = DerivedOwnership::Kind;
using CacheKind = ingest_cache::CacheOwnerProbe::Kind;
using CorpusKind = CorpusOwnerProbe::Kind;

DerivedOwnership verdict(Kind kind, std::string reason = {}) { return {kind, std::move(reason)}; }

std::string owned_by(std::string_view what, std::string_view owner, std::string_view own) {
  return std::string(what) + " owned-by " + std::string(owner) + "; this build is " + std::string(own);
}

}  // namespace

bool is_well_formed_anchor(const DerivedOwnerRecord& r) {
  if (r.version != DERIVED_OWNER_VERSION || !is_writer_build_id(r.build_id)) return false;
  // The two entries excuse different states of corpus.db: the legacy one a database without an
  // owner, the retained one a database of another build. A record may hold neither, but not both.
  if (r.legacy_corpus_db && r.retained_corpus_db) return false;
  if (const auto& kept = r.retained_corpus_db) {
    if (!is_writer_build_id(kept->build_id) || kept->proof.name != CORPUS_DB_FILE) return false;
    // Proof and reader identity both carry a length and a modification time; if these differ, the
    // entry describes two states of the file and is refused.
    if (kept->proof.len != kept->reader_identity.len || kept->proof.modified_ns != kept->reader_identity.modified_ns)
      return false;
  }
  return true;
}

bool legacy_proof_matches(const std::filesystem::path& data_dir, const DerivedFileProof& recorded) {
  // An unsuccessful proof counts as a mismatch, so the caller goes on to Clobbered instead of
  // Owned.
  auto proof = prove_data_file(data_dir, CORPUS_DB_FILE);
  return proof && *proof == recorded;
}

bool retained_authority_matches(const std::filesystem::path& data_dir, const DerivedOwnerRecord& anchor,
                                std::string_view own, std::string_view corpus_owner) {
  if (!anchor.retained_corpus_db || anchor.build_id != own || anchor.retained_corpus_db->build_id != corpus_owner)
    return false;
  // The result wraps an optional: an error and an empty value both mean no match. The file is
  // looked at after the build ids have agreed.
  auto identity = regular_file_reader_identity(data_dir / CORPUS_DB_FILE);
  return identity && *identity && **identity == anchor.retained_corpus_db->reader_identity;
}

DerivedOwnership verify_derived_ownership(const std::filesystem::path& data_dir) {
  const std::string own = ingest_cache::current_cache_writer_build_id();

  const std::filesystem::path anchor_path = derived_owner_path(data_dir);
  std::optional<DerivedOwnerRecord> anchor;
  // Two layers: a read error ends the pass, while an empty inner value means there is no record to
  // decode.
  auto bytes = read_file_guarded(anchor_path, OWNERSHIP_READ_LIMIT);
  if (!bytes)
    return verdict(Kind::Unverifiable, "derived-store ownership record " + display_path(anchor_path) +
                                           " is unreadable: " + cannot_read_error(anchor_path, bytes.error()).message());
  if (*bytes) {
    auto record = decode_derived_owner_record(**bytes);
    // The meaning is checked before the build id is compared, so a malformed record is never
    // reported as another build's.
    if (!record || !is_well_formed_anchor(*record))
      return verdict(Kind::Unverifiable, "derived-store ownership record " + display_path(anchor_path) + " is malformed");
    if (record->build_id != own) return verdict(Kind::Foreign, owned_by("derived stores", record->build_id, own));
    anchor = std::move(*record);
  }

  const std::filesystem::path cache_path = data_dir / ingest_cache::INGEST_CACHE_FILE;
  const auto cache = ingest_cache::probe_cache_owner(cache_path);
  const bool cache_current = cache.kind == CacheKind::Current && cache.build_id == own;
  // The id decides here, not the probe's kind, and no anchor can excuse a foreign cache as it can
  // a foreign corpus.db.
  if ((cache.kind == CacheKind::Current || cache.kind == CacheKind::Foreign) && cache.build_id != own)
    return verdict(Kind::Foreign, owned_by("parse cache", cache.build_id, own));
  const std::string cache_unreadable = "parse cache ownership is unreadable at " + display_path(cache_path);
  const std::string cache_malformed = "parse cache ownership is malformed at " + display_path(cache_path);
  if (anchor) {
    switch (cache.kind) {
      case CacheKind::LegacyUnowned:
        return verdict(Kind::Unverifiable, "derived stores owned-by " + anchor->build_id +
                                               ", but parse cache has no writing-build identity at " +
                                               display_path(cache_path));
      case CacheKind::Unreadable: return verdict(Kind::Unverifiable, cache_unreadable);
      case CacheKind::Malformed: return verdict(Kind::Unverifiable, cache_malformed);
      default: break;
    }
  }

  const auto corpus = check_corpus_db_state(data_dir / CORPUS_DB_FILE, own);
  // `corpus.text` changes its role with the kind: a ready reason here, but the owner's build id
  // when the kind is Foreign.
  if (corpus.kind == CorpusKind::BusyOrMoving) return verdict(Kind::Unverifiable, corpus.text);
  if (corpus.kind == CorpusKind::Foreign) {
    // Example: build A's anchor retains a database of build B. If corpus.db names B and its reader
    // identity is unchanged, the verdict is Owned; if it names C, it is Foreign.
    if (anchor && retained_authority_matches(data_dir, *anchor, own, corpus.text)) return verdict(Kind::Owned);
    return verdict(Kind::Foreign, owned_by("corpus.db", corpus.text, own));
  }
  if (anchor) {
    // Foreign and BusyOrMoving have returned by now, so with this build's anchor a missing owner
    // is the one state that still needs evidence.
    if (corpus.kind != CorpusKind::LegacyUnowned) return verdict(Kind::Owned);
    if (anchor->legacy_corpus_db && legacy_proof_matches(data_dir, *anchor->legacy_corpus_db))
      return verdict(Kind::Owned);
    return verdict(Kind::Clobbered,
                   "derived stores owned-by " + anchor->build_id +
                       ", but corpus.db has no writing-build identity and does not match the one legacy publication "
                       "authorized by the ownership anchor; automatic repair is disabled because replacing corpus.db "
                       "could destroy the last-good searchable snapshot; run quorl doctor for the safe "
                       "backup-and-reindex remedy");
  }
  // With no anchor and no usable corpus.db, the parse cache must vouch for this build; otherwise
  // the corpus problem becomes the reason.
  if (corpus.kind == CorpusKind::Malformed || corpus.kind == CorpusKind::Unreadable)
    return cache_current ? verdict(Kind::Unanchored) : verdict(Kind::Unverifiable, corpus.text);
  // corpus.db raised no objection, so the cache trouble put off above is reported now. A cache
  // without an owner falls to the default, since there is no anchor for it to contradict.
  switch (cache.kind) {
    case CacheKind::Unreadable: return verdict(Kind::Unverifiable, cache_unreadable);
    case CacheKind::Malformed: return verdict(Kind::Unverifiable, cache_malformed);
    default: return verdict(Kind::Unanchored);
  }
}

}  // namespace quorl::ownership
