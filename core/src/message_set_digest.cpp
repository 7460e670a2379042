/*
 * Reduces a message list to one order-independent number and joins it with the count as the ingest
 * signature. message_hash feeds the fields one by one into FNV-1a, so changing their order or
 * integer widths changes the signatures. The last function computes the signature in a TBB task
 * while the calling thread stages the cache.
 */
#include "message_set_digest.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_group.h>

#include "digest.h"

namespace quorl {

namespace {

// Goes low byte first through an unsigned type, so a value hashes alike on any machine: a 32-bit
// 0x0102 goes in as 02 01 00 00.
template <class T>
void update_le(Fnv1a64& h, T v) {
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(v);
  for (size_t i = 0; i < sizeof(T); ++i) h.update_u8(static_cast<uint8_t>(u >> (8 * i)));
}

}  // namespace

uint64_t message_hash(const Message& m) {
  Fnv1a64 h;
  h.update(m.agent);
  h.update_u8(0);
  h.update(m.session);
  update_le(h, m.turn);
  update_le(h, m.ts);
  h.update(m.text);
  h.update(m.who);
  h.update(m.model);
  h.update(m.model_source);
  h.update(m.project);
  h.update(m.reply);
  update_le(h, m.reply_chars);
  h.update_u8(m.side ? 1 : 0);
  h.update(m.parent);
  return h.finish();
}

uint64_t message_set_digest(std::span<const Message> messages) {
  // Addition modulo 2^64 is commutative and associative: any split gives the
  // same sum.
  return tbb::parallel_reduce(
      tbb::blocked_range<size_t>(0, messages.size()), uint64_t{0},
      [&](const tbb::blocked_range<size_t>& r, uint64_t sum) {
        // Adds to the sum passed in, since TBB may give one body several ranges in turn.
        for (size_t i = r.begin(); i != r.end(); ++i) sum += message_hash(messages[i]);
        return sum;
      },
      [](uint64_t a, uint64_t b) { return a + b; });
}

IngestSignature format_ingest_signature(uint64_t count, uint64_t digest) {
  return std::to_string(count) + ":" + std::to_string(digest) + "\n";
}

IngestSignature ingest_signature(std::span<const Message> messages) {
  return format_ingest_signature(messages.size(), message_set_digest(messages));
}

StagedCacheAndSignature stage_cache_and_digest_job(const IngestCache& cache, const std::filesystem::path& cache_path,
                                                   std::span<const Message> messages) {
  IngestSignature signature;
  tbb::task_group pool;
  pool.run([&] { signature = ingest_signature(messages); });
  auto staged = cache.stage_save(cache_path);
  // The task writes signature through a reference, so it may be read only after this wait.
  pool.wait();
  return {std::move(staged), std::move(signature)};
}

}  // namespace quorl
