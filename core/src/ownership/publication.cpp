/*
 * Guards and performs the step that makes the derived files belong to this build. Each public
 * function asks verify_derived_ownership for a verdict and acts on its kind, and no verdict is
 * carried across a write: it is taken anew afterwards. The anchor is either created for an
 * unanchored store or, for an owned one, rewritten without its retained entry. Since the index
 * lock does not bind every writer, a mismatch after a write ends in an error instead of another
 * attempt.
 */
#include "ownership/publication.h"

#include <sys/stat.h>

#include "cache/event_publish.h"
#include "fs/regular_files.h"
#include "fs/state_files.h"
#include "ingest_cache/base_journal.h"
#include "ingest_cache/writer_identity.h"
#include "ownership/corpus_family.h"
#include "ownership/corpus_state.h"
#include "ownership/freshness_inspection.h"
#include "ownership/owner_record.h"
#include "ownership/verdict.h"

namespace quorl::ownership {

namespace {

using Kind = DerivedOwnership::Kind;

// The anchor as this build writes it when it owns the store outright.
std::string plain_anchor(std::string own, std::optional<DerivedFileProof> legacy = std::nullopt) {
  DerivedOwnerRecord record;
  record.build_id = std::move(own);
  record.legacy_corpus_db = std::move(legacy);
  return encode_derived_owner_record(record);
}

// stat resolves symbolic links, so a link whose target is gone counts as no file.
bool exists_following_links(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Owned and Unanchored pass only when the freshness inspection has no objection either. The other
// kinds are refused with the verdict's own reason; Clobbered leaves the switch to reach the last
// return.
Status refuse_after_source_parsing(const std::filesystem::path& data_dir) {
  const DerivedOwnership v = verify_derived_ownership(data_dir);
  switch (v.kind) {
    case Kind::Owned:
    case Kind::Unanchored:
      if (auto refusal = inspect_freshness_ownership(data_dir)) {
        return fail(*refusal + (v.kind == Kind::Owned ? "; refusing derived publication after source parsing"
                                                      : "; refusing legacy adoption after source parsing"));
      }
      return {};
    case Kind::Foreign:
    case Kind::Unverifiable: return fail(v.reason + "; refusing derived publication after source parsing");
    case Kind::Clobbered: break;
  }
  return fail(v.reason + "; refusing reclobbered publication after source parsing");
}

Status publish_derived_ownership(const std::filesystem::path& data_dir, const std::filesystem::path& events_dir,
                                 std::span<const std::string> agents, ingest_cache::StagedCache staged,
                                 bool clear_markers) {
  // An early return drops `staged`, which removes its staged file.
  if (auto st = refuse_after_source_parsing(data_dir); !st) return st;
  if (clear_markers) {
    if (auto st = clear_event_markers(events_dir, agents); !st) return st;
  }
  if (auto st = std::move(staged).commit(); !st) return st;

  // The first verdict predates the commit, so it cannot decide about the anchor. Owned leaves at
  // most a retained entry to drop, and Unanchored goes on to write; any other kind stops here,
  // before someone else's anchor is replaced.
  const DerivedOwnership v = verify_derived_ownership(data_dir);
  if (v.kind == Kind::Owned) return consume_retained_authority(data_dir);
  if (v.kind != Kind::Unanchored) return fail(v.reason + "; refusing to replace derived-store ownership");

  // Stays empty when there is no corpus.db, and the anchor then carries no legacy entry. A file
  // that exists but cannot be proved aborts before the anchor is written.
  std::optional<DerivedFileProof> legacy;
  if (exists_following_links(data_dir / CORPUS_DB_FILE)) {
    auto proof = prove_data_file(data_dir, CORPUS_DB_FILE);
    if (!proof) return fail(std::move(proof).error());
    legacy = std::move(*proof);
  }
  if (auto st = write_file_durably(derived_owner_path(data_dir),
                                   plain_anchor(ingest_cache::current_cache_writer_build_id(), std::move(legacy)));
      !st)
    return st;
  if (verify_derived_ownership(data_dir).kind != Kind::Owned)
    return fail("derived-store ownership changed while it was being published");
  return {};
}

Status consume_retained_authority(const std::filesystem::path& data_dir) {
  const std::filesystem::path anchor_path = derived_owner_path(data_dir);
  auto bytes = read_file_guarded(anchor_path, OWNERSHIP_READ_LIMIT);
  if (!bytes) return fail(cannot_read_error(anchor_path, bytes.error()));
  if (!*bytes) return {};
  auto record = decode_derived_owner_record(**bytes);
  if (!record) return fail(std::move(record).error());
  if (!record->retained_corpus_db) return {};

  // The cache, the anchor and corpus.db must each name this build. If one does not, the entry is
  // still needed as evidence, so the function reports success and leaves it for a later call.
  const std::string own = ingest_cache::current_cache_writer_build_id();
  const auto cache = ingest_cache::probe_cache_owner(data_dir / ingest_cache::INGEST_CACHE_FILE);
  if (cache.kind != ingest_cache::CacheOwnerProbe::Kind::Current || cache.build_id != own) return {};
  if (record->build_id != own) return {};
  if (check_corpus_db_state(data_dir / CORPUS_DB_FILE, own).kind != CorpusOwnerProbe::Kind::Current) return {};

  // The probes above took time. Comparing with the bytes read at the start keeps this write from
  // replacing an anchor that changed meanwhile.
  auto unchanged = file_holds_bytes(anchor_path, **bytes);
  if (!unchanged) return fail(std::move(unchanged).error());
  if (!*unchanged) return fail("derived-store ownership changed before retained authority was consumed");
  const std::string plain = plain_anchor(own);
  if (auto st = write_file_durably(anchor_path, plain); !st) return st;
  auto written = file_holds_bytes(anchor_path, plain);
  if (!written) return fail(std::move(written).error());
  // Both the exact bytes and a fresh Owned verdict are required; differing bytes fall through to
  // the error below.
  if (*written && verify_derived_ownership(data_dir).kind == Kind::Owned) return {};
  return fail("derived-store ownership changed while retained authority was consumed");
}

}  // namespace quorl::ownership
