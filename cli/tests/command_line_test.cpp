/*
 * Checks what parse_args makes of a command line: either a CliCommand to carry out, or a CliExit
 * with a status and the text for standard output and standard error. Arguments go through one
 * helper that puts a program path in front, and tables of cases then compare the result with the
 * expected value. Three outcomes are held apart: a parsed command, an answer on standard output
 * with status 0 (help and version), and a usage error on standard error with status 2. The tests
 * share no state, so they can run in any order, and each table row stands by itself.
 */
#include <gtest/gtest.h>

#include <limits>

#include "command_line.h"

namespace quorl::cli {
namespace {

using Args = std::vector<std::string>;

}  // namespace

// GoogleTest finds this by argument-dependent lookup, which does not see into an unnamed
// namespace. That is why the unnamed namespace is closed above and opened again below; inside it,
// failures would not use this form. The texts are written raw, so their line breaks show as line
// breaks.
void PrintTo(const CliExit& e, std::ostream* os) {
  *os << "{status " << e.status << ", out \"" << e.out << "\", err \"" << e.err << "\"}";
}

namespace {

// Takes its own copy of the arguments, since it inserts the program path in front and the callers
// still need their rows unchanged for the failure text. The path has directories, while the
// expected usage lines say just "quorl-engine".
std::variant<CliCommand, CliExit> parse(Args args) {
  args.insert(args.begin(), "/usr/local/bin/quorl-engine");
  return parse_args(args);
}

// Brackets keep empty values and spaces visible in a failure: index, --agent and an empty value
// give "[index][--agent][]". No arguments at all give an empty string.
std::string joined(const Args& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "]";
  return out;
}

// Each row must parse to a command equal to `want`. Variants are equal only if they hold the same
// alternative, so the right values under the wrong command fail too.
TEST(CommandLine, MapsEveryCommandAndOption) {
  struct Case {
    Args args;
    CliCommand want;
  };
  // The number rows sit on the edges of the ranges: 4294967295 is the largest 32-bit value and
  // 18446744073709551615 the largest 64-bit one, and 0 is accepted as well. Leading zeros do not
  // mean octal or an error: "007" gives 7. The next higher numbers are in the table of refused
  // input below, so a changed limit has to be changed in both.
  const Case cases[] = {
      {{"index"}, IndexCommand{"all", false, false}},
      {{"index", "--agent", "codex", "--full", "--emit-rows"}, IndexCommand{"codex", true, true}},
      {{"index", "--agent=pi"}, IndexCommand{"pi", false, false}},
      // Text values may be empty and keep their spaces; "=" may also appear inside them.
      {{"index", "--agent="}, IndexCommand{"", false, false}},
      {{"index", "--agent", ""}, IndexCommand{"", false, false}},
      {{"index", "--agent= a=b "}, IndexCommand{" a=b ", false, false}},
      {{"detect"}, DetectCommand{}},
      {{"stores"}, StoresCommand{false, false, false, std::nullopt}},
      {{"stores", "--paths", "--tokens"}, StoresCommand{true, true, false, std::nullopt}},
      {{"stores", "--audit"}, StoresCommand{false, false, true, std::nullopt}},
      {{"stores", "--audit", "--agent", "claude"}, StoresCommand{false, false, true, "claude"}},
      {{"boundary-rank"}, BoundaryRankCommand{false}},
      {{"boundary-rank", "--serve"}, BoundaryRankCommand{true}},
      {{"__fallback-event-scan"}, FallbackEventScanCommand{}},
      {{"semantic-q8-build", "--embeddings", "e.f32", "--meta=m.json", "--groups", "g.json",
        "--output-dir", "out", "--numeric-groups"},
       SemanticQ8BuildCommand{"e.f32", "m.json", "g.json", "out", true}},
      {{"semantic-q8-build", "--output-dir", "o", "--groups", "g", "--meta", "m", "--embeddings", "e"},
       SemanticQ8BuildCommand{"e", "m", "g", "o", false}},
      {{"semantic-q8-serve", "--artifact", "a.q8"}, SemanticQ8ServeCommand{"a.q8", std::nullopt, std::nullopt}},
      {{"semantic-q8-serve", "--artifact", "a.q8", "--groups", "g"}, SemanticQ8ServeCommand{"a.q8", "g", std::nullopt}},
      {{"semantic-q8-serve", "--set", "s.json"}, SemanticQ8ServeCommand{std::nullopt, std::nullopt, "s.json"}},
      // Combinations are the command's to refuse, with its own message and status.
      {{"semantic-q8-serve"}, SemanticQ8ServeCommand{}},
      {{"semantic-q8-serve", "--set", "s", "--groups", "g"}, SemanticQ8ServeCommand{std::nullopt, "g", "s"}},
      {{"index-lock-contract", "describe"}, IndexLockContractCommand{DescribeLockCommand{}}},
      {{"index-lock-contract", "render", "--pid", "0", "--start", "st", "--token", "tk", "--label", "",
        "--time-ms", "18446744073709551615"},
       IndexLockContractCommand{RenderLockCommand{0, "st", "tk", "", std::numeric_limits<uint64_t>::max()}}},
      {{"index-lock-contract", "render", "--pid=4294967295", "--start=", "--token=t", "--label=quorl",
        "--time-ms=007"},
       IndexLockContractCommand{RenderLockCommand{4294967295u, "", "t", "quorl", 7}}},
      // A lock path is any bytes the system allows, not only UTF-8.
      {{"index-lock-contract", "hold", "--path", "/tmp/\xff.lock", "--label", "front end", "--timeout-ms", "0"},
       IndexLockContractCommand{HoldLockCommand{"/tmp/\xff.lock", "front end", 0}}},
  };
  for (const Case& c : cases) {
    auto parsed = parse(c.args);
    // Stops the test here, because std::get<CliCommand> below would throw on an exit. Reading the
    // CliExit in the message is fine, as the message is evaluated only once the check has failed.
    ASSERT_TRUE(std::holds_alternative<CliCommand>(parsed))
        << joined(c.args) << "\n" << std::get<CliExit>(parsed).err;
    EXPECT_TRUE(std::get<CliCommand>(parsed) == c.want) << joined(c.args);
  }
}

// Every misuse must give status 2, nothing on standard output, and a message, a usage line and a
// closing hint on standard error.
TEST(CommandLine, RejectsMisuseWithMessageAndUsageLine) {
  struct Case {
    Args args;
    std::string message;  // first line of standard error
    std::string usage;    // the usage line that follows it
  };
  const std::string render_usage = "Usage: quorl-engine index-lock-contract render [OPTIONS]";
  const std::string hold_usage = "Usage: quorl-engine index-lock-contract hold [OPTIONS]";
  // The text options of `render` with acceptable values, so that the numbers a row adds are the
  // only thing wrong with it.
  const Args render_rest = {"--start", "s", "--token", "t", "--label", "l"};
  // Builds a whole `render` call around the given number options. With --pid 1 alone it yields
  // index-lock-contract render --start s --token t --label l --pid 1, where only --time-ms is
  // missing, and so the row can expect exactly that message.
  auto render = [&](Args numbers) {
    Args a = {"index-lock-contract", "render"};
    a.insert(a.end(), render_rest.begin(), render_rest.end());
    a.insert(a.end(), numbers.begin(), numbers.end());
    return a;
  };
  // The usage line is that of the innermost command reached: "index detect" fails under `index`,
  // since a second command name is just an unexpected argument there. 4294967296 and
  // 18446744073709551616 are one above the limits. Signs, a hex prefix, a leading space and an
  // empty number are refused rather than trimmed or converted. In "\xc3(" the first byte announces
  // a second one that "(" cannot be, and \xff never occurs in UTF-8; the same byte is accepted in
  // a lock path above.
  const Case cases[] = {
      {{"bogus"}, "The following argument was not expected: bogus", "Usage: quorl-engine [OPTIONS] SUBCOMMAND"},
      {{"--bogus"}, "The following argument was not expected: --bogus", "Usage: quorl-engine [OPTIONS] SUBCOMMAND"},
      {{"index", "--version"}, "The following argument was not expected: --version", "Usage: quorl-engine index [OPTIONS]"},
      {{"index", "-V"}, "The following argument was not expected: -V", "Usage: quorl-engine index [OPTIONS]"},
      {{"index", "detect"}, "The following argument was not expected: detect", "Usage: quorl-engine index [OPTIONS]"},
      {{"index", "--agent"}, "--agent: 1 required AGENT missing", "Usage: quorl-engine index [OPTIONS]"},
      {{"index", "--agent", "a", "--agent", "b"}, "--agent: At Most 1 required but received 2",
       "Usage: quorl-engine index [OPTIONS]"},
      {{"index", "--agent", "\xc3("}, "--agent: the value is not valid UTF-8", "Usage: quorl-engine index [OPTIONS]"},
      {{"index", "--full=false"}, "--full: the flag takes no value", "Usage: quorl-engine index [OPTIONS]"},
      {{"index", "--full=true"}, "--full: the flag takes no value", "Usage: quorl-engine index [OPTIONS]"},
      {{"index", "--emit-rows="}, "--emit-rows: the flag takes no value", "Usage: quorl-engine index [OPTIONS]"},
      {{"stores", "--agent", "claude"}, "--agent requires --audit", "Usage: quorl-engine stores [OPTIONS]"},
      {{"stores", "--audit", "--paths"}, "--paths excludes --audit", "Usage: quorl-engine stores [OPTIONS]"},
      {{"stores", "--tokens", "--audit"}, "--tokens excludes --audit", "Usage: quorl-engine stores [OPTIONS]"},
      {{"semantic-q8-build", "--embeddings", "e", "--meta", "m", "--groups", "g"}, "--output-dir is required",
       "Usage: quorl-engine semantic-q8-build [OPTIONS]"},
      {{"index-lock-contract", "nope"}, "The following argument was not expected: nope",
       "Usage: quorl-engine index-lock-contract [OPTIONS] SUBCOMMAND"},
      {render({"--pid", "4294967296", "--time-ms", "1"}),
       "--pid: '4294967296' is not an unsigned decimal number from 0 to 4294967295", render_usage},
      {render({"--pid=-1", "--time-ms", "1"}), "--pid: '-1' is not an unsigned decimal number from 0 to 4294967295",
       render_usage},
      {render({"--pid", "0x10", "--time-ms", "1"}), "--pid: '0x10' is not an unsigned decimal number from 0 to 4294967295",
       render_usage},
      {render({"--pid", " 5", "--time-ms", "1"}), "--pid: ' 5' is not an unsigned decimal number from 0 to 4294967295",
       render_usage},
      {render({"--pid", "", "--time-ms", "1"}), "--pid: '' is not an unsigned decimal number from 0 to 4294967295",
       render_usage},
      {render({"--pid", "1", "--time-ms", "18446744073709551616"}),
       "--time-ms: '18446744073709551616' is not an unsigned decimal number from 0 to 18446744073709551615",
       render_usage},
      {render({"--pid", "1"}), "--time-ms is required", render_usage},
      {{"index-lock-contract", "hold", "--path", "", "--label", "x", "--timeout-ms", "1"},
       "--path: the path must not be empty", hold_usage},
      {{"index-lock-contract", "hold", "--path=", "--label", "x", "--timeout-ms", "1"},
       "--path: the path must not be empty", hold_usage},
      {{"index-lock-contract", "hold", "--path", "p", "--label", "\xff", "--timeout-ms", "1"},
       "--label: the value is not valid UTF-8", hold_usage},
      {{"index-lock-contract", "hold", "--path", "p", "--label", "x", "--timeout-ms", "+1"},
       "--timeout-ms: '+1' is not an unsigned decimal number from 0 to 18446744073709551615", hold_usage},
      {{"help", "nope"}, "the subcommand 'nope' wasn't recognized", "Usage: quorl-engine help [OPTIONS] [COMMAND...]"},
      // What the parser echoes is made printable.
      {{"\x1b[31m"}, "The following argument was not expected: \\u001b[31m", "Usage: quorl-engine [OPTIONS] SUBCOMMAND"},
  };
  for (const Case& c : cases) {
    auto parsed = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(parsed)) << joined(c.args);
    const CliExit& exit = std::get<CliExit>(parsed);
    EXPECT_EQ(exit.status, 2) << joined(c.args);
    EXPECT_EQ(exit.out, "") << joined(c.args);
    // Compares the whole text, so an extra line or a missing final line break fails too. The first
    // row expects its message, then "Usage: quorl-engine [OPTIONS] SUBCOMMAND", then the hint.
    EXPECT_EQ(exit.err, c.message + "\n" + c.usage + "\nRun with --help for more information.\n")
        << joined(c.args);
  }
}

// An ASSERT cannot be used in a function that returns a value, so an unexpected command is
// recorded as a failure and answered with status -1. No test expects that status, and the caller
// can go on without std::get throwing.
CliExit exit_of(const Args& args) {
  auto parsed = parse(args);
  EXPECT_TRUE(std::holds_alternative<CliExit>(parsed)) << joined(args);
  return std::holds_alternative<CliExit>(parsed) ? std::get<CliExit>(parsed) : CliExit{-1, "", ""};
}

TEST(CommandLine, HelpAndVersionGoToStandardOutput) {
  // The version option counts only before a command: "-V index" prints the version, while "index
  // -V" is among the refused rows above.
  for (const Args& args : {Args{"--version"}, Args{"-V"}, Args{"-V", "index"}}) {
    EXPECT_EQ(exit_of(args), (CliExit{0, "quorl-engine 0.3.0\n", ""})) << joined(args);
  }
  const CliExit root = exit_of({"--help"});
  EXPECT_EQ(root.status, 0);
  EXPECT_TRUE(root.out.starts_with("ingest agent chat transcripts into the quorl index\n"
                                   "Usage: quorl-engine [OPTIONS] SUBCOMMAND\n"))
      << root.out;
  // The line break and indent tie each name to the start of a list entry. The space after "index"
  // matters too: without it an "index-lock-contract" entry would also match.
  for (const char* shown : {"\n  index ", "\n  detect ", "\n  stores ", "\n  boundary-rank ",
                            "\n  semantic-q8-build ", "\n  semantic-q8-serve ", "-V,--version"})
    EXPECT_NE(root.out.find(shown), std::string::npos) << shown;
  // These two are left out of the root list but still parse, and they answer with their own help
  // when asked by name, as the cases below show.
  for (const char* hidden : {"__fallback-event-scan", "index-lock-contract"})
    EXPECT_EQ(root.out.find(hidden), std::string::npos) << hidden;
  EXPECT_EQ(exit_of({"-h"}), root);
  EXPECT_EQ(exit_of({"help"}), root);

  // Each way of asking for a command's help gives the same text.
  struct Case {
    Args ask, same_as;
    // Pieces that must occur in the help text, and pieces that must not.
    std::vector<std::string> shown, hidden;
  };
  // Options can be accepted yet kept out of the help: `stores` takes --audit and --agent but shows
  // neither. The last row puts --help before the command and still gets that command's help, not
  // the root one. The `index` row fixes the default "all", which the first table expects when no
  // agent is given.
  const Case cases[] = {
      {{"stores", "--help"}, {"help", "stores"}, {"--paths", "--tokens"}, {"--audit", "--agent", "Excludes"}},
      {{"index", "-h"}, {"help", "index"},
       {"Usage: quorl-engine index [OPTIONS]",
        "--agent AGENT=all           Which agent to ingest: claude | codex | opencode | antigravity | kimi | "
        "cline | gemini | crush | cursor | pi (includes oh-my-pi/omp) | all\n",
        "--full ", "--emit-rows "},
       {"--version"}},
      {{"index-lock-contract", "render", "--help"}, {"help", "index-lock-contract", "render"},
       {"Usage: quorl-engine index-lock-contract render [OPTIONS]", "--pid PID REQUIRED", "--start START",
        "--token TOKEN", "--label LABEL", "--time-ms TIME_MS"},
       {}},
      {{"semantic-q8-serve", "--help"}, {"help", "semantic-q8-serve"},
       {"--artifact ARTIFACT", "--groups GROUPS", "--set SET"}, {"Needs", "Excludes"}},
      {{"--help", "__fallback-event-scan"}, {"help", "__fallback-event-scan"},
       {"Usage: quorl-engine __fallback-event-scan [OPTIONS]"}, {}},
  };
  for (const Case& c : cases) {
    const CliExit got = exit_of(c.ask);
    EXPECT_EQ(got.status, 0) << joined(c.ask);
    EXPECT_EQ(got.err, "") << joined(c.ask);
    // Compares status and both texts with the other way of asking, so the pieces looked for below
    // need checking in one of them only.
    EXPECT_EQ(got, exit_of(c.same_as)) << joined(c.ask);
    for (const auto& s : c.shown) EXPECT_NE(got.out.find(s), std::string::npos) << joined(c.ask) << ": " << s;
    for (const auto& s : c.hidden) EXPECT_EQ(got.out.find(s), std::string::npos) << joined(c.ask) << ": " << s;
  }
}

// Naming no command where one is needed gives the same text as asking for help, but as an error:
// status 2, on standard error, with standard output empty. This holds for the root and for a
// command that has subcommands of its own.
TEST(CommandLine, MissingCommandAnswersWithHelpAsUsageError) {
  const CliExit none = exit_of({});
  EXPECT_EQ(none, (CliExit{2, "", exit_of({"--help"}).out}));
  const CliExit lock = exit_of({"index-lock-contract"});
  EXPECT_EQ(lock, (CliExit{2, "", exit_of({"help", "index-lock-contract"}).out}));
  for (const char* sub : {"\n  describe", "\n  render", "\n  hold"})
    EXPECT_NE(lock.err.find(sub), std::string::npos) << sub;
}

}  // namespace
}  // namespace quorl::cli
