/*
 * Pins how an agent and a session become one event file name. Slugs of both values make the
 * readable part, while an MD5 and an FNV-1a digest, taken over the exact pair, keep names apart
 * when the slugs are equal. Fixed literals guard whole names, and a second test rebuilds one from
 * the digest helpers to show which bytes are hashed.
 */
#include "event_fname.h"

#include <gtest/gtest.h>

#include "digest.h"

namespace quorl {
namespace {

bool only_name_chars(std::string_view s) {
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_'))
      return false;
  return true;
}

TEST(EventFname, MatchesKnownNames) {
  struct Case {
    std::string_view agent, session, want;
  };
  for (auto [agent, session, want] : std::initializer_list<Case>{
           {"claude", "abc", "claude-abc--7488c959b321fb0f4d09894456cda81089304c77f31765c6.jsonl"},
           {"pi", "", "pi-session--4fab51e48ca91dfae3c75fb8b87f70744ca3b07832d5aec5.jsonl"},
       }) {
    EXPECT_EQ(event_fname(agent, session), want) << agent << "/" << session;
  }
}

TEST(EventFname, DigestsSeeTheExactPairNotTheSlugs) {
  // The FNV state after the leading 0x01 byte.
  EXPECT_EQ(Fnv1a64{}.update_u8(1).finish(), 0xaf63bc4c8601b62cULL);

  std::string session = "a b/c:d";
  std::string name = event_fname("codex", session);
  // The separator is appended as a char, since a zero byte inside a literal would end the C string
  // and drop out of the hashed input.
  std::string md = to_hex(md5(std::string("codex") + '\0' + session));
  char fnv[17];
  snprintf(fnv, sizeof fnv, "%016llx",
           static_cast<unsigned long long>(Fnv1a64{}.update_u8(1).update("codex").update_u8(0).update(session).finish()));
  EXPECT_EQ(name, "codex-a_b_c_d--" + md + fnv + ".jsonl");

  // Pairs that would collide without the separator, or through their slugs.
  std::string long_a(100, 'q'), long_b = std::string(40, 'q') + "different";
  for (auto [a1, s1, a2, s2] : std::initializer_list<std::array<std::string_view, 4>>{
           {"ab", "c", "a", "bc"},
           {"codex", "a b", "codex", "a_b"},
           {"claude", long_a, "claude", long_b},
           {"pi", "", "pi", "session"},
       }) {
    std::string n1 = event_fname(a1, s1), n2 = event_fname(a2, s2);
    EXPECT_NE(n1, n2) << n1;
    EXPECT_TRUE(only_name_chars(n1)) << n1;
    // 20 + 1 + 40 + 2 + 32 + 16 + 6 = 117: the longest agent slug, a dash, the longest session
    // slug, two dashes, both digests in hex and the suffix.
    EXPECT_LE(n1.size(), 117u);
  }
  EXPECT_EQ(event_fname("claude", long_a).substr(0, 7 + 40 + 2), "claude-" + std::string(40, 'q') + "--");
}

TEST(EventFnameSlug, KeepsSafeCharactersAndCountsCharacters) {
  struct Case {
    std::string_view text;
    size_t n;
    std::string_view want;
  };
  // The fallback "session" depends on the result being empty, so a limit of 0 gives it too.
  for (auto [text, n, want] : std::initializer_list<Case>{
           {"Sess-1.2_x", 40, "Sess-1.2_x"},
           {"a b/c:d\\e", 40, "a_b_c_d_e"},
           {"", 40, "session"},
           {"abcdef", 3, "abc"},
           {"abc", 0, "session"},
           {"\xc3\xa9t\xc3\xa9", 40, "_t_"},                       // one "_" per character
           {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 2, "__"},       // stops after n characters
           {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 40, "__"},
           {"a\xff" "b", 40, "a_b"},
           {"claude-code-with-a-long-name", 20, "claude-code-with-a-l"},
       }) {
    EXPECT_EQ(event_fname_slug(text, n), want) << text << " " << n;
  }
  std::string many;
  // Each character takes two bytes, so a limit counted in bytes would stop after 20 underscores
  // instead of 40.
  for (int i = 0; i < 50; ++i) many += "\xce\xbb";
  EXPECT_EQ(event_fname_slug(many, 40), std::string(40, '_'));
}

}  // namespace
}  // namespace quorl
