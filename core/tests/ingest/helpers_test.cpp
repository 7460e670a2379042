/*
 * Pins down the small text, time and path helpers used in reading sources, mostly as tables of
 * input and wanted result. The tables hold the edge cases, so a change of a rule shows up as a
 * single named row. Two groups need more than a table: the home name is tested in child processes,
 * because it is fixed once per process, and the file stamps need real files with chosen times.
 */
#include "ingest/helpers.h"
#include "ingest/source_names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "json/reader.h"
#include "support/temp_tree.h"

namespace quorl::ingest {
namespace {

namespace stdfs = std::filesystem;

// `n` counts repetitions, not bytes: 900 times a two-byte character gives 1800 bytes, which the
// tests use to tell character limits from byte limits.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Rejected text gives 0, the same value as the epoch itself, so a caller cannot tell the two
// apart. An offset is subtracted: midnight at +01:00 is 1704067200000 - 3600000 = 1704063600000.
// Fractions are cut to milliseconds before they are added, also before 1970: 23:59:59.9999 is
// -1000 + 999 = -1.
TEST(Rfc3339ToMs, ParsesStrictDateTimesWithOffsets) {
  struct Case {
    std::optional<std::string_view> text;
    int64_t want;
  };
  for (auto [text, want] : std::initializer_list<Case>{
           {"2024-01-01T00:00:00+01:00", 1704063600000},
           {"2024-01-01T00:00:00.5+01:00", 1704063600500},
           {"2024-01-01T00:00:00-05:30", 1704087000000},
           {"2024-01-01T00:00:00-00:00", 1704067200000},
           {"2024-02-29T12:34:56.789Z", 1709210096789},
           {"1970-01-01T00:00:00Z", 0},
           {"1969-12-31T23:59:59.5Z", -500},
           {"1969-12-31T23:59:59.9999Z", -1},
           {"1900-01-01T00:00:00Z", -2208988800000},
           {"0000-01-01T00:00:00Z", -62167219200000},
           // Accepted variants: lower-case letters, a blank separator, long
           // fractions (truncated), a leap second (the next minute's start).
           {"2024-01-01t00:00:00z", 1704067200000},
           {"2024-01-01 00:00:00Z", 1704067200000},
           {"2024-01-01T00:00:00.123456789123Z", 1704067200123},
           {"2016-12-31T23:59:60Z", 1483228800000},
           // Rejected.
           {std::nullopt, 0},
           {"", 0},
           {"2024-01-01", 0},
           {"2024-01-01T00:00:00", 0},
           {"2024-01-01T00:00Z", 0},
           {"2024-01-01T00:00:00.Z", 0},
           {"2024-01-01T00:00:00+0100", 0},
           {"2024-01-01T00:00:00+01", 0},
           {"2024-01-01T00:00:00+24:00", 0},
           {"2024-01-01T00:00:00+01:60", 0},
           {"2024-01-01  00:00:00Z", 0},
           {"2024-01-01_00:00:00Z", 0},
           {" 2024-01-01T00:00:00Z", 0},
           {"2024-01-01T00:00:00Z ", 0},
           {"2024-1-01T00:00:00Z", 0},
           {"2024-13-01T00:00:00Z", 0},
           {"2024-00-01T00:00:00Z", 0},
           {"2023-02-29T00:00:00Z", 0},
           {"2024-04-31T00:00:00Z", 0},
           {"2024-01-00T00:00:00Z", 0},
           {"2024-01-01T24:00:00Z", 0},
           {"2024-01-01T00:60:00Z", 0},
           {"2024-01-01T00:00:61Z", 0},
           {"+2024-01-01T00:00:00Z", 0},
       }) {
    EXPECT_EQ(rfc3339_to_ms(text), want) << text.value_or("(absent)");
  }
}

// Both slashes separate components, also when mixed. A path that ends at the component after
// "home" or "Users", in whatever case, is "~". Otherwise the label is the last component, and a
// general one such as src, app, lib, Web or Desktop takes its parent in front:
// /home/alice/work/src gives "work/src". The match is on the whole name, so "library" stands alone
// although "lib" would not, and a general name without a parent stays as it is.
TEST(ProjectFromPath, LabelsWorkingDirectories) {
  struct Case {
    std::string_view path, want;
  };
  for (auto [path, want] : std::initializer_list<Case>{
           {"", "unknown"},
           {"///", "unknown"},
           {"\\/\\", "unknown"},
           {"/home/alice", "~"},
           {"/Users/bob/", "~"},
           {"C:\\Users\\carol", "~"},
           {"/x/HOME/y", "~"},
           {"/home", "home"},
           {"/a/home/b/c", "c"},
           {"/home/alice/work/src", "work/src"},
           {"/home/alice/work/project", "project"},
           {"/srv/app", "srv/app"},
           {"app", "app"},
           {"/opt/tools/Desktop", "tools/Desktop"},
           {"/a/b/DOWNLOADS/", "b/DOWNLOADS"},
           {"C:\\dev\\proj\\Web", "proj/Web"},
           {"/srv\\repo/lib", "repo/lib"},
           {"/srv/library", "library"},
       }) {
    EXPECT_EQ(project_from_path(path), want) << path;
  }
}

// A null pointer means the variable is unset, while "" sets it to an empty value; the table uses
// both.
struct HomeCase {
  const char* quorl_home;
  const char* userprofile;
  std::string_view want_name, probe, want_label;
};

// Runs in the child process: sets the home, then checks the name and one label.
bool home_case_holds(const HomeCase& c) {
  // Both variables are set or cleared each time, so nothing inherited from the parent's
  // environment can decide the result.
  for (auto [name, value] : {std::pair{"QUORL_HOME", c.quorl_home}, std::pair{"USERPROFILE", c.userprofile}}) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Must come after the environment is set, because this first call fixes the name for the rest of
  // the process.
  const std::string& got = home_user_name();
  std::string label = project_from_path(c.probe);
  // Goes to stderr because a death test shows the child's stderr when it fails, which is the only
  // view of the values in there.
  std::fprintf(stderr, "home_user_name [%s], label [%s]\n", got.c_str(), label.c_str());
  return got == c.want_name && label == c.want_label;
}

// The home name is fixed at its first use, so each home is tried in a fresh
// process ("threadsafe" death tests re-run the binary).
TEST(HomeUserName, IsTheLastPlainComponentOfTheHome) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& c : std::initializer_list<HomeCase>{
           {"/home/Alice", nullptr, "alice", "/home/alice/ALICE", "alice/ALICE"},
           {"/home/alice/", nullptr, "alice", "/srv/Alice", "srv/Alice"},
           {"/home/alice/.", nullptr, "alice", "alice", "alice"},
           {nullptr, "/Users/Bob", "bob", "/srv/BOB", "srv/BOB"},
           {".", nullptr, "", "/srv/alice", "alice"},
           {"/", nullptr, "", "/srv/alice", "alice"},
           {"", nullptr, "", "/srv/alice", "alice"},
           {"/home/alice/..", nullptr, "", "/srv/alice", "alice"},
       }) {
    // The child's exit code carries the verdict, 0 when the case holds; the empty pattern accepts
    // whatever it printed.
    EXPECT_EXIT(std::exit(home_case_holds(c) ? 0 : 1), ::testing::ExitedWithCode(0), "")
        << (c.quorl_home ? c.quorl_home : c.userprofile);
  }
}

// The mark is added beyond the limit, so a cut text has limit + 1 characters: "abcd" at 3 keeps
// "abc" and the mark. Three two-byte characters fit a limit of 3 although they take 6 bytes. At
// limit 0 an empty text stays empty, as nothing was cut.
TEST(TruncateChars, CutsByCharactersNotBytes) {
  struct Case {
    std::string_view text;
    uint64_t limit;
    std::string_view want;
  };
  for (auto [text, limit, want] : std::initializer_list<Case>{
           {"abc", 3, "abc"},
           {"abcd", 3, "abc\u2026"},
           {"\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9"},
           {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9\u2026"},
           {"\U0001F600\U0001F600", 1, "\U0001F600\u2026"},
           {"", 0, ""},
           {"a", 0, "\u2026"},
       }) {
    EXPECT_EQ(truncate_chars(text, limit), want) << text << " limit " << limit;
  }
}

// The cap is 64000 characters, and the joining blank counts towards it. The result is what the
// piece would have added, its trimmed length plus the blank, however much was kept: 63999
// characters and ten more give 11, though only the blank fits before the mark. A buffer already at
// the cap stays as it is and gains no mark.
TEST(AppendCappedText, JoinsTrimsAndCapsAtTheLimit) {
  const std::string a63999 = std::string(63999, 'a');
  const std::string e63999 = repeat("\u00e9", 63999);
  const std::string capped = std::string(64000, 'a') + "\u2026";
  const std::string emoji = repeat("\U0001F600", 20000);  // 80,000 bytes, 20,000 characters
  struct Case {
    const char* name;
    std::string buffer;
    std::string_view piece;
    std::string want;
    uint64_t added;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"first piece, trimmed", "", "  hi \n", "hi", 2},
           {"joined by one blank", "x", "\u00a0y\t", "x y", 2},
           {"blank piece", "x", " \u3000\n", "x", 0},
           {"empty piece", "", "", "", 0},
           {"overflow is cut and marked", a63999, "bbbbbbbbbb", a63999 + " \u2026", 11},
           {"exactly at the cap", std::string(63998, 'a'), "b", std::string(63998, 'a') + " b", 2},
           {"full buffer takes nothing", std::string(64000, 'a'), "b", std::string(64000, 'a'), 2},
           {"capped buffer takes nothing", capped, " xyz ", capped, 4},
           {"cap counts characters", e63999, "ab", e63999 + " \u2026", 3},
           {"long bytes below the cap", emoji, "x", emoji + " x", 2},
       }) {
    std::string buffer = c.buffer;
    EXPECT_EQ(append_capped_text(buffer, c.piece), c.added) << c.name;
    // Compares as a plain truth and reports sizes, since an equality check would print texts of
    // many thousands of bytes on failure.
    EXPECT_TRUE(buffer == c.want) << c.name << ": got " << buffer.size() << " bytes, want " << c.want.size();
  }
}

// Blanks before the text are ignored, the no-break space among them. Most markers count only at
// the start, so a user who writes about a <system-reminder> tag is not taken for a wrapper. The
// command-name tag counts in the middle too, but only when it is closed. Near misses such as
// <bash-stderr> and a lower-case "caveat:" stay ordinary text.
TEST(IsInjectedText, RecognisesWrapperTexts) {
  struct Case {
    std::string_view text;
    bool want;
  };
  for (auto [text, want] : std::initializer_list<Case>{
           {"  \n<system-reminder>keep going</system-reminder>", true},
           {"\u00a0<teammate-message id=1>", true},
           {"<bash-stdout>ok</bash-stdout>", true},
           {"<bash-stderr>oops</bash-stderr>", false},
           {"<local-command-stdout>x", true},
           {"Caveat: the messages below", true},
           {"caveat: the messages below", false},
           {"[SYSTEM NOTIFICATION] done", true},
           {"<task-notification>", true},
           {"see <command-name>/x</command-name> above", true},
           {"see <command-name>/x", false},
           {R"({"type":"idle","from":"a"})", true},
           {R"({"type": "idle"})", false},
           {R"(  {"kind":"task_completed"})", true},
           {R"(x {"kind":"task_completed"})", false},
           {R"({"shutdown_request":1})", true},
           {"{idle_notification}", false},
           {"", false},
           {"   ", false},
           {"please fix the <system-reminder> tag", false},
       }) {
    EXPECT_EQ(is_injected_text(text), want) << text;
  }
}

class FileStamp : public ::testing::Test {
 protected:
  std::string file(std::string_view name, std::string_view content, timespec mtime) {
    std::string p = dir_.native() + "/" + std::string(name);
    quorl::testing::write_bytes(p, content);
    // Set after the write, which would otherwise replace the chosen time. The check is not fatal
    // because a function that returns a value cannot use a fatal one.
    EXPECT_TRUE(quorl::testing::set_mtime(p, mtime.tv_sec, mtime.tv_nsec)) << p;
    return p;
  }
  quorl::testing::TempDir tmp_;
  // Refers into `tmp_`, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  const stdfs::path& dir_ = tmp_.path();
};

// A stamp is "s:", the mtime in milliseconds, ":" and the size in bytes: 1700000000 s and
// 123456789 ns with "hello" give s:1700000000123:5. A time before 1970 becomes 0 but keeps its
// size. A link gives its target's stamp, and a dangling one looks like a missing file.
TEST_F(FileStamp, StampsTimeAndSizeFollowingLinks) {
  const std::string plain = file("plain", "hello", {1700000000, 123456789});
  const std::string old = file("old", "abc", {-5, 0});
  const std::string link = dir_.native() + "/link", dangling = dir_.native() + "/dangling";
  ASSERT_EQ(::symlink(plain.c_str(), link.c_str()), 0);
  ASSERT_EQ(::symlink("missing", dangling.c_str()), 0);
  struct Case {
    std::string path, want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {plain, "s:1700000000123:5"},
           {link, "s:1700000000123:5"},
           {old, "s:0:3"},
           {dir_.native() + "/missing", "s:0:0"},
           {dangling, "s:0:0"},
       }) {
    EXPECT_EQ(file_stamp(c.path), c.want) << c.path;
  }
}

// Strings in the known members are trimmed and joined by a blank, a middle dot and a blank. With
// all ten present that is 13 characters and 9 separators of 3, so 40. In a list only the strings
// count, joined by blanks and not trimmed. When no known member yields text, the whole input is
// written as compact JSON with sorted keys, and the last of two equal keys wins: a blank second
// "command" hides the first.
TEST(ToolInputSummary, TakesTellingMembersElseCompactJson) {
  struct Case {
    std::string_view input, want;
    uint64_t chars;
  };
  const std::string long_command = repeat("\u00e9", 900);
  const std::string long_input = R"({"command":")" + long_command + "\"}";
  for (auto [input, want, chars] : std::initializer_list<Case>{
           {"null", "", 0},
           {R"({"command":"  ls -la  ","description":"list"})", "ls -la \u00b7 list", 13},
           // Members are taken in their fixed order, not the document's.
           {R"({"cmd":"c","prompt":"p","url":"u","query":"q","pattern":"pa","path":"pt","notebook_path":"n",
               "file_path":"f","command":"co","description":"d"})",
            "co \u00b7 f \u00b7 n \u00b7 pt \u00b7 pa \u00b7 q \u00b7 u \u00b7 p \u00b7 d \u00b7 c", 40},
           {R"({"path":["a","b",3]})", "a b", 3},
           {R"({"path":[" a ",""],"query":"  "})", " a  ", 4},
           {R"({"path":[1,2],"query":"\t","url":7,"old":"x"})", R"({"old":"x","path":[1,2],"query":"\t","url":7})", 45},
           {R"({"b":1,"a":{"d":null,"c":false}})", R"({"a":{"c":false,"d":null},"b":1})", 32},
           {R"({"command":"x","command":"  "})", R"({"command":"  "})", 16},
           {R"("a string")", R"("a string")", 10},
           {"[1, 2]", "[1,2]", 5},
           {"true", "true", 4},
           {"-0.5", "-0.5", 4},
       }) {
    json::Parser parser;
    auto v = parser.parse(input);
    ASSERT_TRUE(v) << input;
    ToolInputSummary got = tool_input_summary(*v);
    EXPECT_EQ(got.summary, want) << input;
    EXPECT_EQ(got.chars, chars) << input;
  }
  json::Parser parser;
  auto v = parser.parse(long_input);
  ASSERT_TRUE(v);
  ToolInputSummary got = tool_input_summary(*v);
  // The summary is cut at 800 characters and marked, while the count keeps the full 900.
  EXPECT_EQ(got.summary, repeat("\u00e9", 800) + "\u2026");
  EXPECT_EQ(got.chars, 900u);
}

// A trailing slash or "/." does not hide the name before it, but "/.." does. A name that is only
// ".jsonl" is a hidden file without an extension, whereas "..jsonl" has one. Case counts, and so
// does anything after the extension, as in "s.jsonl.gz".
TEST(IsJsonlSource, WantsTheExactExtensionOfTheFinalName) {
  struct Case {
    std::string_view path;
    bool want;
  };
  for (auto [path, want] : std::initializer_list<Case>{
           {"/p/s.jsonl", true},
           {"s.jsonl", true},
           {"/p/a.b.jsonl", true},
           {"/p/s.jsonl/", true},
           {"/p/s.jsonl/.", true},
           {"/p/..jsonl", true},
           {"/p/.jsonl", false},
           {"/p/s.JSONL", false},
           {"/p/s.jsonl.gz", false},
           {"/p/jsonl", false},
           {"/p/s.jsonl/..", false},
           {"/", false},
           {"", false},
       }) {
    EXPECT_EQ(quorl::is_jsonl_source(path), want) << path;
  }
}

}  // namespace
}  // namespace quorl::ingest
