#pragma once
// How the fallback scan sees one published event: a lenient view of the six
// fields it uses, the one searchable text it renders from them, and the text
// search primitives the matcher and the refined scorer share (ASCII-folded
// token counting and phrase finding over folded characters).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/reader.h"

namespace quorl::fallback_scan {

// One event line as the scan reads it. Every field is optional and a value of
// the wrong type reads as absent. Texts point into the line or into the
// parser that decoded it (escaped strings), so they live as long as both.
// The array form of a line lists the fields in this order.
struct EventView {
  std::optional<int64_t> ts;
  std::optional<std::string_view> kind;
  std::optional<std::string_view> name;
  std::optional<std::string_view> input;
  std::optional<std::string_view> output;
  std::optional<bool> ok;
};

// Field readers over one decoded JSON value: the value when it has the
// field's type (an integer literal within i64 for `ts`), else absent.
std::optional<int64_t> read_lenient_ts(json::View v);
std::optional<std::string_view> read_lenient_text(json::View v);
std::optional<bool> read_lenient_ok(json::View v);

// The searchable text of one event: "{head}[ [failed]][: {input}]" and, when
// there is output, a line feed and the output; the whole trimmed when output
// was appended. Positions are characters.
struct RenderedEvent {
  std::string text;
  bool has_output = false;
  uint64_t output_start = 0;  // where the output starts in `text` (when has_output)
  uint64_t text_chars = 0;    // characters of `text` (when has_output)
  bool has_unicode_space = false;  // a source text holds non-ASCII white space
};

// Nothing for a "control" event: those are never matched. The `_into` form
// reuses `out`'s buffer and returns false for a control event.
std::optional<RenderedEvent> render_event_text(const EventView& event);
bool render_event_text_into(const EventView& event, RenderedEvent& out);

// True when `s` holds White_Space at U+0085 or above.
bool has_non_ascii_white_space(std::string_view s);

// One character as the phrase matcher sees it: ASCII letters lowercased,
// ASCII digits kept, dotted/dotless I to "i", long s to "s", the Kelvin sign
// to "k", everything else 0xFF; `word` says whether it is alphanumeric.
struct FoldedChar {
  uint8_t byte = 0xFF;
  bool word = false;
  bool operator==(const FoldedChar&) const = default;
};

inline constexpr uint8_t UNFOLDED = 0xFF;

FoldedChar fold_char(char32_t c);
// Folds the character at `text[i]` and advances `i` past it.
FoldedChar next_folded_char(std::string_view text, size_t& i);
std::vector<FoldedChar> fold_text(std::string_view text);
// The same into a caller's vector (cleared first), for loops that reuse it.
void fold_text_into(std::string_view text, std::vector<FoldedChar>& out);

// First byte offset at or after `from` where `needle` occurs in `hay`, ASCII
// letters compared without case and every other byte exactly; npos when
// none. `needle` must be lowercase.
size_t find_ascii_ci(std::string_view hay, std::string_view needle, size_t from = 0);

struct TokenOccurrences {
  uint64_t count = 0;
  bool found = false;
  uint64_t first_start = 0;  // character positions of the first occurrence
  uint64_t first_end = 0;
  bool operator==(const TokenOccurrences&) const = default;
};

// Non-overlapping occurrences of a lowercase, non-empty needle in `text`
// (case folded as by fold_char); `first_only` stops at the first.
TokenOccurrences count_token_occurrences(std::string_view needle, std::string_view text, bool first_only);

struct PhraseOccurrence {
  std::vector<std::pair<uint64_t, uint64_t>> spans;  // one [start, end) per token
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const PhraseOccurrence&) const = default;
};

// The first occurrence at or after `from` of the tokens in order, each token
// on consecutive folded characters and the tokens separated by any number
// (zero included) of separator characters.
std::optional<PhraseOccurrence> find_phrase_occurrence(const std::vector<FoldedChar>& folded,
                                                       std::span<const std::string> tokens, uint64_t from);

}  // namespace quorl::fallback_scan
