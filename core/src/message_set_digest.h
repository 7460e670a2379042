#pragma once
// The message-set digest and the ingest signature that names a transcript
// generation. The digest is the wrapping sum of one FNV-1a 64 hash per
// message, so it does not depend on the order of the list; each message hashes
//   agent, 0x00, session, turn (u32 LE), ts (i64 LE), text, who, model,
//   model_source, project, reply, reply_chars (u64 LE), side (one byte),
//   parent
// with no other separator or length (moving bytes between adjacent texts after
// the session leaves the hash alone; that is the published definition). The
// signature is "{count}:{digest}\n" in decimal; readers that embed it trim it.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "error.h"
#include "ingest_cache/ingest_cache.h"
#include "model.h"

namespace quorl {

uint64_t message_hash(const Message& m);

// Summed on the worker pool; 0 for the empty list.
uint64_t message_set_digest(std::span<const Message> messages);

// The ingest signature text, e.g. "2:1234\n".
using IngestSignature = std::string;
IngestSignature format_ingest_signature(uint64_t count, uint64_t digest);
IngestSignature ingest_signature(std::span<const Message> messages);

struct StagedCacheAndSignature {
  Result<IngestCache::StagedCache> staged;
  IngestSignature signature;
};

// The "stage-cache+content-sig" join: `cache.stage_save(cache_path)` on the
// calling thread beside the signature of `messages` on the pool. Both always
// finish; the staging result, staged cache or error, is handed back as it is.
StagedCacheAndSignature stage_cache_and_digest_job(const IngestCache& cache, const std::filesystem::path& cache_path,
                                                   std::span<const Message> messages);

}  // namespace quorl
