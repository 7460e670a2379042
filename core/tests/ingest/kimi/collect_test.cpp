// The kimi store as a whole: discovery of working directories, sessions and
// subagent sessions, project names from kimi.json, what an unreadable part
// does to the outcome, and the last-good guard of the registry's ingest loop.

#include "ingest/kimi/adapter.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "digest.h"
#include "ingest/registry_ingest.h"
#include "ingest/registry_rows.h"
#include "ingest/store_home.h"
#include "ingest_cache/ingest_cache.h"
#include "process_capture.h"
#include "support/read_issues.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;

const std::string SHOP = to_hex(md5("/srv/shop/server"));

std::string user_line(std::string_view text) { return R"({"role":"user","content":")" + std::string(text) + "\"}\n"; }

// A session whose one turn names it.
void session(testing::StoreHome& home, const std::string& rel) {
  home.file(".kimi/sessions/" + rel + "/context.jsonl", user_line("hi " + fs::path(rel).filename().string()));
}

struct Collected {
  KimiCollect got;
  std::string err;
};

Collected collect(testing::StoreHome& home) {
  const std::string before = testing::tree_fingerprint(home.path());
  Collected c;
  c.err = testing::capture_fd(2, [&] { c.got = kimi_collect(home.path()); });
  EXPECT_EQ(testing::tree_fingerprint(home.path()), before) << "the store changed";
  return c;
}

// "{session} {project} {parent}" per message.
std::vector<std::string> rows(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const Message& m : messages)
    out.push_back(m.session.str() + " " + m.project.str() + (m.side ? " <" + m.parent.str() : ""));
  return out;
}
std::vector<std::string> rows(const KimiCollect& got) { return rows(got.messages); }

TEST(KimiCollect, AbsentStoresAreEmptyAndComplete) {
  testing::StoreHome home;
  auto c = collect(home);
  EXPECT_TRUE(c.got.complete);
  EXPECT_TRUE(c.got.messages.empty());

  // A sessions directory reached through a link is not read, whether the
  // link is the sessions directory or the agent's directory: it is warned
  // about and kept, for the adapter's issue. A linked kimi.json is one that
  // cannot be read: its issue, and the sessions it would name set apart.
  const auto warning = [](const fs::path& link) {
    return "  ! kimi: skipping " + link.string() + ": symlink sources are not followed\n";
  };
  testing::StoreHome linked;
  session(linked, "w/s");
  fs::rename(linked / ".kimi/sessions", linked / ".kimi/target");
  testing::make_symlink(linked / ".kimi/target", linked / ".kimi/sessions");
  c = collect(linked);
  EXPECT_TRUE(c.got.complete);
  EXPECT_TRUE(c.got.messages.empty());
  EXPECT_EQ(c.got.linked, std::vector<fs::path>{linked / ".kimi/sessions"});
  EXPECT_EQ(c.err, warning(linked / ".kimi/sessions"));

  testing::StoreHome whole;
  session(whole, "w/s");
  fs::rename(whole / ".kimi", whole / "kimi-elsewhere");
  testing::make_symlink(whole / "kimi-elsewhere", whole / ".kimi");
  c = collect(whole);
  EXPECT_TRUE(c.got.complete && c.got.messages.empty());
  EXPECT_EQ(c.got.linked, std::vector<fs::path>{whole / ".kimi"});
  EXPECT_EQ(c.err, warning(whole / ".kimi"));
  IngestCache unused = IngestCache::cold();
  auto report = KimiAdapter().collect_reported(unused);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->outcome, ReadOutcome::Complete);
  EXPECT_EQ(report->issues, (std::vector<SourceReadIssue>{{"kimi", (whole / ".kimi").string(), "unsupported-link",
                                                           "symlink sources are not followed"}}));

  testing::StoreHome settings;
  session(settings, SHOP + "/s");
  settings.file("kimi-elsewhere.json", R"({"work_dirs":[{"path":"/srv/shop/server"}]})");
  testing::make_symlink(settings / "kimi-elsewhere.json", settings / ".kimi/kimi.json");
  c = collect(settings);
  EXPECT_FALSE(c.got.complete);
  EXPECT_EQ(rows(c.got.provisional_messages), std::vector<std::string>{"s kimi"});
  EXPECT_TRUE(c.got.linked.empty());
  EXPECT_EQ(c.got.issues, (std::vector<SourceReadIssue>{{"kimi", (settings / ".kimi/kimi.json").string(),
                                                          "unsupported-link", "symlink sources are not followed"}}));
  EXPECT_EQ(c.err, warning(settings / ".kimi/kimi.json"));
}

// A link where a working directory, a session, a subagents directory or a
// subagent session belongs is not followed: it may stand for sessions read
// before, so it is named with its issue and the read is incomplete. Links
// elsewhere in a session are not the store's business.
TEST(KimiCollect, LinksInTheTreeAreNamed) {
  for (const std::string rel : {"w-link", "w/s-link", "w/s/subagents", "w/s/subagents/a-link"}) {
    testing::StoreHome home;
    session(home, "w/s");
    session(home, "elsewhere/t");
    home.file(".kimi/sessions/w/s/notes-link-target", "x");
    testing::make_symlink(home / ".kimi/sessions/w/s/notes-link-target", home / ".kimi/sessions/w/s/notes");
    testing::make_symlink(home / ".kimi/sessions/elsewhere", home / ".kimi/sessions" / rel);
    auto c = collect(home);
    const std::string link = (home / ".kimi/sessions" / rel).string();
    EXPECT_FALSE(c.got.complete) << rel;
    EXPECT_EQ(rows(c.got), (std::vector<std::string>{"t kimi", "s kimi"})) << rel;
    EXPECT_EQ(c.got.issues,
              (std::vector<SourceReadIssue>{{"kimi", link, "unsupported-link", "symlink sources are not followed"}}))
        << rel;
    EXPECT_EQ(c.err, "  ! kimi: skipping " + link + ": symlink sources are not followed\n") << rel;
  }
}

TEST(KimiCollect, ProjectsSubagentsAndOrder) {
  testing::StoreHome home;
  home.file(".kimi/kimi.json", R"({"work_dirs": [{"path": "/srv/other"}, {"path": 7}, "x", {"path": "/srv/shop/server"}]})");
  session(home, SHOP + "/s1");
  session(home, SHOP + "/s1/subagents/b");
  session(home, SHOP + "/s1/subagents/a");
  home.file(".kimi/sessions/" + SHOP + "/s1/subagents/note.txt", "ignored");
  home.file(".kimi/sessions/" + SHOP + "/stray.jsonl", "ignored");
  home.file(".kimi/sessions/stray.txt", "ignored");
  // The same digest in upper case is another directory, named by nothing.
  std::string upper = SHOP;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  session(home, upper + "/s2");
  // Enough sessions that the parallel parse interleaves; rows keep name
  // order (digits, then upper case, then lower case).
  std::vector<std::string> want = {"s2 kimi", "s1 shop/server", "a shop/server <s1", "b shop/server <s1"};
  for (int i = 10; i < 40; ++i) {
    session(home, "plain/p" + std::to_string(i));
    want.push_back("p" + std::to_string(i) + " kimi");
  }
  auto c = collect(home);
  EXPECT_TRUE(c.got.complete);
  EXPECT_EQ(rows(c.got), want);
  EXPECT_EQ(c.err, "");
}

TEST(KimiCollect, SettingsThatCannotBeUsed) {
  struct Case {
    const char* name;
    std::string settings;
    bool complete;
    std::vector<std::string> rows;
    std::vector<std::string> provisional;
    bool warns;
  };
  for (const Case& k : std::vector<Case>{
           // No list is the agent's business: no names, nothing missing.
           {"no work_dirs", R"({"theme": "dark"})", true, {"s1 kimi", "s2 kimi"}, {}, false},
           // Unreadable, or not JSON (a write cut short): the sessions it
           // would name are read whole but set apart, so that last good rows
           // and projects win where they exist; others are read as usual.
           {"cut short", R"({"work_dirs": [{"path": "/srv/sh)", false, {"s2 kimi"}, {"s1 kimi"}, true},
           {"not UTF-8", "{\"work_dirs\": [{\"path\": \"/srv/\xff\"}]}", false, {"s2 kimi"}, {"s1 kimi"}, true},
           {"9 MiB", std::string(9 * 1024 * 1024, ' ') + "{}", false, {"s2 kimi"}, {"s1 kimi"}, true},
       }) {
    testing::StoreHome home;
    home.file(".kimi/kimi.json", k.settings);
    session(home, SHOP + "/s1");
    session(home, "workdir/s2");
    auto c = collect(home);
    EXPECT_EQ(c.got.complete, k.complete) << k.name;
    EXPECT_EQ(rows(c.got), k.rows) << k.name;
    EXPECT_EQ(rows(c.got.provisional_messages), k.provisional) << k.name;
    // Said once, with the issue of the same cause.
    const std::string said = "  ! kimi: skipping " + (home / ".kimi/kimi.json").string() + ": ";
    EXPECT_EQ(c.err.find(said) == 0, k.warns) << k.name << ": " << c.err;
    ASSERT_EQ(c.got.issues.size(), k.warns ? 1u : 0u) << k.name;
    if (k.warns) {
      EXPECT_EQ(c.got.issues[0].path, (home / ".kimi/kimi.json").string()) << k.name;
      EXPECT_EQ(c.err, said + c.got.issues[0].reason + "\n") << k.name;
    }
  }
}

TEST(KimiAdapter, NamesOfItsFiles) {
  KimiAdapter a;
  struct Case {
    const char* path;
    bool source, watched;
  };
  for (auto [path, source, watched] : std::initializer_list<Case>{
           {"/h/.kimi/kimi.json", false, true},
           {"/h/.kimi/sessions/w/s/context.jsonl", true, true},
           {"/h/.kimi/sessions/w/s/subagents/a/wire.jsonl", true, true},
           // Only what a session's read takes.
           {"/h/.kimi/sessions/w/s/context_sub_9.jsonl", false, false},
           {"/h/.kimi/kimi.json.bak", false, false},
           {"/h/.kimi/sessions/w/s/CONTEXT.JSONL", false, false},
       }) {
    EXPECT_EQ(a.is_source(path), source) << path;
    EXPECT_EQ(a.is_watched(path), watched) << path;
  }
}

// Two runs over one cache, as two index runs with the cache committed
// between them: the second cannot read kimi.json.
TEST(KimiAdapter, TheGuardKeepsTheLastGoodRowsOfWhatCouldNotBeRead) {
  testing::StoreHome home;
  home.file(".kimi/kimi.json", R"({"work_dirs": [{"path": "/srv/shop/server"}]})");
  session(home, SHOP + "/s1");
  session(home, "workdir/s2");
  const KimiAdapter kimi;
  const std::vector<const Adapter*> adapters = {&kimi};
  IngestCache cache = IngestCache::base({}, IngestCache::CacheBacking{IngestCache::CacheBacking::Rewrite{}});
  const auto projects = testing::sessions_and_projects;

  auto first = ingest_adapters(adapters, cache);
  ASSERT_TRUE(first);
  EXPECT_EQ(projects(*first), (std::vector<std::string>{"s1 shop/server", "s2 kimi"}));
  EXPECT_FALSE(cache.guarded_stale());

  // s4 has no last good rows: it goes out under "kimi" rather than not at all.
  home.file(".kimi/kimi.json", "\xff");
  session(home, "workdir/s3");
  session(home, SHOP + "/s4");
  std::string err;
  Result<RegistryOutput> second = fail("not run");
  err = testing::capture_fd(2, [&] { second = ingest_adapters(adapters, cache); });
  ASSERT_TRUE(second);
  EXPECT_EQ(projects(*second), (std::vector<std::string>{"s1 shop/server", "s2 kimi", "s3 kimi", "s4 kimi"}));
  EXPECT_TRUE(cache.guarded_stale());
  // The issue names what could not be read, as the line does.
  ASSERT_EQ(cache.source_read_issues().size(), 1u);
  EXPECT_EQ(cache.source_read_issues()[0].path, (home / ".kimi/kimi.json").string());
  EXPECT_EQ(cache.source_read_issues()[0].reason, "stream did not contain valid UTF-8");
  EXPECT_EQ(err, "  ! kimi: skipping " + (home / ".kimi/kimi.json").string() + ": stream did not contain valid UTF-8\n");
}

// A first run has no last good rows: every session is published, those of
// unknown project under "kimi", instead of no kimi rows and a refused run.
TEST(KimiAdapter, AFirstRunWithUnreadableSettingsPublishesEverySession) {
  testing::StoreHome home;
  home.file(".kimi/kimi.json", std::string(9 * 1024 * 1024, ' ') + "{}");
  session(home, SHOP + "/s1");
  session(home, SHOP + "/s1/subagents/a");
  const KimiAdapter kimi;
  const std::vector<const Adapter*> adapters = {&kimi};
  IngestCache cache = IngestCache::cold();
  cache.set_published_material({});  // nothing was ever published
  Result<RegistryOutput> got = fail("not run");
  testing::capture_fd(2, [&] { got = ingest_adapters(adapters, cache); });
  ASSERT_TRUE(got);
  std::vector<std::string> published = rows(got->messages);
  std::sort(published.begin(), published.end());
  EXPECT_EQ(published, (std::vector<std::string>{"a kimi <s1", "s1 kimi"}));
  EXPECT_TRUE(testing::read_issues_covered(cache));
  EXPECT_EQ(cache.last_good_sessions("kimi"), (std::set<std::string, std::less<>>{"a", "s1"}));
}

TEST(KimiCollect, TheSampleHome) {
  const fs::path home = fs::path(QUORL_TESTDATA) / ".." / "examples" / "home";
  const std::string before = testing::tree_fingerprint(home / ".kimi");
  KimiCollect got = kimi_collect(home);
  EXPECT_EQ(testing::tree_fingerprint(home / ".kimi"), before);
  EXPECT_TRUE(got.complete);
  EXPECT_EQ(rows(got), (std::vector<std::string>{"4f6c2a90-3b1e-4d7a-9c55-0e8f1a2b3c4d notes-app",
                                                 "4f6c2a90-3b1e-4d7a-9c55-0e8f1a2b3c4d notes-app",
                                                 "5a7d3b21-demo-sub notes-app <4f6c2a90-3b1e-4d7a-9c55-0e8f1a2b3c4d"}));
  ASSERT_EQ(got.events.size(), 2u);
  EXPECT_EQ(got.events[1].output, "Tests written.");
  EXPECT_EQ(got.messages[1].ts, 1765447400250);
}

}  // namespace
}  // namespace quorl
