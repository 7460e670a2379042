// How crush discovery reads the project lists of its data directories and
// what it records for each: the databases it finds, the lists it could not
// read, the stores no list names, and the warnings it writes. The stores are
// never changed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "process_capture.h"
#include "ingest/crush/adapter.h"
#include "ingest/discovery.h"
#include "ingest/registry.h"
#include "ingest/store_home.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;
using testing::capture_fd;
using testing::StoreHome;
using testing::tree_fingerprint;

// Replaces every "{X}" with the path the map gives for X.
std::string expand(std::string text, const std::vector<std::pair<std::string, fs::path>>& places) {
  for (const auto& [key, path] : places) {
    const std::string token = "{" + key + "}";
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
      text.replace(at, token.size(), path.string());
      at += path.string().size();
    }
  }
  return text;
}

std::string unreferenced_line(const fs::path& store) {
  return "  ! crush: " + store.string() + " exists but is not referenced by projects.json; not ingested\n";
}

TEST(CrushProjectList, EachShapeGivesItsStoresOrAFailure) {
  enum class Setup { file, missing, directory, link, oversized };
  struct Case {
    std::string_view name;
    Setup setup;
    std::string list;  // with {P}, {Q}, {D}, {E} for the places below
    // (path below the home, label), in the order discovery returns them.
    std::vector<std::pair<std::string, std::string>> want;
    std::optional<std::string> failure;
    bool orphan_unreferenced = true;
  };
  const std::string global = ".local/share/crush/crush.db";
  const std::string shop = "work/shop/.crush/crush.db";
  const std::string tools = "work/tools/.crush/crush.db";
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
      {"a directory", Setup::directory, "", {{global, "crush"}}, "source is not a plain regular file", false},
      {"a link to a valid list",
       Setup::link,
       R"([{"path": "{P}", "data_dir": ".crush"}])",
       {{global, "crush"}},
       "source is not a plain regular file",
       false},
      {"over the size limit", Setup::oversized, "", {{global, "crush"}}, "source exceeds 4194304 bytes", false},
  };
  const Adapter* crush = find_adapter("crush");
  for (const Case& c : cases) {
    StoreHome home;
    const fs::path data = home.dir(".local/share/crush");
    home.file(global, "db");
    home.file(shop, "db");
    home.file(tools, "db");
    home.file(".local/share/crush/projects/shop/crush.db", "db");
    home.file("elsewhere/store/crush.db", "db");
    const fs::path orphan = home.file(".local/share/crush/orphan/crush.db", "db");
    const std::string list_text = expand(
        c.list, {{"P", home / "work/shop"}, {"Q", home / "work/tools"}, {"D", data}, {"E", home / "elsewhere/store"}});
    const fs::path list = data / "projects.json";
    switch (c.setup) {
      case Setup::file: home.file(".local/share/crush/projects.json", list_text); break;
      case Setup::missing: break;
      case Setup::directory: home.dir(".local/share/crush/projects.json"); break;
      case Setup::link: fs::create_symlink(home.file("lists/projects.json", list_text), list); break;
      case Setup::oversized:
        fs::resize_file(home.file(".local/share/crush/projects.json"), CRUSH_PROJECT_LIST_LIMIT + 1);
        break;
    }
    const std::string before = tree_fingerprint(home.path());

    CrushDiscovery found;
    std::string err = capture_fd(2, [&] { found = crush_discover(); });
    std::vector<CrushDatabase> want;
    for (const auto& [rel, label] : c.want) want.push_back({home / rel, label});
    EXPECT_EQ(found.databases, want) << c.name;
    EXPECT_EQ(found.incomplete, c.failure.has_value()) << c.name;
    std::string want_err;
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

    // The scan records the discovered databases as its files, and an
    // unreadable list as an issue that marks the record incomplete.
    AdapterScan scan;
    capture_fd(2, [&] { scan = scan_adapter_sources(*crush, false); });
    std::vector<fs::path> files;
    for (const SourceFile& f : scan.snapshot.files) files.push_back(f.path);
    std::vector<fs::path> want_files;
    for (const CrushDatabase& db : want) want_files.push_back(db.path);
    EXPECT_EQ(files, want_files) << c.name;
    std::vector<SourceIssue> list_issues;
    for (const SourceIssue& issue : scan.snapshot.issues) {
      if (issue.path == list.string()) list_issues.push_back(issue);
    }
    std::vector<SourceIssue> want_issues;
    if (c.failure) want_issues.push_back({"crush", list.string(), "source-unreadable", *c.failure});
    EXPECT_EQ(list_issues, want_issues) << c.name;
    if (c.failure) {
      EXPECT_FALSE(scan.snapshot.complete) << c.name;
    }

    EXPECT_EQ(tree_fingerprint(home.path()), before) << c.name;
  }
}

TEST(CrushProjectList, EachCandidateDirectoryKeepsItsOwnListAndStores) {
  StoreHome home;
  home.env().unset("QUORL_HOME");
  home.env().set("HOME", home.path().string());
  const fs::path chosen = home.dir("global");
  home.env().set("CRUSH_GLOBAL_DATA", chosen.string());
  const fs::path fallback = home.dir(".local/share/crush");
  const fs::path shop = home.file("work/shop/.crush/crush.db", "db");
  const fs::path chosen_list = home.file("global/projects.json", "[1,");
  home.file("global/sub/crush.db", "db");
  const fs::path chosen_store = home.file("global/crush.db", "db");
  home.file(".local/share/crush/projects.json",
            R"([{"path": ")" + (home / "work/shop").string() + R"(", "data_dir": ".crush"}])");
  const fs::path orphan = home.file(".local/share/crush/orphan/crush.db", "db");
  const std::string before = tree_fingerprint(home.path());

  CrushDiscovery found;
  std::string err = capture_fd(2, [&] { found = crush_discover(); });
  EXPECT_EQ(found.databases, (std::vector<CrushDatabase>{{chosen_store, "crush"}, {shop, "shop"}}));
  const std::string reason = "EOF while parsing a value at line 1 column 3";
  EXPECT_EQ(found.failures, (std::vector<std::pair<fs::path, std::string>>{{chosen_list, reason}}));
  EXPECT_TRUE(found.incomplete);
  EXPECT_EQ(found.unreferenced, std::vector<fs::path>{orphan}) << "the failed list's directory is not searched";
  EXPECT_EQ(err, "  ! crush: cannot read " + chosen_list.string() + ": " + reason + "\n" + unreferenced_line(orphan));
  EXPECT_EQ(tree_fingerprint(home.path()), before);
}

TEST(CrushProjectList, UnreferencedStoresAreReportedOncePerProcess) {
  StoreHome home;
  const fs::path data = home.dir(".local/share/crush");
  home.file(".local/share/crush/projects.json", R"([{"path": ")" + (home / "work/shop").string() +
                                                    R"(", "data_dir": ")" + (data / "named").string() + R"("}])");
  const fs::path named = home.file(".local/share/crush/named/crush.db", "db");
  const fs::path loose = home.file(".local/share/crush/loose/crush.db", "db");
  const fs::path second = home.file(".local/share/crush/second/crush.db", "db");
  const fs::path linked = data / "linked/crush.db";
  testing::make_symlink(loose, linked);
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
  EXPECT_EQ(found.unreferenced, (std::vector<fs::path>{loose, second}));
  EXPECT_EQ(err, "");
  EXPECT_EQ(tree_fingerprint(home.path()), before);
}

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
  EXPECT_FALSE(found.incomplete);
  EXPECT_EQ(err, "  ! crush: skipping " + data.string() + ": symlink sources are not followed\n");
  EXPECT_EQ(tree_fingerprint(home.path()), before);
}

TEST(CrushProjectList, UnreferencedScanExaminesTheFirstEntriesOnly) {
  StoreHome home;
  const size_t stores = CRUSH_UNREFERENCED_SCAN_LIMIT + 6;
  for (size_t i = 0; i < stores; ++i) home.file(".local/share/crush/p" + std::to_string(i) + "/crush.db", "db");
  CrushDiscovery found;
  std::string err = capture_fd(2, [&] { found = crush_discover(); });
  EXPECT_EQ(found.unreferenced.size(), CRUSH_UNREFERENCED_SCAN_LIMIT);
  EXPECT_EQ(static_cast<size_t>(std::count(err.begin(), err.end(), '\n')), CRUSH_UNREFERENCED_SCAN_LIMIT);
  EXPECT_TRUE(found.databases.empty());
}

}  // namespace
}  // namespace quorl
