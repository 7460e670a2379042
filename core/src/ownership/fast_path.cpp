/*
 * Brackets the caller's freshness check between two looks at the lock holder and two ownership
 * verdicts, so a change seen after the check turns the answer to false. The order matters: a
 * holder read only after `fresh` would prove nothing about the time during which it ran.
 */
#include "ownership/fast_path.h"

#include "fs/state_files.h"
#include "ingest_cache/writer_identity.h"
#include "ownership/index_lock.h"
#include "ownership/owner_record.h"
#include "ownership/verdict.h"

namespace quorl::ownership {

namespace {

bool anchor_allows_lock_free_answer(const std::filesystem::path& data_dir) {
  auto bytes = read_file_guarded(derived_owner_path(data_dir), OWNERSHIP_READ_LIMIT);
  // A failed read and a missing anchor both answer false.
  if (!bytes || !*bytes) return false;
  auto record = decode_derived_owner_record(**bytes);
  return record && !record->retained_corpus_db;
}

bool owned(const std::filesystem::path& data_dir) {
  return verify_derived_ownership(data_dir).kind == DerivedOwnership::Kind::Owned;
}

}  // namespace

std::string search_update_label() { return "corpusdb:" + ingest_cache::current_cache_writer_build_id(); }

bool unchanged_while_search_update_holds(const std::filesystem::path& data_dir, const std::function<bool()>& fresh) {
  if (!anchor_allows_lock_free_answer(data_dir) || !owned(data_dir)) return false;
  const std::filesystem::path lock = data_dir / INDEX_LOCK_FILE;
  auto holder = read_lock_holder(lock, search_update_label());
  if (!holder || !*holder) return false;
  if (!fresh()) return false;
  if (!recheck_lock_holder(lock, **holder)) return false;
  return owned(data_dir);
}

}  // namespace quorl::ownership
