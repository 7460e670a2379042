/*
 * Pins down what a tree walk shows its visitor: which entries, in which order and at which depth.
 * A recording visitor turns each callback into a line of text, so a whole walk can be compared as
 * a list of strings. The tests cover the order and the treatment of links, the equality of walks
 * with and without listing ahead, and roots that are missing or are not directories.
 */
#include "ingest/tree_walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace quorl::ingest {
namespace {

namespace stdfs = std::filesystem;
using testing::make_dirs;
using testing::make_symlink;
using testing::write_file;

// Writes down everything the walk offers, relative to the root, with depths.
class Recorder final : public TreeVisitor {
 public:
  // The root must come without a trailing slash, because relative cuts its length plus one
  // separator. An empty skip refuses nothing, since the root itself is shown as ".".
  Recorder(std::string root, std::string skip, bool ahead = false)
      : root_(std::move(root)), skip_(std::move(skip)), ahead_(ahead) {}

  // Recorded before the answer is given, so a refused directory still leaves its own line and only
  // its contents are missing.
  bool enter(const TreeEntry& dir) override {
    seen.push_back("dir " + relative(dir.path) + " " + std::to_string(dir.depth));
    return relative(dir.path) != skip_;
  }
  bool list_ahead(const TreeEntry&) const override { return ahead_; }
  void leaf(TreeEntry& entry) override {
    const char* kind = S_ISLNK(entry.metadata.mode) ? "link " : S_ISREG(entry.metadata.mode) ? "file " : "other ";
    seen.push_back(kind + relative(entry.path) + " " + std::to_string(entry.depth));
  }
  void problem(const std::string& path, uint32_t depth, const Error& error) override {
    seen.push_back("problem " + relative(path) + " " + std::to_string(depth) + " " + error.message());
  }

  std::vector<std::string> seen;

 private:
  std::string relative(const std::string& path) const {
    return path.size() > root_.size() ? path.substr(root_.size() + 1) : ".";
  }
  std::string root_, skip_;
  bool ahead_;
};

TEST(TreeWalk, MeetsEntriesInPathOrderWithTheirDepthsAndNeverFollowsALink) {
  testing::TempDir home;
  // Order goes by component and then by byte: P/sub/deep comes before P-x although '-' sorts below
  // '/', and capitals come before small letters.
  const stdfs::path root = home / "store";
  // Created out of order: the listing order must not show through.
  for (const char* rel : {"b/z", "P-x/f", "P/sub/deep", "a", "P/f", "skipped/never"}) write_file(root / rel, "x");
  make_dirs(root / "empty");
  // Following it would show the contents of P a second time under link.
  make_symlink(root / "P", root / "link");
  ::mkfifo((root / "fifo").c_str(), 0600);
  const std::string before = testing::tree_fingerprint(home.path());

  Recorder recorder(root.string(), "skipped");
  walk_tree(root, recorder);
  EXPECT_EQ(recorder.seen, (std::vector<std::string>{
                               "dir . 0", "dir P 1", "file P/f 2", "dir P/sub 2", "file P/sub/deep 3", "dir P-x 1",
                               "file P-x/f 2", "file a 1", "dir b 1", "file b/z 2", "dir empty 1", "other fifo 1",
                               "link link 1", "dir skipped 1"}));
  EXPECT_EQ(testing::tree_fingerprint(home.path()), before);
}

// Listing directories ahead on the pool changes nothing a visitor sees: the
// same entries, problems and questions in the same order, and nothing of a
// directory it refuses.
TEST(TreeWalk, ListingAheadShowsTheVisitorTheSameWalk) {
  testing::TempDir home;
  const stdfs::path root = home / "store";
  // Directories 0, 3, 6 and 9 get 60 files, the other eight get 3, so both sizes occur in one
  // walk.
  for (int d = 0; d < 12; ++d) {
    const stdfs::path dir = root / ("d" + std::to_string(d));
    // Some directories large enough to take their metadata on the pool.
    for (int f = 0; f < (d % 3 == 0 ? 60 : 3); ++f) write_file(dir / ("f" + std::to_string(f)), "x");
    write_file(dir / "sub" / "deep" / "leaf", "x");
    make_symlink(dir / "sub", dir / "link");
  }
  write_file(root / "skipped" / "hidden" / "never", "x");
  make_dirs(root / "empty");

  Recorder plain(root.string(), "skipped");
  walk_tree(root, plain);
  Recorder ahead(root.string(), "skipped", true);
  walk_tree(root, ahead);
  EXPECT_EQ(ahead.seen, plain.seen);
  // The root is 1. Each of the 12 directories brings itself, 3 files, and sub, deep, leaf and
  // link, which makes 96. The four large ones add 57 files each, 228 together, and skipped and
  // empty add 2, for 327 lines.
  EXPECT_EQ(plain.seen.size(), 1 + 12 * (1 + 3 + 4) + 4 * 57 + 2);
  for (const std::string& line : ahead.seen) EXPECT_EQ(line.find("hidden"), std::string::npos) << line;
}

TEST(TreeWalk, TheRootIsOfferedLikeAnyEntry) {
  testing::TempDir home;
  write_file(home / "file", "x");
  make_symlink(home / "file", home / "link");
  struct Case {
    std::string name;
    bool quiet_missing_root;
    std::vector<std::string> want;
  };
  // Quiet covers a root that does not exist and nothing else. For file/below the parent is a
  // regular file, so the error is "Not a directory" and is still reported.
  for (const Case& c : std::initializer_list<Case>{
           {"missing", true, {}},
           {"missing", false, {"problem . 0 No such file or directory (os error 2)"}},
           {"file", true, {"file . 0"}},
           {"link", true, {"link . 0"}},
           {"file/below", true, {"problem . 0 Not a directory (os error 20)"}},
       }) {
    const stdfs::path root = home / c.name;
    Recorder recorder(root.string(), "");
    walk_tree(root, recorder, TreeWalkOptions{.quiet_missing_root = c.quiet_missing_root});
    EXPECT_EQ(recorder.seen, c.want) << c.name << " quiet " << c.quiet_missing_root;
  }
}

}  // namespace
}  // namespace quorl::ingest
