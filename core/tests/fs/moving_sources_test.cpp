#include "fs/moving_sources.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <initializer_list>
#include <optional>
#include <string>

#include "fs/source_text.h"
#include "support/temp_tree.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;

const Error RENAMED(ErrorKind::invalid_data, "source changed while opening");
const std::string BUSY = "busy, still being replaced after " + std::to_string(SOURCE_LOOK_ATTEMPTS) + " attempt(s): ";

// A look that fails because the file moved, finding `types` there in turn
// (0: it reads), and counts its attempts.
struct Looks {
  std::vector<uint32_t> types;
  int made = 0;
  Result<int> operator()(uint32_t& found) {
    const uint32_t type = made < int(types.size()) ? types[made] : types.back();
    ++made;
    if (type == 0) return 42;
    found = type;
    return fail(RENAMED);
  }
};

// A look is made again while the file moves: one that settles is read, one
// that moves at every attempt fails with its verdict, by what the last
// attempt found in the file's place.
TEST(LookSettled, ReadsWhatSettlesAndJudgesWhatKeepsMoving) {
  struct Case {
    const char* name;
    std::vector<uint32_t> types;
    std::optional<Displacement> verdict;  // none: it reads
    std::string said;
    int attempts;
  };
  const int all = SOURCE_LOOK_ATTEMPTS;
  for (const Case& c : std::initializer_list<Case>{
           {"still", {0}, std::nullopt, "", 1},
           {"renamed once", {S_IFREG, 0}, std::nullopt, "", 2},
           {"a link for a moment", {S_IFLNK, S_IFREG, 0}, std::nullopt, "", 3},
           {"renamed at every attempt", {S_IFREG}, Displacement::busy, BUSY + "source changed while opening", all},
           {"a link at the last", {S_IFREG, S_IFLNK}, Displacement::link,
            "a symbolic link stands in the source's place", all},
           {"a directory", {S_IFDIR}, Displacement::directory, "a directory stands in the source's place", all},
           {"a pipe", {S_IFIFO}, Displacement::other,
            "something other than a regular file stands in the source's place", all},
       }) {
    Looks looks{c.types};
    Result<int> got = look_settled<int>("/moving/" + std::string(c.name), looks);
    EXPECT_EQ(looks.made, c.attempts) << c.name;
    if (!c.verdict) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
      EXPECT_EQ(*got, 42) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().to_string(), c.said) << c.name;
    EXPECT_EQ(displacement_of(got.error()), c.verdict) << c.name;
    // A reader puts the path in front, a caller its context: the verdict is
    // still told.
    EXPECT_EQ(displacement_of(Error(got.error().kind(), "/p: " + c.said).context("cannot read /p")), c.verdict)
        << c.name;
  }
  // Any other failure is the answer at once; and no other error is a verdict.
  int made = 0;
  Result<int> denied = look_settled<int>("/denied", [&](uint32_t&) -> Result<int> {
    ++made;
    return fail(Error::os(EACCES));
  });
  EXPECT_FALSE(denied);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(displacement_of(denied.error()), std::nullopt);
  EXPECT_EQ(displacement_of(RENAMED), std::nullopt);
  EXPECT_EQ(displacement_of(Error(ErrorKind::invalid_input, "source is not a plain regular file")), std::nullopt);
}

// While a run lives, its first verdict on a source stands: every later look
// fails at once with it, even where the file is back, so that the run's looks
// agree; without one each look tries afresh.
TEST(MovingSourcesOnce, AVerdictStandsForTheRun) {
  testing::TempDir dir;
  const fs::path file = dir / "t.jsonl";
  testing::write_bytes(file, "{}\n");
  {
    const MovingSourcesOnce run;
    fs::remove(file);
    fs::create_directory(file);
    auto displaced = read_source_file(file);
    ASSERT_FALSE(displaced);
    EXPECT_EQ(displacement_of(displaced.error()), Displacement::directory);
    fs::remove(file);
    testing::write_bytes(file, "{}\n");
    Looks looks{{0}};
    Result<int> again = look_settled<int>(file, looks);
    ASSERT_FALSE(again);
    EXPECT_EQ(looks.made, 0);
    EXPECT_EQ(displacement_of(again.error()), Displacement::directory);
    EXPECT_EQ(displacement_of(read_source_file(file).error()), Displacement::directory);
    // The first verdict stands.
    EXPECT_EQ(displacement_of(mark_source_moving(file, displaced_source(S_IFLNK))), Displacement::directory);
  }
  EXPECT_EQ(moving_source(file.native()), std::nullopt);
  auto read = read_source_file(file);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->text(), "{}\n");
  EXPECT_EQ(displacement_of(mark_source_moving(file, displaced_source(S_IFLNK))), Displacement::link);
  EXPECT_EQ(moving_source(file.native()), std::nullopt);
}

}  // namespace
}  // namespace quorl
