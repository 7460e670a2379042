/*
 * Runs source discovery over made-up home directories and checks what it reports: the files, their
 * identities, the issues, the completeness flags and the warnings on standard error. The larger
 * tests fill a StoreHome, call discovery inside capture_fd, then decode the returned bytes and
 * compare them with tables. The scan tests put a FakeAdapter in place of a real agent, so that
 * roots, watched names and token census can be set case by case. The last tests call the smaller
 * pieces directly: identities, error naming and the tree visitor.
 */
#include "ingest/discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../process_capture.h"
#include "digest.h"
#include "fs/moving_sources.h"
#include "fs/source_text.h"
#include "ingest/kimi/adapter.h"
#include "ingest/registry.h"
#include "ingest/sqlite_identity.h"
#include "ingest/stores/path_walk.h"
#include "printable.h"
#include "store_home.h"
#include "support/unprivileged.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;
using testing::capture_fd;
using testing::StoreHome;

// The value a 64-bit FNV-1a hash starts from. With no bytes to mix in, it is also the result, so
// it is written out here to check an empty file without going through fnv1a64.
constexpr uint64_t FNV_OFFSET_BASIS = 14695981039346656037u;

// An adapter whose roots, tests and token census a test chooses.
class FakeAdapter final : public Adapter {
 public:
  std::string agent = "fake";
  Fingerprint kind = Fingerprint::Stat;
  std::vector<fs::path> roots;
  // Accepts every path by default, directories too; a test that walks a directory passes a
  // narrower test of its own.
  std::function<bool(const fs::path&)> watched = [](const fs::path&) { return true; };
  TokenSnapshot tokens{TokenSnapshot::Empty{}};
  // Kept apart from `tokens` so that a case can give the two different contents and see from the
  // result which one the scan asked for.
  TokenSnapshot intake_tokens{TokenSnapshot::Empty{}};

  std::string_view name() const override { return agent; }
  Fingerprint fingerprint() const override { return kind; }
  // Scanning must not collect. Were it to try, it would get this failure rather than an empty
  // success that looks fine.
  Result<CollectResult> collect(IngestCache&) const override { return fail("not used"); }
  std::vector<fs::path> source_roots() const override { return roots; }
  bool is_source(const fs::path& p) const override { return watched(p); }
  TokenSnapshot token_snapshot() const override { return tokens; }
  TokenSnapshot intake_token_snapshot() const override { return intake_tokens; }
  // The fallback keeps front() from being called on an empty vector, which is undefined; several
  // cases have no roots at all.
  fs::path store_root() const override { return roots.empty() ? fs::path("/nowhere") : roots.front(); }
};

// Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns one. A failed lstat is recorded and the test goes on with blank metadata.
FileMetadata lstat_of(const fs::path& p) {
  auto meta = lstat_metadata(p);
  EXPECT_TRUE(meta) << p;
  return meta.value_or(FileMetadata{});
}

// Builds the identity expected of a file known by its metadata alone, from a fresh lstat; no
// content hash is filled in. The seconds are cast to unsigned, so the file must not be older than
// the epoch: -1 would become 18446744073709551615.
SourceFile stat_file(std::string agent, const fs::path& p) {
  FileMetadata m = lstat_of(p);
  SourceFile f{std::move(agent), p, m.size, static_cast<uint64_t>(m.modified.sec), m.modified.nsec, {}, {}};
  f.change_token = metadata_change_token(m);
  return f;
}

std::vector<fs::path> paths_of(const AdapterSnapshot& a) {
  std::vector<fs::path> out;
  for (const SourceFile& f : a.files) out.push_back(f.path);
  return out;
}

// Returns a pointer into `s`, valid only as long as the snapshot lives and its adapter list is not
// changed. It is null when no adapter has that name, so check it before the first use.
const AdapterSnapshot* record_of(const SourceSnapshot& s, std::string_view name) {
  for (const AdapterSnapshot& a : s.adapters) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// The ASSERT leaves only this helper when mkfifo fails; the calling test records the failure but
// carries on.
void make_fifo(const fs::path& p) {
  fs::create_directories(p.parent_path());
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
}

// One home holding files of several agents and every kind of trouble a
// walk meets.
void build_home(const StoreHome& home) {
  const std::string P = ".claude/projects/P/";
  // The depth limit is tested from both sides: the transcript under a/b/c/d/e, five directories
  // below P, is expected in the snapshot, while the one under a further f is expected to be left
  // out without an issue.
  home.file(P + "S.jsonl", "{}\n");
  home.file(P + "a/b/c/d/e/S.jsonl", "{}\n");
  home.file(P + "a/b/c/d/e/f/S.jsonl", "too deep\n");
  home.file(".claude/projects/top.jsonl", "not in a project\n");
  home.file(P + "notes.txt", "not a transcript\n");
  // One link to a file and one to a directory. Both should be reported rather than followed;
  // following dirlink would list the transcripts below `a` a second time.
  fs::create_symlink(home / (P + "S.jsonl"), home / (P + "link.jsonl"));
  fs::create_symlink(home / (P + "a"), home / (P + "dirlink"));
  // The two pipes differ only in extension. pipe.jsonl has a watched name and must be reported,
  // while pipe.txt would not have been read anyway and must leave no issue.
  make_fifo(home / (P + "pipe.jsonl"));
  make_fifo(home / (P + "pipe.txt"));
  // One second before the epoch, which the unsigned seconds of a SourceFile cannot hold, so this
  // file should become an issue.
  testing::set_mtime(home.file(P + "old.jsonl", "{}\n"), -1);
  // The byte 0xff never occurs in valid UTF-8, so this name cannot be stored as text unchanged.
  home.file(P + "\xff.jsonl", "{}\n");
  // The first directory has the exact form of a staging name and is skipped with its contents. The
  // second has one dash more, so it is an ordinary directory and its file must be found.
  home.file(P + ".quorl-sqlite-123-1a2b-0/x.jsonl", "private snapshot\n");
  home.file(P + ".quorl-sqlite-123-1a2b-0-/y.jsonl", "{}\n");
  home.file(".codex/sessions/2025/01/rollout-a.jsonl", "{}\n");
  home.file(".codex/sessions/notes.jsonl", "not a rollout\n");
  // The text is 15 bytes long and a SQLite header string has 16, the last one NUL; the first
  // filler byte supplies it. The file is 5015 bytes in all.
  home.file(".local/share/opencode/opencode.db", "SQLite format 3" + std::string(5000, '\0'));
  home.file(".local/share/opencode/opencode.db-wal", std::string(100, 'w'));
  home.file(".local/share/opencode/storage/session.json", "{}");
  home.file(".gemini/antigravity-cli/brain/c1/.system_generated/logs/transcript.jsonl", "abc");
  home.file(".kimi/kimi.json", "{}");
  // Empty on purpose: its hash is checked against FNV_OFFSET_BASIS.
  home.file(".kimi/sessions/h/s/context.jsonl", "");
  home.file(".cline/data/tasks/1/api_conversation_history.json", "[]");
  home.file(".cline/data/tasks/1/ui_messages.json", "[]");
  home.file(".cline/data/state/taskHistory.json", "[]");
  home.file(".gemini/tmp/x/chats/session-1.json", "{}");
  home.file(".pi/agent/sessions/p/a.jsonl.gz", "gz");
}

TEST(Discovery, SyntheticHomeGivesEachProblemItsIssueCode) {
  StoreHome home;
  build_home(home);
  const fs::path P = home / ".claude/projects/P";
  const std::string before = testing::tree_fingerprint(home.path());
  std::string bytes;
  // Warnings go to descriptor 2, so it is captured around the call. The ASSERT inside returns from
  // the lambda only, after which `bytes` is still empty and the decoding below has to catch it.
  std::string err = capture_fd(2, [&] {
    auto got = discover_sources("all", "all", false);
    ASSERT_TRUE(got) << got.error().to_string();
    bytes = *got;
  });
  EXPECT_EQ(testing::tree_fingerprint(home.path()), before) << "discovery only reads";
  auto decoded = decode_source_snapshot(bytes);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  const SourceSnapshot& s = *decoded;
  EXPECT_EQ(s.label, "all");
  // One incomplete adapter makes the whole snapshot incomplete: in the table below only claude is.
  EXPECT_FALSE(s.complete);
  std::vector<std::string> names;
  for (const auto& a : s.adapters) names.push_back(a.name);
  // Adapters come sorted by name, and those whose stores do not exist, such as crush and cursor
  // here, still get a record.
  EXPECT_EQ(names, (std::vector<std::string>{"antigravity", "claude", "cline", "codex", "crush", "cursor", "gemini",
                                             "kimi", "opencode", "pi"}));

  struct Want {
    std::string_view agent;
    std::vector<std::string> files;  // relative to home, in snapshot order
    bool complete;
  };
  // Files are expected in byte order of their paths. For claude that puts the dot directory first,
  // then S.jsonl, then a/, because '.' is 0x2e, 'S' is 0x53 and 'a' is 0x61. Files of the home
  // that are missing from a row, such as cline's ui_messages.json, must not be listed.
  for (const Want& w : std::initializer_list<Want>{
           {"antigravity", {".gemini/antigravity-cli/brain/c1/.system_generated/logs/transcript.jsonl"}, true},
           {"claude",
            {".claude/projects/P/.quorl-sqlite-123-1a2b-0-/y.jsonl", ".claude/projects/P/S.jsonl",
             ".claude/projects/P/a/b/c/d/e/S.jsonl"},
            false},
           {"cline", {".cline/data/state/taskHistory.json", ".cline/data/tasks/1/api_conversation_history.json"}, true},
           {"codex", {".codex/sessions/2025/01/rollout-a.jsonl"}, true},
           {"crush", {}, true},
           {"cursor", {}, true},
           {"gemini", {".gemini/tmp/x/chats/session-1.json"}, true},
           {"kimi", {".kimi/kimi.json", ".kimi/sessions/h/s/context.jsonl"}, true},
           {"opencode", {".local/share/opencode/opencode.db", ".local/share/opencode/opencode.db-wal"}, true},
           {"pi", {".pi/agent/sessions/p/a.jsonl.gz"}, true},
       }) {
    const AdapterSnapshot* a = record_of(s, w.agent);
    ASSERT_NE(a, nullptr) << w.agent;
    std::vector<fs::path> want;
    for (const auto& rel : w.files) want.push_back(home / rel);
    EXPECT_EQ(paths_of(*a), want) << w.agent;
    EXPECT_EQ(a->complete, w.complete) << w.agent;
    EXPECT_TRUE(a->tokens.empty()) << w.agent;
    // A complete record has nothing to report. The issues of claude, the incomplete one, are
    // compared in full further down.
    if (w.complete) {
      EXPECT_TRUE(a->issues.empty()) << w.agent;
    }
    for (const SourceFile& f : a->files) {
      EXPECT_EQ(f.agent, w.agent);
      // These three adapters are identified by file content, so each of their files must carry a
      // hash, and no file of another adapter may.
      bool always = w.agent == "antigravity" || w.agent == "kimi" || w.agent == "cline";
      EXPECT_EQ(f.content_hash.has_value(), always) << f.path;
    }
  }

  // Identities: metadata for transcripts, the stable SQLite identity for a
  // database and its log, content hashes for whole-store adapters.
  const AdapterSnapshot& claude = *record_of(s, "claude");
  // Index 1 because the file in the directory that only resembles a staging name sorts before it.
  // The whole SourceFile is compared, so length, times, token and the missing content hash all
  // count.
  EXPECT_EQ(claude.files[1], stat_file("claude", P / "S.jsonl"));
  const AdapterSnapshot& opencode = *record_of(s, "opencode");
  // The log is held to the same rule as the database: each file's token is computed from its own
  // path and its own metadata.
  for (const SourceFile& f : opencode.files) {
    EXPECT_EQ(f.change_token, *sqlite_stable_change_token(f.path, lstat_of(f.path))) << f.path;
  }
  const AdapterSnapshot& kimi = *record_of(s, "kimi");
  EXPECT_EQ(kimi.files[0].content_hash, fnv1a64("{}"));
  EXPECT_EQ(kimi.files[1].content_hash, FNV_OFFSET_BASIS) << "an empty file hashes to the offset basis";
  EXPECT_EQ(record_of(s, "antigravity")->files[0].content_hash, fnv1a64("abc"));

  // Five issues, and the list is exact: the file that lies too deep, top.jsonl, notes.txt,
  // pipe.txt and the staging directory must add none. The bytes ef bf bd are U+FFFD in UTF-8,
  // which replaces the 0xff of the file name so that the path can be stored as text.
  std::vector<SourceIssue> want_issues = {
      {"claude", (P / "link.jsonl").string(), "unsupported-link", "symlink sources are not followed"},
      {"claude", (P / "dirlink").string(), "unsupported-link", "symlink sources are not followed"},
      {"claude", (P / "pipe.jsonl").string(), "unsupported-file-type", "source is not a regular file or directory"},
      {"claude", (P / "old.jsonl").string(), "invalid-mtime",
       "invalid modified time for " + (P / "old.jsonl").string()},
      {"claude", P.string() + "/\xef\xbf\xbd.jsonl", "invalid-data", "path contains invalid UTF-8 characters"},
  };
  // Issues are stored sorted, so the expected list may be written in any order as long as it is
  // sorted before comparing.
  std::sort(want_issues.begin(), want_issues.end());
  EXPECT_EQ(claude.issues, want_issues);
  // Read from the bytes without choosing an adapter, the list is the same as claude's, since no
  // other adapter has an issue in this home.
  EXPECT_EQ(snapshot_issues(bytes), want_issues);
  for (const SourceIssue& issue : want_issues) {
    EXPECT_NE(err.find("  ! claude: skipping " + issue.path + ": " + issue.reason + "\n"), std::string::npos)
        << issue.path << "\n"
        << err;
  }
  // With each of the five lines found above, a count of five newlines shows that nothing else was
  // printed and no issue was warned about twice.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 5) << err;
}

// Without the file list an observation must still judge completeness as the
// whole one does: same issues and flags, and the files read for their
// identity (SQLite databases bring their logs) kept.
TEST(Discovery, WithoutTheFileListTheObservationKeepsItsIssues) {
  StoreHome home;
  build_home(home);
  // Filled inside the lambda, hence the optionals. The ASSERT below dereferences them first, so it
  // tests whether the two observations succeeded, not whether they were assigned.
  std::optional<Result<SourceSnapshot>> whole, lean;
  capture_fd(2, [&] {
    whole = observe_sources("all", "all", false);
    lean = observe_sources("all", "all", false, false);
  });
  ASSERT_TRUE(*whole && *lean);
  EXPECT_EQ((*lean)->complete, (*whole)->complete);
  ASSERT_EQ((*lean)->adapters.size(), (*whole)->adapters.size());
  for (size_t i = 0; i < (*whole)->adapters.size(); ++i) {
    const AdapterSnapshot& w = (*whole)->adapters[i];
    const AdapterSnapshot& l = (*lean)->adapters[i];
    EXPECT_EQ(l.name, w.name);
    EXPECT_EQ(l.complete, w.complete) << w.name;
    EXPECT_EQ(l.issues, w.issues) << w.name;
    EXPECT_EQ(l.tokens, w.tokens) << w.name;
    // Transcripts known by their metadata alone are left out.
    const bool read_for_identity = w.name == "opencode" || w.name == "kimi" || w.name == "cline" ||
                                   w.name == "antigravity";
    // For the four adapters whose files are opened for their identity both lists must be equal,
    // logs included; for the others the lean list must be empty even where the whole one has
    // files.
    EXPECT_EQ(l.files, read_for_identity ? w.files : std::vector<SourceFile>{}) << w.name;
  }
}

TEST(Discovery, SameStoresGiveTheSameBytesAndStayUntouched) {
  StoreHome home;
  build_home(home);
  const std::string before = testing::tree_fingerprint(home.path());
  std::string first, single_thread;
  capture_fd(2, [&] {
    first = *discover_sources("all", "all", false);
    // Limits TBB to one thread for as long as `one` lives, so only the second run is serial. Equal
    // bytes then show that the order in which parallel work finishes does not reach the snapshot.
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    single_thread = *discover_sources("all", "all", false);
  });
  EXPECT_EQ(first, single_thread);
  EXPECT_EQ(testing::tree_fingerprint(home.path()), before);

  // Any observed change moves the bytes: a new file, and an edit that keeps
  // the modification time but changes the inode.
  home.file(".codex/sessions/2025/01/rollout-b.jsonl", "{}\n");
  std::string added;
  capture_fd(2, [&] { added = *discover_sources("all", "all", false); });
  EXPECT_NE(added, first);
  fs::path rollout = home / ".codex/sessions/2025/01/rollout-a.jsonl";
  // The modification time is read before the chmod and written back to the nanosecond. Size,
  // content and modification time end up unchanged, and only the mode and the inode's change time
  // can tell the two states apart.
  FileMetadata m = lstat_of(rollout);
  ASSERT_EQ(::chmod(rollout.c_str(), 0640), 0);
  testing::set_mtime(rollout, m.modified.sec, m.modified.nsec);
  std::string touched;
  capture_fd(2, [&] { touched = *discover_sources("all", "all", false); });
  // Compared with `added`, not `first`: rollout-b is still there, so a difference from `first`
  // would prove nothing about the chmod.
  EXPECT_NE(touched, added);
}

TEST(Discovery, RecordsTheLabelAndSelectionAndRefusesUnknownAgents) {
  StoreHome home;
  home.file(".claude/projects/P/S.jsonl", "{}\n");
  // The first argument selects the agents and the second is stored as the label. They differ here
  // so that mixing them up would show.
  auto audit = discover_sources("claude", "audit:claude", true);
  ASSERT_TRUE(audit);
  auto s = decode_source_snapshot(*audit);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->label, "audit:claude");
  ASSERT_EQ(s->adapters.size(), 1u);
  EXPECT_EQ(s->adapters[0].files.size(), 1u);
  EXPECT_TRUE(snapshot_complete(*audit));

  // Agent names are matched with their case, so the capital C makes this one unknown. The message
  // lists the accepted names in an order of its own, not sorted as in a snapshot, and ends with
  // `all`.
  auto unknown = discover_sources("Claude", "Claude", false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(),
            "unknown agent `Claude` (have: claude, codex, opencode, antigravity, kimi, cline, gemini, crush, cursor, "
            "pi, all)");
}

TEST(Discovery, DebugLineOnlyUnderQuorlDebug) {
  StoreHome home;
  home.file(".claude/projects/P/S.jsonl", "{}\n");
  home.file(".claude/projects/P/T.jsonl", "{}\n");
  EXPECT_EQ(capture_fd(2, [] { ASSERT_TRUE(discover_sources("all", "all", false)); }), "");
  // Set but empty is enough: it is the presence of the variable that turns the line on, not its
  // value.
  home.env().set("QUORL_DEBUG", "");
  std::string err = capture_fd(2, [] { ASSERT_TRUE(discover_sources("all", "all", false)); });
  // Every number becomes "#": the times vary, their form does not.
  std::string shape;
  // Copies everything but digits and writes one "#" at the first digit of each run, so "12.3ms"
  // becomes "#.#ms" whatever the number of digits.
  for (size_t i = 0; i < err.size(); ++i) {
    bool digit = err[i] >= '0' && err[i] <= '9';
    bool first_digit = digit && (i == 0 || err[i - 1] < '0' || err[i - 1] > '9');
    if (!digit) shape += err[i];
    if (first_digit) shape += '#';
  }
  EXPECT_EQ(shape,
            "* [quorl source] snapshot #.#ms \xC2\xB7 traversal-work #.#ms \xC2\xB7 stamp-work #.#ms \xC2\xB7 # "
            "file(s)\n");
  // The file count was blanked out in `shape`, so it is checked on the text as printed.
  EXPECT_NE(err.find("\xC2\xB7 2 file(s)\n"), std::string::npos) << err;
  // `at` points to the "m" of "ms ". In "12.3ms " the character before it is the 3 and the one
  // before that the dot, so a dot at `at - 2` means exactly one digit after the point.
  for (size_t at = err.find("ms "); at != std::string::npos; at = err.find("ms ", at + 1)) {
    EXPECT_EQ(err[at - 2], '.') << "one decimal: " << err;
  }
}

TEST(ScanAdapterSources, RootsTokensAndSidecars) {
  StoreHome home;
  const fs::path store = home.dir("store");
  // Only chat.db has a log beside it. plain.db shows that a database without one is listed alone
  // and raises no issue.
  home.file("store/chat.db", "SQLite format 3" + std::string(5000, '\0'));
  home.file("store/plain.db", "no log");
  home.file("store/chat.db-wal", "log");
  home.file("store/notes.txt", "text");
  fs::create_symlink(store, home / "linked");
  make_fifo(home / "pipe");
  // The extension of chat.db-wal is ".db-wal", so this test refuses the log. When the log is
  // listed all the same, the scan has added it because of its database, not because the walk
  // watched it.
  const std::function<bool(const fs::path&)> only_db = [](const fs::path& p) { return p.extension() == ".db"; };
  // Every file, by its name as adapters know theirs: a directory never is one.
  const std::function<bool(const fs::path&)> all = [](const fs::path& p) { return p.has_extension(); };
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  auto fake = [&](Fingerprint kind, std::vector<fs::path> roots, const std::function<bool(const fs::path&)>& watched,
                  TokenSnapshot tokens = TokenSnapshot{TokenSnapshot::Empty{}},
                  TokenSnapshot intake = TokenSnapshot{TokenSnapshot::Empty{}}) {
    FakeAdapter a;
    a.kind = kind;
    a.roots = std::move(roots);
    a.watched = watched;
    a.tokens = std::move(tokens);
    a.intake_tokens = std::move(intake);
    return a;
  };
  const auto Stat = Fingerprint::Stat;
  const auto Token = Fingerprint::Token;
  const auto unreadable = [](TokenSnapshot::Unreadable u) { return TokenSnapshot{std::move(u)}; };
  const auto listed = [](Pairs pairs) { return TokenSnapshot{TokenSnapshot::Tokens{std::move(pairs)}}; };

  // What a scan should give: `files` and `issue_kinds` in the order of the snapshot, `tokens`
  // after sorting. `intake` is passed to the scan and chooses which of the adapter's two censuses
  // it reads.
  struct Case {
    std::string_view name;
    FakeAdapter adapter;
    bool intake;
    std::vector<fs::path> files;
    std::vector<std::string> issue_kinds;
    Pairs tokens;
    bool complete;
  };
  const fs::path db = store / "chat.db", wal = store / "chat.db-wal", plain = store / "plain.db";
  // Some rows need both halves of a rule. A log found by the walk as well as through its database
  // is listed once, and so is a directory named with and without a trailing slash. A Token adapter
  // rooted at chat.db gets no log, though one lies beside it. An unreadable census makes the
  // record incomplete even with no entries to report, while a Stat adapter's census is not
  // consulted, so its failure changes nothing.
  const std::vector<Case> cases = {
      {"no roots", fake(Stat, {}, all), false, {}, {}, {}, true},
      {"missing roots", fake(Stat, {home / "absent", home / "absent/deeper"}, all), false, {}, {}, {}, true},
      {"database with its log", fake(Stat, {store}, only_db), false, {db, wal, plain}, {}, {}, true},
      {"log also listed by the walk",
       fake(Stat, {store}, all),
       false,
       {db, wal, store / "notes.txt", plain},
       {},
       {},
       true},
      {"one directory named twice",
       fake(Stat, {store, home / "store/"}, only_db),
       false,
       {db, wal, plain},
       {},
       {},
       true},
      {"token adapters have no log pass", fake(Token, {db}, all), false, {db}, {}, {}, true},
      {"linked root", fake(Stat, {home / "linked"}, all), false, {}, {"unsupported-link"}, {}, false},
      {"unwatched pipe as root", fake(Stat, {home / "pipe"}, only_db), false, {}, {"unsupported-file-type"}, {}, false},
      {"unwatched file as root", fake(Stat, {store / "notes.txt"}, only_db), false, {}, {}, {}, true},
      {"tokens sorted, duplicates kept",
       fake(Token, {}, all, listed({{"s2", "b"}, {"s1", "z"}, {"s2", "a"}, {"s1", "z"}})),
       false,
       {},
       {},
       {{"s1", "z"}, {"s1", "z"}, {"s2", "a"}, {"s2", "b"}},
       true},
      {"intake census when asked",
       fake(Token, {}, all, listed({{"session", "t"}}), listed({{"intake", "t"}})),
       true,
       {},
       {},
       {{"intake", "t"}},
       true},
      {"unreadable census",
       fake(Token, {}, all, unreadable({{{db, "cannot open"}, {store, "no list"}}})),
       false,
       {},
       {"source-unreadable", "source-unreadable"},
       {},
       false},
      {"unreadable census without entries", fake(Token, {}, all, unreadable({})), false, {}, {}, {}, false},
      {"census only for token adapters",
       fake(Stat, {}, all, unreadable({{{"/x", "unavailable"}}})),
       false,
       {},
       {},
       {},
       true},
  };

  for (const Case& c : cases) {
    AdapterScan scan;
    std::string err = capture_fd(2, [&] { scan = scan_adapter_sources(c.adapter, c.intake); });
    const AdapterSnapshot& a = scan.snapshot;
    EXPECT_EQ(a.name, "fake") << c.name;
    EXPECT_EQ(paths_of(a), c.files) << c.name;
    std::vector<std::string> kinds;
    for (const SourceIssue& issue : a.issues) kinds.push_back(issue.kind);
    EXPECT_EQ(kinds, c.issue_kinds) << c.name;
    EXPECT_EQ(a.tokens, c.tokens) << c.name;
    EXPECT_EQ(a.complete, c.complete) << c.name;
    // A failed census is left for the adapter's collection to say, with its cause.
    const auto census_issues = std::count(c.issue_kinds.begin(), c.issue_kinds.end(), "source-unreadable");
    // One line is expected for each issue that does not come from the census. The linked root
    // gives 1 - 0 = 1 line, the unreadable census 2 - 2 = 0. The cast keeps the subtraction
    // signed, like the result of std::count.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), static_cast<long>(c.issue_kinds.size()) - census_issues)
        << c.name << err;
    for (const SourceFile& f : a.files) {
      // The name decides which token is expected: databases and logs get the stable SQLite one,
      // whatever the content of plain.db, and notes.txt the one made from metadata.
      bool sqlite = f.path.ends_with(".db") || f.path.ends_with("-wal");
      ChangeToken want =
          sqlite ? *sqlite_stable_change_token(f.path, lstat_of(f.path)) : metadata_change_token(lstat_of(f.path));
      EXPECT_EQ(f.change_token, want) << c.name << " " << f.path;
    }
  }
}

TEST(ScanAdapterSources, StagingDirectoriesOfPrivateSnapshotsAreSkipped) {
  struct Case {
    std::string_view name;
    bool staging;
  };
  // An accepted name is the prefix at the very start, then exactly three non-empty parts joined by
  // dashes, with hex letters of either case in the later two. The refused names each break one
  // point: a trailing dash, a letter that is not a digit, a missing or empty part, a stray byte,
  // or text before the prefix.
  for (const Case& c : std::initializer_list<Case>{{".quorl-sqlite-123-1a2b-0", true},
                                                   {".quorl-sqlite-9-ABCDEF-ff", true},
                                                   {".quorl-sqlite-123-1a2b-0-", false},
                                                   {".quorl-sqlite-x1-1a2b-0", false},
                                                   {".quorl-sqlite-123-1a2g-0", false},
                                                   {".quorl-sqlite-123-1a2b", false},
                                                   {".quorl-sqlite--1a2b-0", false},
                                                   {".quorl-sqlite-", false},
                                                   {".quorl-sqlite-1-2-3\xff", false},
                                                   {"x.quorl-sqlite-1-2-3", false}}) {
    EXPECT_EQ(is_sqlite_staging_name(fs::path("/tmp") / c.name), c.staging) << c.name;
  }
  // A path ending in "/." still names the staging directory itself, while "/.." names its parent,
  // which is not one.
  EXPECT_TRUE(is_sqlite_staging_name("/a/.quorl-sqlite-1-2-3/."));
  EXPECT_FALSE(is_sqlite_staging_name("/a/.quorl-sqlite-1-2-3/.."));
}

// Content that changes under the hash at every look fails the identity
// instead of mixing two states. Kernel files whose reported size differs from
// what a read gives stand in for a writer racing the scan.
TEST(ScanAdapterSources, WholeStoreFilesThatGrowOrShrinkWhileHashed) {
  const fs::path grows = "/proc/self/status";                              // reports 0 bytes, reads more
  const fs::path shrinks = "/sys/kernel/mm/transparent_hugepage/enabled";  // reports 4096, reads fewer
  auto g = lstat_metadata(grows);
  auto s = lstat_metadata(shrinks);
  // The test depends on these exact sizes, which vary with the kernel and its page size, so it is
  // skipped where they differ instead of failing.
  if (!g || !g->is_regular() || g->size != 0 || !s || !s->is_regular() || s->size != 4096) {
    GTEST_SKIP() << "kernel files with unreliable sizes are not available here";
  }
  FakeAdapter adapter;
  // This kind makes the scan hash the content, the only step at which a wrong size can be noticed.
  // Both files are given as roots themselves, so no other kernel file is touched.
  adapter.kind = Fingerprint::Always;
  adapter.roots = {grows, shrinks};
  AdapterScan scan;
  std::string err = capture_fd(2, [&] { scan = scan_adapter_sources(adapter, false); });
  EXPECT_TRUE(scan.snapshot.files.empty());
  EXPECT_FALSE(scan.snapshot.complete);
  // The attempt count is taken from the constant, so changing the limit does not break the
  // expected text.
  const std::string busy = "busy, still being replaced after " + std::to_string(SOURCE_LOOK_ATTEMPTS) + " attempt(s): ";
  std::vector<SourceIssue> want = {
      source_issue("fake", grows, "invalid-data", busy + "source grew while hashing"),
      source_issue("fake", shrinks, "invalid-data", busy + "source shrank while hashing"),
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(scan.snapshot.issues, want);
  EXPECT_NE(err.find("  ! fake: skipping /proc/self/status: " + busy + "source grew while hashing\n"),
            std::string::npos)
      << err;
}

// What the walk meets in a source's place is held for the run: a read that
// finds the file back fails as that look did, and is named as the walk named
// it, so that the run's looks at the source agree.
TEST(ObserveSources, WhatTheWalkFindsInASourcesPlaceIsHeldForTheRun) {
  StoreHome home;
  const fs::path linked = home.file(".claude/projects/p/linked.jsonl", "{}\n");
  const fs::path dir = home.file(".claude/projects/p/dir.jsonl", "{}\n");
  const fs::path pipe = home.file(".claude/projects/p/pipe.jsonl", "{}\n");
  struct Case {
    fs::path path;
    std::string kind, reason;
  };
  const std::vector<Case> cases = {{linked, "unsupported-link", "symlink sources are not followed"},
                                   {dir, "unsupported-file-type", "source is a directory, not a file"},
                                   {pipe, "unsupported-file-type", "source is not a regular file or directory"}};
  // Swaps the three files for a link, a directory and a pipe under the same names. The link's
  // target does not exist, which must not matter because the link itself is judged.
  auto replace = [&] {
    for (const fs::path& p : {linked, dir, pipe}) fs::remove(p);
    fs::create_symlink("/nowhere", linked);
    fs::create_directory(dir);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  };
  // fs::remove deletes the link rather than its target, and can remove the directory because it is
  // empty. The paths are made relative again since home.file expects them below the home.
  auto put_back = [&] {
    for (const fs::path& p : {linked, dir, pipe}) fs::remove(p);
    for (const fs::path& p : {linked, dir, pipe}) home.file(p.lexically_relative(home.path()).string(), "{}\n");
  };
  {
    // The run must span both the observation and the reads that follow, because what the walk
    // found is held only while this object lives; the enclosing block ends it before the second
    // half.
    const MovingSourcesOnce run;
    replace();
    std::string err = capture_fd(2, [] { ASSERT_TRUE(observe_sources("claude", "claude", false)); });
    put_back();
    for (const Case& c : cases) {
      // By now a plain file is back at this path, so the failure can only come from what the walk
      // met earlier. Passing it to io_error_code must give the same kind and reason as the walk's
      // warning.
      auto read = read_source_file(c.path);
      ASSERT_FALSE(read) << c.path;
      const SourceIssue named = io_error_code("claude", c.path, read.error());
      EXPECT_EQ(named.kind, c.kind) << c.path;
      EXPECT_EQ(named.reason, c.reason) << c.path;
      EXPECT_NE(err.find("  ! claude: skipping " + c.path.string() + ": " + c.reason + "\n"), std::string::npos) << err;
    }
  }
  // Without a run to hold them, the files are read as they are now.
  replace();
  capture_fd(2, [] { ASSERT_TRUE(observe_sources("claude", "claude", false)); });
  put_back();
  for (const Case& c : cases) EXPECT_TRUE(read_source_file(c.path)) << c.path;
}

TEST(FreshnessIdentity, TimesAndFileTypes) {
  StoreHome home;
  fs::path f = home.file("f.jsonl", "data");
  FileMetadata m = lstat_of(f);

  // In the calls of these tests the first flag asks for a content hash and the second for the
  // SQLite token. The result has two layers: the outer one says whether the look succeeded, the
  // inner one whether the path is a file with an identity.
  auto ok = freshness_identity("a", f, false, false, m);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(*ok);
  EXPECT_EQ(**ok, stat_file("a", f));

  FileMetadata bad_nanos = m;
  // Nanoseconds run from 0 to 999999999, so this is the first value out of range. It is an error
  // of its own and must not be flagged as a time before the epoch.
  bad_nanos.modified.nsec = 1'000'000'000;
  auto invalid = freshness_identity("a", f, false, false, bad_nanos);
  ASSERT_FALSE(invalid);
  EXPECT_FALSE(invalid.error().before_epoch);
  EXPECT_EQ(invalid.error().error.to_string(), "cannot read modified time for " + f.string() + ": invalid timestamp");
  EXPECT_EQ(io_error_code("a", f, invalid.error().error).kind, "invalid-data");

  FileMetadata before_epoch = m;
  // Seconds of -1 plus 999999999 nanoseconds is one nanosecond before the epoch, the closest time
  // that must still be refused.
  before_epoch.modified = {-1, 999'999'999};
  auto old = freshness_identity("a", f, false, false, before_epoch);
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().before_epoch);
  EXPECT_EQ(old.error().error.message(), "invalid modified time for " + f.string());

  // A directory is no error but has no identity either: success with an empty optional, even
  // though a content hash was asked for.
  FileMetadata directory = lstat_of(home.path());
  auto none = freshness_identity("a", home.path(), true, false, directory);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A file replaced after the walk saw it is looked at again: the identity
  // is the new file's, never the walk's metadata with the new content.
  fs::path replaced = home.file("r.json", "old");
  // Taken before the file is replaced, so `seen` describes the 3 bytes of "old" while the path
  // holds the 5 bytes of "newer".
  FileMetadata seen = lstat_of(replaced);
  fs::remove(replaced);
  home.file("r.json", "newer");
  auto moved = freshness_identity("a", replaced, true, false, seen);
  ASSERT_TRUE(moved) << moved.error().error.to_string();
  ASSERT_TRUE(*moved);
  SourceFile now = stat_file("a", replaced);
  EXPECT_EQ((*moved)->len, 5u);
  EXPECT_EQ((*moved)->change_token, now.change_token);
  EXPECT_EQ((*moved)->content_hash, fnv1a64("newer"));
}

// A SQLite store written after the walk saw it: its identity is taken again
// against its metadata as it is now, not refused.
TEST(FreshnessIdentity, ASqliteFileThatMovedSinceTheWalkIsLookedAtAgain) {
  StoreHome home;
  fs::path db = home.file("store.db", std::string(5000, 'a'));
  const FileMetadata walked = lstat_of(db);
  testing::append_bytes(db, std::string(300, 'b'));
  // A fixed time makes the expected seconds and nanoseconds exact. It has to be set before `now`
  // is read, or the token below would be computed from an outdated state. The length is 5000 + 300
  // = 5300.
  testing::set_mtime(db, 1'700'000'000, 5);
  const FileMetadata now = lstat_of(db);

  auto got = freshness_identity("a", db, false, true, walked);
  ASSERT_TRUE(got) << got.error().error.to_string();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->len, 5300u);
  EXPECT_EQ((*got)->modified_sec, 1'700'000'000u);
  EXPECT_EQ((*got)->modified_nsec, 5u);
  EXPECT_EQ((*got)->change_token, *sqlite_stable_change_token(db, now));
}

TEST(IoErrorCode, KindFollowsTheErrorReasonIsItsCauseBeyondThePath) {
  struct Case {
    Error error;
    std::string_view kind, reason;
  };
  // Context is dropped from the reason when it names the path, which the issue already carries,
  // and kept when it does not, as with the freshness identity row. The contexts hold the path with
  // U+FFFD, so the match must work on that form, not on the raw 0xff. An invalid_input error has
  // no kind of its own here and falls under io-error.
  for (const Case& c : std::initializer_list<Case>{
           {Error::os(ENOENT), "not-found", "No such file or directory (os error 2)"},
           {Error::os(EACCES).context("cannot stat /h/\xef\xbf\xbd/p"), "permission-denied",
            "Permission denied (os error 13)"},
           {Error::os(EACCES).context("cannot read freshness identity"), "permission-denied",
            "cannot read freshness identity: Permission denied (os error 13)"},
           {Error::os(EINTR), "interrupted", "Interrupted system call (os error 4)"},
           {Error::os(EIO), "io-error", "Input/output error (os error 5)"},
           {Error(ErrorKind::invalid_data, "source grew while hashing").context("cannot read /h/\xef\xbf\xbd/p"),
            "invalid-data", "source grew while hashing"},
           {Error(ErrorKind::unexpected_eof, "source shrank while hashing"), "unexpected-eof",
            "source shrank while hashing"},
           {Error(ErrorKind::invalid_input, "source is not a plain regular file"), "io-error",
            "source is not a plain regular file"},
       }) {
    SourceIssue issue = io_error_code("claude", "/h/\xff/p", c.error);
    EXPECT_EQ(issue, (SourceIssue{"claude", "/h/\xef\xbf\xbd/p", std::string(c.kind), std::string(c.reason)}));
  }
}

// A directory where a watched database should be holds no database: the
// walk names it with the cause its reader gives and does not enter it, in
// discovery and in `stores` alike. Other directories are entered.
TEST(Discovery, ADirectoryWhereAWatchedDatabaseShouldBeIsNamed) {
  StoreHome home;
  const fs::path db = home.dir(".local/share/opencode/opencode.db");
  // Bait: entering the directory would bring this inner file before the walk. archive.db is a
  // directory too, but its name is not watched, so it must not be reported.
  home.file(".local/share/opencode/opencode.db/opencode-inner.db", "");
  home.dir(".local/share/opencode/archive.db");
  const std::string reason = "the database is a directory, not a file";
  const std::vector<SourceIssue> want = {{"opencode", db.string(), "unsupported-file-type", reason}};
  std::string bytes;
  std::string err = capture_fd(2, [&] { bytes = *discover_sources("opencode", "opencode", false); });
  EXPECT_EQ(snapshot_issues(bytes), want);
  EXPECT_EQ(err, "  ! opencode: skipping " + db.string() + ": " + reason + "\n");
  // The `stores` walk has to agree with discovery on the same home, and its empty path list shows
  // that nothing inside the directory was taken up.
  std::optional<StorePaths> walked;
  capture_fd(2, [&] { walked = walk_store_paths(*find_adapter("opencode")); });
  ASSERT_TRUE(walked);
  EXPECT_EQ(walked->issues, want);
  EXPECT_TRUE(walked->paths.empty());
}

TEST(Discovery, UnreadableDirectoriesArePermissionIssues) {
  // Permission bits do not stop root, so with full rights the mode 0 below would have no effect
  // and no issue would appear.
  QUORL_RUN_UNPRIVILEGED();
  StoreHome home;
  home.file(".claude/projects/P/S.jsonl", "{}\n");
  fs::path locked = home.dir(".claude/projects/Q");
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  std::string bytes;
  // The mode is restored straight after this capture and before anything is asserted: a fatal
  // assertion returns at once and would leave a directory that cannot be emptied when the home is
  // removed.
  capture_fd(2, [&] { bytes = *discover_sources("claude", "claude", false); });
  ::chmod(locked.c_str(), 0755);
  auto issues = snapshot_issues(bytes);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].kind, "permission-denied");
  EXPECT_EQ(issues[0].path, locked.string());
  EXPECT_FALSE(snapshot_complete(bytes));
}

// A directory that cannot be searched keeps every root below it from being
// looked at: it is what could not be read, named once for all of them, in
// the snapshot and in the `stores` walk alike.
TEST(Discovery, RootsBelowADirectoryThatCannotBeSearchedNameIt) {
  QUORL_RUN_UNPRIVILEGED();
  StoreHome home;
  home.file(".kimi/kimi.json", "{}");
  home.file(".kimi/sessions/w/s/context.jsonl", "{}\n");
  const fs::path locked = home / ".kimi";
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  std::string bytes;
  const std::string err = capture_fd(2, [&] {
    // Holds for the discovery call only. The walk further down runs after it is gone, so the same
    // warning is printed again and both outputs can be compared.
    const SourceWarningsOnce once;  // as in an index run
    bytes = *discover_sources("kimi", "kimi", false);
  });
  std::optional<StorePaths> listed;
  const std::string walked = capture_fd(2, [&] { listed = walk_store_paths(KimiAdapter()); });
  ::chmod(locked.c_str(), 0755);
  // The issue names the locked directory itself, not kimi.json or the sessions below it, and there
  // is one for all of them.
  const SourceIssue want{"kimi", locked.string(), "permission-denied", "Permission denied (os error 13)"};
  EXPECT_EQ(snapshot_issues(bytes), std::vector<SourceIssue>{want});
  EXPECT_EQ(err, "  ! kimi: skipping " + locked.string() + ": Permission denied (os error 13)\n");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->issues, std::vector<SourceIssue>{want});
  EXPECT_EQ(walked, err);
}

// An entry the walk listed and then found gone (its stat says not found)
// leaves no trace when it would not have been watched, as a file that stayed
// would have left none: a SQLite writer's journal comes and goes with every
// commit. A watched file gone so is still named, and so is any other error.
TEST(SourceTreeVisitor, AnUnwatchedEntryThatWentLeavesNoTrace) {
  // Opens up the base class for the test: kinds() turns the recorded issues into "path kind"
  // strings, and wanted() watches a single file name, so that the journal and the logs entry count
  // as unwatched.
  class Visitor final : public SourceTreeVisitor {
   public:
    Visitor() : SourceTreeVisitor("opencode") {}
    std::vector<std::string> kinds() const {
      std::vector<std::string> out;
      for (const SourceIssue& i : issues_) out.push_back(i.path + " " + i.kind);
      return out;
    }

   private:
    bool wanted(const fs::path& path) const override { return path.filename() == "opencode.db"; }
  };
  struct Case {
    std::string path;
    uint32_t depth;
    int os_error;
    std::vector<std::string> want;
  };
  // The rows vary one thing at a time. The journal with ENOENT is dropped, the watched database
  // with the same error is named, and the journal with EACCES is named too, because only a
  // vanished entry may be ignored.
  for (const Case& c : std::initializer_list<Case>{
           {"/h/s/opencode.db-journal", 1, ENOENT, {}},
           {"/h/s/logs", 1, ENOENT, {}},
           {"/h/s/opencode.db", 1, ENOENT, {"/h/s/opencode.db not-found"}},
           {"/h/s/opencode.db-journal", 1, EACCES, {"/h/s/opencode.db-journal permission-denied"}},
       }) {
    Visitor visitor;
    // The error is handed to the visitor directly, without any file on disk, since an entry
    // vanishing between listing and stat cannot be timed reliably.
    const std::string err = capture_fd(2, [&] { visitor.problem(c.path, c.depth, Error::os(c.os_error)); });
    EXPECT_EQ(visitor.kinds(), c.want) << c.path << " " << c.os_error;
    // Warning and record go together: something is printed exactly when an issue is kept.
    EXPECT_EQ(err.empty(), c.want.empty()) << err;
  }
}

}  // namespace
}  // namespace quorl
