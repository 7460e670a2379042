#pragma once
// One published event row, verified and taken apart for matching: the row
// must belong to the owner its name says (and, with a census, agree with it;
// the row of a session without a published row is only not eligible), rows
// and lines that cannot hold a match are skipped on their raw bytes, and
// each remaining line is decoded leniently into an EventView, filtered by the
// requested time range and the caller's own recent turns, and handed to the
// matcher.
//
// The byte prefilter must never drop an event that matches: anchors avoid the
// letters i, k and s (which fold from non-ASCII letters) and the words the
// rendering adds, and any "\u" escape bypasses it because an escape can hide
// an anchor's letters from a byte test.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fallback_scan/context.h"
#include "fallback_scan/event_text.h"
#include "fallback_scan/scan_session.h"
#include "json/reader.h"

namespace quorl::fallback_scan {

// Counts the row, checks its identity (recording an integrity failure in the
// context when it breaks one), and matches its events. Never fails as a call.
void verify_and_match_event_file(ScanContext& ctx, const EventScanRow& row);

// The owner's agent and session equal the row's, bytewise.
bool owner_matches_row(const SessionOwner& owner, const EventScanRow& row);

// `needle` (lowercase, non-empty) occurs in `hay`, ASCII letters compared
// without case.
bool contains_ascii_ci(std::string_view hay, std::string_view needle);

// Four hexadecimal digits (either case) at `pos`; nothing when fewer remain or
// one is not a digit.
std::optional<uint16_t> parse_hex4(std::string_view bytes, size_t pos);

// True when a line holds a \u escape of a lone UTF-16 surrogate inside a
// string, the mark of a legacy writer.
bool has_legacy_surrogate(std::string_view line);

// Decodes event lines, reusing its buffers from line to line. A line is one
// JSON object (keys exact; unknown keys skipped with their values; a known
// key twice refused) or an array of at most six fields in EventView order;
// white space may surround it. The view's texts live until the next call.
class EventLineDecoder {
 public:
  // Nothing when the line does not decode.
  std::optional<EventView> decode(std::string_view line);

 private:
  std::optional<EventView> read_view(json::View v, bool patched);
  json::Parser parser_;
  std::string patched_;
  std::vector<size_t> lone_escapes_;
};

}  // namespace quorl::fallback_scan
