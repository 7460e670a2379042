/*
 * Runs one event scan as a line of steps, each able to end it early with its own reply state. The
 * request is validated, the transcript signature is hashed, the eligible sessions are settled, and
 * one ScanContext is built from them. The event session then streams its rows into that context,
 * and the reply is drawn from it at the end. The checks after the session decide whether the
 * collected result may be returned, so they must stay between the session and the return. When no
 * agent is left to scan, a shorter proof replaces the session.
 */
#include "fallback_scan/scan_driver.h"

#include <bit>
#include <optional>

#include "cache/event_layout.h"
#include "digest.h"
#include "fallback_scan/census.h"
#include "fallback_scan/event_file.h"
#include "fallback_scan/scan_session.h"
#include "fallback_scan/validate.h"
#include "fs/state_files.h"
#include "index_run/markers.h"
#include "ownership/corpus_family.h"
#include "ownership/index_lock.h"
#include "text.h"

namespace quorl::fallback_scan {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t SIG_LIMIT = 4096;
constexpr uint64_t GENERATION_LIMIT = 4096;
constexpr uint64_t SAMPLE_EDGE = 512;

constexpr std::string_view SIG_MISSING = "transcript generation is missing";
constexpr std::string_view SIG_UNREADABLE = "transcript generation cannot be read: ";
constexpr std::string_view MOVED_BEFORE_SCAN = "transcript generation moved before the event scan";
constexpr std::string_view MOVED_DURING_SCAN = "transcript generation moved during the event scan";
constexpr std::string_view SESSIONS_MOVED = "published session metadata moved during the event scan";
constexpr std::string_view EMPTY_SCAN_MOVED = "published generations moved during the empty event scan";
constexpr std::string_view GENERATION_NOT_UTF8 = "event generation is not UTF-8";
constexpr std::string_view TOTALS_DISAGREE = "event verifier and matcher scan totals disagree";
constexpr std::string_view LEGACY_SURROGATES = "the event store contains legacy surrogate escapes";

std::string bitmap_hex(const std::vector<uint8_t>& bitmap) { return to_hex(bitmap.data(), bitmap.size()); }

// Counts the ones byte by byte: {0x05, 0x80} gives 2 + 1 = 3. The envelope reports the result as
// the number of matched sessions, which needs one bit per owner and no stray bits in the padding.
uint64_t set_bits(const std::vector<uint8_t>& bitmap) {
  uint64_t n = 0;
  for (uint8_t b : bitmap) n += uint64_t(std::popcount(b));
  return n;
}

// SHA-256 over each owner's agent, session and project, each preceded by its
// byte length as a little-endian u64.
std::string owner_order_digest(const std::vector<SessionOwner>& owners) {
  Sha256 sha;
  // The length in front keeps the field borders in the digest: agent "ab" with session "c" hashes
  // differently from agent "a" with session "bc".
  auto field = [&](std::string_view s) {
    uint64_t n = s.size();
    // The shifts put the lowest byte first whatever the platform's byte order: a length of 300 is
    // fed as 44, 1 and six zeros.
    for (int k = 0; k < 8; ++k) sha.update_u8(uint8_t(n >> (8 * k)));
    sha.update(s);
  };
  // Owners are hashed in the order given, so the same set in another order yields another digest.
  for (const SessionOwner& o : owners) {
    field(o.agent);
    field(o.session);
    field(o.project);
  }
  return to_hex(sha.finish());
}

// The empty scan opens no store; it proves instead that `.generation` still
// names the pinned generation and that nothing else moved.
bool empty_scan_holds(const fs::path& data_dir, const ScanRequest& req, const std::string& transcript,
                      const std::optional<FileEdges>& sessions_sample) {
  const fs::path generation = data_dir / EVENTS_DIR / EVENT_GENERATION_FILE;
  // The content read sits between two checked reads of the same file. Equal identities on both
  // sides tie the content to one file, so a replacement halfway through is noticed.
  auto before = read_plain_file_checked(generation, SAMPLE_EDGE);
  auto content = read_file_guarded(generation, GENERATION_LIMIT);
  auto after = read_plain_file_checked(generation, SAMPLE_EDGE);
  // Each read can fail or find no file, hence the two tests per result. Either case means the
  // pinned generation can no longer be shown to hold.
  if (!before || !*before || !content || !*content || !after || !*after) return false;
  if (!ownership::file_identity_eq(**before, **after) || **content != req.expected_event_generation) return false;
  // The sample exists only when the eligible sessions came from the published census; otherwise
  // the scan did not depend on that file.
  if (sessions_sample && !sessions_sample_unchanged(data_dir, *sessions_sample)) return false;
  auto again = read_transcript_generation(data_dir);
  return again && *again == transcript;
}

// The index rewrites `sessions.jsonl` before the proof and the signature that
// vouch for it, and withdraws the events store's proofs while it writes the
// store, so a scan meanwhile sees two generations or none: a move, not a
// store it cannot read. A running index holds the index lock.
bool publication_under_way(const fs::path& data_dir, std::string_view transcript) {
  auto again = read_transcript_generation(data_dir);
  // A signature that can no longer be read counts as a move here, because the caller read it
  // successfully a moment ago.
  if (!again || *again != transcript) return true;
  auto holder = read_lock_holder(data_dir / INDEX_LOCK_FILE, INDEX_LOCK_LABEL);
  // An unchanged signature does not rule out an index that has only just started, so the lock is
  // asked too. A lock that cannot be read is taken as held, which makes the answer a move.
  return !holder || *holder;
}

}  // namespace

// The digest covers the bytes alone, so rewriting the file with the same content is not a move. A
// failed read and an absent file get separate messages, but the scan answers both with
// integrity_error.
std::expected<std::string, std::string> read_transcript_generation(const fs::path& data_dir) {
  auto bytes = read_file_guarded(data_dir / index_run::INGEST_SIGNATURE_FILE, SIG_LIMIT);
  if (!bytes) return std::unexpected(std::string(SIG_UNREADABLE) + bytes.error().to_string());
  if (!*bytes) return std::unexpected(std::string(SIG_MISSING));
  return sha256_hex(**bytes);
}

ScanOutcome make_scan_outcome(ScanState state, std::string_view detail, std::string_view ingest_generation,
                              std::string_view event_generation) {
  ScanOutcome o;
  o.state = state;
  o.ingest_generation = ingest_generation;
  o.event_generation = event_generation;
  o.detail = std::string(detail);
  return o;
}

ScanOutcome finish_scan_envelope(ScanContext& ctx, std::string_view ingest_generation,
                                 std::string_view event_generation) {
  ScanOutcome o;
  o.ingest_generation = ingest_generation;
  o.event_generation = event_generation;
  o.scanned = ctx.scanned;
  ScanMatchTotals& m = o.matches;
  m.tools = ctx.matched.tools;
  m.phrase_tools = ctx.matched.phrase_tools;
  m.all_terms_tools = ctx.matched.all_terms_tools;
  m.all_terms_additions = ctx.matched.all_terms_additions;
  m.matched_sessions = set_bits(ctx.matched_owner_bitmap);
  m.eligible_sessions = ctx.eligible_owners.size();
  m.matched_owner_bitmap = bitmap_hex(ctx.matched_owner_bitmap);
  m.phrase_owner_bitmap = bitmap_hex(ctx.phrase_owner_bitmap);
  m.owner_order_sha256 = owner_order_digest(ctx.eligible_owners);

  // An integrity failure outranks legacy surrogates when both were seen. Both returns come after
  // the counters and bitmaps are filled and before the candidates are taken, so such a reply still
  // shows how far the scan got.
  if (ctx.integrity_failure) {
    o.state = ScanState::integrity_error;
    o.detail = *ctx.integrity_failure;
    return o;
  }
  if (ctx.legacy_surrogates) {
    o.state = ScanState::unsupported;
    o.detail = std::string(LEGACY_SURROGATES);
    return o;
  }
  o.state = ScanState::ok;
  o.candidates = take_ordered_candidates(ctx.retention);
  o.best_omitted = ctx.retention.best_omitted;
  // The cursor repeats the sort fields of the last candidate returned, so the next request can
  // continue after it. It is set only when something was left out; with nothing omitted the
  // envelope is complete and needs no cursor.
  if (o.best_omitted && !o.candidates.empty()) {
    const ScanCandidate& last = o.candidates.back();
    o.next_after = EnvelopeCursor{last.matched, last.upper_score, last.ts, last.session, last.ordinal};
  }
  o.envelope_complete = !o.best_omitted;
  return o;
}

ScanOutcome scan_fallback_events(const fs::path& data_dir, const ScanRequest& req) {
  const std::string_view pinned_ingest = req.expected_ingest_generation;
  const std::string_view pinned_events = req.expected_event_generation;
  auto outcome = [&](ScanState state, std::string_view detail) {
    return make_scan_outcome(state, detail, pinned_ingest, pinned_events);
  };

  if (auto refused = validate_scan_request(req)) return outcome(ScanState::unsupported, *refused);

  auto transcript = read_transcript_generation(data_dir);
  if (!transcript) return outcome(ScanState::integrity_error, transcript.error());
  // The pin is compared before any session or event data is read, so a stale request ends here.
  // The digest kept in transcript is the reference for the later checks.
  if (*transcript != pinned_ingest) return outcome(ScanState::generation_moved, MOVED_BEFORE_SCAN);

  // The request's own list is the default. With published_sessions it is replaced by the census,
  // which also supplies the published owners and the sample to compare later.
  std::vector<SessionOwner> eligible = req.eligible_sessions;
  std::optional<std::vector<SessionOwner>> published;
  std::optional<FileEdges> sessions_sample;
  if (req.eligibility == ScanEligibility::published_sessions) {
    auto census = read_published_census(data_dir, req.owner_filter);
    if (!census) {
      // The census error text is kept either way; only the state depends on whether an index was
      // publishing. A move can go away by itself, while unsupported says the published data cannot
      // serve this scan.
      const bool moved = publication_under_way(data_dir, *transcript);
      return outcome(moved ? ScanState::generation_moved : ScanState::unsupported, census.error());
    }
    eligible = std::move(census->eligible_owners);
    published = std::move(census->published_owners);
    sessions_sample = std::move(census->sessions_sample);
  }

  auto built = build_scan_context(req, std::move(eligible), std::move(published));
  if (!built) return outcome(ScanState::unsupported, built.error());
  // This refers into built, and the row callback below captures it by reference, so built must
  // stay alive and in place until the envelope is made.
  ScanContext& ctx = *built;

  const std::vector<std::string> agents = scan_agent_names(ctx);
  // The event session refuses an empty agent list, so this case must be settled before it is
  // opened.
  if (agents.empty()) {
    if (!empty_scan_holds(data_dir, req, *transcript, sessions_sample)) {
      return outcome(ScanState::generation_moved, EMPTY_SCAN_MOVED);
    }
    return finish_scan_envelope(ctx, pinned_ingest, pinned_events);
  }

  auto session = open_event_scan_session(data_dir / EVENTS_DIR, pinned_events, agents,
                                         [&](const EventScanRow& row) { verify_and_match_event_file(ctx, row); });
  if (!session) {
    const EventScanFailure& f = session.error();
    // Missing proofs have two causes that the session cannot tell apart by itself. Only this exact
    // message is looked at again, and it becomes a move when an index is publishing; other
    // failures keep the state the session gave them.
    if (f.state == ScanState::unsupported && f.message == PROOFS_NOT_CURRENT &&
        publication_under_way(data_dir, *transcript)) {
      return outcome(ScanState::generation_moved, f.message);
    }
    return outcome(f.state, f.message);
  }

  // These checks must follow the last row: made earlier, they would miss a change that happened
  // while rows were still being matched.
  if (sessions_sample && !sessions_sample_unchanged(data_dir, *sessions_sample)) {
    return outcome(ScanState::generation_moved, SESSIONS_MOVED);
  }
  auto transcript_after = read_transcript_generation(data_dir);
  if (!transcript_after) return outcome(ScanState::integrity_error, transcript_after.error());
  if (*transcript_after != *transcript) return outcome(ScanState::generation_moved, MOVED_DURING_SCAN);
  if (!is_valid_utf8(session->generation)) return outcome(ScanState::integrity_error, GENERATION_NOT_UTF8);

  ScanOutcome envelope = finish_scan_envelope(ctx, pinned_ingest, session->generation);
  const ScanTotals& t = envelope.scanned;
  // The context and the session count sessions, events and bytes independently. A difference means
  // a row was skipped or counted differently on one side, so the whole result is dropped,
  // candidates included.
  if (t.sessions != session->rows || t.events != session->events || t.bytes != session->bytes) {
    return outcome(ScanState::integrity_error, TOTALS_DISAGREE);
  }
  return envelope;
}

}  // namespace quorl::fallback_scan
