/*
 * Checks when a sessions file may serve as the list of session owners. The census tests publish a
 * temporary directory holding the rows, a signature and a proof that ties the two together, then
 * read it back and compare owners or the refusal text. Signature, proof and sessions file must
 * agree, and the rows must be well formed, within their limits and free of repeated sessions. The
 * owner filter is tested on its own and through the census.
 */
#include "fallback_scan/census.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "fs/state_files.h"
#include "index_run/markers.h"
#include "support/temp_tree.h"

namespace quorl::fallback_scan {
namespace {

using quorl::testing::TempDir;
using quorl::testing::write_file;

// The signature file and the proof must carry the same value. The file adds a line feed that the
// proof lacks, and the census accepts the pair.
constexpr std::string_view SIGNATURE = "3:0123abcd";

// Publishes `rows` as `sessions.jsonl` with a proof that vouches for it;
// `edit` may spoil the proof first.
void publish(const TempDir& dir, std::string_view rows,
             const std::function<void(index_run::DerivedProof&)>& edit = {}) {
  // The rows have to be on disk before the proof is built, because prove_data_file inspects the
  // file itself.
  write_file(dir / "sessions.jsonl", rows);
  write_file(dir / ".ingest.sig", std::string(SIGNATURE) + "\n");
  index_run::DerivedProof proof;
  proof.signature = std::string(SIGNATURE);
  // Real measurements are needed for the sessions file alone. The other entries hold made-up
  // numbers for files that the directory does not have, which works because the census expects
  // their names in the proof but does not compare them with the disk.
  for (std::string_view name : index_run::DERIVED_FILES) {
    if (name == "sessions.jsonl") {
      proof.files.push_back(*prove_data_file(dir.path(), name));
    } else {
      proof.files.push_back(DerivedFileProof{std::string(name), 1, 2, {}, 3});
    }
  }
  // Runs after the sessions entry was measured and before the proof is encoded, so an edit may
  // also change the file on disk and measure it again.
  if (edit) edit(proof);
  write_file(dir / ".derived_generation.json", index_run::encode_derived_proof(proof));
}

SessionOwner owner(std::string agent, std::string session, std::string project = "") {
  return {std::move(agent), std::move(session), std::move(project)};
}

PublishedOwnerFilter filter(std::string agent, std::string project = "", std::string prefix = "",
                            std::vector<std::string> excluded = {}) {
  PublishedOwnerFilter f;
  f.agent_contains = std::move(agent);
  f.project_contains = std::move(project);
  f.chat_prefix = std::move(prefix);
  f.excluded_sessions = std::move(excluded);
  return f;
}

std::string census_error(const TempDir& dir, const PublishedOwnerFilter& filter = {}) {
  auto c = read_published_census(dir.path(), filter);
  return c ? "accepted" : c.error();
}

TEST(FallbackScanCensus, ReadsObjectAndArrayRowsIntoOwnerOrder) {
  TempDir dir;
  // Fields without a place in SessionOwner, such as n and the nested first_text, are passed over,
  // and so are lines of nothing but white space. An array row is ordered session, agent and then
  // an optional project, unlike SessionOwner, which starts with the agent.
  publish(dir,
          "{\"session\":\"s2\",\"agent\":\"codex\",\"project\":\"/p\",\"n\":3,\"first_text\":{\"x\":[1]}}\n"
          "\n   \n\f\n"
          "[\"s1\",\"claude\"]\n"
          "{\"agent\":\"claude\",\"session\":\"s0\"}\n"
          "[\"s3\",\"aider\",\"/q\"]");  // last row without a line feed
  auto c = read_published_census(dir.path(), {});
  ASSERT_TRUE(c) << c.error();
  // Sorted by agent and then by session, whatever the order of the rows: s0 of claude comes after
  // s1 in the file and before it here.
  const std::vector<SessionOwner> want = {owner("aider", "s3", "/q"), owner("claude", "s0"), owner("claude", "s1"),
                                          owner("codex", "s2", "/p")};
  EXPECT_EQ(c->published_owners, want);
  EXPECT_EQ(c->eligible_owners, want);
  EXPECT_TRUE(sessions_sample_unchanged(dir.path(), c->sessions_sample));

  write_file(dir / "sessions.jsonl", "[\"s1\",\"claude\"]\n");
  EXPECT_FALSE(sessions_sample_unchanged(dir.path(), c->sessions_sample));

  publish(dir, "");
  c = read_published_census(dir.path(), {});
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(c->published_owners.empty());
}

TEST(FallbackScanCensus, RefusesWhatTheProofDoesNotVouchFor) {
  const std::string ROWS = "[\"s1\",\"claude\"]\n";
  const std::string UNAUTHORIZED = "derived generation proof does not authorize published sessions";
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> setup;
    std::string want;  // a prefix of the refusal
  };
  // Each case takes a good set of files and spoils one thing, so the refusal can be traced to it.
  for (const Case& c : std::initializer_list<Case>{
           {"no signature", [&](const TempDir& d) { publish(d, ROWS); std::filesystem::remove(d / ".ingest.sig"); },
            "transcript generation is missing"},
           {"signature not UTF-8", [&](const TempDir& d) { publish(d, ROWS); write_file(d / ".ingest.sig", "3:\xff"); },
            "transcript generation is not UTF-8"},
           {"signature too large",
            [&](const TempDir& d) { publish(d, ROWS); write_file(d / ".ingest.sig", std::string(4097, '1')); },
            "transcript generation cannot be read: source exceeds 4096 bytes"},
           {"no proof",
            [&](const TempDir& d) { publish(d, ROWS); std::filesystem::remove(d / ".derived_generation.json"); },
            "derived generation proof is missing"},
           {"proof not a proof",
            [&](const TempDir& d) { publish(d, ROWS); write_file(d / ".derived_generation.json", "{\"version\":6}"); },
            "derived generation proof is invalid: missing field `signature`"},
           {"legacy proof", [&](const TempDir& d) { publish(d, ROWS, [](auto& p) { p.version = 4; }); }, UNAUTHORIZED},
           {"other signature", [&](const TempDir& d) { publish(d, ROWS, [](auto& p) { p.signature = "4:0"; }); },
            UNAUTHORIZED},
           {"sessions twice, event stats left out",
            [&](const TempDir& d) {
              // Index 2 is the sessions entry. Copying it over the event stats leaves the proof
              // with seven entries, as before, so a count alone would pass; the check has to
              // notice that one name occurs twice and another is absent.
              publish(d, ROWS, [](auto& p) {
                for (auto& f : p.files)
                  if (f.name == "event_stats.json") f = p.files[2];
              });
            },
            UNAUTHORIZED},
           {"six files", [&](const TempDir& d) { publish(d, ROWS, [](auto& p) { p.files.pop_back(); }); },
            UNAUTHORIZED},
           {"sessions missing",
            [&](const TempDir& d) { publish(d, ROWS); std::filesystem::remove(d / "sessions.jsonl"); },
            "published sessions are missing"},
           {"sessions rewritten",
            [&](const TempDir& d) { publish(d, ROWS); write_file(d / "sessions.jsonl", "[\"s9\",\"claude\"]\n"); },
            "published sessions do not match the committed generation"},
           {"sessions a directory",
            [&](const TempDir& d) {
              publish(d, ROWS);
              std::filesystem::remove(d / "sessions.jsonl");
              std::filesystem::create_directory(d / "sessions.jsonl");
            },
            "published sessions cannot be inspected: source is not a plain regular file"},
       }) {
    TempDir dir;
    c.setup(dir);
    EXPECT_TRUE(census_error(dir).starts_with(c.want)) << c.name << ": " << census_error(dir);
  }
}

TEST(FallbackScanCensus, RefusesRowsItCannotTrust) {
  const std::string CANNOT = "published sessions cannot be read: ";
  struct Case {
    std::string rows;
    std::string want;  // a prefix of the refusal
  };
  // An agent of 65 bytes or a session of 4097 gets the same refusal as an empty one. A repeated
  // field is refused even when the census has no use for it, and project may be left out but not
  // be null. In the last case the agents differ, yet s1 occurs twice, so a session alone must
  // identify its owner.
  for (const Case& c : std::initializer_list<Case>{
           {"[\"s1\",\"\"]\n", CANNOT + "published session owner is empty"},
           {"[\"\",\"claude\"]\n", CANNOT + "published session owner is empty"},
           {"[\"s1\",\"" + std::string(65, 'a') + "\"]\n", CANNOT + "published session owner is empty"},
           {"[\"" + std::string(4097, 's') + "\",\"a\"]\n", CANNOT + "published session owner is empty"},
           {"{\"session\":\"s1\",\"agent\":\"a\",\"n\":1,\"n\":2}\n", CANNOT + "duplicate field `n`"},
           {"{\"session\":\"s1\",\"agent\":\"a\",\"agent\":\"b\"}\n", CANNOT + "duplicate field `agent`"},
           {"{\"session\":\"s1\"}\n", CANNOT + "missing field `agent`"},
           {"[\"s1\"]\n", CANNOT + "invalid length 1"},
           {"[\"s1\",\"a\",\"p\",\"x\"]\n", CANNOT + "invalid length 4"},
           {"{\"session\":\"s1\",\"agent\":\"a\",\"project\":null}\n", CANNOT + "invalid type: null"},
           {"[\"s1\",\"a\"] x\n", CANNOT},
           {"\"s1\"\n", CANNOT + "invalid type"},
           {"[\"s1\",\"codex\"]\n[\"s1\",\"claude\"]\n", "published sessions contain duplicate owners"},
       }) {
    TempDir dir;
    publish(dir, c.rows);
    EXPECT_TRUE(census_error(dir).starts_with(c.want)) << c.rows.substr(0, 80) << ": " << census_error(dir);
  }
  // Within the limits a 4096-byte session and a 64-byte agent are accepted.
  TempDir dir;
  publish(dir, "[\"" + std::string(4096, 's') + "\",\"" + std::string(64, 'a') + "\"]\n");
  EXPECT_EQ(census_error(dir), "accepted");
}

TEST(FallbackScanCensus, RowAndFileSizeLimitsAreInclusive) {
  const std::string TOO_LARGE = "published sessions cannot be read: published session row exceeds its size limit";
  // One row of exactly the limit, its line feed included, padded with white space.
  const std::string row = "[\"s1\",\"a\"]";
  for (auto [extra, want] : std::initializer_list<std::pair<size_t, std::string>>{{0, "accepted"}, {1, TOO_LARGE}}) {
    TempDir dir;
    // The row has 10 bytes, so padding of the limit - 10 - 1 and the line feed bring it to the
    // limit exactly, and extra adds the byte too many. The short row in front shows that the limit
    // is counted per row and not over the file.
    publish(dir, "[\"s0\",\"a\"]\n" + row + std::string(CENSUS_ROW_LIMIT - row.size() - 1 + extra, ' ') + "\n");
    EXPECT_EQ(census_error(dir), want) << extra;
  }

  // A sparse file: the size limit is checked before a row is read.
  for (auto [len, want] : std::initializer_list<std::pair<uint64_t, std::string>>{
           {CENSUS_SESSIONS_LIMIT, TOO_LARGE}, {CENSUS_SESSIONS_LIMIT + 1, "published sessions exceed the native owner limit"}}) {
    TempDir dir;
    // The file grows inside the edit and is then measured again, otherwise the proof would still
    // describe the empty file. At the exact limit the size passes, and the zero bytes, which hold
    // no line feed, fail as one overlong row; one byte more is refused for the file size.
    publish(dir, "", [&](index_run::DerivedProof& p) {
      std::filesystem::resize_file(dir / "sessions.jsonl", len);
      p.files[2] = *prove_data_file(dir.path(), "sessions.jsonl");
    });
    EXPECT_EQ(census_error(dir), want) << len;
  }

}

// Two million rows of the smallest kind, so the test stays quick under the
// sanitizers.
TEST(FallbackScanCensus, OwnerCountLimitIsInclusive) {
  std::string rows;
  rows.reserve((CENSUS_OWNER_LIMIT + 1) * 14);
  char number[24];
  // Runs one past the limit on purpose. The numbers keep the sessions distinct, so the refusal
  // cannot come from duplicate owners.
  for (uint64_t i = 0; i <= CENSUS_OWNER_LIMIT; ++i) {
    rows += "[\"";
    rows.append(number, std::to_chars(number, number + sizeof number, i).ptr);
    rows += "\",\"a\"]\n";
  }
  // An opening bracket occurs once per row, at its start, so cutting at the last one leaves
  // exactly the permitted number of rows without building a second string.
  const size_t last_row = rows.rfind('[');
  TempDir dir;
  publish(dir, std::string_view(rows).substr(0, last_row));
  EXPECT_EQ(census_error(dir), "accepted");
  publish(dir, rows);
  EXPECT_EQ(census_error(dir),
            "published sessions cannot be read: published sessions exceed the native owner count limit");
}

TEST(FallbackScanCensus, AnAppendDuringTheReadIsRefused) {
  TempDir dir;
  std::string rows;
  for (int i = 0; i < 2000; ++i) rows += "[\"s" + std::to_string(i) + "\",\"claude\"]\n";
  publish(dir, rows);
  // The callback runs while the read is under way. The temporary stream is closed at the end of
  // its statement, so the extra row has reached the file before the read goes on.
  auto c = detail::read_published_census(dir.path(), {}, [&] {
    std::ofstream(dir / "sessions.jsonl", std::ios::app) << "[\"late\",\"claude\"]\n";
  });
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "published sessions cannot be read: source changed while reading");
}

TEST(FallbackScanCensus, OwnerFilterLowerCasesFullUnicode) {
  const std::vector<SessionOwner> owners = {
      owner("claude", "ABC-1", "/Work/Proj"), owner("codex", "abc-2", "/other"), owner("\u00C4GENT", "xyz", ""),
      owner("\u039F\u0394\u039F\u03A3", "q1", "/\u00DCber")};
  struct Case {
    PublishedOwnerFilter filter;
    std::vector<std::string> sessions;
  };
  // Matches keep the order of the owners, and all conditions must hold: C occurs in both claude
  // and codex, but work is found in just one project.
  for (const Case& c : std::initializer_list<Case>{
           {filter(""), {"ABC-1", "abc-2", "xyz", "q1"}},
           {filter("", "", "AbC"), {"ABC-1", "abc-2"}},
           {filter("", "", "", {"abc-1", "abc-2"}), {"ABC-1", "xyz", "q1"}},  // exact, case included
           {filter("\u00E4g"), {"xyz"}},
           {filter("\u03A3"), {"q1"}},  // capital sigma lowers to the medial form
           {filter("\u03C2"), {}},
           {filter("", "\u00FCBER"), {"q1"}},
           {filter("C", "work"), {"ABC-1"}},
       }) {
    std::vector<std::string> got;
    for (const SessionOwner& o : filter_published_owners(owners, c.filter)) got.push_back(o.session);
    EXPECT_EQ(got, c.sessions) << c.filter.agent_contains << "|" << c.filter.project_contains << "|"
                               << c.filter.chat_prefix;
  }

  // The filter chooses the eligible owners; the published ones stay whole.
  TempDir dir;
  publish(dir, "[\"ABC-1\",\"claude\"]\n[\"xyz\",\"codex\"]\n");
  auto c = read_published_census(dir.path(), filter("", "", "abc"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->eligible_owners, (std::vector<SessionOwner>{owner("claude", "ABC-1")}));
  EXPECT_EQ(c->published_owners.size(), 2u);
}

}  // namespace
}  // namespace quorl::fallback_scan
