#pragma once
// The text of codex messages, and which user inputs a person typed. The codex
// harness sends much in the user's role (instructions files, environment
// descriptions, permission notes, delegated tasks, images); a rollout records
// what the person submitted separately, and only input matching one of those
// submissions becomes a human turn.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/codex/records.h"

namespace quorl::ingest::codex {

// Joins the texts of the blocks of type "text", "input_text" and "output_text"
// with line feeds; nothing when the result is blank. Returned untrimmed.
std::optional<std::string> codex_content_text(std::span<const Block> blocks);
// The same over "text" and "output_text" only: what the assistant said.
std::optional<std::string> codex_assistant_text(std::span<const Block> blocks);

// The text, with leading white space skipped, begins with one of the harness
// markers ("# AGENTS.md", "<environment_context", "<permissions", ...), or
// holds "<user_instructions>" anywhere.
bool is_codex_harness_context(std::string_view text);

// The submitted texts of a rollout: trimmed, empty ones dropped, sorted by
// bytes, without duplicates.
using SubmittedTexts = std::vector<std::string>;

// The trimmed text begins with the greatest submitted text not greater than
// it (an equal text counts); false with no submitted texts.
bool is_submitted_text(const SubmittedTexts& submitted, std::string_view text);

// The person's text of a user input: the unescaped task of a delegation
// wrapper, else the text itself unless it is injected, harness context, or
// (when the rollout recorded submissions) not submitted.
std::optional<std::string> codex_unwrap_input(const SubmittedTexts& submitted, std::string text);

}  // namespace quorl::ingest::codex
