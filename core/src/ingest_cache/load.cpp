#include "ingest_cache/load.h"

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <fstream>
#include <iterator>

#include "bytes.h"
#include "digest.h"
#include "ingest_cache/base_journal.h"
#include "ingest_cache/codec.h"
#include "ingest_cache/guarded_io.h"

namespace quorl::ingest_cache {

namespace {

using Refused = std::unexpected<CacheDecodeRefusal>;

bool has_base_magic(std::string_view bytes) {
  return bytes.size() >= 20 && bytes.substr(12, CACHE_BASE_MAGIC.size()) == CACHE_BASE_MAGIC;
}

bool is_older_current_shape(uint32_t v) { return v == CACHE_VERSION - 1 || v == 18 || v == 19; }
bool is_v15_version(uint32_t v) { return v >= 13 && v <= 16; }

void mark_all_for_reparse(EntryMap& entries) {
  for (auto& [key, e] : entries) e.legacy_needs_reparse = true;
}

bool any_needs_reparse(const EntryMap& entries) {
  for (const auto& [key, e] : entries)
    if (e.legacy_needs_reparse) return true;
  return false;
}

constexpr std::string_view SNAPSHOT_KEY_PREFIX{"\0snapshot\0", 10};

EntryMap migrate_v8(LegacyCacheFileV8&& v8, const std::filesystem::path& cache_path) {
  const KeySet eventful = legacy_eventful_keys(cache_path);
  EntryMap out;
  for (auto& [key, old] : v8.entries) {
    Entry e;
    e.mtime = old.mtime;
    e.size = old.size;
    e.msgs = std::move(old.msgs);
    e.legacy_had_events = eventful.contains(key);
    e.legacy_needs_reparse = true;
    out.insert_or_assign(key, std::move(e));
  }
  // Always adapters whose history held only events had no entry at all; the
  // sentinel keeps a failed migration from erasing their events.
  for (const std::string& key : eventful) {
    if (!key.starts_with(SNAPSHOT_KEY_PREFIX) || out.contains(key)) continue;
    Entry e;
    e.legacy_had_events = true;
    e.legacy_needs_reparse = true;
    out.emplace(key, std::move(e));
  }
  return out;
}

EntryMap convert_v15(LegacyCacheFileV15&& v15) {
  EntryMap out;
  for (auto& [key, old] : v15.entries) {
    Entry e;
    e.mtime = old.mtime;
    e.size = old.size;
    e.msgs = std::move(old.msgs);
    e.event_keys = std::move(old.event_keys);
    e.legacy_had_events = old.legacy_had_events;
    e.legacy_needs_reparse = true;
    out.insert_or_assign(key, std::move(e));
  }
  return out;
}

// A frame at `at` that follows `sequence` and whose footer agrees with its
// header; its payload is proved by `frame_delta`.
struct FrameSpan {
  std::string_view payload;
  Md5Digest digest{};
  uint64_t to = 0;
  uint64_t end = 0;
};

std::optional<FrameSpan> frame_span(std::string_view journal, uint64_t at, uint64_t sequence) {
  if (at > journal.size() || journal.size() - at < FRAME_HEADER_LEN) return std::nullopt;
  std::string_view head = journal.substr(at, FRAME_HEADER_LEN);
  if (head.substr(0, 8) != CACHE_FRAME_MAGIC) return std::nullopt;
  const uint64_t from = *read_u64(head, 8);
  const uint64_t to = *read_u64(head, 16);
  const uint64_t len = *read_u64(head, 24);
  const Md5Digest digest = *read_digest(head, 32);
  if (len > MAX_FRAME_BYTES) return std::nullopt;
  if (from != sequence || from == UINT64_MAX || to != from + 1) return std::nullopt;
  const uint64_t room = journal.size() - at;
  if (room < FRAME_HEADER_LEN + FRAME_FOOTER_LEN || room - FRAME_HEADER_LEN - FRAME_FOOTER_LEN < len)
    return std::nullopt;
  std::string_view payload = journal.substr(at + FRAME_HEADER_LEN, len);
  std::string_view foot = journal.substr(at + FRAME_HEADER_LEN + len, FRAME_FOOTER_LEN);
  if (foot.substr(0, 8) != CACHE_COMMIT_MAGIC || read_u64(foot, 8) != to || read_u64(foot, 16) != len ||
      read_digest(foot, 24) != digest)
    return std::nullopt;
  return FrameSpan{payload, digest, to, at + FRAME_HEADER_LEN + len + FRAME_FOOTER_LEN};
}

// The span's delta when its payload matches its digest and decodes: the
// frame is committed.
std::optional<JournalDelta> frame_delta(const FrameSpan& frame) {
  if (cache_digest(frame.payload) != frame.digest) return std::nullopt;
  auto delta = decode_journal_delta(frame.payload, Texts::borrowed);
  if (!delta) return std::nullopt;
  return std::move(*delta);
}

}  // namespace

std::expected<DecodedPayload, CacheDecodeRefusal> decode_cache_payload(std::string_view payload,
                                                                       const std::filesystem::path& cache_path,
                                                                       Texts texts, bool judge_current) {
  DecodedPayload out;
  auto current = decode_cache_file(payload, texts);
  if (current) {
    out.version = current->version;
    if (current->version == CACHE_VERSION) {
      out.entries = std::move(current->entries);
      out.current_wire = true;
      out.any_needs_reparse = current->any_needs_reparse;
      if (judge_current)
        out.generation = out.any_needs_reparse && any_needs_reparse(out.entries) ? CacheGeneration::LegacyReparse
                                                                                 : CacheGeneration::Current;
      return out;
    }
    if (is_older_current_shape(current->version)) {
      out.entries = std::move(current->entries);
      mark_all_for_reparse(out.entries);
      out.current_wire = true;
      out.any_needs_reparse = !out.entries.empty();
      out.generation = CacheGeneration::LegacyReparse;
      return out;
    }
    if (is_v15_version(current->version)) {
      out.entries = std::move(current->entries);
      for (auto& [key, e] : out.entries) e.identity.reset();
      mark_all_for_reparse(out.entries);
      out.generation = CacheGeneration::LegacyReparse;
      return out;
    }
  }
  if (auto v15 = decode_legacy_cache_file_v15(payload, texts); v15 && is_v15_version(v15->version)) {
    out.version = v15->version;
    out.entries = convert_v15(std::move(*v15));
    out.generation = CacheGeneration::LegacyReparse;
    return out;
  }
  if (auto v8 = decode_legacy_cache_file_v8(payload, texts); v8 && v8->version == 8) {
    out.version = 8;
    out.entries = migrate_v8(std::move(*v8), cache_path);
    out.generation = CacheGeneration::LegacyReparse;
    return out;
  }
  return Refused(current ? CacheDecodeRefusal::StorageVersion : CacheDecodeRefusal::PayloadShape);
}

JournalCursor replay_journal(const std::filesystem::path& journal_path, const CacheInstance& instance,
                             EntryMap& entries, bool* marked) {
  JournalCursor cursor;
  auto read = read_regular_file(journal_path);
  if (!read) {
    auto meta = lstat_metadata(journal_path);
    cursor.observed_len = meta ? meta->size : 0;
    cursor.reset = true;
    return cursor;
  }
  if (!*read || (*read)->empty()) {
    cursor.reset = true;
    return cursor;
  }
  cursor.observed_len = (*read)->size();
  if (std::string_view head = **read; head.size() < JOURNAL_HEADER_LEN || head.substr(0, 8) != CACHE_JOURNAL_MAGIC ||
                                      read_u32(head, 8) != CACHE_STORAGE_VERSION ||
                                      read_digest(head, 12) != instance) {
    // A journal of another base is ignored whole.
    cursor.reset = true;
    return cursor;
  }
  // Replayed entries borrow their texts from the journal's bytes.
  const std::string_view journal = pin_for_process(std::move(**read));
  cursor.valid_len = JOURNAL_HEADER_LEN;
  // The first frame that is not committed, or does not follow its
  // predecessor, ends the replay; the next append starts where it began.
  // The frames are found one after another by their headers, then proved
  // and decoded side by side: most of the reading of a long journal.
  std::vector<FrameSpan> spans;
  for (uint64_t at = cursor.valid_len, sequence = cursor.sequence; at < journal.size();) {
    auto span = frame_span(journal, at, sequence);
    if (!span) break;
    at = span->end;
    sequence = span->to;
    spans.push_back(*span);
  }
  std::vector<std::optional<JournalDelta>> deltas(spans.size());
  tbb::parallel_for(size_t{0}, spans.size(), [&](size_t i) { deltas[i] = frame_delta(spans[i]); });
  for (size_t i = 0; i < spans.size() && deltas[i]; ++i) {
    const FrameSpan& frame = spans[i];
    JournalDelta& delta = *deltas[i];
    for (auto& [key, entry] : delta.upserts) {
      if (marked != nullptr && entry.legacy_needs_reparse) *marked = true;
      cursor.deletes.erase(key);
      cursor.upserts.insert(key);
      entries.insert_or_assign(key, std::move(entry));
    }
    for (std::string& key : delta.deletes) {
      if (auto it = entries.find(key); it != entries.end()) entries.erase(it);
      cursor.upserts.erase(key);
      cursor.deletes.insert(std::move(key));
    }
    cursor.sequence = frame.to;
    cursor.valid_len = frame.end;
    ++cursor.frames;
  }
  return cursor;
}

DecodeResult decode_cache_owned(const std::filesystem::path& base_path, const WriterBuildId& writer,
                                bool adopt_foreign) {
  auto read = map_regular_file_snapshot(base_path);
  if (!read) return Refused(CacheDecodeRefusal::UnreadableFile);
  if (!*read) return Refused(CacheDecodeRefusal::MissingFile);
  const std::string_view file = (*read)->bytes.view();
  const FileMetadata& read_meta = (*read)->meta;

  const bool wrapped = has_base_magic(file);
  if (wrapped) {
    auto owner = base_writer_build_id(file);
    if (!owner) return Refused(owner.error());
    if (*owner && **owner != writer && !adopt_foreign) return Refused(CacheDecodeRefusal::ForeignOwner);
  }

  std::string_view payload = file;
  CacheInstance instance;
  std::optional<BaseWitness> witness;
  // The entries borrow their texts from the file's bytes, which the run keeps
  // to its end: decoding then allocates nothing per text. A wrapped payload is
  // decoded while its digest is taken: the decoder checks every read, and the
  // entries count only once the digest matches.
  std::optional<std::expected<DecodedPayload, CacheDecodeRefusal>> decoded;
  const auto decode = [&](std::string_view bytes) {
    decoded = decode_cache_payload(bytes, base_path, Texts::borrowed, false);
  };
  if (wrapped) {
    auto header = parse_base_header(file);
    if (!header) return Refused(header.error());
    if (header->stored_len > UINT64_MAX - header->header_len) return Refused(CacheDecodeRefusal::BaseHeader);
    if (header->header_len + header->stored_len != file.size()) return Refused(CacheDecodeRefusal::BaseLengthMismatch);
    // A compressed payload only another platform's build writes.
    if (header->codec != CACHE_CODEC_NONE) return Refused(CacheDecodeRefusal::BaseHeader);
    payload = payload.substr(header->header_len);
    if (payload.size() != header->raw_len) return Refused(CacheDecodeRefusal::PayloadDigestMismatch);
    bool digest_matches = false;
    tbb::parallel_invoke([&] { digest_matches = cache_digest(payload) == header->payload_digest; },
                         [&] { decode(payload); });
    if (!digest_matches) return Refused(CacheDecodeRefusal::PayloadDigestMismatch);
    instance = header->instance;
    witness = BaseWitness{BaseWitness::Wrapped{file.size(), std::nullopt, *header}};
  } else {
    instance = md5(file);
    witness = BaseWitness{BaseWitness::Legacy{file.size(), std::nullopt}};
  }
  // The witness must describe the file that was decoded: a base replaced since
  // the read would otherwise pass for the one these entries came from.
  auto now = regular_metadata(base_path);
  if (!now || !same_snapshot(*now, read_meta)) return Refused(CacheDecodeRefusal::UnreadableFile);
  std::visit([&](auto& w) { w.modified = witness_time(*now); }, witness->value);

  const size_t payload_at = static_cast<size_t>(payload.data() - file.data());
  const char* const decoded_from = file.data();
  const std::string_view pinned = std::move((*read)->bytes).pin();
  // Pinning keeps a mapping where it is, and moves read bytes' owner, not the
  // bytes, unless they are few enough to live inside it: then the views must
  // be made again.
  if (!decoded || pinned.data() != decoded_from) decode(pinned.substr(payload_at));
  if (!*decoded) return Refused(decoded->error());
  DecodedPayload& got = **decoded;
  if (!got.current_wire)
    return DecodedCache{std::move(got.entries), got.generation, CacheBacking{CacheBacking::Rewrite{}}};

  auto cursor = std::make_shared<SharedJournalCursor>();
  bool replayed_marked = false;
  cursor->cursor = replay_journal(cache_journal_path(base_path), instance, got.entries, &replayed_marked);
  // Marks go on after the replay, so that rows which reached an older
  // generation through its journal are re-parsed as well.
  if (got.version != CACHE_VERSION) mark_all_for_reparse(got.entries);
  // Only an entry marked when read, or a replay that brought one, can leave
  // a mark: otherwise the entries need no walk to tell.
  const bool maybe_marked = got.version != CACHE_VERSION || got.any_needs_reparse || replayed_marked;
  const CacheGeneration generation = maybe_marked && any_needs_reparse(got.entries)
                                         ? CacheGeneration::LegacyReparse
                                         : CacheGeneration::Current;
  if (generation != CacheGeneration::Current)
    return DecodedCache{std::move(got.entries), generation, CacheBacking{CacheBacking::Rewrite{}}};
  return DecodedCache{std::move(got.entries), generation,
                      CacheBacking{CacheBacking::Delta{instance, std::move(*witness), std::move(cursor)}}};
}

DecodeResult decode_cache_for(const std::filesystem::path& base_path, const WriterBuildId& writer) {
  return decode_cache_owned(base_path, writer, false);
}

}  // namespace quorl::ingest_cache
