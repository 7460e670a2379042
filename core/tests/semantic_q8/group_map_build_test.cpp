#include "semantic_q8/group_map_build.h"

#include <gtest/gtest.h>


#include "semantic_q8/group_map.h"
#include "semantic_q8/q8_fixtures.h"
#include "support/temp_tree.h"

namespace quorl::semantic_q8 {
namespace {

namespace fs = std::filesystem;
using testing::GENERATION_TEXT;
using testing::TempDir;
using testing::dir_entries;
using testing::write_file;

std::vector<uint32_t> ids_of(const fs::path& path) {
  auto map = open_q8_group_map(path);
  EXPECT_TRUE(map) << map.error().to_string();
  std::vector<uint32_t> ids;
  if (map)
    for (uint64_t i = 0; i < map->rows; ++i) ids.push_back(map->group_of(i));
  return ids;
}

TEST(Q8GroupMapBuild, LabelsNumberByFirstAppearance) {
  TempDir dir;
  write_file(dir / "lf.txt", "b\na\nb\nc\n");
  write_file(dir / "crlf.txt", "b\r\na\r\nb\r\nc");  // the last line may lack its end
  auto lf = build_q8_group_map(dir / "lf.txt", dir / "out", GENERATION_TEXT, 4, false);
  ASSERT_TRUE(lf) << lf.error().to_string();
  EXPECT_EQ(ids_of(lf->path), (std::vector<uint32_t>{0, 1, 0, 2}));
  EXPECT_EQ(lf->group_count, 3u);
  EXPECT_EQ(lf->rows, 4u);
  EXPECT_EQ(lf->version, 1u);
  EXPECT_EQ(lf->length, 64u + 16u);
  EXPECT_EQ(lf->generation, GENERATION_TEXT);
  EXPECT_EQ(lf->checksum, checksum_hex(testing::plain_fnv1a64(std::string("\0\0\0\0\1\0\0\0\0\0\0\0\2\0\0\0", 16))));
  const std::string name = lf->path.filename().string();
  const std::string prefix = "groups." + GENERATION_TEXT + "." + lf->checksum + ".";
  EXPECT_TRUE(name.starts_with(prefix) && name.ends_with(".q8g")) << name;
  auto map = open_q8_group_map(lf->path);
  ASSERT_TRUE(map);
  EXPECT_TRUE(verify_q8_group_map_checksum(*map));
  EXPECT_EQ(map->identity, *parse_generation_hex(GENERATION_TEXT));

  // The same ids from CRLF lines are the same payload: the first map is reused, nothing is written.
  const auto before = dir_entries(dir / "out");
  auto crlf = build_q8_group_map(dir / "crlf.txt", dir / "out", GENERATION_TEXT, 4, false);
  ASSERT_TRUE(crlf) << crlf.error().to_string();
  EXPECT_EQ(crlf->path, lf->path);
  EXPECT_EQ(crlf->length, lf->length);
  EXPECT_EQ(dir_entries(dir / "out"), before);
}

TEST(Q8GroupMapBuild, NumericIdsAndTheirCount) {
  TempDir dir;
  write_file(dir / "g.txt", "7\n007\n0\n");
  auto built = build_q8_group_map(dir / "g.txt", dir.path(), GENERATION_TEXT, 3, true);
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ(ids_of(built->path), (std::vector<uint32_t>{7, 7, 0}));
  EXPECT_EQ(built->group_count, 8u);
  write_file(dir / "max.txt", "4294967294\n");
  auto max = build_q8_group_map(dir / "max.txt", dir.path(), GENERATION_TEXT, 1, true);
  ASSERT_TRUE(max) << max.error().to_string();
  EXPECT_EQ(max->group_count, 4294967295u);
}

TEST(Q8GroupMapBuild, RefusedGroupFilesLeaveNothingBehind) {
  const std::string longest(Q8_MAX_GROUP_LABEL, 'x');
  struct Case {
    const char* name;
    std::string content;
    uint64_t rows;
    bool numeric;
    const char* want;
  };
  const Case cases[] = {
      {"one line short", "a\nb\n", 3, false, "q8 group map has too few rows"},
      {"extra empty line", "a\nb\n\n", 2, false, "q8 group map has too many rows"},
      {"extra bytes", "a\nb\nc", 2, false, "q8 group map has too many rows"},
      {"empty label", "a\n\nb\n", 3, false, "q8 group label is invalid"},
      {"only a carriage return", "a\n\r\n", 2, false, "q8 group label is invalid"},
      {"label too long", longest + "y\n", 1, false, "q8 group label is invalid"},
      {"label too long, no line end", longest + "yz", 1, false, "q8 group label is invalid"},
      {"eleven digits", "00000000001\n", 1, true, "q8 numeric group id is invalid"},
      {"plus sign", "+1\n", 1, true, "q8 numeric group id is invalid"},
      {"space", " 1\n", 1, true, "q8 numeric group id is invalid"},
      {"above u32", "4294967296\n", 1, true, "q8 numeric group id is invalid"},
      {"largest id", "4294967295\n", 1, true, "q8 numeric group count exceeds u32"},
      {"no rows, numeric", "", 0, true, "q8 numeric group count exceeds u32"},
      {"no rows, labels", "", 0, false, "q8 group map header is invalid"},
      {"no rows but a line", "a\n", 0, false, "q8 group map has too many rows"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / "g.txt", c.content);
    auto built = build_q8_group_map(dir / "g.txt", dir / "out", GENERATION_TEXT, c.rows, c.numeric);
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error().to_string(), c.want) << c.name;
    EXPECT_EQ(dir_entries(dir / "out"), std::vector<std::string>{}) << c.name;
  }

  // The longest label, with a carriage return and a line feed after it, is valid.
  TempDir dir;
  write_file(dir / "g.txt", longest + "\r\n" + longest);
  auto built = build_q8_group_map(dir / "g.txt", dir.path(), GENERATION_TEXT, 2, false);
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ(ids_of(built->path), (std::vector<uint32_t>{0, 0}));
}

TEST(Q8GroupMapBuild, ReusesOnlyVerifiedCopiesOfTheSameGeneration) {
  TempDir dir;
  write_file(dir / "g.txt", "a\nb\n");
  const std::string upper = "00112233445566778899AABBCCDDEEFF";
  auto first = build_q8_group_map(dir / "g.txt", dir / "out", upper, 2, false);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(first->path.filename().string().starts_with("groups." + upper + "."));

  // The generation is spelled differently: the upper-case file is not found.
  auto lower = build_q8_group_map(dir / "g.txt", dir / "out", GENERATION_TEXT, 2, false);
  ASSERT_TRUE(lower);
  EXPECT_NE(lower->path, first->path);

  // A copy under the exact name whose ids were altered is skipped; the
  // derived names sort before the exact one and the first good one wins.
  std::string bytes = testing::read_file(lower->path);
  bytes[64] ^= 1;
  write_file(dir / "out" / ("groups." + GENERATION_TEXT + "." + lower->checksum + ".q8g"), bytes);
  auto again = build_q8_group_map(dir / "g.txt", dir / "out", GENERATION_TEXT, 2, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path, lower->path);
  EXPECT_EQ(dir_entries(dir / "out").size(), 3u);
}

TEST(Q8Candidates, ListsMatchingNamesInByteOrder) {
  TempDir dir;
  for (const char* name : {"e.G.q8", "e.G.2.q8", "e.G.10.q8", "e.G.x.q8g", "e.H.1.q8", "e.G.", "other"})
    write_file(dir / name);
  write_file(dir / "e.G.\xff.q8");  // not UTF-8
  testing::make_dirs(dir / "e.G.dir.q8");  // entries are not filtered by type
  std::vector<fs::path> want;
  for (const char* name : {"e.G.10.q8", "e.G.2.q8", "e.G.dir.q8", "e.G.q8"}) want.push_back(dir / name);
  EXPECT_EQ(list_q8_candidates(dir.path(), "e.G.q8", "e.G.", ".q8"), want);
  EXPECT_TRUE(list_q8_candidates(dir / "missing", "e.G.q8", "e.G.", ".q8").empty());
}

}  // namespace
}  // namespace quorl::semantic_q8
