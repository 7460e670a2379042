#include "ingest_cache/stamped_pass.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>

#include "support/pass_summary.h"
#include "support/read_issues.h"
#include "support/temp_tree.h"
#include "../process_capture.h"
#include "emit.h"
#include "event_fname.h"
#include "ingest_cache/base_journal.h"
#include "ingest_cache/source_keys.h"
#include "ingest_cache/stamped_pass_stages.h"

namespace quorl::ingest_cache {
namespace {

namespace fs = std::filesystem;
using quorl::testing::TempDir;
using quorl::testing::set_mtime;
using quorl::testing::write_bytes;

// A source file in the test's own format, one record per line:
//   m <session> <text>    a message
//   e <session> <name>    an event
//   outcome <name>        Complete (the default), Invalid, Skipped, Partial or none
//   cause <word>          the cause the reader gives for a read not complete
// A file that cannot be read gives Skipped, as the real parsers do.
ParsedRead parse_test_source(const fs::path& path) {
  ParsedRead r{{}, {}, ReadOutcome::Complete};
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    r.outcome = ReadOutcome::Skipped;
    return r;
  }
  std::ifstream in(path);
  uint32_t turn = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string tag, a, b;
    words >> tag >> a >> b;
    if (tag == "m") {
      r.messages.push_back(RawMessage{.agent = "claude", .project = "p", .session = a, .turn = turn++, .text = b}.freeze());
    } else if (tag == "e") {
      r.events.push_back(Event{.agent = "claude", .session = a, .kind = "tool", .name = b});
    } else if (tag == "outcome") {
      if (a == "none") r.outcome.reset();
      if (a == "Invalid") r.outcome = ReadOutcome::Invalid;
      if (a == "Skipped") r.outcome = ReadOutcome::Skipped;
      if (a == "Partial") r.outcome = ReadOutcome::Partial;
    } else if (tag == "cause") {
      r.cause = ReadCause{"source-read-failed", a};
    }
  }
  return r;
}

// One pass's result with what it parsed and printed.
struct PassRun {
  Pass pass;
  std::vector<std::string> parsed;  // file names, sorted
  std::string out;                  // standard output (the summary line)
  std::string err;                  // standard error (warnings)

  std::vector<std::string> texts() const {
    std::vector<std::string> t;
    for (const Message& m : pass.messages) t.push_back(m.session.str() + ":" + m.text.str());
    return t;
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> t;
    for (const Event& e : pass.events) t.push_back(e.name);
    return t;
  }
};

class Store {
 public:
  Store() { fs::create_directories(root()); }

  fs::path root() const { return dir_ / "store"; }
  fs::path path(std::string_view rel) const { return root() / rel; }

  // Writes a source with a given modification time (seconds), so that every
  // rewrite is a visible change.
  fs::path write(std::string_view rel, std::string_view content, time_t mtime = 0) {
    fs::path p = path(rel);
    fs::create_directories(p.parent_path());
    write_bytes(p, content);
    set_mtime(p, mtime ? mtime : ++clock_);
    return p;
  }

  PassRun run(IngestCache& cache, const std::vector<fs::path>& files) const {
    PassRun r;
    std::mutex lock;
    auto parse = [&](const fs::path& p) {
      {
        std::lock_guard g(lock);
        r.parsed.push_back(p.filename().string());
      }
      return parse_test_source(p);
    };
    r.err = testing::capture_fd(2, [&] {
      r.out = testing::capture_fd(1, [&] { r.pass = collect_cached_for(cache, "claude", root(), files, parse); });
    });
    std::sort(r.parsed.begin(), r.parsed.end());
    return r;
  }

  // The cache the next run loads: this run's entries, committed as a base.
  IngestCache next_run(const IngestCache& cache) const {
    write_bytes(dir_ / "cache.bin", encode_cache_base(cache.entries()));
    return IngestCache::load(dir_ / "cache.bin");
  }
  std::filesystem::path cache_path() const { return dir_ / "cache.bin"; }

 private:
  TempDir dir_;
  time_t clock_ = 1'700'000'000;
};

std::vector<fs::path> paths(const Store& s, std::initializer_list<std::string_view> rels) {
  std::vector<fs::path> out;
  for (auto r : rels) out.push_back(s.path(r));
  return out;
}

std::vector<std::string> issue_texts(const IngestCache& cache) {
  std::vector<std::string> out;
  for (const auto& i : cache.source_read_issues())
    out.push_back(fs::path(i.path).filename().string() + " " + i.kind + ": " + i.reason);
  return out;
}

std::string summary_counts(const std::string& out) { return testing::pass_summary(out); }

TEST(StampedPass, UnchangedFilesComeFromTheCacheAndChangedOnesAreParsedAgain) {
  Store s;
  s.write("p/a.t", "m s1 a1\nm s1 a2\n");
  s.write("p/b.t", "m s2 b1\ne s2 tool-b\n");
  s.write("p/c.t", "m s3 c1\n");
  const auto files = paths(s, {"p/a.t", "p/b.t", "p/c.t"});

  IngestCache cold = IngestCache::cold();
  PassRun first = s.run(cold, files);
  EXPECT_EQ(first.parsed, (std::vector<std::string>{"a.t", "b.t", "c.t"}));
  EXPECT_EQ(first.pass.parsed, 3u);
  EXPECT_EQ(first.texts(), (std::vector<std::string>{"s1:a1", "s1:a2", "s2:b1", "s3:c1"}));
  EXPECT_EQ(first.event_names(), std::vector<std::string>{"tool-b"});
  EXPECT_EQ(summary_counts(first.out), "[store] 3 files (3 changed, 0 siblings, 0 stat failures)");
  EXPECT_EQ(cold.dirty().size(), 3u);
  const Entry& b = cold.entries().at(s.path("p/b.t").native());
  EXPECT_EQ(b.event_keys, (std::vector<CEventKey>{{"claude", "s2"}}));
  EXPECT_TRUE(b.identity.has_value());

  IngestCache warm = s.next_run(cold);
  ASSERT_TRUE(warm.warm());
  PassRun second = s.run(warm, files);
  EXPECT_TRUE(second.parsed.empty());
  EXPECT_EQ(second.pass.messages, first.pass.messages);
  EXPECT_TRUE(second.pass.events.empty());
  EXPECT_TRUE(warm.dirty().empty());
  EXPECT_TRUE(warm.touched().empty());
  EXPECT_EQ(summary_counts(second.out), "[store] 3 files (0 changed, 0 siblings, 0 stat failures)");
  EXPECT_TRUE(second.err.empty()) << second.err;

  // Same content, new mtime: a miss, parsed again, its entry replaced, its
  // rows after the cached ones.
  s.write("p/a.t", "m s1 a1\nm s1 a2\n");
  IngestCache third_cache = s.next_run(warm);
  PassRun third = s.run(third_cache, files);
  EXPECT_EQ(third.parsed, std::vector<std::string>{"a.t"});
  EXPECT_EQ(third.texts(), (std::vector<std::string>{"s2:b1", "s3:c1", "s1:a1", "s1:a2"}));
  EXPECT_EQ(third_cache.dirty(), KeySet{s.path("p/a.t").native()});
  EXPECT_EQ(third_cache.touched(), (std::set<std::string>{"s1"}));
}

TEST(StampedPass, CachedRowsKeepDiscoveryOrderAcrossChunks) {
  Store s;
  std::vector<fs::path> files;
  for (int i = 0; i < 600; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "p/%03d.t", i);
    files.push_back(s.write(name, "m s" + std::to_string(i) + " t" + std::to_string(i) + "\n"));
  }
  files.push_back(s.write("p/new.t", "m fresh n\n"));
  IngestCache cache = IngestCache::cold();
  s.run(cache, std::vector(files.begin(), files.end() - 1));
  IngestCache warm = s.next_run(cache);
  PassRun r = s.run(warm, files);
  EXPECT_EQ(r.pass.parsed, 1u);
  ASSERT_EQ(r.pass.messages.size(), 601u);
  for (int i = 0; i < 600; ++i) ASSERT_EQ(r.pass.messages[i].session.str(), "s" + std::to_string(i));
  EXPECT_EQ(r.pass.messages.back().session.str(), "fresh");
  EXPECT_EQ(summary_counts(r.out), "[store] 601 files (1 changed, 0 siblings, 0 stat failures)");
}

TEST(StampedPass, ASharedSessionIsRebuiltFromAllItsSources) {
  Store s;
  s.write("p/a.t", "m s1 a\ne s1 tool-a\n");
  s.write("p/b.t", "m s1 b\ne s1 tool-b\ne s9 tool-b9\n");
  s.write("p/c.t", "m s2 c\ne s2 tool-c\n");
  s.write("p/d.t", "e s9 tool-d\n");
  const auto files = paths(s, {"p/a.t", "p/b.t", "p/c.t", "p/d.t"});
  IngestCache cache = IngestCache::cold();
  s.run(cache, files);

  // a changes: b shares s1 and is parsed again, so the s1 event file is
  // rebuilt complete; b also owns s9, which makes nothing else a sibling.
  s.write("p/a.t", "m s1 a-new\ne s1 tool-a2\n");
  IngestCache warm = s.next_run(cache);
  PassRun r = s.run(warm, files);
  EXPECT_EQ(r.parsed, (std::vector<std::string>{"a.t", "b.t"}));
  EXPECT_EQ(r.texts(), (std::vector<std::string>{"s2:c", "s1:a-new", "s1:b"}));
  EXPECT_EQ(r.event_names(), (std::vector<std::string>{"tool-a2", "tool-b", "tool-b9"}));
  EXPECT_EQ(summary_counts(r.out), "[store] 4 files (1 changed, 1 siblings, 0 stat failures)");
  // b's old ownership of s9 is touched too: its event file is rewritten.
  EXPECT_EQ(warm.touched(), (std::set<std::string>{"s1", "s9"}));
  EXPECT_EQ(warm.event_touched(),
            (std::set<std::string>{event_fname("claude", "s1"), event_fname("claude", "s9")}));
  EXPECT_EQ(warm.entries().at(s.path("p/a.t").native()).msgs.at(0).text.str(), "a-new");

  // a is deleted (unlisted and gone): its entry is forgotten and b, which
  // shares its session, is parsed again.
  fs::remove(s.path("p/a.t"));
  IngestCache after = s.next_run(warm);
  PassRun gone = s.run(after, paths(s, {"p/b.t", "p/c.t", "p/d.t"}));
  EXPECT_EQ(gone.parsed, std::vector<std::string>{"b.t"});
  EXPECT_EQ(gone.texts(), (std::vector<std::string>{"s2:c", "s1:b"}));
  EXPECT_FALSE(after.entries().contains(s.path("p/a.t").native()));
  EXPECT_EQ(after.deleted(), KeySet{s.path("p/a.t").native()});
  EXPECT_TRUE(after.source_snapshot_safe());
}

TEST(StampedPass, ASourceIsForgottenOnlyWhenItsDeletionIsProven) {
  struct Case {
    std::string name;
    bool listed;         // the vanished file is still in the adapter's list
    std::string mode;    // how the run's cache was made
    bool forgotten;
    bool guarded;
    std::vector<std::string> issues;
  };
  const std::string vanished = "a.t source-vanished: source vanished before stat";
  for (const auto& c : std::initializer_list<Case>{
           {"unlisted, ordinary run", false, "load", true, false, {}},
           {"listed but gone", true, "load", false, true, {vanished}},
           {"unlisted, repair without the grant", false, "repair", false, true, {}},
           {"unlisted, repair with the grant", false, "repair+grant", true, false, {}},
           {"unlisted, guarded retry", false, "retry", true, false, {}},
       }) {
    SCOPED_TRACE(c.name);
    Store s;
    s.write("p/a.t", "m s1 a\n");
    s.write("p/b.t", "m s2 b\n");
    IngestCache first = IngestCache::cold();
    s.run(first, paths(s, {"p/a.t", "p/b.t"}));
    write_bytes(s.cache_path(), encode_cache_base(first.entries()));
    fs::remove(s.path("p/a.t"));

    IngestCache cache = c.mode == "load"    ? IngestCache::load(s.cache_path())
                        : c.mode == "retry" ? IngestCache::guarded_retry(s.cache_path()).first
                                            : IngestCache::repair(s.cache_path()).first;
    if (c.mode == "repair+grant") cache.allow_validated_repair_deletions();
    PassRun r = s.run(cache, c.listed ? paths(s, {"p/a.t", "p/b.t"}) : paths(s, {"p/b.t"}));
    EXPECT_EQ(!cache.entries().contains(s.path("p/a.t").native()), c.forgotten);
    EXPECT_EQ(cache.deleted().contains(s.path("p/a.t").native()), c.forgotten);
    EXPECT_EQ(!cache.source_snapshot_safe(), c.guarded);
    EXPECT_EQ(issue_texts(cache), c.issues);
    // Rows of a source that is not proven gone are served as last good rows.
    EXPECT_EQ(std::ranges::count(r.texts(), "s1:a"), c.forgotten ? 0 : (c.listed ? 1 : 0));
    if (c.listed) {
      EXPECT_NE(r.err.find("  ! claude: skipping " + s.path("p/a.t").string() + ": source vanished before stat"),
                std::string::npos);
      EXPECT_EQ(summary_counts(r.out), "[store] 2 files (0 changed, 0 siblings, 1 stat failures)");
    }
  }
}

TEST(StampedPass, UnlistedCachedFilesThatStillExistAreObserved) {
  Store s;
  s.write("p/a.t", "m s1 a\n");
  s.write("p/b.t", "m s2 b\n");
  IngestCache cache = IngestCache::cold();
  s.run(cache, paths(s, {"p/a.t", "p/b.t"}));
  s.write("p/b.t", "m s2 b2\n");
  IngestCache warm = s.next_run(cache);
  // The adapter lists only a; b is still there, so it is observed and, having
  // changed, parsed again.
  PassRun r = s.run(warm, paths(s, {"p/a.t"}));
  EXPECT_EQ(r.parsed, std::vector<std::string>{"b.t"});
  EXPECT_EQ(r.texts(), (std::vector<std::string>{"s1:a", "s2:b2"}));
  EXPECT_TRUE(warm.deleted().empty());
}

TEST(StampedPass, RefusedAndEmptyReadsKeepTheLastGoodRows) {
  struct Case {
    std::string name;
    bool had_entry;
    std::string fresh;  // the file's content on the second run
    std::vector<std::string> rows;
    std::vector<std::string> events;
    std::vector<std::string> issues;
    bool guarded, incomplete;
    std::string entry;  // the entry's first message afterwards, "-" for none
    bool served = false;  // its last good rows stand in for a failed read
  };
  const std::string complete = "a.t source-read-failed: source parser could not complete the read";
  const std::string partial = "a.t source-read-failed: source parser could not cover part of the read";
  const std::string empty = "a.t source-empty-after-read: source produced no material after previously producing rows";
  // b shares session s1 with a and changes too, so a blocked s1 also drops
  // b's s1 event.
  for (const auto& c : std::initializer_list<Case>{
           {"invalid over an entry", true, "m s1 new\noutcome Invalid\n", {"s1:old", "s1:b"}, {}, {complete}, true, false, "old", true},
           {"invalid with the reader's cause", true, "outcome Invalid\ncause locked\n", {"s1:old", "s1:b"}, {}, {"a.t source-read-failed: locked"}, true, false, "old", true},
           {"partial with the reader's cause", false, "m s1 new\noutcome Partial\ncause torn\n", {"s1:new", "s1:b"}, {"ev-b"}, {"a.t source-read-failed: torn"}, true, false, "new"},
           {"skipped over an entry", true, "outcome Skipped\n", {"s1:old", "s1:b"}, {}, {complete}, true, false, "old", true},
           {"partial over an entry", true, "m s1 new\noutcome Partial\n", {"s1:old", "s1:b"}, {}, {partial}, true, false, "old", true},
           {"complete and empty over rows", true, "", {"s1:old", "s1:b"}, {}, {empty}, true, false, "old", true},
           {"unknown outcome and empty over rows", true, "outcome none\n", {"s1:old", "s1:b"}, {}, {empty}, true, false, "old", true},
           {"complete over an entry", true, "m s1 new\ne s1 ev-a\n", {"s1:new", "s1:b"}, {"ev-a", "ev-b"}, {}, false, false, "new"},
           {"invalid, new file", false, "m s1 new\noutcome Invalid\n", {"s1:b"}, {"ev-b"}, {complete}, true, false, ""},
           {"skipped, new file", false, "outcome Skipped\n", {"s1:b"}, {"ev-b"}, {complete}, true, false, "-"},
           {"partial, new file", false, "m s1 new\ne s1 ev-a\noutcome Partial\n", {"s1:new", "s1:b"}, {"ev-a", "ev-b"}, {partial}, true, false, "new"},
           {"complete and empty, new file", false, "", {"s1:b"}, {"ev-b"}, {}, false, false, ""},
       }) {
    SCOPED_TRACE(c.name);
    Store s;
    if (c.had_entry) s.write("p/a.t", "m s1 old\ne s1 ev-old\n");
    s.write("p/b.t", "m s1 b0\n");
    IngestCache first = IngestCache::cold();
    s.run(first, c.had_entry ? paths(s, {"p/a.t", "p/b.t"}) : paths(s, {"p/b.t"}));
    s.write("p/a.t", c.fresh);
    s.write("p/b.t", "m s1 b\ne s1 ev-b\n");
    IngestCache cache = s.next_run(first);
    PassRun r = s.run(cache, paths(s, {"p/a.t", "p/b.t"}));
    EXPECT_EQ(r.texts(), c.rows);
    EXPECT_EQ(r.event_names(), c.events);
    EXPECT_EQ(issue_texts(cache), c.issues);
    EXPECT_EQ(!cache.source_snapshot_safe(), c.guarded);
    EXPECT_EQ(!testing::read_issues_covered(cache), c.incomplete);
    auto it = cache.entries().find(s.path("p/a.t").native());
    std::string entry = it == cache.entries().end() ? "-" : it->second.msgs.empty() ? "" : it->second.msgs[0].text.str();
    EXPECT_EQ(entry, c.entry);
    EXPECT_EQ(cache.last_good_served("claude", s.path("p/a.t")), c.served);
    EXPECT_FALSE(cache.last_good_served("claude", s.path("p/b.t")));
    EXPECT_EQ(r.pass.parsed, 2u);
  }
}

// A source that gave rows and now reads empty keeps them and is said once.
// A database whose path now holds a directory reads as an empty store the
// same way; any other source in a directory's place is gone.
TEST(StampedPass, ASourceThatReadsEmptyAfterGivingRowsIsSaidOnce) {
  const std::string empty = "source-empty-after-read: source produced no material after previously producing rows";
  struct Case {
    std::string name;
    std::string file;
    bool directory;  // replaced by a directory, else emptied
    std::string issue;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"emptied", "p/a.t", false, "a.t " + empty},
           {"database replaced by a directory", "p/a.db", true, "a.db " + empty},
           {"transcript replaced by a directory", "p/a.t", true, "a.t source-vanished: source vanished before stat"},
       }) {
    SCOPED_TRACE(c.name);
    Store s;
    s.write(c.file, "m s1 old\n");
    IngestCache first = IngestCache::cold();
    s.run(first, paths(s, {c.file}));
    if (c.directory) {
      fs::remove(s.path(c.file));
      fs::create_directory(s.path(c.file));
    } else {
      s.write(c.file, "");
    }
    IngestCache cache = s.next_run(first);
    PassRun r = s.run(cache, paths(s, {c.file}));
    EXPECT_EQ(r.texts(), std::vector<std::string>{"s1:old"});
    EXPECT_EQ(issue_texts(cache), std::vector<std::string>{c.issue});
    EXPECT_FALSE(cache.source_snapshot_safe());
    const std::string reason = c.issue.substr(c.issue.find(": ") + 2);
    EXPECT_EQ(r.err, "  ! claude: skipping " + s.path(c.file).string() + ": " + reason + "\n");
  }
}

// A run that publishes past an invalid source with nothing cached (nothing
// of it was ever published) leaves an entry without rows behind: the next
// runs have nothing to lose there either, while the source is read again on
// every run until it reads whole.
TEST(StampedPass, AnInvalidSourceWithoutRowsLeavesAnEntryWithoutRows) {
  Store s;
  s.write("p/a.t", "m s1 new\noutcome Invalid\n");
  s.write("p/b.t", "m s2 b\n");
  IngestCache first = IngestCache::cold();
  s.run(first, paths(s, {"p/a.t", "p/b.t"}));
  EXPECT_FALSE(testing::read_issues_covered(first));
  auto entry = first.entries().find(s.path("p/a.t").native());
  ASSERT_NE(entry, first.entries().end());
  EXPECT_TRUE(entry->second.msgs.empty() && entry->second.event_keys.empty() && !entry->second.identity);

  IngestCache again = s.next_run(first);
  PassRun r = s.run(again, paths(s, {"p/a.t", "p/b.t"}));
  EXPECT_EQ(r.parsed, std::vector<std::string>{"a.t"});
  EXPECT_EQ(r.texts(), std::vector<std::string>{"s2:b"});
  EXPECT_TRUE(testing::read_issues_covered(again));
  EXPECT_FALSE(again.source_snapshot_safe());

  s.write("p/a.t", "m s1 new\n");
  IngestCache repaired = s.next_run(again);
  r = s.run(repaired, paths(s, {"p/a.t", "p/b.t"}));
  EXPECT_EQ(r.texts(), (std::vector<std::string>{"s2:b", "s1:new"}));
  EXPECT_TRUE(repaired.source_snapshot_safe());
}

// A partial read with nothing cached goes out as it is, on every run, and the
// cache keeps what went out: a later partial read adds to it, and a later read
// that fails serves it, rather than losing rows that were published.
TEST(StampedPass, WhatAPartialReadPublishedIsItsLastGoodRows) {
  Store s;
  s.write("p/a.t", "m s1 one\noutcome Partial\n");
  IngestCache first = IngestCache::cold();
  PassRun r = s.run(first, paths(s, {"p/a.t"}));
  EXPECT_EQ(r.texts(), std::vector<std::string>{"s1:one"});

  s.write("p/a.t", "m s1 one\nm s2 two\noutcome Partial\n");
  IngestCache grown = s.next_run(first);
  r = s.run(grown, paths(s, {"p/a.t"}));
  EXPECT_EQ(r.texts(), (std::vector<std::string>{"s1:one", "s2:two"}));
  // The new partial read stands where the earlier one did: the run may
  // publish past it.
  EXPECT_TRUE(grown.last_good_served("claude", s.path("p/a.t")));
  EXPECT_TRUE(grown.covered("claude", s.path("p/a.t")));

  // One that gives less keeps what the earlier ones published: only a whole
  // read may drop a session.
  s.write("p/a.t", "m s1 again\noutcome Partial\n");
  IngestCache shrunk = s.next_run(grown);
  r = s.run(shrunk, paths(s, {"p/a.t"}));
  EXPECT_EQ(r.texts(), (std::vector<std::string>{"s1:again", "s2:two"}));
  EXPECT_TRUE(shrunk.covered("claude", s.path("p/a.t")));

  s.write("p/a.t", "m s1 broken\noutcome Invalid\n");
  IngestCache broken = s.next_run(shrunk);
  r = s.run(broken, paths(s, {"p/a.t"}));
  EXPECT_EQ(r.texts(), (std::vector<std::string>{"s1:again", "s2:two"}));
  EXPECT_TRUE(broken.covered("claude", s.path("p/a.t")));
  EXPECT_FALSE(broken.nothing_published("claude", s.path("p/a.t")));

  s.write("p/a.t", "m s1 whole\n");
  IngestCache whole = s.next_run(broken);
  r = s.run(whole, paths(s, {"p/a.t"}));
  EXPECT_EQ(r.texts(), std::vector<std::string>{"s1:whole"});
  EXPECT_TRUE(whole.source_snapshot_safe());
}

TEST(StampedPass, RepairRunsProveEmptinessOnlyByACompleteRead) {
  struct Case {
    std::string fresh;
    std::vector<std::string> issues;
    bool guarded, incomplete;
  };
  const std::string failed = "a.t source-read-failed: source parser could not complete the read";
  const std::string partial = "a.t source-read-failed: source parser could not cover part of the read";
  for (const auto& c : std::initializer_list<Case>{
           {"", {}, false, false},
           {"outcome none\n", {failed}, true, true},
           {"outcome none\ncause locked\n", {"a.t source-read-failed: locked"}, true, true},
           {"outcome Partial\n", {partial, failed}, true, true},
       }) {
    SCOPED_TRACE(c.fresh);
    Store s;
    s.write("p/a.t", c.fresh);
    IngestCache cache = IngestCache::repair(s.cache_path()).first;
    cache.set_repair_expectations({"claude"}, {s.path("p/a.t")});
    PassRun r = s.run(cache, paths(s, {"p/a.t"}));
    EXPECT_EQ(issue_texts(cache), c.issues);
    EXPECT_EQ(!cache.source_snapshot_safe(), c.guarded);
    EXPECT_EQ(!testing::read_issues_covered(cache), c.incomplete);
    EXPECT_TRUE(cache.entries().empty());
  }
}

TEST(StampedPass, AnUnstatableSourceServesItsRowsButBlocksItsSharedSessions) {
  Store s;
  s.write("p/a.t", "m s1 a\ne s1 ev-a\n");
  s.write("p/b.t", "m s1 b\ne s1 ev-b\ne s2 ev-b2\n");
  IngestCache first = IngestCache::cold();
  s.run(first, paths(s, {"p/a.t", "p/b.t"}));
  // a is replaced by a link: still listed, but its stat is refused, and the
  // link is its issue.
  fs::remove(s.path("p/a.t"));
  fs::create_symlink(s.path("p/b.t"), s.path("p/a.t"));
  s.write("p/b.t", "m s1 b-new\ne s1 ev-b\ne s2 ev-b2\n");
  IngestCache cache = s.next_run(first);
  PassRun r = s.run(cache, paths(s, {"p/a.t", "p/b.t"}));
  EXPECT_EQ(r.texts(), (std::vector<std::string>{"s1:a", "s1:b-new"}));
  EXPECT_EQ(r.event_names(), std::vector<std::string>{"ev-b2"});
  EXPECT_EQ(issue_texts(cache), std::vector<std::string>{"a.t unsupported-link: symlink sources are not followed"});
  EXPECT_EQ(r.err, "  ! claude: skipping " + s.path("p/a.t").string() + ": symlink sources are not followed\n");
  EXPECT_TRUE(cache.entries().contains(s.path("p/a.t").native()));
  EXPECT_FALSE(cache.source_snapshot_safe());
  EXPECT_EQ(summary_counts(r.out), "[store] 2 files (1 changed, 0 siblings, 1 stat failures)");
}

TEST(StampedPass, RootGuardServesTheRootFromTheCacheUntilAbsenceIsProven) {
  const std::string root_gone = "store source-root-unavailable: source root disappeared or could not be enumerated";
  const std::string vanished = " source-vanished: source vanished before stat";
  struct Case {
    std::string name;
    bool cached_rows;       // the cache holds rows of a.t under the root, which then goes
    bool root_exists;
    std::string mode;       // "load" (warm), "base" (cached rows, not warm), "cold", "repair", "discarded"
    std::string expects;    // a path under the root that repair expects, or ""
    bool repeated_absent;   // two complete preflights agreed the agent is absent
    bool fires;
    bool incomplete;
    std::vector<std::string> issues;
    // Done to the store after the cache was written.
    std::function<void(Store&)> arrange = {};
  };
  for (const auto& c : std::initializer_list<Case>{
           {"missing root with cached rows", true, false, "load", "", false, true, false, {root_gone}},
           // The last publication's cache holds no rows there: none were published.
           {"missing root, no rows, repair expects a path", false, false, "repair", "p/expected.t", false, true, false,
            {root_gone}},
           {"missing root, repair without its cache expects a path", false, false, "discarded", "p/expected.t", false,
            true, true, {root_gone}},
           // A root that lists is there: what went from it is named.
           {"existing empty root, warm, no grant", true, true, "load", "", false, true, false, {"a.t" + vanished}},
           {"existing root, repair without its cache expects a gone path", false, true, "discarded", "p/expected.t",
            false, true, true, {"expected.t" + vanished}},
           {"existing root, cached and expected the same gone path", true, true, "load", "p/a.t", false, true, false,
            {"a.t" + vanished}},
           // Nothing went: nothing is named.
           {"existing root, an expected path still there but not listed", false, true, "discarded", "p/expected.t",
            false, true, false, {},
            [](Store& s) { s.write("p/expected.t", "m s9 x\n"); }},
           // A link on the way is the link's issue, as the stat stage says it.
           {"existing root, the expected path behind a dangling link", false, true, "discarded", "p/expected.t", false,
            true, true, {"p unsupported-link: symlink sources are not followed"},
            [](Store& s) { fs::create_directory_symlink(s.path("nowhere"), s.path("p")); }},
           {"existing empty root, cold, nothing expected", false, true, "cold", "", false, false, false, {}},
           {"missing root, repeated absence", true, false, "base", "", true, false, false, {}},
       }) {
    SCOPED_TRACE(c.name);
    Store s;
    IngestCache seed = IngestCache::cold();
    if (c.cached_rows) {
      s.write("p/a.t", "m s1 a\n");
      s.run(seed, paths(s, {"p/a.t"}));
      fs::remove(s.path("p/a.t"));
    }
    if (!c.root_exists) fs::remove_all(s.root());
    write_bytes(s.cache_path(), encode_cache_base(seed.entries()));
    if (c.arrange) c.arrange(s);
    IngestCache cache = c.mode == "load"   ? IngestCache::load(s.cache_path())
                        : c.mode == "base" ? IngestCache::base(seed.entries(), CacheBacking{CacheBacking::Rewrite{}})
                        : c.mode == "cold" ? IngestCache::cold()
                        : c.mode == "repair" ? IngestCache::repair(s.cache_path()).first
                                             : IngestCache::repair(s.cache_path().string() + ".gone").first;
    if (!c.expects.empty()) cache.set_repair_expectations({"claude"}, {s.path(c.expects)});
    if (c.repeated_absent) cache.allow_repeated_missing_roots({"claude"});
    PassRun r = s.run(cache, {});
    EXPECT_EQ(issue_texts(cache), c.issues);
    EXPECT_EQ(!testing::read_issues_covered(cache), c.incomplete);
    if (!c.expects.empty()) cache.set_published_material({s.path(c.expects)});
    EXPECT_EQ(!testing::read_issues_covered(cache), c.incomplete);
    EXPECT_EQ(r.pass.parsed, 0u);
    EXPECT_EQ(r.err, "");  // the guard warns of nothing
    if (c.fires) {
      EXPECT_FALSE(cache.source_snapshot_safe());
      EXPECT_EQ(r.texts(), c.cached_rows ? std::vector<std::string>{"s1:a"} : std::vector<std::string>{});
      EXPECT_EQ(r.out, "");  // no summary line
      EXPECT_EQ(cache.entries().size(), c.cached_rows ? 1u : 0u);
    } else {
      EXPECT_TRUE(r.texts().empty());
      EXPECT_EQ(summary_counts(r.out), "[store] 0 files (0 changed, 0 siblings, 0 stat failures)");
      EXPECT_TRUE(cache.entries().empty());
    }
  }
}

TEST(StampedPass, PreflightStampsStandInForTheStat) {
  Store s;
  const fs::path a = s.write("p/a.t", "m s1 a\n");
  s.write("p/b.t", "m s2 b\n");
  IngestCache first = IngestCache::cold();
  s.run(first, paths(s, {"p/a.t", "p/b.t"}));

  // The preflight stamped a exactly as the cache holds it, then a vanished:
  // the stamp stands for the observation, so a is a hit and nothing is
  // stat-ed. c is expected by the preflight without a stamp and is gone.
  const Entry& ea = first.entries().at(a.native());
  SourceStatStamp stamp{.mtime_ns = ea.mtime,
                        .len = ea.size,
                        .change_token = std::get<CacheIdentity::Source>(ea.identity->value).tokens.at(0)};
  SourceSnapshotView view;
  view.complete_flag = true;
  view.agents.push_back(SnapshotAgentView{.agent = "claude", .files = {{view.keep(a.native()), stamp}}, .tokens = {}, .problems = 0, .finished = true});
  IngestCache cache = s.next_run(first);
  fs::remove(a);
  cache.set_current_source_snapshot(view);
  PassRun r = s.run(cache, paths(s, {"p/b.t"}));
  EXPECT_TRUE(r.parsed.empty());
  EXPECT_EQ(r.texts(), (std::vector<std::string>{"s2:b", "s1:a"}));
  EXPECT_TRUE(cache.source_read_issues().empty());
  EXPECT_TRUE(cache.source_snapshot_safe());
}

TEST(StampedPass, PathsAndKeysCompareComponentByComponent) {
  Store s;
  s.write("p/a.t", "m s1 a\n");
  s.write("p/b.t", "m s2 b\n");
  // An entry cached under a key with a doubled separator is the same file: it
  // moves to the observed key and stays a hit.
  IngestCache first = IngestCache::cold();
  s.run(first, paths(s, {"p/a.t"}));
  EntryMap entries = first.entries();
  auto node = entries.extract(s.path("p/a.t").native());
  node.key() = s.root().native() + "/p//a.t";
  entries.insert(std::move(node));
  write_bytes(s.cache_path(), encode_cache_base(entries));
  IngestCache cache = IngestCache::load(s.cache_path());

  // The same file listed twice, once in another spelling, is observed once.
  PassRun r = s.run(cache, {s.path("p/a.t"), s.path("p/./a.t/"), s.path("p/b.t")});
  EXPECT_EQ(r.parsed, std::vector<std::string>{"b.t"});
  EXPECT_EQ(r.texts(), (std::vector<std::string>{"s1:a", "s2:b"}));
  EXPECT_TRUE(cache.entries().contains(s.path("p/a.t").native()));
  EXPECT_FALSE(cache.entries().contains(s.root().native() + "/p//a.t"));
  EXPECT_EQ(summary_counts(r.out), "[store] 2 files (1 changed, 0 siblings, 0 stat failures)");

  // Two names that differ only in ill-formed UTF-8 share one key: only the
  // first observation counts.
  Store u;
  u.write("p/x\xff.t", "m s1 first\n");
  u.write("p/x\xfe.t", "m s2 second\n");
  IngestCache fresh = IngestCache::cold();
  PassRun two = u.run(fresh, paths(u, {"p/x\xff.t", "p/x\xfe.t"}));
  EXPECT_EQ(two.texts(), std::vector<std::string>{"s1:first"});
  EXPECT_EQ(fresh.entries().size(), 1u);
  EXPECT_TRUE(fresh.entries().contains(u.root().native() + "/p/x\uFFFD.t"));
}

// A listing in ascending component order is searched where it lies, any
// other is hashed: both must observe, keep and forget the same sources.
TEST(StampedPass, ListingOrderChangesOnlyTheRowOrder) {
  struct Respelt {
    std::string from, to;  // cached keys, relative to the root
    bool keep_from;        // the entry stays under `from` as well
  };
  struct Case {
    std::string name;
    std::vector<std::string> files;     // written, cached by a first pass
    std::vector<Respelt> respelt;       // then cached under other keys
    std::vector<std::string> removed;   // then deleted
    std::vector<std::string> listing;   // in ascending component order
    std::vector<std::string> want_keys; // cached after the pass, sorted
    // False where the first of two observations of one key wins.
    bool order_free = true;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"a listed path with a doubled separator", {"p/a.t", "p/b.t"}, {}, {}, {"p/a.t", "p//b.t"},
            {"p//b.t", "p/a.t"}},
           {"an entry cached under another spelling", {"p/a.t", "p/b.t"}, {{"p/a.t", "p//a.t", false}}, {},
            {"p/a.t", "p/b.t"}, {"p/a.t", "p/b.t"}},
           {"two keys spelling one path", {"p/a.t"}, {{"p/a.t", "p/./a.t", true}}, {}, {"p/a.t"}, {"p/a.t"}},
           {"an unlisted source deleted", {"p/a.t", "p/b.t", "p/c.t"}, {}, {"p/b.t"}, {"p/a.t", "p/c.t"},
            {"p/a.t", "p/c.t"}},
           {"a listed source deleted", {"p/a.t", "p/b.t"}, {}, {"p/a.t"}, {"p/a.t", "p/b.t"}, {"p/a.t", "p/b.t"}},
           {"an unlisted source still there", {"p/a.t", "p/b.t", "p/c.t"}, {}, {}, {"p/a.t", "p/c.t"},
            {"p/a.t", "p/b.t", "p/c.t"}},
           {"a folder whose name extends another's", {"p/a.t", "p-x/b.t", "p.y/c.t"}, {}, {"p/a.t"},
            {"p/a.t", "p-x/b.t", "p.y/c.t"}, {"p-x/b.t", "p.y/c.t", "p/a.t"}},
           {"names that share one key", {"p/x\xfe.t", "p/x\xff.t"}, {}, {}, {"p/x\xfe.t", "p/x\xff.t"},
            {"p/x\uFFFD.t"}, false},
       }) {
    SCOPED_TRACE(c.name);
    struct Seen {
      std::vector<std::string> texts, parsed, keys, deleted, issues;
      bool safe = false;
      bool operator==(const Seen&) const = default;
    };
    auto run = [&c](bool ascending) {
      Store s;
      for (const std::string& f : c.files) s.write(f, "m s-" + f + " " + f + "\n");
      IngestCache first = IngestCache::cold();
      std::vector<fs::path> all;
      for (const std::string& f : c.files) all.push_back(s.path(f));
      s.run(first, all);
      const std::string root = s.root().native() + "/";
      EntryMap entries = first.entries();
      for (const Respelt& r : c.respelt) {
        Entry e = entries.at(root + r.from);
        if (!r.keep_from) entries.erase(root + r.from);
        entries.insert_or_assign(root + r.to, std::move(e));
      }
      write_bytes(s.cache_path(), encode_cache_base(entries));
      for (const std::string& f : c.removed) fs::remove(s.path(f));
      IngestCache cache = IngestCache::load(s.cache_path());
      std::vector<std::string_view> listing;
      std::vector<std::string> texts;
      for (const std::string& f : c.listing) texts.push_back(root + f);
      for (const std::string& t : texts) listing.push_back(t);
      EXPECT_TRUE(ListedPaths::strictly_ascending(listing));
      if (!ascending) std::reverse(listing.begin(), listing.end());
      PassRun r;
      std::mutex lock;
      r.err = testing::capture_fd(2, [&] {
        r.out = testing::capture_fd(1, [&] {
          r.pass = collect_cached_for(cache, "claude", s.root(), listing, [&](const fs::path& p) {
            std::lock_guard g(lock);
            r.parsed.push_back(p.filename().string());
            return parse_test_source(p);
          });
        });
      });
      auto rel = [&root](std::string_view key) { return std::string(key.substr(root.size())); };
      Seen seen;
      seen.texts = r.texts();
      seen.parsed = r.parsed;
      seen.safe = cache.source_snapshot_safe();
      for (const auto& [key, e] : cache.entries()) seen.keys.push_back(rel(key));
      for (const std::string& key : cache.deleted()) seen.deleted.push_back(rel(key));
      seen.issues = issue_texts(cache);
      for (auto* v : {&seen.texts, &seen.parsed, &seen.keys, &seen.deleted, &seen.issues}) std::sort(v->begin(), v->end());
      return seen;
    };
    const Seen ascending = run(true);
    EXPECT_EQ(ascending.keys, c.want_keys);
    if (c.order_free) {
      EXPECT_EQ(ascending, run(false));
    } else {
      EXPECT_EQ(ascending.texts, std::vector<std::string>{"s-p/x\xfe.t:p/x\xfe.t"});
    }
  }
}

TEST(StampedPass, ForcedReparseParsesEverySourceWithoutSiblings) {
  Store s;
  s.write("p/a.t", "m s1 a\n");
  s.write("p/b.t", "m s1 b\n");
  IngestCache first = IngestCache::cold();
  s.run(first, paths(s, {"p/a.t", "p/b.t"}));
  write_bytes(s.cache_path(), encode_cache_base(first.entries()));
  IngestCache cache = IngestCache::repair(s.cache_path()).first;
  ASSERT_TRUE(cache.force_reparse());
  PassRun r = s.run(cache, paths(s, {"p/a.t", "p/b.t"}));
  EXPECT_EQ(r.parsed, (std::vector<std::string>{"a.t", "b.t"}));
  EXPECT_EQ(summary_counts(r.out), "[store] 2 files (2 changed, 0 siblings, 0 stat failures)");
}

TEST(StampedPass, EventsWithoutASessionAreReturnedButOwnNoEventFile) {
  Store s;
  s.write("p/a.t", "m s1 a\ne s1 owned\n");
  std::ofstream(s.path("p/a.t"), std::ios::app) << "e\n";
  IngestCache cache = IngestCache::cold();
  PassRun r = s.run(cache, paths(s, {"p/a.t"}));
  EXPECT_EQ(r.event_names(), (std::vector<std::string>{"owned", ""}));
  EXPECT_EQ(cache.entries().at(s.path("p/a.t").native()).event_keys, (std::vector<CEventKey>{{"claude", "s1"}}));
}

// The row stream is process-wide and cannot be turned off again: these runs
// happen in a child process, which reports the stream and the result order.
TEST(StampedPass, RowStreamCarriesNewestFirstAndOnlyTheServedRows) {
  Store s;
  s.write("p/a.t", "m s1 cached\n", 100);
  s.write("p/r.t", "m s2 last-good\n", 100);
  IngestCache first = IngestCache::cold();
  s.run(first, paths(s, {"p/a.t", "p/r.t"}));
  s.write("p/m5.t", "m s5 five\n", 5);
  s.write("p/m9a.t", "m s9 nine-a\n", 9);
  s.write("p/m9b.t", "m s9b nine-b\n", 9);
  s.write("p/r.t", "m s2 refused\noutcome Invalid\n", 200);
  const auto files = paths(s, {"p/a.t", "p/m5.t", "p/m9a.t", "p/m9b.t", "p/r.t"});

  IngestCache off = s.next_run(first);
  EXPECT_EQ(s.run(off, files).texts(),
            (std::vector<std::string>{"s1:cached", "s5:five", "s9:nine-a", "s9b:nine-b", "s2:last-good"}));

  TempDir out;
  int status = testing::run_in_child([&] {
    emit::turn_on();
    IngestCache on = s.next_run(first);
    std::string order;
    std::string stream = testing::capture_fd(1, [&] {
      testing::capture_fd(2, [&] {
        Pass p = collect_cached_for(on, "claude", s.root(), files, parse_test_source);
        for (const Message& m : p.messages) order += m.text.str() + "\n";
      });
    });
    write_bytes(out / "order", order);
    write_bytes(out / "stream", stream);
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(testing::read_file(out / "order"), "cached\nlast-good\nnine-a\nnine-b\nfive\n");

  // Each parsed file streams its served rows and one progress line (in
  // completion order); the refused file streams its last good row, never the
  // refused one; cached rows follow; the summary ends the pass.
  std::string stream = testing::read_file(out / "stream");
  std::vector<std::string> lines;
  std::istringstream in(stream);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 11u) << stream;
  EXPECT_EQ(lines[0], R"({"total":{"files":4}})");
  std::multiset<std::string> parsed_lines(lines.begin() + 1, lines.begin() + 9);
  auto row = [](std::string_view session, std::string_view text) {
    return std::string(R"("session":")") + std::string(session) + R"(","side":false,"text":")" + std::string(text) + "\"";
  };
  for (auto [session, text] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"s5", "five"}, {"s9", "nine-a"}, {"s9b", "nine-b"}, {"s2", "last-good"}}) {
    EXPECT_EQ(std::ranges::count_if(parsed_lines, [&](const std::string& l) { return l.find(row(session, text)) != l.npos; }), 1)
        << text;
  }
  EXPECT_EQ(parsed_lines.count(R"({"progress":{"agent":"claude"}})"), 4u);
  EXPECT_EQ(stream.find("refused"), std::string::npos);
  EXPECT_NE(lines[9].find(row("s1", "cached")), std::string::npos);
  EXPECT_EQ(lines[10].find(R"({"row")"), std::string::npos);
  EXPECT_EQ(summary_counts(lines[10] + "\n"), "[store] 5 files (4 changed, 0 siblings, 0 stat failures)");
}

}  // namespace
}  // namespace quorl::ingest_cache
