#include "ingest/store_links.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "ingest/tree_walk.h"
#include "process_capture.h"
#include "store_home.h"
#include "support/temp_tree.h"

namespace quorl::ingest {
namespace {

namespace fs = std::filesystem;

// Which component of a root counts as its link: the locations the person or
// the environment names are taken as given, everything below them is looked
// at, the root itself always.
TEST(StoreLinks, TheFirstLinkBelowTheNamedLocation) {
  testing::StoreHome home;
  testing::TempDir elsewhere;
  const fs::path real = elsewhere.path();
  testing::make_dirs(real / "a" / "b");
  testing::make_dirs(real / "Editor");
  home.dir(".plain/sessions");
  testing::make_symlink(real, home / ".agent");                 // an agent's own directory
  home.dir(".other");
  testing::make_symlink(real / "a", home / ".other/sessions");  // the root itself
  testing::make_symlink(real, home / ".config");                // the configuration home's default
  home.dir(".local/share");
  testing::make_symlink(real / "a", home / ".local/share/opencode");
  testing::make_symlink(real / "unmounted", home / ".dangling");
  // The home itself reached through a link is the home as given.
  const fs::path linked_home = elsewhere / "home-link";
  testing::make_symlink(home.path(), linked_home);

  struct Case {
    fs::path root;
    std::optional<fs::path> link;
  };
  for (const Case& c : std::initializer_list<Case>{
           {home / ".plain/sessions", std::nullopt},
           {home / ".agent/a/b", home / ".agent"},
           {home / ".agent", home / ".agent"},
           // Behind a link that leads somewhere, a root that is not there is
           // none: the link may hold what another agent keeps.
           {home / ".agent/missing/deeper", std::nullopt},
           // A link that leads nowhere may hide a store.
           {home / ".dangling/sessions", home / ".dangling"},
           {home / ".other/sessions", home / ".other/sessions"},
           {home / ".other/sessions/b", home / ".other/sessions"},
           {home / ".config/Editor", std::nullopt},
           {home / ".local/share/opencode", home / ".local/share/opencode"},
           {home / ".missing/sessions", std::nullopt},
           {home / ".plain/sessions/missing/deeper", std::nullopt},
           {real / "a" / "b", std::nullopt},  // outside every named location: only the root itself
           {linked_home / ".plain/sessions", std::nullopt},
       }) {
    EXPECT_EQ(store_root_link(c.root), c.link) << c.root;
  }
  home.env().set("QUORL_HOME", linked_home.string());
  EXPECT_EQ(store_root_link(linked_home / ".plain/sessions"), std::nullopt);
  EXPECT_EQ(store_root_link(linked_home / ".agent/a"), linked_home / ".agent");
  // A location the environment names is taken as given; the root itself is
  // still looked at when it is that location.
  home.env().set("QUORL_HOME", home.path().string());
  home.env().set("CLINE_DIR", (home / ".agent").string());
  EXPECT_EQ(store_root_link(home / ".agent/a/b"), std::nullopt);
  EXPECT_EQ(store_root_link(home / ".agent"), home / ".agent");
}

// However often one run looks at a linked root, the warning is printed once
// per agent; a walk of it lists nothing and tells its visitor.
TEST(StoreLinks, WarnedOncePerAgentAndNeverWalked) {
  testing::StoreHome home;
  testing::TempDir elsewhere;
  testing::write_file(elsewhere / "sessions/s.jsonl", "{}\n");
  testing::make_symlink(elsewhere.path(), home / ".agent");
  const fs::path root = home / ".agent/sessions";

  class Visitor final : public TreeVisitor {
   public:
    bool enter(const TreeEntry&) override { return ++met, true; }
    void leaf(TreeEntry&) override { ++met; }
    void problem(const std::string&, uint32_t, const Error&) override { ++met; }
    void linked_root(const std::string& link) override { links.push_back(link); }
    int met = 0;
    std::vector<std::string> links;
  } visitor;
  const std::string err = testing::capture_fd(2, [&] {
    EXPECT_EQ(linked_store_root("one", root), home / ".agent");
    EXPECT_EQ(linked_store_root("one", root / "s.jsonl"), home / ".agent");
    walk_tree(root, visitor, TreeWalkOptions{.store_of = "one"});
    walk_tree(root, visitor, TreeWalkOptions{.store_of = "two"});
  });
  const std::string shown = (home / ".agent").string();
  EXPECT_EQ(err, "  ! one: skipping " + shown + ": symlink sources are not followed\n  ! two: skipping " + shown +
                     ": symlink sources are not followed\n");
  EXPECT_EQ(visitor.met, 0);
  EXPECT_EQ(visitor.links, (std::vector<std::string>{shown, shown}));
  EXPECT_EQ(linked_root_issue("one", home / ".agent"),
            (SourceReadIssue{"one", shown, "unsupported-link", "symlink sources are not followed"}));
}

}  // namespace
}  // namespace quorl::ingest
