// Fuzz targets of the engine's own files read back from the data directory:
// the parse cache and its journal, the source snapshot, the boundary
// statistics and the intake statistics. Where a format has a writer, what
// decodes must encode to something that decodes the same (and, for the
// canonical source snapshot, to the very bytes read).

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "boundary_stats/build.h"
#include "boundary_stats/cache_file.h"
#include "bytes.h"
#include "ingest/claude/transcript.h"
#include "ingest/source_snapshot.h"
#include "ingest_cache/base_journal.h"
#include "ingest_cache/codec.h"
#include "ingest_cache/load.h"
#include "ingest_cache/snapshot_view.h"
#include "intake.h"
#include "support.h"
#include "targets.h"

namespace quorl::fuzz {
namespace {

namespace ic = ingest_cache;

constexpr ic::CacheInstance INSTANCE{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A version 4 base around a payload, as the writer lays it out, with the
// payload's true digest.
std::string base_around(std::string_view payload, uint32_t semantic_version) {
  std::string out;
  put_u32(out, semantic_version);
  put_u64(out, 0);
  put_bytes(out, ic::CACHE_BASE_MAGIC);
  put_u32(out, ic::CACHE_BASE_STORAGE_VERSION);
  put_bytes(out, ic::WriterBuildId::current().as_str());
  put_bytes(out, INSTANCE);
  put_u64(out, payload.size());
  put_bytes(out, ic::cache_digest(payload));
  put_u32(out, ic::CACHE_CODEC_NONE);
  put_u32(out, 0);
  put_u64(out, payload.size());
  put_bytes(out, payload);
  return out;
}

// A payload in an older entry shape, from the current encoding of each entry
// alone: version 15 lacks the identity option (entries without one), version 8
// also the event keys and the two flags (entries with neither).
std::string legacy_payload(uint32_t version, const ic::EntryMap& entries) {
  std::string out;
  put_u32(out, version);
  put_count(out, entries.size());
  for (const auto& [key, entry] : entries) {
    ic::Entry bare = entry;
    bare.identity.reset();
    if (version == 8) {
      bare.event_keys.clear();
      bare.legacy_had_events = bare.legacy_needs_reparse = false;
    }
    const std::string one = ic::encode_cache_file(ic::CacheFileRef{ic::CACHE_VERSION, {{key, bare}}});
    // u32 version, u64 count, the key, i64 mtime, u64 size, then the empty option.
    const size_t option = 4 + 8 + 8 + key.size() + 8 + 8;
    out.append(one, 12, option - 12);
    out.append(one, option + 1, version == 8 ? one.size() - option - 1 - 8 - 2 : std::string::npos);
  }
  return out;
}

// A payload behind a storage version 3 or 2 header.
std::string older_base_around(std::string_view payload, uint32_t storage_version) {
  std::string out;
  put_u32(out, ic::CACHE_VERSION);
  put_u64(out, 0);
  put_bytes(out, ic::CACHE_BASE_MAGIC);
  put_u32(out, storage_version);
  put_bytes(out, INSTANCE);
  put_u64(out, payload.size());
  put_bytes(out, ic::cache_digest(payload));
  if (storage_version == ic::CACHE_BASE_STORAGE_VERSION_V3) {
    put_u32(out, ic::CACHE_CODEC_NONE);
    put_u32(out, 0);
    put_u64(out, payload.size());
  }
  put_bytes(out, payload);
  return out;
}

// What loads re-encodes to what loads the same.
void check_cache_round_trip(std::string_view target, const ic::EntryMap& entries, std::string_view input) {
  const std::string again = ic::encode_cache_file(ic::CacheFileRef{ic::CACHE_VERSION, entries});
  auto decoded = ic::decode_cache_file(again);
  if (!decoded || decoded->entries != entries) fail(target, "a loaded cache does not survive its encoding", input);
}

void load_cache(std::string_view target, const std::filesystem::path& dir, std::string_view input) {
  auto got = ic::decode_cache_owned(dir / ic::INGEST_CACHE_FILE, ic::WriterBuildId::current(), true);
  if (got) check_cache_round_trip(target, got->entries, input);
}

}  // namespace

// A whole base file as found on disk: every header version, the owner and
// the envelope checks, then the payload.
void fuzz_cache_base(std::string_view input) {
  const std::filesystem::path dir = fresh_dir("cache-base");
  put_file(dir / ic::INGEST_CACHE_FILE, input);
  (void)ic::parse_base_header(input);
  (void)ic::base_writer_build_id(input);
  load_cache("cache-base", dir, input);
}

// Payloads behind valid envelopes, so that the decoders are reached: a u32
// semantic version, a sized base payload, then sized journal frame payloads
// (each framed with its true digest after a journal header of the base).
void fuzz_cache_payload(std::string_view input) {
  uint32_t version = 0;
  std::memcpy(&version, input.data(), std::min<size_t>(4, input.size()));
  input.remove_prefix(std::min<size_t>(4, input.size()));
  const std::string_view payload = take_sized(input);
  (void)ic::decode_legacy_cache_file_v15(payload);
  (void)ic::decode_legacy_cache_file_v8(payload);
  auto file = ic::decode_cache_file(payload);
  if (file) check_cache_round_trip("cache-payload", file->entries, payload);
  // Borrowed texts keep messages as stored records, checked as a decode would.
  auto borrowed = ic::decode_cache_file(payload, ic::Texts::borrowed);
  if (file.has_value() != borrowed.has_value() || (file && file->entries != borrowed->entries))
    fail("cache-payload", "borrowed texts decode otherwise", payload);
  if (auto delta = ic::decode_journal_delta(payload)) {
    auto again = ic::decode_journal_delta(ic::encode_journal_delta(*delta));
    if (!again || !(*again == *delta)) fail("cache-payload", "a journal delta does not survive its encoding", payload);
  }
  const std::filesystem::path dir = fresh_dir("cache-payload");
  put_file(dir / ic::INGEST_CACHE_FILE, base_around(payload, version));
  std::string journal = ic::encode_journal_header(INSTANCE);
  for (uint64_t seq = 0; !input.empty() && seq < 8; ++seq) {
    auto frame = ic::journal_frame_from_payload(seq, seq + 1, take_sized(input));
    if (frame) journal += *frame;
  }
  put_file(ic::cache_journal_path(dir / ic::INGEST_CACHE_FILE), journal);
  load_cache("cache-payload", dir, input);
}

// A journal's bytes after its header, replayed over an empty base.
void fuzz_cache_journal(std::string_view input) {
  const std::filesystem::path dir = fresh_dir("cache-journal");
  put_file(dir / ic::INGEST_CACHE_FILE, base_around(ic::encode_cache_file(ic::CacheFileRef{ic::CACHE_VERSION, {}}),
                                                  ic::CACHE_VERSION));
  put_file(ic::cache_journal_path(dir / ic::INGEST_CACHE_FILE), ic::encode_journal_header(INSTANCE) + std::string(input));
  load_cache("cache-journal", dir, input);
}

// `.source_snapshot.bin`: canonical bytes, so what decodes encodes to the
// bytes it was read from.
void fuzz_source_snapshot(std::string_view input) {
  auto snapshot = decode_source_snapshot(input);
  if (snapshot) {
    auto again = encode_source_snapshot(*snapshot);
    if (!again || std::string_view(*again) != input.substr(0, again->size()))
      fail("source-snapshot", "a decoded snapshot does not encode to its bytes", input);
  }
  (void)snapshot_issues(input);
  (void)snapshot_complete(input);
  (void)snapshot_agents_and_paths(input);
  const ic::SourceSnapshotView view = source_snapshot_view(std::string(input));
  // The view decodes the bytes itself: it must take exactly what the full
  // decoder takes (of the current version) and read the same records.
  const bool current = snapshot && snapshot->format_version == SOURCE_SNAPSHOT_VERSION;
  if (view.failed == current) fail("source-snapshot", "the view and the full decoder disagree on the bytes", input);
  if (current) {
    bool same = view.complete_flag == snapshot->complete && view.agents.size() == snapshot->adapters.size();
    for (size_t i = 0; same && i < view.agents.size(); ++i) {
      const ic::SnapshotAgentView& v = view.agents[i];
      const AdapterSnapshot& a = snapshot->adapters[i];
      same = v.agent == a.name && v.tokens == a.tokens && v.problems == a.issues.size() && v.finished == a.complete &&
             v.files.size() == a.files.size();
      for (size_t j = 0; same && j < a.files.size(); ++j)
        same = v.files[j].first == a.files[j].path && v.files[j].second == source_stat_stamp(a.files[j]);
    }
    if (!same) fail("source-snapshot", "the view reads other records than the full decoder", input);
  }
  (void)ic::expected_agents(view);
  (void)ic::listed_paths(view);
  (void)ic::listed_tokens(view);
  (void)ic::stat_stamps(view);
}

// `.boundary_stats.bin`, decoded whole and parsed as an update opens it. An
// update decodes a record's sets only when it recounts the family, so it may
// take a file that the whole decode refuses, never the other way round; on a
// file both take, its records decode to the families and sessions of the
// whole decode.
void fuzz_boundary_stats(std::string_view input) {
  namespace bs = boundary_stats;
  std::optional<bs::BoundaryCache> whole = bs::decode_boundary_cache(input);
  const std::filesystem::path file = fresh_dir("boundary-stats") / ".boundary_stats.bin";
  put_file(file, input);
  std::optional<bs::StoredBoundaryCache> stored = bs::read_stored_boundary_cache(file);
  if (whole && !stored) fail("boundary-stats", "the update refuses a file the whole decode takes", input);
  if (!stored) return;
  bs::BoundaryCache scanned;
  scanned.version = stored->version;
  scanned.schema = std::string(stored->schema);
  scanned.generation = std::string(stored->generation);
  scanned.tokens.assign(stored->tokens.begin(), stored->tokens.end());
  scanned.counts = stored->counts;
  bool decoded = true;
  for (const bs::FamilyRecord& family : stored->families) {
    if (!bs::parse_family_record(family.bytes, stored->tokens.size())) {
      fail("boundary-stats", "a record of a parsed file does not parse alone", input);
    }
    std::optional<bs::FamilyBits> bits = bs::decode_family_bits(family);
    decoded &= bits.has_value();
    const bs::FamilyKey key{std::string(family.agent), std::string(family.root)};
    if (bits) scanned.families[key] = std::move(*bits);
    if (family.root_is_session) scanned.sessions[key] = key;
    family.for_each_other_session(
        [&](std::string_view session) { scanned.sessions[{key.agent, std::string(session)}] = key; });
  }
  if (!whole) return;
  if (!decoded) fail("boundary-stats", "a record of a file the whole decode takes does not decode", input);
  if (!(scanned == *whole)) fail("boundary-stats", "the two readers read different caches", input);
  auto again = bs::decode_boundary_cache(bs::encode_boundary_cache(*whole));
  if (!again || !(*again == *whole)) fail("boundary-stats", "a cache does not survive its encoding", input);
}

// `intake_stats.json`: merged into by the flush, consulted by the migration
// of the version 8 cache beside it; and the intake token ids kept in it.
void fuzz_intake_stats(std::string_view input) {
  const std::filesystem::path dir = fresh_dir("intake-stats");
  put_file(dir / "intake_stats.json", input);
  static const std::string v8 = legacy_payload(8, {{"/home/alice/.codex/sessions/2025/06/02/r.jsonl", {}},
                                                   {"kimi-id", {}},
                                                   {token_id("/db", "s1"), {}},
                                                   {"x", {}}});
  put_file(dir / ic::INGEST_CACHE_FILE, v8);
  (void)ic::legacy_eventful_keys(dir / ic::INGEST_CACHE_FILE);
  load_cache("intake-stats", dir, input);
  (void)flush_intake_stats(dir / "intake_stats.json");
  (void)parse_token_id(std::string(INTAKE_TOKEN_PREFIX) + std::string(input));
}

// Seeds, written by the engine's own writers from the messages of a few
// fixtures.

namespace {

std::vector<Message> sample_messages(const SeedSink& sink) {
  std::vector<Message> out;
  for (const char* fixture : {"testdata/claude/projects/-home-alice-app/tool-use.jsonl",
                              "testdata/claude/projects/-home-alice-app/compact-summary.jsonl",
                              "testdata/claude/projects/-home-alice-app/s-dir/subagents/agent-a1.jsonl"}) {
    IntakeTally tally;
    ParsedSource got = ingest::parse_claude_transcript(sink.checkout / fixture, tally);
    out.insert(out.end(), got.messages.begin(), got.messages.end());
  }
  return out;
}

ic::EntryMap sample_entries(const SeedSink& sink) {
  ic::EntryMap entries;
  const std::vector<Message> messages = sample_messages(sink);
  ic::Entry by_file{.mtime = 1'700'000'000'123'456'789,
                    .size = 4096,
                    .identity = ic::CacheIdentity{ic::CacheIdentity::Source{{ChangeToken::from_metadata(77)}}}};
  for (const Message& m : messages) by_file.msgs.push_back(ic::CMsg::from(m));
  if (!messages.empty()) by_file.event_keys.push_back({"claude", messages.front().session.str()});
  entries["/home/alice/.claude/projects/-home-alice-app/s.jsonl"] = by_file;
  ic::Entry by_token{.mtime = 0, .size = 0, .identity = ic::CacheIdentity{ic::CacheIdentity::Token{"u:1:2:h:00"}}};
  if (!messages.empty()) by_token.msgs.push_back(ic::CMsg::from(messages.back()));
  by_token.legacy_had_events = true;
  entries[token_id("/home/alice/.crush/crush.db", "s1")] = by_token;
  entries["/home/alice/old.jsonl"] = ic::Entry{.mtime = 5, .size = 6, .legacy_needs_reparse = true};
  return entries;
}

ic::JournalDelta sample_delta(const ic::EntryMap& entries) {
  ic::JournalDelta delta;
  if (!entries.empty()) delta.upserts.emplace_back(entries.begin()->first, entries.begin()->second);
  delta.deletes.push_back("/home/alice/old.jsonl");
  return delta;
}

void put_sized(std::string& out, std::string_view bytes) {
  put_u32(out, static_cast<uint32_t>(bytes.size()));
  put_bytes(out, bytes);
}

}  // namespace

// Every layout the loader still takes: the written base, the older headers,
// bare payloads of the current and the older entry shapes, and a compressed
// form's header (refused, but checked first).
void seed_cache_base(const SeedSink& sink) {
  const ic::EntryMap entries = sample_entries(sink);
  const std::string payload = ic::encode_cache_file(ic::CacheFileRef{ic::CACHE_VERSION, entries});
  sink.add(ic::encode_cache_base(entries));
  sink.add(ic::encode_cache_base({}));
  sink.add(older_base_around(payload, ic::CACHE_BASE_STORAGE_VERSION_V3));
  sink.add(older_base_around(payload, ic::CACHE_BASE_STORAGE_VERSION_V2));
  sink.add(payload);
  sink.add(ic::encode_cache_file(ic::CacheFileRef{16, entries}));
  sink.add(legacy_payload(15, entries));
  sink.add(legacy_payload(8, entries));
  std::string compressed = base_around(payload, ic::CACHE_VERSION);
  compressed[84] = static_cast<char>(ic::CACHE_CODEC_XPRESS);
  std::string raw_len;
  put_u64(raw_len, payload.size() + 1);
  compressed.replace(60, 8, raw_len);
  sink.add(compressed);
}

void seed_cache_payload(const SeedSink& sink) {
  const ic::EntryMap entries = sample_entries(sink);
  std::string seed;
  put_u32(seed, ic::CACHE_VERSION);
  put_sized(seed, ic::encode_cache_file(ic::CacheFileRef{ic::CACHE_VERSION, entries}));
  put_sized(seed, ic::encode_journal_delta(sample_delta(entries)));
  put_sized(seed, ic::encode_journal_delta(ic::JournalDelta{{}, {"/home/alice/.claude/projects/-home-alice-app/s.jsonl"}}));
  sink.add(seed);
  for (uint32_t version : {15u, 8u}) {
    std::string legacy;
    put_u32(legacy, version);
    put_sized(legacy, legacy_payload(version, entries));
    sink.add(legacy);
  }
}

void seed_cache_journal(const SeedSink& sink) {
  const ic::EntryMap entries = sample_entries(sink);
  std::string seed;
  for (uint64_t seq = 0; seq < 2; ++seq) {
    auto frame = ic::encode_journal_frame(seq, seq + 1, seq == 0 ? sample_delta(entries) : ic::JournalDelta{});
    if (frame) seed += *frame;
  }
  sink.add(seed);
}

void seed_source_snapshot(const SeedSink& sink) {
  SourceSnapshot snapshot;
  snapshot.label = "all";
  AdapterSnapshot claude{.name = "claude"};
  claude.files.push_back(SourceFile{.agent = "claude",
                                    .path = "/home/alice/.claude/projects/-home-alice-app/s.jsonl",
                                    .len = 4096,
                                    .modified_sec = 1'700'000'000,
                                    .modified_nsec = 123,
                                    .change_token = ChangeToken::from_metadata(77),
                                    .content_hash = std::nullopt});
  Sha256Digest digest{};
  digest[0] = 0xab;
  AdapterSnapshot cline{.name = "cline"};
  cline.files.push_back(SourceFile{.agent = "cline",
                                   .path = "/home/alice/.cline/data/state/taskHistory.json",
                                   .len = 10,
                                   .modified_sec = 1,
                                   .modified_nsec = 2,
                                   .change_token = ChangeToken::from_sha256(digest),
                                   .content_hash = 0x1234});
  AdapterSnapshot crush{.name = "crush"};
  crush.files.push_back(SourceFile{.agent = "crush", .path = "/home/alice/.crush/crush.db-wal", .len = 1});
  crush.tokens.emplace_back("2f686f6d65", "u:1:2:h:0011223344556677");
  crush.issues.push_back(SourceIssue{"crush", "/home/alice/.crush/x.db", "unsupported-link",
                                     "symlink sources are not followed"});
  crush.complete = false;
  snapshot.adapters = {claude, cline, crush};
  snapshot.complete = false;
  if (auto bytes = encode_source_snapshot(snapshot)) sink.add(*bytes);
  if (auto bytes = encode_source_snapshot(SourceSnapshot{.label = "all"})) sink.add(*bytes);
}

// The statistics file as the index run's build writes it.
void seed_boundary_stats(const SeedSink& sink) {
  const std::vector<Message> messages = sample_messages(sink);
  const std::filesystem::path dir = fresh_dir("seed-boundary-stats");
  boundary_stats::BoundaryStatsRequest request{.records = messages,
                                               .json_path = dir / "boundary_stats.json",
                                               .bin_path = dir / ".boundary_stats.bin",
                                               .generation = "0123456789abcdef",
                                               .previous_generation = std::nullopt,
                                               .changed_sessions = nullptr,
                                               .force = true};
  if (!boundary_stats::build_boundary_stats(request)) return;
  std::ifstream in(dir / ".boundary_stats.bin", std::ios::binary);
  sink.add(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

// The file a flush writes after the sample fixtures were read.
void seed_intake_stats(const SeedSink& sink) {
  drain_intake();
  (void)sample_messages(sink);
  (void)intake_register("crush", token_id("/home/alice/.crush/crush.db", "s1"), "u:1:2:h:00");
  IntakeTallyRef noted = intake_register("gemini", "/home/alice/.gemini/tmp/x/chats/session-1.json", "s:1:2");
  IntakeTally::add(noted->seen, 3);
  IntakeTally::add(noted->empty_text);
  intake_note(*noted, "cannot read: gone");
  const std::filesystem::path file = fresh_dir("seed-intake-stats") / "intake_stats.json";
  if (!flush_intake_stats(file)) return;
  std::ifstream in(file, std::ios::binary);
  sink.add(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  // An older file, as the version 8 cache migration reads it: events counted
  // per source, by agents of each kind, and values of the wrong type.
  sink.add(R"({"version": 3, "files": {
  "/home/alice/.codex/sessions/2025/06/02/r.jsonl": {"agent": "codex", "events": 2},
  "/b": {"agent": "codex", "events": "3"},
  "/c": {"agent": "claude", "events": -1},
  "/d": {"agent": "claude", "events": 1.5},
  "kimi-id": {"agent": "kimi", "events": 3},
  "\u0000quorl-intake-token-v1\u0000[\"/db\",\"s1\"]": {"agent": "crush", "events": 1},
  "x": {"agent": "nosuch", "events": 4},
  "y": {"events": 5}
}})");
}

}  // namespace quorl::fuzz
