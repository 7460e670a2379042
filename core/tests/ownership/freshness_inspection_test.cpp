/*
 * Tests how a derived write decides whether a freshness daemon stands in its way.
 * inspect_freshness_ownership picks candidate files by name, removes adoption claims whose process
 * is gone and judges what remains against this build and the owner token in the environment. An
 * empty result lets the write go on; otherwise the text says why not. The claim parser and the
 * name filter are also tested on their own, because a mistake there would remove or overlook a
 * file.
 */
#include "ownership/freshness_inspection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "ownership/adoption_claim.h"
#include "ownership/ownership_fixture.h"
#include "support/lock_test_util.h"

namespace quorl::ownership {
namespace {

using namespace testing;
using lock_test::dead_pid;

// 32 lowercase hex digits. It includes letters so that the uppercase variant below really differs.
const std::string TOKEN = "00000abc0000000000000000deadbeef";
// The token of the daemon's generation, kept apart from TOKEN so that a claim and a daemon record
// cannot match by accident.
const std::string OWNER_TOKEN = "11111111111111111111111111111111";

// Falls back to "unknown" where no start identity can be read. A claim with that value and a live
// pid still counts as live.
std::string own_start() { return process_start_identity(::getpid()).value_or("unknown"); }

// The defaults give a valid writer and token, so a case spells out only the field it is about.
std::string claim(int64_t pid, std::string_view start, std::string_view writer = OWN, std::string_view token = TOKEN) {
  return render_adoption_claim_record(pid, start, writer, token);
}

// The parser is strict because an accepted claim may be deleted once its process is gone. Order is
// free and one carriage return is allowed, but a missing, extra, repeated or empty field makes the
// record something else.
TEST(AdoptionClaimRecord, OnlyTheExactFiveFieldsMakeAClaim) {
  const std::string good = claim(42, "proc_7");
  struct Case {
    const char* name;
    std::string bytes;
    bool claim;
  };
  // Most cases alter the rendered record in one place. 2147483648 is one more than a signed 32-bit
  // pid can hold, and the 4100 filler characters alone pass the 4096-byte limit.
  for (const Case& c : std::initializer_list<Case>{
           {"rendered", good, true},
           {"fields in another order", "token=" + TOKEN + " writer=" + std::string(OWN) +
                                           " start=proc_7 pid=42 state=derived-adoption\n", true},
           {"carriage return before the line feed", good.substr(0, good.size() - 1) + "\r\n", true},
           {"start unknown", claim(42, "unknown"), true},
           {"extra field", good.substr(0, good.size() - 1) + " label=x\n", false},
           {"missing field", "state=derived-adoption pid=42 start=proc_7 writer=" + std::string(OWN) + "\n", false},
           {"empty value", claim(42, "proc_7", ""), false},
           {"repeated key", good.substr(0, good.size() - 1) + " pid=42\n", false},
           {"two line feeds", good + "\n", false},
           {"no line feed", good.substr(0, good.size() - 1), false},
           {"zero byte", "state=derived-adoption\0 pid=42 start=proc_7 writer=" + std::string(OWN) + " token=" + TOKEN + "\n",
            false},
           {"uppercase writer", claim(42, "proc_7", "0123456789ABCDEF0123"), false},
           {"short writer", claim(42, "proc_7", OWN.substr(1)), false},
           {"uppercase token", claim(42, "proc_7", OWN, "00000ABC0000000000000000DEADBEEF"), false},
           {"other state", "state=daemon" + good.substr(good.find(' ')), false},
           {"pid zero", claim(0, "proc_7"), false},
           {"pid beyond the range", claim(2147483648, "proc_7"), false},
           {"longer than 4096 bytes", claim(42, std::string(4100, 's')), false},
       }) {
    EXPECT_EQ(parse_adoption_claim_record(c.bytes).has_value(), c.claim) << c.name;
  }
}

// The version may be left out together with its "v"; otherwise it needs one or more digits and
// nothing else. So v0 and v10 count, while an empty version, "2a" and "-2" do not. No file is
// opened for this.
TEST(FreshnessInspection, CandidatesAreChosenByNameAlone) {
  for (auto [name, want] : std::initializer_list<std::pair<std::string_view, bool>>{
           {".indexd.lock", true}, {".indexd.v2.lock", true}, {".indexd.v10.lock", true}, {".indexd.v0.lock", true},
           {".indexd.v.lock", false}, {".indexd.v2a.lock", false}, {".indexd.v2.lock.bak", false},
           {"indexd.lock", false}, {".indexd.v-2.lock", false}, {".index.lock", false}}) {
    EXPECT_EQ(is_freshness_candidate_name(name), want) << name;
  }
}

// Each case fills a directory, sets the owner token and compares the whole refusal text. One
// versioned file with this build's writer and the matching token is the only daemon state that
// passes.
TEST(FreshnessInspection, JudgesWhatRemainsByTheDecisionTable) {
  AsOwnBuild build;
  // The one good daemon record. Cases reuse it under other names or tokens to show that its
  // content alone does not authorize a write.
  const std::string daemon_ok = "state=serving writer=" + std::string(OWN) + " token=" + OWNER_TOKEN + "\n";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    // Value of the environment variable during the case; nullopt for none.
    std::optional<std::string> owner_token;
    std::optional<std::string> want;  // {dir} stands for the directory
  };
  // A legacy name or a second candidate is refused as ambiguous even when the records are good.
  // Names are listed in byte order, so v10 comes before v2 because '1' sorts before '2'. A record
  // without its line feed is called cut short only if it could be the start of a claim:
  // "state=deriv" could, "writer=..." could not.
  const std::vector<Case> cases = {
      {"no candidates", {{".index.lock", "x"}, {".indexd.v.lock", "x"}, {"indexd.lock", "x"}}, std::nullopt,
       std::nullopt},
      {"this build's daemon, authorized", {{".indexd.v2.lock", daemon_ok}}, OWNER_TOKEN, std::nullopt},
      {"daemon without an owner token", {{".indexd.v2.lock", daemon_ok}}, std::nullopt,
       "freshness-daemon owner .indexd.v2.lock is not authorized for this derived write"},
      {"unusable owner token", {{".indexd.v2.lock", daemon_ok}}, "1111",
       "freshness-daemon owner .indexd.v2.lock is not authorized for this derived write"},
      {"another generation", {{".indexd.v2.lock", daemon_ok}}, std::string(32, '2'),
       "freshness-daemon owner .indexd.v2.lock belongs to a different writing generation"},
      {"no token field", {{".indexd.v2.lock", "writer=" + std::string(OWN) + "\n"}}, OWNER_TOKEN,
       "freshness-daemon owner .indexd.v2.lock belongs to a different writing generation"},
      {"another writer", {{".indexd.v7.lock", "writer=" + std::string(OTHER) + " token=" + OWNER_TOKEN + "\n"}},
       OWNER_TOKEN, "freshness-daemon owner .indexd.v7.lock belongs to a different writing build"},
      {"empty writer", {{".indexd.v2.lock", "writer= token=" + OWNER_TOKEN + "\n"}}, OWNER_TOKEN,
       "freshness-daemon owner .indexd.v2.lock belongs to a different writing build"},
      {"legacy name", {{".indexd.lock", daemon_ok}}, OWNER_TOKEN,
       "legacy or ambiguous freshness-daemon ownership is present (.indexd.lock)"},
      {"two versioned files in byte order", {{".indexd.v2.lock", daemon_ok}, {".indexd.v10.lock", daemon_ok}},
       OWNER_TOKEN, "legacy or ambiguous freshness-daemon ownership is present (.indexd.v10.lock, .indexd.v2.lock)"},
      {"record without its line feed", {{".indexd.v2.lock", "writer=" + std::string(OWN)}}, OWNER_TOKEN,
       "freshness-daemon owner .indexd.v2.lock is malformed"},
      {"field without =", {{".indexd.v2.lock", "writer " + std::string(OWN) + "\n"}}, OWNER_TOKEN,
       "freshness-daemon owner .indexd.v2.lock is malformed"},
      {"empty record under a versioned name of the daemon's own", {{".indexd.v3.lock", ""}}, OWNER_TOKEN,
       "freshness-daemon owner .indexd.v3.lock is malformed"},
      // A claim that an earlier engine was killed writing: named, with what to do.
      {"empty claim file", {{".indexd.v2.lock", ""}}, OWNER_TOKEN,
       "freshness-daemon owner .indexd.v2.lock is empty or cut short; remove it if no freshness daemon is running"},
      {"empty legacy claim file", {{".indexd.lock", ""}}, std::nullopt,
       "freshness-daemon owner .indexd.lock is empty or cut short; remove it if no freshness daemon is running"},
      {"claim cut inside its first field", {{".indexd.lock", "state=deriv"}}, std::nullopt,
       "freshness-daemon owner .indexd.lock is empty or cut short; remove it if no freshness daemon is running"},
      {"claim cut before its line feed", {{".indexd.v2.lock", claim(42, "proc_7").substr(0, 60)}}, OWNER_TOKEN,
       "freshness-daemon owner .indexd.v2.lock is empty or cut short; remove it if no freshness daemon is running"},
      {"an empty claim file beside the daemon's is still ambiguous",
       {{".indexd.lock", ""}, {".indexd.v2.lock", daemon_ok}}, OWNER_TOKEN,
       "legacy or ambiguous freshness-daemon ownership is present (.indexd.lock, .indexd.v2.lock)"},
      {"repeated key", {{".indexd.v2.lock", "writer=a\nwriter=b\n"}}, OWNER_TOKEN,
       "freshness-daemon owner .indexd.v2.lock has duplicate fields"},
      {"a foreign live claim under the versioned name is judged like a daemon record",
       {{".indexd.v2.lock", claim(::getpid(), own_start(), OWN, std::string(32, '3'))}}, OWNER_TOKEN,
       "freshness-daemon owner .indexd.v2.lock belongs to a different writing generation"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const auto& [name, content] : c.files) write_bytes(dir / name, content);
    // Lives for one case only, so the token of one case does not reach the next.
    ScopedEnv env(OWNER_TOKEN_ENV, c.owner_token);
    EXPECT_EQ(inspect_freshness_ownership(dir.path()), c.want) << c.name;
  }

  TempDir dir;
  // Without a directory there can be no daemon, so this is no refusal.
  EXPECT_EQ(inspect_freshness_ownership(dir / "missing"), std::nullopt) << "a missing directory";
  // A candidate name that is not a plain file must refuse the write and not pass for an absent
  // daemon. The directory is removed before the link is made, so each check sees a single
  // candidate.
  std::filesystem::create_directory(dir / ".indexd.v2.lock");
  const std::string path = (dir / ".indexd.v2.lock").string();
  EXPECT_EQ(inspect_freshness_ownership(dir.path()),
            "cannot inspect freshness-daemon owner " + path + ": index lock is not a plain regular file: " + path);
  std::filesystem::remove(dir / ".indexd.v2.lock");
  std::filesystem::create_symlink("/dev/null", dir / ".indexd.lock");
  EXPECT_EQ(inspect_freshness_ownership(dir.path()),
            "cannot inspect freshness-daemon owner " + (dir / ".indexd.lock").string() +
                ": index lock is not a plain regular file: " + (dir / ".indexd.lock").string());
}

// A claim is removed only on proof that its process has ended. A live pid with another start
// identity is such proof, since the pid was reused; an unknown start proves nothing. The last case
// adds a sixth field, so the record is no claim and stays although its pid is dead.
TEST(FreshnessInspection, ReapsOnlyClaimsWhoseProcessIsGone) {
  AsOwnBuild build;
  const pid_t gone = dead_pid();
  struct Case {
    const char* name;
    std::string content;
    bool reaped;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"dead pid", claim(gone, "proc_1"), true},
           {"pid reused by another process", claim(::getpid(), "proc_1"), true},
           {"live with its own start", claim(::getpid(), own_start()), false},
           {"live, start unknown", claim(::getpid(), "unknown"), false},
           {"dead pid but not a claim", claim(gone, "proc_1").insert(0, "x=1 "), false},
       }) {
    TempDir dir;
    write_bytes(dir / ".indexd.lock", c.content);
    auto refusal = inspect_freshness_ownership(dir.path());
    EXPECT_EQ(std::filesystem::exists(dir / ".indexd.lock"), !c.reaped) << c.name;
    // Removing the claim also lifts the refusal, while a claim that stays keeps blocking the
    // write.
    EXPECT_EQ(refusal.has_value(), !c.reaped) << c.name;
    if (c.reaped) {
      // The whole directory has to be empty, which also catches a file that was only renamed
      // aside.
      EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << c.name << ": no tomb left";
    }
  }
}

}  // namespace
}  // namespace quorl::ownership
