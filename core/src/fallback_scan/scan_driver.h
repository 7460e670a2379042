#pragma once
// The fallback event scan from a parsed request to its reply. It takes no
// lock: it pins three published states and proves afterwards that none of
// them moved. The transcript generation (SHA-256 of `.ingest.sig`) is read
// before and after, the census's sample of `sessions.jsonl` is compared after
// the scan, and the events store is read inside one transaction whose
// generation and proofs are checked before the first row and after the last.
// Any move answers "generation_moved"; nothing is ever written.

#include <filesystem>
#include <string>
#include <string_view>

#include "fallback_scan/context.h"
#include "fallback_scan/reply.h"
#include "fallback_scan/request.h"

namespace quorl::fallback_scan {

// Never fails: every refusal, move or inconsistency is a reply state.
ScanOutcome scan_fallback_events(const std::filesystem::path& data_dir, const ScanRequest& request);

// The lowercase hex SHA-256 of `.ingest.sig` as it is, or "transcript
// generation is missing" / "transcript generation cannot be read: {}".
std::expected<std::string, std::string> read_transcript_generation(const std::filesystem::path& data_dir);

// All counters 0, texts empty, no candidates or cursors, not complete.
ScanOutcome make_scan_outcome(ScanState state, std::string_view detail, std::string_view ingest_generation,
                              std::string_view event_generation);

// The reply of a scan that ran: counters, owner bitmaps and digest always;
// candidates and cursors only when no integrity failure or legacy surrogate
// was seen. Consumes the context's candidates.
ScanOutcome finish_scan_envelope(ScanContext& ctx, std::string_view ingest_generation,
                                 std::string_view event_generation);

}  // namespace quorl::fallback_scan
