// How crush discovery reads the project lists of its data directories and
// what it records for each: the databases it finds, the lists it could not
// read, the stores no list names, and the warnings it writes. The stores are
// never changed.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "process_capture.h"
#include "ingest/crush/adapter.h"
#include "ingest/discovery.h"
#include "ingest/registry.h"
#include "ingest/store_home.h"
#include "printable.h"
#include "support/unprivileged.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;
using testing::capture_fd;
using testing::StoreHome;
using testing::tree_fingerprint;

// Replaces every "{X}" with the path the map gives for X.
std::string expand(std::string text, const std::vector<std::pair<std::string, fs::path>>& places) {
  // The pairs are applied one after another, so text put in for an earlier key is searched again
  // for the later ones. Paths go in as they are, without JSON escaping, so a place must not hold a
  // quote or a backslash when the text is a list.
  for (const auto& [key, path] : places) {
    const std::string token = "{" + key + "}";
    // The search resumes behind the inserted path, not at its start, so a path that itself held
    // the token could not make the loop run forever. With P as /h/work/shop, `{P}/.crush` becomes
    // `/h/work/shop/.crush` and the search goes on at `/.crush`.
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
      text.replace(at, token.size(), path.string());
      at += path.string().size();
    }
  }
  return text;
}

// Gives the whole line with its indent and newline, so that expected output can be built by
// joining lines and compared exactly with what was captured.
std::string unreferenced_line(const fs::path& store) {
  return "  ! crush: " + store.string() + " exists but is not referenced by projects.json; not ingested\n";
}

// Each row sets up one state of projects.json in a home whose stores are otherwise the same, then
// checks it twice: through crush_discover directly, and through scan_adapter_sources, which must
// tell the same story as files and issues. A new row needs its expected databases in path order.
TEST(CrushProjectList, EachShapeGivesItsStoresOrAFailure) {
  // What stands at the place of projects.json. For `link` the list text is written to another file
  // and only linked there; `directory`, `missing` and `oversized` do not use the text at all.
  enum class Setup { file, missing, directory, link, oversized };
  struct Case {
    std::string_view name;
    Setup setup;
    std::string list;  // with {P}, {Q}, {D}, {E} for the places below
    // (path below the home, label), in the order discovery returns them.
    std::vector<std::pair<std::string, std::string>> want;
    // The exact cause expected for a list that could not be read or parsed. It drives the expected
    // failure, the line on standard error and the scan's issue. The directory and link rows leave
    // it unset although their list is not read either, as those are recorded apart.
    std::optional<std::string> failure;
    // False for two reasons: the list names the orphan store itself, or the list was not read, so
    // that nobody can say which stores it leaves out and none is reported.
    bool orphan_unreferenced = true;
  };
  const std::string global = ".local/share/crush/crush.db";
  const std::string shop = "work/shop/.crush/crush.db";
  const std::string tools = "work/tools/.crush/crush.db";
  // A relative data_dir is taken below the project path and the label is the last part of that
  // path: `{P}` with `.crush` gives work/shop/.crush/crush.db, labelled shop. In a map the key
  // serves as project path unless the entry has its own `path`, which is why `/nowhere` yields
  // tools. Where two projects name one store, shop wins over tools by sorting first. The row at
  // the size limit is one bracket, the limit less two spaces and one bracket, so exactly the
  // limit, and must still be read.
  const std::vector<Case> cases = {
      {"no list", Setup::missing, "", {{global, "crush"}}, std::nullopt},
      {"projects array",
       Setup::file,
       R"({"projects": [{"path": "{P}", "data_dir": ".crush", "last_accessed": "2025-01-01"},
                        {"path": "{Q}", "data_dir": "{Q}/.crush"}]})",
       {{global, "crush"}, {shop, "shop"}, {tools, "tools"}},
       std::nullopt},
      {"projects map keyed by project path",
       Setup::file,
       R"({"projects": {"{P}": {"data_dir": ".crush"}}})",
       {{global, "crush"}, {shop, "shop"}},
       std::nullopt},
      {"map without the projects member",
       Setup::file,
       R"({"{P}": {"data_dir": ".crush"}, "/nowhere": {"path": "{Q}", "data_dir": ".crush"}})",
       {{global, "crush"}, {shop, "shop"}, {tools, "tools"}},
       std::nullopt},
      {"bare array",
       Setup::file,
       R"([{"path": "{P}", "data_dir": ".crush"}])",
       {{global, "crush"}, {shop, "shop"}},
       std::nullopt},
      {"projects member of another type hides the rest",
       Setup::file,
       R"({"projects": 3, "{P}": {"data_dir": ".crush"}})",
       {{global, "crush"}},
       std::nullopt},
      {"neither object nor array", Setup::file, R"("{P}")", {{global, "crush"}}, std::nullopt},
      {"inside, outside and unresolvable entries",
       Setup::file,
       R"([{"path": "{P}", "data_dir": "{D}/projects/shop"}, {"path": "{Q}", "data_dir": "{E}"},
           {"path": "{P}"}, {"path": "{P}", "data_dir": 7}, {"path": 7, "data_dir": ".crush"},
           {"data_dir": ".crush"}, {"path": "work/shop", "data_dir": ".crush"}, {}, [], 7, null,
           {"path": "{P}", "data_dir": "{D}/orphan"}])",
       {{global, "crush"},
        {".local/share/crush/orphan/crush.db", "shop"},
        {".local/share/crush/projects/shop/crush.db", "shop"},
        {"elsewhere/store/crush.db", "tools"}},
       std::nullopt,
       false},
      {"entries naming one store keep the label that sorts first",
       Setup::file,
       R"({"projects": [{"path": "{Q}", "data_dir": "{P}/.crush"}, {"path": "{P}", "data_dir": "{P}/.crush"},
                        {"path": "{P}", "data_dir": ".//.crush/"}]})",
       {{global, "crush"}, {shop, "shop"}},
       std::nullopt},
      {"at the size limit",
       Setup::file,
       "[" + std::string(CRUSH_PROJECT_LIST_LIMIT - 2, ' ') + "]",
       {{global, "crush"}},
       std::nullopt},
      {"malformed",
       Setup::file,
       R"({"projects": [)",
       {{global, "crush"}},
       "EOF while parsing a list at line 1 column 14",
       false},
      {"empty", Setup::file, "", {{global, "crush"}}, "EOF while parsing a value at line 1 column 0", false},
      // Not read, as a directory in a source's place is not: named in the
      // walk's words, and what it would list is not known.
      {"a directory", Setup::directory, "", {{global, "crush"}}, std::nullopt, false},
      // Not read, as no store is through a link: the link is its issue.
      {"a link to a valid list",
       Setup::link,
       R"([{"path": "{P}", "data_dir": ".crush"}])",
       {{global, "crush"}},
       std::nullopt,
       false},
      {"over the size limit", Setup::oversized, "", {{global, "crush"}}, "source exceeds 4194304 bytes", false},
  };
  const Adapter* crush = find_adapter("crush");
  for (const Case& c : cases) {
    // A new home for each row keeps the list, link or directory that one row leaves at
    // projects.json from reaching the next.
    StoreHome home;
    const fs::path data = home.dir(".local/share/crush");
    home.file(global, "db");
    home.file(shop, "db");
    home.file(tools, "db");
    // This store lies two levels below the data directory. Rows that do not name it expect no
    // report of it, which pins the search for unreferenced stores to the directory's immediate
    // children.
    home.file(".local/share/crush/projects/shop/crush.db", "db");
    home.file("elsewhere/store/crush.db", "db");
    // One level below the data directory, where the search does look. It is reported when the list
    // is absent or was read without naming this store.
    const fs::path orphan = home.file(".local/share/crush/orphan/crush.db", "db");
    const std::string list_text = expand(
        c.list, {{"P", home / "work/shop"}, {"Q", home / "work/tools"}, {"D", data}, {"E", home / "elsewhere/store"}});
    const fs::path list = data / "projects.json";
    switch (c.setup) {
      case Setup::file: home.file(".local/share/crush/projects.json", list_text); break;
      case Setup::missing: break;
      case Setup::directory: home.dir(".local/share/crush/projects.json"); break;
      case Setup::link: fs::create_symlink(home.file("lists/projects.json", list_text), list); break;
      // Growing the file sets its size one byte past the limit without writing a list. The
      // expected cause speaks of the size and not of a parse error, so the limit has to be applied
      // before the content is parsed.
      case Setup::oversized:
        fs::resize_file(home.file(".local/share/crush/projects.json"), CRUSH_PROJECT_LIST_LIMIT + 1);
        break;
    }
    // Taken after the setup and compared at the end of the row, so it covers both the discovery
    // and the scan.
    const std::string before = tree_fingerprint(home.path());

    CrushDiscovery found;
    std::string err = capture_fd(2, [&] { found = crush_discover(); });
    std::vector<CrushDatabase> want;
    for (const auto& [rel, label] : c.want) want.push_back({home / rel, label});
    EXPECT_EQ(found.databases, want) << c.name;
    // A directory in the list's place makes the discovery incomplete without adding to `failures`;
    // a link does neither and is found in `linked` alone. Code that asks whether the lists are
    // known must therefore look at more than `failures`.
    const bool misplaced = c.setup == Setup::directory;
    EXPECT_EQ(found.incomplete, c.failure.has_value() || misplaced) << c.name;
    EXPECT_EQ(found.misplaced, misplaced ? std::vector<fs::path>{list} : std::vector<fs::path>{}) << c.name;
    EXPECT_EQ(found.linked, c.setup == Setup::link ? std::vector<fs::path>{list} : std::vector<fs::path>{}) << c.name;
    // No row expects more than one line: wherever the list is linked, misplaced or failed,
    // orphan_unreferenced is false. The comparison below is exact, so an extra warning fails the
    // row as surely as a lost one.
    std::string want_err;
    if (c.setup == Setup::link) want_err += "  ! crush: skipping " + list.string() + ": symlink sources are not followed\n";
    if (misplaced) want_err += "  ! crush: skipping " + list.string() + ": source is a directory, not a file\n";
    if (c.failure) {
      EXPECT_EQ(found.failures, (std::vector<std::pair<fs::path, std::string>>{{list, *c.failure}})) << c.name;
      want_err += "  ! crush: cannot read " + list.string() + ": " + *c.failure + "\n";
    } else {
      EXPECT_TRUE(found.failures.empty()) << c.name;
    }
    std::vector<fs::path> want_unreferenced;
    if (c.orphan_unreferenced) {
      want_unreferenced.push_back(orphan);
      want_err += unreferenced_line(orphan);
    }
    EXPECT_EQ(found.unreferenced, want_unreferenced) << c.name;
    EXPECT_EQ(err, want_err) << c.name;

    // The scan records the discovered databases and the list as its files,
    // and an unreadable list as an issue that marks the record incomplete.
    AdapterScan scan;
    // Standard error is captured here just to keep it out of the test's output; the wording was
    // checked on the first discovery.
    capture_fd(2, [&] { scan = scan_adapter_sources(*crush, false); });
    std::vector<fs::path> files;
    for (const SourceFile& f : scan.snapshot.files) files.push_back(f.path);
    std::vector<fs::path> want_files;
    for (const CrushDatabase& db : want) want_files.push_back(db.path);
    // A list that is a regular file is recorded even when it is malformed or too large, so that a
    // later repair shows as a change. A linked, misplaced or missing one is not among the files.
    if (c.setup == Setup::file || c.setup == Setup::oversized) want_files.push_back(list);
    // The list was appended behind the databases, while the scan gives its files in path order.
    std::sort(want_files.begin(), want_files.end());
    EXPECT_EQ(files, want_files) << c.name;
    std::vector<SourceIssue> list_issues;
    // Issues about other paths are passed over, so the row speaks for the list alone.
    for (const SourceIssue& issue : scan.snapshot.issues) {
      if (issue.path == list.string()) list_issues.push_back(issue);
    }
    std::vector<SourceIssue> want_issues;
    if (c.failure) want_issues.push_back({"crush", list.string(), "source-unreadable", *c.failure});
    if (c.setup == Setup::link)
      want_issues.push_back({"crush", list.string(), "unsupported-link", "symlink sources are not followed"});
    if (misplaced)
      want_issues.push_back({"crush", list.string(), "unsupported-file-type", "source is a directory, not a file"});
    EXPECT_EQ(list_issues, want_issues) << c.name;
    // Checked in one direction: a failed or misplaced list must leave the record incomplete, but
    // the other rows, the linked one included, assert nothing about it.
    if (c.failure || misplaced) {
      EXPECT_FALSE(scan.snapshot.complete) << c.name;
    }

    EXPECT_EQ(tree_fingerprint(home.path()), before) << c.name;
  }
}

// Two data directories are in play, one with a broken list and one with a good list. The failure
// of the first must not cost the second its projects or its search, nor the first its own store.
TEST(CrushProjectList, EachCandidateDirectoryKeepsItsOwnListAndStores) {
  StoreHome home;
  // With QUORL_HOME out of the way, CRUSH_GLOBAL_DATA and HOME supply the two candidate
  // directories.
  home.env().unset("QUORL_HOME");
  home.env().set("HOME", home.path().string());
  const fs::path chosen = home.dir("global");
  home.env().set("CRUSH_GLOBAL_DATA", chosen.string());
  const fs::path fallback = home.dir(".local/share/crush");
  const fs::path shop = home.file("work/shop/.crush/crush.db", "db");
  // Cut off after the comma, so the parser reaches the end at column 3 while it waits for a value.
  const fs::path chosen_list = home.file("global/projects.json", "[1,");
  // This store would count as unreferenced if its directory were searched. The broken list beside
  // it might have named it, so it must not be reported.
  home.file("global/sub/crush.db", "db");
  // The store directly in a data directory needs no list to name it, and is found although the
  // list there failed.
  const fs::path chosen_store = home.file("global/crush.db", "db");
  home.file(".local/share/crush/projects.json",
            R"([{"path": ")" + (home / "work/shop").string() + R"(", "data_dir": ".crush"}])");
  const fs::path orphan = home.file(".local/share/crush/orphan/crush.db", "db");
  const std::string before = tree_fingerprint(home.path());

  CrushDiscovery found;
  std::string err = capture_fd(2, [&] { found = crush_discover(); });
  // Path order again: global comes before work. The fallback directory holds no crush.db of its
  // own, so it adds only the project from its list.
  EXPECT_EQ(found.databases, (std::vector<CrushDatabase>{{chosen_store, "crush"}, {shop, "shop"}}));
  const std::string reason = "EOF while parsing a value at line 1 column 3";
  EXPECT_EQ(found.failures, (std::vector<std::pair<fs::path, std::string>>{{chosen_list, reason}}));
  EXPECT_TRUE(found.incomplete);
  EXPECT_EQ(found.unreferenced, std::vector<fs::path>{orphan}) << "the failed list's directory is not searched";
  EXPECT_EQ(err, "  ! crush: cannot read " + chosen_list.string() + ": " + reason + "\n" + unreferenced_line(orphan));
  EXPECT_EQ(tree_fingerprint(home.path()), before);
}

// Around two loose stores stand entries that look like stores but must not count as unreferenced
// ones. The test then discovers a second time to separate what is returned from what is printed.
TEST(CrushProjectList, UnreferencedStoresAreReportedOncePerProcess) {
  StoreHome home;
  const fs::path data = home.dir(".local/share/crush");
  // The data_dir is an absolute path inside the data directory, so the store called `named` is a
  // referenced one, and the search has to leave it out although it lies where loose stores lie.
  home.file(".local/share/crush/projects.json", R"([{"path": ")" + (home / "work/shop").string() +
                                                    R"(", "data_dir": ")" + (data / "named").string() + R"("}])");
  const fs::path named = home.file(".local/share/crush/named/crush.db", "db");
  const fs::path loose = home.file(".local/share/crush/loose/crush.db", "db");
  const fs::path second = home.file(".local/share/crush/second/crush.db", "db");
  const fs::path linked = data / "linked/crush.db";
  // A link to a store that is itself found as `loose`. Following it would report the same database
  // twice; instead it is skipped with a warning of its own.
  testing::make_symlink(loose, linked);
  // From here on come the decoys: a directory without a store, a crush.db that is a directory, a
  // plain file, and a linked directory with a real store behind it. None of them yields a store or
  // a line.
  home.dir(".local/share/crush/empty");
  home.dir(".local/share/crush/nested/crush.db");
  home.file(".local/share/crush/plain-file", "x");
  home.file("outside/crush.db", "db");
  testing::make_symlink(home / "outside", data / "linked-dir");
  const std::string before = tree_fingerprint(home.path());

  const std::string link_warning = "  ! crush: skipping " + linked.string() + ": symlink sources are not followed\n";
  CrushDiscovery found;
  std::string err = capture_fd(2, [&] { found = crush_discover(); });
  EXPECT_EQ(found.databases, (std::vector<CrushDatabase>{{named, "shop"}}));
  EXPECT_EQ(found.unreferenced, (std::vector<fs::path>{loose, second}));
  EXPECT_EQ(err, link_warning + unreferenced_line(loose) + unreferenced_line(second));

  // Discovery runs again for every collection and census: the stores are
  // still found, but said only once, and so is the link.
  err = capture_fd(2, [&] { found = crush_discover(); });
  // The result is still filled on the second call. Only the lines are held back, so callers may
  // rely on `unreferenced` whether or not it was announced before.
  EXPECT_EQ(found.unreferenced, (std::vector<fs::path>{loose, second}));
  EXPECT_EQ(err, "");
  EXPECT_EQ(tree_fingerprint(home.path()), before);
}

// The directory behind the link has a valid list, a store of its own and a store below it, so
// reading the list, taking the store or searching would each show in a different result.
TEST(CrushProjectList, ALinkedDataDirectoryIsNeitherReadNorSearched) {
  StoreHome home;
  home.file("real/projects.json", "[]");
  home.file("real/crush.db", "db");
  home.file("real/sub/crush.db", "db");
  const fs::path data = home / ".local/share/crush";
  testing::make_symlink(home / "real", data);
  const std::string before = tree_fingerprint(home.path());
  CrushDiscovery found;
  std::string err = capture_fd(2, [&] { found = crush_discover(); });
  EXPECT_TRUE(found.databases.empty());
  EXPECT_TRUE(found.unreferenced.empty());
  // A link does not count as a list that failed, so the discovery stays complete and the link is
  // told by its warning.
  EXPECT_FALSE(found.incomplete);
  EXPECT_EQ(err, "  ! crush: skipping " + data.string() + ": symlink sources are not followed\n");
  EXPECT_EQ(tree_fingerprint(home.path()), before);
}

// A store that cannot be looked at, or lies below a directory that cannot
// be, is no store gone: discovery keeps it apart with the path it could not
// inspect and the cause, said on one line, and everything that looks at
// the store (the roots' walk, the token census) names that path with that
// cause.
TEST(CrushProjectList, AStoreThatCannotBeInspectedIsNoStoreGone) {
  // Root passes permission checks whatever the mode bits say, so under root the chmod below would
  // hide nothing and the expected errors would not occur.
  QUORL_RUN_UNPRIVILEGED();
  const std::string denied = "Permission denied (os error 13)";
  struct Case {
    std::string_view name;
    std::string locked;     // below the home, made mode 0
    std::string store;      // the store it hides
    std::string uninspected;  // the path named: the directory that cannot be searched
  };
  // In the second row the locked directory is the parent of the data directory. The path named is
  // still the one that refuses the search, work/shop, and not the .crush below it, which cannot
  // even be looked up.
  for (const Case& c : std::initializer_list<Case>{
           {"the project's data directory", "work/shop/.crush", "work/shop/.crush/crush.db", "work/shop/.crush"},
           {"the project directory", "work/shop", "work/shop/.crush/crush.db", "work/shop"},
           {"the home-level directory", ".crush", ".crush/crush.db", ".crush"},
       }) {
    StoreHome home;
    home.file(".local/share/crush/projects.json", R"([{"path": ")" + (home / "work/shop").string() +
                                                      R"(", "data_dir": ".crush"}, {"path": ")" +
                                                      (home / "work/tools").string() + R"(", "data_dir": ".crush"}])");
    // Empty files: databases crush has not written yet, which open.
    home.file("work/shop/.crush/crush.db", "");
    // This store stays readable in each row and stands for the rest: one locked store must not
    // take the others with it.
    const fs::path tools = home.file("work/tools/.crush/crush.db", "");
    home.file(".crush/crush.db", "");
    const fs::path locked = home / c.locked, store = home / c.store, path = home / c.uninspected;
    // Mode 0 removes the right to search the directory. The directory itself can still be looked
    // up through its parent, but what lies inside cannot, so the store is neither seen nor known
    // to be absent.
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);

    CrushDiscovery found;
    const std::string err = capture_fd(2, [&] { found = crush_discover(); });
    std::vector<fs::path> dbs;
    for (const CrushDatabase& db : found.databases) dbs.push_back(db.path);
    // Counted one by one instead of comparing the whole list, because which of the remaining
    // stores is readable changes from row to row.
    EXPECT_EQ(std::ranges::count(dbs, tools), 1) << c.name;
    EXPECT_EQ(std::ranges::count(dbs, store), 0) << c.name;
    // The record keeps both paths: the store whose rows are at stake, and the directory the error
    // belongs to. They differ here; messages and issues use the second.
    EXPECT_EQ(found.uninspected, (std::vector<CrushUninspected>{{store, path, denied}})) << c.name;
    EXPECT_FALSE(found.incomplete) << c.name << ": the other stores are known";
    EXPECT_EQ(err, "  ! crush: skipping " + path.string() + ": " + denied + "\n") << c.name;

    std::vector<fs::path> roots;
    capture_fd(2, [&] { roots = CrushAdapter().source_roots(); });
    EXPECT_EQ(std::ranges::count(roots, path), 1) << c.name << ": a root of its own";
    TokenSnapshot census;
    capture_fd(2, [&] { census = CrushAdapter().token_snapshot(); });
    const auto* unreadable = std::get_if<TokenSnapshot::Unreadable>(&census.form);
    // get_if gives null when the census took another form, such as tokens for the readable stores
    // alone. One uninspected store is enough to make the whole census unreadable.
    ASSERT_NE(unreadable, nullptr) << c.name;
    EXPECT_EQ(unreadable->pairs, (std::vector<TokenSnapshot::Unreadable::Source>{{path, denied}})) << c.name;
    AdapterScan scan;
    capture_fd(2, [&] { scan = scan_adapter_sources(*find_adapter("crush"), false); });
    std::vector<SourceIssue> named;
    for (const SourceIssue& i : scan.snapshot.issues)
      if (i.path == path.string()) named.push_back(i);
    // The same path and cause appear under two codes. Together with the count of two below, this
    // shows that no further issue is raised, not even one for the hidden store's own path.
    EXPECT_EQ(named, (std::vector<SourceIssue>{{"crush", path.string(), "permission-denied", denied},
                                               {"crush", path.string(), "source-unreadable", denied}}))
        << c.name;
    EXPECT_EQ(scan.snapshot.issues.size(), 2u) << c.name;
    ::chmod(locked.c_str(), 0755);
  }
}

// A directory where a store should be holds no database: a store that
// cannot be read, named once, rather than one that is gone or empty.
TEST(CrushProjectList, ADirectoryInAStoresPlaceCannotBeRead) {
  StoreHome home;
  home.file(".local/share/crush/projects.json",
            R"([{"path": ")" + (home / "work/shop").string() + R"(", "data_dir": ".crush"}])");
  // Makes a directory that is itself named crush.db, both here and in the home-level place below.
  const fs::path shop = home.dir("work/shop/.crush/crush.db");
  const fs::path personal = home.dir(".crush/crush.db");
  const std::string cause = "the database is a directory, not a file";
  CrushDiscovery found;
  std::string err = capture_fd(2, [&] { found = crush_discover(); });
  EXPECT_TRUE(found.databases.empty());
  // Store and named path are equal here, since the entry itself could be looked at and is what is
  // wrong. The records are in path order, with .crush before work.
  EXPECT_EQ(found.uninspected, (std::vector<CrushUninspected>{{personal, personal, cause}, {shop, shop, cause}}));
  EXPECT_FALSE(found.incomplete);
  // The lines come in another order than the records: the project's store first, then the
  // home-level one. Sorting the result does not reorder what was already said.
  EXPECT_EQ(err, "  ! crush: cannot read " + shop.string() + ": " + cause + "\n  ! crush: cannot read " +
                     personal.string() + ": " + cause + "\n");
  TokenSnapshot census;
  capture_fd(2, [&] { census = CrushAdapter().token_snapshot(); });
  EXPECT_EQ(census, (TokenSnapshot{TokenSnapshot::Unreadable{{{personal, cause}, {shop, cause}}}}));
  // Under one run's warnings, each is said once however often discovery runs.
  {
    // The first discovery above already wrote both lines, yet they are expected once more here:
    // the guard remembers what is said during its own lifetime and does not reach back before it.
    const SourceWarningsOnce once;
    err = capture_fd(2, [&] {
      crush_discover();
      CrushAdapter().source_roots();
      CrushAdapter().token_snapshot();
    });
  }
  EXPECT_EQ(err, "  ! crush: cannot read " + shop.string() + ": " + cause + "\n  ! crush: cannot read " +
                     personal.string() + ": " + cause + "\n");
}

// A list that cannot be read is said once in a run, however often the
// stores are looked at; it is observed with them as a watched file.
TEST(CrushProjectList, AListIsWatchedAndAFailedOneSaidOnceARun) {
  StoreHome home;
  const fs::path list = home.file(".local/share/crush/projects.json", "[");
  const Adapter* crush = find_adapter("crush");
  // The list is the one root to watch even though it cannot be parsed, so an edit that mends it is
  // noticed.
  EXPECT_EQ(crush->watch_roots(), std::vector<fs::path>{list});
  EXPECT_TRUE(crush->is_watched(list));
  EXPECT_FALSE(crush->is_source(list)) << "not content: `stores` does not list it";
  std::string err;
  {
    // The guard has to outlive all three calls, since each of them comes upon the broken list
    // again. A guard made inside each call would let the line through three times.
    const SourceWarningsOnce once;
    err = capture_fd(2, [&] {
      crush_discover();
      scan_adapter_sources(*crush, false);
      crush->token_snapshot();
    });
  }
  EXPECT_EQ(err, "  ! crush: cannot read " + list.string() + ": EOF while parsing a list at line 1 column 1\n");
}

// No list exists and each subdirectory holds a store, so entries examined and stores reported are
// the same number and the cut can be read from the result.
TEST(CrushProjectList, UnreferencedScanExaminesTheFirstEntriesOnly) {
  StoreHome home;
  // Six more than the limit, so that a scan without the cut would return a different count.
  const size_t stores = CRUSH_UNREFERENCED_SCAN_LIMIT + 6;
  for (size_t i = 0; i < stores; ++i) home.file(".local/share/crush/p" + std::to_string(i) + "/crush.db", "db");
  CrushDiscovery found;
  std::string err = capture_fd(2, [&] { found = crush_discover(); });
  // The count is checked and not which stores were taken, so the test does not depend on the order
  // in which the directory gives its entries.
  EXPECT_EQ(found.unreferenced.size(), CRUSH_UNREFERENCED_SCAN_LIMIT);
  // One newline for each reported store, which also shows that the cut adds no line of its own.
  EXPECT_EQ(static_cast<size_t>(std::count(err.begin(), err.end(), '\n')), CRUSH_UNREFERENCED_SCAN_LIMIT);
  EXPECT_TRUE(found.databases.empty());
}

}  // namespace
}  // namespace quorl
