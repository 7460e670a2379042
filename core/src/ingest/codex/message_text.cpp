/*
 * Extracts the text of message blocks and decides whether it is real user input or context
 * inserted by the harness. Block text is joined by type first; a joined user text can then go
 * through the unwrapping step, which returns a delegated task, the text itself or nothing. That
 * step combines the marker tests with the set of submitted texts, which is searched by order and
 * so must be sorted by bytes.
 */
#include "ingest/codex/message_text.h"

#include <algorithm>
#include <array>

#include "ingest/helpers.h"
#include "text.h"

namespace quorl::ingest::codex {
namespace {

// Tag markers leave out the closing ">", so a tag with attributes matches as well.
constexpr std::array<std::string_view, 13> HARNESS_MARKERS{"# AGENTS.md",
                                                           "<environment_context",
                                                           "<INSTRUCTIONS",
                                                           "<permissions",
                                                           "<user_instructions",
                                                           "<turn_aborted",
                                                           "<subagent_notification",
                                                           "<goal_context",
                                                           "<codex_internal_context",
                                                           "<codex_delegation",
                                                           "<realtime_delegation",
                                                           "<user_action",
                                                           "<image"};

constexpr std::array<std::string_view, 2> DELEGATION_MARKERS{"<codex_delegation", "<realtime_delegation"};

template <size_t N>
std::optional<std::string> join_blocks(std::span<const Block> blocks, const std::array<std::string_view, N>& types) {
  std::string text;
  for (const Block& b : blocks) {
    if (!b.type || !b.text || std::find(types.begin(), types.end(), *b.type) == types.end()) continue;
    // The test looks at the text so far, so empty leading blocks add no newline: "", "a", "b"
    // gives "a", a newline and "b". An empty block after some text still adds one.
    if (!text.empty()) text += '\n';
    text += *b.text;
  }
  // Trimming serves only to detect blank text; the joined text is returned with its outer white
  // space.
  if (trim_white_space(text).empty()) return std::nullopt;
  return text;
}

bool starts_with_any(std::string_view s, std::span<const std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return s.starts_with(p); });
}

// Replaces every `from` by `to`, left to right, in one copy (replacing in
// place would move the tail once per occurrence).
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  size_t done = 0;
  // The search resumes after the replaced part in the source, so inserted text is not scanned
  // again. The pattern must not be empty, or the position would never advance.
  for (; at != std::string::npos; at = s.find(from, done)) {
    out.append(s, done, at - done);
    out.append(to);
    done = at + from.size();
  }
  out.append(s, done);
  s = std::move(out);
}

// "&amp;" last, so that an escaped entity stays an entity.
std::string unescape_entities(std::string_view text) {
  std::string s(text);
  replace_all(s, "&lt;", "<");
  replace_all(s, "&gt;", ">");
  replace_all(s, "&quot;", "\"");
  replace_all(s, "&apos;", "'");
  // "&amp;lt;" becomes "&lt;" here and stays so; decoded first, it would have gone on to become
  // "<".
  replace_all(s, "&amp;", "&");
  return s;
}

// The trimmed task between "<input>" and "</input>" of a delegation wrapper.
std::optional<std::string> delegated_task(std::string_view s) {
  constexpr std::string_view OPEN = "<input>", CLOSE = "</input>";
  size_t open = s.find(OPEN);
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view rest = s.substr(open + OPEN.size());
  size_t close = rest.find(CLOSE);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view task = trim_white_space(rest.substr(0, close));
  if (task.empty()) return std::nullopt;
  // Entities are decoded only after the cut, so an escaped "&lt;/input&gt;" inside the task does
  // not end it early.
  return unescape_entities(task);
}

}  // namespace

std::optional<std::string> codex_content_text(std::span<const Block> blocks) {
  static constexpr std::array<std::string_view, 3> TYPES{"text", "input_text", "output_text"};
  return join_blocks(blocks, TYPES);
}

std::optional<std::string> codex_assistant_text(std::span<const Block> blocks) {
  // Unlike the general reader above, this leaves out "input_text" blocks.
  static constexpr std::array<std::string_view, 2> TYPES{"text", "output_text"};
  return join_blocks(blocks, TYPES);
}

bool is_codex_harness_context(std::string_view text) {
  const std::string_view s = trim_start_white_space(text);
  // The complete tag counts anywhere in the text, while the markers count only at its start.
  return starts_with_any(s, HARNESS_MARKERS) || s.find("<user_instructions>") != std::string_view::npos;
}

bool is_submitted_text(const SubmittedTexts& submitted, std::string_view text) {
  const std::string_view t = trim_white_space(text);
  // The first submitted text greater than t; the one before it is the greatest
  // not greater.
  auto after = std::upper_bound(submitted.begin(), submitted.end(), t,
                                [](std::string_view a, const std::string& b) { return a < std::string_view(b); });
  if (after == submitted.begin()) return false;
  // Only this one neighbour is compared, and the text may run on past it: with "fix it" and "run
  // tests" submitted, "run tests now" finds "run tests" and matches.
  return t.starts_with(*std::prev(after));
}

std::optional<std::string> codex_unwrap_input(const SubmittedTexts& submitted, std::string text) {
  const std::string_view s = trim_start_white_space(text);
  // This must come before the harness test, whose markers include both delegation tags and would
  // drop the task with its wrapper. A wrapper without a usable task falls through and is dropped
  // there. An extracted task skips the submitted check.
  if (starts_with_any(s, DELEGATION_MARKERS)) {
    if (auto task = delegated_task(s)) return task;
  }
  if (is_injected_text(text) || is_codex_harness_context(text)) return std::nullopt;
  // With no submitted texts there is nothing to compare against, so the text is kept.
  if (!submitted.empty() && !is_submitted_text(submitted, text)) return std::nullopt;
  return text;
}

}  // namespace quorl::ingest::codex
