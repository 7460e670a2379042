/*
 * Checks how the blocks of a Codex message become one text, and how finished text is told apart as
 * a person's input or harness context. The tests are tables of inputs and wanted results, in which
 * an empty optional means that there is no usable text.
 */
#include "ingest/codex/message_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorl::ingest::codex {
namespace {

TEST(CodexMessageText, JoinsTheCountingBlocks) {
  const std::vector<Block> mixed{{"input_text", "a"}, {"input_image", "b"}, {"output_text", "c"}};
  // Both functions join with a newline. The first takes input_text and output_text and passes over
  // the image; the assistant form takes output_text alone.
  EXPECT_EQ(codex_content_text(mixed), "a\nc");
  EXPECT_EQ(codex_assistant_text(mixed), "c");

  const std::vector<Block> empty_first{{"text", ""}, {"text", "x"}, {std::nullopt, "y"}, {"text", std::nullopt}};
  EXPECT_EQ(codex_content_text(empty_first), "x");
  // An empty block after the first real text still adds its separator, hence two newlines in a
  // row. In empty_first the leading empty block adds none.
  const std::vector<Block> empty_later{{"text", "x"}, {"text", ""}, {"text", " y "}};
  EXPECT_EQ(codex_content_text(empty_later), "x\n\n y ");

  EXPECT_EQ(codex_content_text(std::vector<Block>{{"text", "  "}, {"input_text", "\n"}}), std::nullopt);
  EXPECT_EQ(codex_content_text(std::vector<Block>{{"Text", "x"}}), std::nullopt);
  EXPECT_EQ(codex_assistant_text(std::vector<Block>{{"input_text", "x"}}), std::nullopt);
  EXPECT_EQ(codex_content_text({}), std::nullopt);
}

TEST(CodexMessageText, HarnessContext) {
  struct Case {
    std::string_view text;
    bool want;
  };
  // Leading white space, U+3000 included, is skipped before a marker is matched, and case counts.
  // The user_instructions tag also counts further on in the text, but there only with its closing
  // bracket.
  for (auto [text, want] : std::initializer_list<Case>{
           {"  # AGENTS.md instructions for /w", true},
           {"# agents.md", false},
           {"\u3000<environment_context>", true},
           {"<INSTRUCTIONS>", true},
           {"<permissions instructions>", true},
           {"<turn_aborted>", true},
           {"<subagent_notification>", true},
           {"<goal_context", true},
           {"<codex_internal_context", true},
           {"<user_action>", true},
           {"<realtime_delegation", true},
           {"<image", true},
           {"<imag", false},
           {"please read <user_instructions> first", true},
           {"please read <user_instructions first", false},
           {"<user_instructions", true},
           {"fix the build", false},
           {"", false},
       }) {
    EXPECT_EQ(is_codex_harness_context(text), want) << text;
  }
}

TEST(CodexMessageText, SubmittedTextsMatchByTheGreatestNotGreater) {
  const SubmittedTexts submitted{"fix it", "fix the build"};
  struct Case {
    std::string_view text;
    bool want;
  };
  // "fix itself" sorts below "fix the build", so its one candidate is "fix it", which is a prefix
  // of it. "fix" sorts below both entries and has no candidate.
  for (auto [text, want] : std::initializer_list<Case>{
           {"fix the build now", true},
           {"  fix the build\n", true},
           {"fix itself", true},
           {"fix the car", false},  // "fix it" is the greatest not greater, and no prefix of it
           {"fix", false},
           {"a", false},
           {"zzz", false},
       }) {
    EXPECT_EQ(is_submitted_text(submitted, text), want) << text;
  }
  EXPECT_FALSE(is_submitted_text({}, "fix it"));
}

TEST(CodexMessageText, UnwrapsTheInputOfAPerson) {
  const SubmittedTexts submitted{"check links"};
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  // Input inside a delegation envelope needs no submission; it is trimmed and its entities are
  // decoded just once, so a doubly escaped bracket stays escaped. Other text must match a
  // submission and comes back unchanged, trailing spaces and entities included.
  for (const Case& c : std::initializer_list<Case>{
           {"<codex_delegation>\n<input> &amp;lt;b&amp;gt; &quot;q&quot; &apos;a&apos; &lt;i&gt; </input>",
            "&lt;b&gt; \"q\" 'a' <i>"},
           {" <realtime_delegation><input>not submitted at all</input>", "not submitted at all"},
           {"<codex_delegation><input>no end", std::nullopt},
           {"<codex_delegation><input>  </input>", std::nullopt},
           {"check links  ", "check links  "},
           {"check links &amp; more", "check links &amp; more"},
           {"something else", std::nullopt},
           {"<system-reminder>check links", std::nullopt},
           {"<environment_context>check links", std::nullopt},
       }) {
    EXPECT_EQ(codex_unwrap_input(submitted, std::string(c.text)), c.want) << c.text;
  }
  // Without recorded submissions every input that is not the harness's is
  // the person's.
  EXPECT_EQ(codex_unwrap_input({}, "anything"), "anything");
  EXPECT_EQ(codex_unwrap_input({}, "# AGENTS.md"), std::nullopt);
}

}  // namespace
}  // namespace quorl::ingest::codex
