#include "ingest_cache/ingest_cache.h"

#include "ingest_cache/load.h"

namespace quorl {

using ingest_cache::CacheGeneration;
using ingest_cache::decode_cache_for;

IngestCache IngestCache::base(EntryMap entries, CacheBacking backing) {
  IngestCache c;
  c.entries_ = std::move(entries);
  c.backing_ = std::move(backing);
  return c;
}

IngestCache IngestCache::foreign_owned() {
  IngestCache c = base({}, CacheBacking{CacheBacking::Rewrite{}});
  c.write_blocked_ = true;
  return c;
}

IngestCache IngestCache::cold() { return base({}, CacheBacking{CacheBacking::Rewrite{}}); }

IngestCache IngestCache::load(const std::filesystem::path& base_path) {
  return load_for_writer(base_path, WriterBuildId::current());
}

IngestCache IngestCache::load_for_writer(const std::filesystem::path& base_path, const WriterBuildId& writer) {
  auto decoded = decode_cache_for(base_path, writer);
  if (!decoded) return decoded.error() == CacheDecodeRefusal::ForeignOwner ? foreign_owned() : cold();
  const bool current = decoded->generation == CacheGeneration::Current;
  IngestCache c = base(std::move(decoded->entries), std::move(decoded->backing));
  c.warm_ = current;
  c.force_reparse_ = !current;
  c.last_good_base_ = true;
  return c;
}

IngestCache::Recovered IngestCache::repair(const std::filesystem::path& base_path) {
  return repair_for_writer(base_path, WriterBuildId::current());
}

IngestCache::Recovered IngestCache::repair_for_writer(const std::filesystem::path& base_path,
                                                      const WriterBuildId& writer) {
  auto decoded = decode_cache_for(base_path, writer);
  IngestCache c = cold();
  std::optional<CacheDecodeRefusal> refusal;
  if (decoded) {
    // The decoded journal cursor is dropped: a repair always writes a new base.
    c.entries_ = std::move(decoded->entries);
    c.last_good_base_ = true;
  } else {
    refusal = decoded.error();
    if (*refusal == CacheDecodeRefusal::ForeignOwner) c = foreign_owned();
    c.discarded_base_ = true;
  }
  c.force_reparse_ = true;
  c.repair_mode_ = true;
  return {std::move(c), refusal};
}

IngestCache::Recovered IngestCache::guarded_retry(const std::filesystem::path& base_path) {
  return guarded_retry_for_writer(base_path, WriterBuildId::current());
}

IngestCache::Recovered IngestCache::guarded_retry_for_writer(const std::filesystem::path& base_path,
                                                             const WriterBuildId& writer) {
  auto decoded = decode_cache_for(base_path, writer);
  IngestCache c = cold();
  std::optional<CacheDecodeRefusal> refusal;
  if (decoded) {
    const bool current = decoded->generation == CacheGeneration::Current;
    c = base(std::move(decoded->entries), std::move(decoded->backing));
    c.warm_ = current;
    c.force_reparse_ = !current;
    c.last_good_base_ = true;
  } else {
    refusal = decoded.error();
    if (*refusal == CacheDecodeRefusal::ForeignOwner) c = foreign_owned();
    c.force_reparse_ = true;
    c.discarded_base_ = true;
  }
  c.repair_mode_ = true;
  c.allow_stable_deletions_ = true;
  return {std::move(c), refusal};
}

}  // namespace quorl
