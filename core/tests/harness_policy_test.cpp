/*
 * Checks how the prefix file in the data directory becomes a policy, with trimmed lines as
 * prefixes and the raw bytes in the identity, and that a file which cannot be read as text is an
 * error and not an empty policy.
 */
#include "harness_policy.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_tree.h"

namespace quorl {
namespace {

using namespace std::string_literals;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The s suffix keeps the final zero byte in the string; a plain literal would lose it.
const std::string DOMAIN = "quorl-harness-policy-v4\0"s;

TEST(HarnessPolicy, PrefixesAndIdentityFollowTheFileBytes) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    std::vector<std::string> prefixes;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"absent", std::nullopt, {}},
           {"empty", "", {}},
           {"comments and blanks only", "# a\n\n   \n", {}},
           {"comment after blanks", "  # remark\nEVAL:\n", {"EVAL:"}},
           {"trimmed both ends, CRLF, no final line feed",
            "\tRun the suite \r\n\xc2\xa0Grade:\r\nlast", {"Run the suite", "Grade:", "last"}},
           {"duplicates kept, case kept", "A\nA\na", {"A", "A", "a"}},
       }) {
    TempDir dir;
    ScopedEnv data("QUORL_DATA_DIR", dir.path().string());
    if (c.file) write_file(dir.path() / HARNESS_PREFIXES_FILE, *c.file);
    auto policy = load_harness_policy();
    ASSERT_TRUE(policy) << c.name << ": " << policy.error().to_string();
    EXPECT_EQ(policy->prefixes, c.prefixes) << c.name;
    // The byte after the domain tells an absent file (0) from an existing one (1), so an empty
    // file and no file differ in identity though both give no prefixes.
    EXPECT_EQ(policy->identity, DOMAIN + (c.file ? "\1" + *c.file : "\0"s)) << c.name;
  }
}

TEST(HarnessPolicy, RefusesWhatCannotBeReadAsText) {
  TempDir dir;
  ScopedEnv data("QUORL_DATA_DIR", dir.path().string());
  auto path = dir.path() / HARNESS_PREFIXES_FILE;

  write_file(path, std::string(HARNESS_PREFIXES_LIMIT, 'a'));
  auto at_limit = load_harness_policy();
  ASSERT_TRUE(at_limit);
  // The identity is the 24 domain bytes, one presence byte and the file's 8388608.
  EXPECT_EQ(at_limit->identity.size(), HARNESS_POLICY_IDENTITY_LIMIT);

  write_file(path, std::string(HARNESS_PREFIXES_LIMIT + 1, 'a'));
  auto over = load_harness_policy();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "cannot read " + path.string() + ": source exceeds 8388608 bytes");

  write_file(path, "ok\n\xef\xbf\xbd fine\nbad \xff\n");
  auto bad = load_harness_policy();
  ASSERT_FALSE(bad);
  // The offset counts from zero: 3 bytes for the first line, 9 for the second and 4 for "bad "
  // make 16. The U+FFFD stored in the file is valid text and is not reported.
  EXPECT_EQ(bad.error().to_string(), "invalid UTF-8 in " + path.string() + ": ill-formed sequence at byte 16");

  std::filesystem::remove(path);
  write_file(dir.path() / "elsewhere.txt", "EVAL:\n");
  std::filesystem::create_symlink(dir.path() / "elsewhere.txt", path);
  auto link = load_harness_policy();
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().message().starts_with("cannot read " + path.string() + ": ")) << link.error().to_string();
}

}  // namespace
}  // namespace quorl
