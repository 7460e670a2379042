// The stores documents of a whole synthetic home, through the registered
// adapters: several agents with stores, the rest without.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "process_capture.h"
#include "digest.h"
#include "fs/file_identity.h"
#include "ingest/discovery.h"
#include "ingest/stores/documents.h"
#include "ingest/stores/audit.h"
#include "ingest/store_home.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;
using testing::capture_fd;
using testing::TempDir;
using testing::StoreHome;
using testing::tree_fingerprint;

// Low byte first whatever the host order, so 258 becomes 02 01 and six zero bytes. The digests
// below use it as a fixed-width length prefix.
std::string le64(uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// UTIME_OMIT leaves the access time as it is, and AT_SYMLINK_NOFOLLOW would stamp a link rather
// than its target. The assertion returns from this helper alone, so a failed call marks the test
// failed but lets it run on.
void set_mtime(const fs::path& p, int64_t sec, long nsec) {
  timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Two separate trees: the home that is walked and a data directory that holds the health record.
// Keeping them apart lets a test delete the record without changing the fingerprint of the home.
class StoresHome : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.env().set("QUORL_DATA_DIR", data_.path().string());
    // The quarter second must survive as milliseconds: the audit shows this file as
    // s:1700000000250:3, the 3 being the bytes of "{}" and its newline.
    set_mtime(home_.file(".claude/projects/-p/s1.jsonl", "{}\n"), 1700000000, 250000000);
    home_.file(".claude/projects/-p/notes.txt", "x");
    // Newer than s1, so this time becomes newest_mtime_ms for claude. Its two lines make the size
    // 6 in the stat_key.
    set_mtime(home_.file(".claude/projects/-q/s2.jsonl", "{}\n{}\n"), 1700000100, 0);
    // 999999999 ns must be cut to 999 ms, not rounded up to the next second, hence 1700000200999
    // in the documents.
    set_mtime(home_.file(".codex/sessions/2024/01/rollout-a.jsonl", "{}\n"), 1700000200, 999999999);
    // Same directory and extension as the rollout file, yet codex is expected to count one file:
    // the name decides, not the extension alone.
    home_.file(".codex/sessions/2024/01/history.jsonl", "{}\n");
    set_mtime(home_.file(".gemini/tmp/h/chats/session-1.json", "{}"), 1600000000, 0);
    // Reachable for pi only through the link made below, so a listing of a.jsonl would mean the
    // link had been followed.
    home_.file("pi-real/a.jsonl", "{}\n");
    fs::create_directories(home_ / ".pi/agent");
    // The relative target is resolved from .pi/agent, where the link sits, so two steps up lead to
    // the home and its pi-real.
    fs::create_directory_symlink("../../pi-real", home_ / ".pi/agent/sessions");
    // A store directory with nothing in it: kimi is expected in neither the summary nor the paths,
    // not even with a count of zero.
    home_.dir(".kimi/sessions");
    // Right JSON, wrong shape: the record cannot be read as one.
    testing::write_bytes(data_ / ".source-health.json", R"({"code":"other","issues":[]})");
  }

  // Puts the run's temporary directories into the expected text. The paths go in raw, so they must
  // hold nothing that JSON would escape, such as a quote or a backslash.
  std::string fill(std::string text) const {
    for (auto [mark, value] : {std::pair<std::string, std::string>{"{H}", home_.path().string()},
                               std::pair<std::string, std::string>{"{D}", data_.path().string()}}) {
      // Each search starts again from the front, so the loop ends only because the inserted path
      // does not itself contain the mark.
      for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
    }
    return text;
  }

  // The audit identity of a file as discovery stamps it, computed here from
  // the file's own metadata.
  std::string identity(std::string agent, std::string_view rel) const {
    // The file must exist by now and must not be touched between this call and the audit, or the
    // two would hash different metadata. The path is part of the record and changes with each
    // temporary home, which is why the expected digest is computed rather than written out.
    fs::path p = home_ / rel;
    auto meta = lstat_metadata(p);
    EXPECT_TRUE(meta);
    SourceFile f{std::move(agent),
                 p,
                 meta->size,
                 static_cast<uint64_t>(meta->modified.sec),
                 meta->modified.nsec,
                 metadata_change_token(*meta),
                 {}};
    std::string record;
    EXPECT_TRUE(serialize_source_file(record, f));
    // The NUL is added as a character because one inside the literal would end the string there.
    // The hash covers label, NUL, eight length bytes and record, so the label keeps this digest
    // apart from the boundary digest even for equal contents.
    return sha256_hex(std::string("quorl-source-audit-identity-v1") + '\0' + le64(record.size()) + record);
  }

  // Both parts carry their length, so moving bytes from one to the other changes the digest: "ab"
  // with "c" does not hash like "a" with "bc". The health text is the JSON array with its
  // brackets, and other issues, such as the pi link, are not part of it.
  static std::string boundary(std::string_view snapshot, std::string_view health_text) {
    return sha256_hex(std::string("quorl-store-audit-boundary-v1") + '\0' + le64(snapshot.size()) +
                      std::string(snapshot) + le64(health_text.size()) + std::string(health_text));
  }

  StoreHome home_;
  TempDir data_;
};

// Still holds its {D} mark, so it has to pass through fill before it is compared or hashed. Its
// agent is "all", and it turns up among the issues of each agent in the summary.
constexpr std::string_view HEALTH =
    R"({"agent":"all","kind":"health-record-unreadable","path":"{D}/.source-health.json","reason":"source health record is malformed"})";
constexpr std::string_view PI_LINK =
    R"({"agent":"pi","kind":"unsupported-link","path":"{H}/.pi/agent/sessions","reason":"symlink sources are not followed"})";

// One capture spans the three calls, so the stderr check covers their warnings together. The
// fingerprints taken before and after show that producing the documents leaves the home as it was.
TEST_F(StoresHome, SummaryPathsAndTokensDocuments) {
  const std::string before = tree_fingerprint(home_.path());
  std::string summary, paths, tokens;
  std::string err = capture_fd(2, [&] {
    summary = stores_summary_output();
    paths = stores_paths_output();
    tokens = stores_tokens_output();
  });
  const std::string health(HEALTH);
  // The health issue alone makes a state source-unreadable: claude has two readable files and
  // still gets it. For pi its own link comes first and the shared issue after it, and with no
  // files its newest time is 0.
  EXPECT_EQ(
      summary,
      fill(
          R"([{"files":2,"issues":[)" + health +
          R"(],"mtime_tracks_content":true,"name":"claude","newest_mtime_ms":1700000100000,"state":"source-unreadable"},)"
          R"({"files":1,"issues":[)" +
          health +
          R"(],"mtime_tracks_content":true,"name":"codex","newest_mtime_ms":1700000200999,"state":"source-unreadable"},)"
          R"({"files":1,"issues":[)" +
          health +
          R"(],"mtime_tracks_content":true,"name":"gemini","newest_mtime_ms":1600000000000,"state":"source-unreadable"},)"
          R"({"files":0,"issues":[)" +
          std::string(PI_LINK) + "," + health +
          R"(],"mtime_tracks_content":true,"name":"pi","newest_mtime_ms":0,"state":"source-unreadable"}])"
          "\n"));
  // Files and issues share one array, told apart by state. Here the health issue appears once, at
  // the end and under the name "all", instead of once per agent as in the summary.
  EXPECT_EQ(
      paths,
      fill(
          R"([{"name":"claude","path":"{H}/.claude/projects/-p/s1.jsonl","state":"available"},)"
          R"({"name":"claude","path":"{H}/.claude/projects/-q/s2.jsonl","state":"available"},)"
          R"({"name":"codex","path":"{H}/.codex/sessions/2024/01/rollout-a.jsonl","state":"available"},)"
          R"({"name":"gemini","path":"{H}/.gemini/tmp/h/chats/session-1.json","state":"available"},)"
          R"({"kind":"unsupported-link","name":"pi","path":"{H}/.pi/agent/sessions","reason":"symlink sources are not followed","state":"source-unreadable"},)"
          R"({"kind":"health-record-unreadable","name":"all","path":"{D}/.source-health.json","reason":"source health record is malformed","state":"source-unreadable"}])"
          "\n"));
  EXPECT_EQ(tokens, "[]\n");
  // Both walks meet the link; it is warned about once.
  EXPECT_EQ(err, fill("  ! pi: skipping {H}/.pi/agent/sessions: symlink sources are not followed\n"));
  EXPECT_EQ(tree_fingerprint(home_.path()), before);
}

TEST_F(StoresHome, AuditDocuments) {
  const std::string before = tree_fingerprint(home_.path());
  // The assertions inside return from the lambda only, so the capture still ends and the
  // fingerprint check after it still runs.
  std::string err = capture_fd(2, [&] {
    // The expected digests are built from this snapshot, so the home and the health record must
    // stay unchanged until the audit has run.
    std::string snapshot = *discover_sources("all", "audit:all", true);
    auto all = store_audit_output("all");
    ASSERT_TRUE(all) << all.error().to_string();
    const std::string health = fill(std::string(HEALTH));
    // The health issue comes before the pi link here, the reverse of the order in the summary.
    // Either way pi gets no entry under paths, since a refused link has no file to identify.
    EXPECT_EQ(
        *all,
        fill(R"({"boundary_sha256":")" + boundary(snapshot, "[" + health + "]") + R"(","complete":false,"issues":[)" +
             health + "," + std::string(PI_LINK) + R"(],"paths":[)" + R"({"identity_sha256":")" +
             identity("claude", ".claude/projects/-p/s1.jsonl") +
             R"(","name":"claude","path":"{H}/.claude/projects/-p/s1.jsonl","stat_key":"s:1700000000250:3"},)"
             R"({"identity_sha256":")" +
             identity("claude", ".claude/projects/-q/s2.jsonl") +
             R"(","name":"claude","path":"{H}/.claude/projects/-q/s2.jsonl","stat_key":"s:1700000100000:6"},)"
             R"({"identity_sha256":")" +
             identity("codex", ".codex/sessions/2024/01/rollout-a.jsonl") +
             R"(","name":"codex","path":"{H}/.codex/sessions/2024/01/rollout-a.jsonl","stat_key":"s:1700000200999:3"},)"
             R"({"identity_sha256":")" +
             identity("gemini", ".gemini/tmp/h/chats/session-1.json") +
             R"(","name":"gemini","path":"{H}/.gemini/tmp/h/chats/session-1.json","stat_key":"s:1600000000000:2"}],)"
             R"("schema":"quorl.store-audit","selection":"all","snapshot_sha256":")" +
             sha256_hex(snapshot) +
             R"(","tokens":[],"version":1})"
             "\n"));

    // One agent, no health record: nothing stands in the way.
    fs::remove(data_ / ".source-health.json");
    // A new snapshot is needed because the selection is now codex alone. The pi link lies outside
    // it, so the audit is complete although the link is still there. Without health issues the
    // boundary hashes "[]", two bytes with their length, not an empty text.
    std::string codex_snapshot = *discover_sources("codex", "audit:codex", true);
    auto codex = store_audit_output("codex");
    ASSERT_TRUE(codex) << codex.error().to_string();
    EXPECT_EQ(
        *codex,
        fill(
            R"({"boundary_sha256":")" + boundary(codex_snapshot, "[]") +
            R"(","complete":true,"issues":[],"paths":[{"identity_sha256":")" +
            identity("codex", ".codex/sessions/2024/01/rollout-a.jsonl") +
            R"(","name":"codex","path":"{H}/.codex/sessions/2024/01/rollout-a.jsonl","stat_key":"s:1700000200999:3"}],)"
            R"("schema":"quorl.store-audit","selection":"codex","snapshot_sha256":")" +
            sha256_hex(codex_snapshot) +
            R"(","tokens":[],"version":1})"
            "\n"));
    // Unchanged stores audit to the same digests.
    EXPECT_EQ(*store_audit_output("codex"), *codex);

    // An unknown name is an error, not an empty audit, and the message lists the accepted names,
    // with "all" last.
    auto unknown = store_audit_output("nobody");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(),
              "unknown agent `nobody` (have: claude, codex, opencode, antigravity, kimi, cline, gemini, crush, "
              "cursor, pi, all)");
  });
  (void)err;
  EXPECT_EQ(tree_fingerprint(home_.path()), before);
}

// A content file whose path is no UTF-8 cannot enter the snapshot and is not
// read: the audit still succeeds and shows it as an issue, and so does the
// walk, with U+FFFD in the path, instead of listing it.
TEST_F(StoresHome, PathThatIsNoUtf8IsAnAuditIssue) {
  // With the health record gone, the badly named file is the one issue the codex audit can show.
  fs::remove(data_ / ".source-health.json");
  // The byte 0xff never occurs in UTF-8. It sits in a directory name, while the file's own name is
  // an ordinary rollout name that would otherwise be listed.
  home_.file(".codex/sessions/2024/\xff/rollout-b.jsonl", "{}\n");
  std::string err = capture_fd(2, [&] {
    auto audit = store_audit_output("codex");
    ASSERT_TRUE(audit) << audit.error().to_string();
    // The fragment runs from "complete" into the first path entry, so it also proves that this is
    // the sole issue and that rollout-a is still listed. U+FFFD is spelled in a literal of its own
    // because raw strings do not process escapes.
    EXPECT_NE(
        audit->find(fill(
            R"("complete":false,"issues":[{"agent":"codex","kind":"invalid-data","path":"{H}/.codex/sessions/2024/)"
            "\xef\xbf\xbd"
            R"(/rollout-b.jsonl","reason":"path contains invalid UTF-8 characters"}],"paths":[{"identity_sha256":")")),
        std::string::npos)
        << *audit;
    const std::string paths = stores_paths_output();
    EXPECT_NE(paths.find(fill(R"({"kind":"invalid-data","name":"codex","path":"{H}/.codex/sessions/2024/)"
                              "\xef\xbf\xbd"
                              R"(/rollout-b.jsonl","reason":"path contains invalid UTF-8 characters",)"
                              R"("state":"source-unreadable"})")),
              std::string::npos)
        << paths;
    // Searches for the tail of the path only, so a listing is caught however the bad byte before
    // it is shown.
    EXPECT_EQ(paths.find(R"(/rollout-b.jsonl","state":"available")"), std::string::npos) << paths;
  });
  (void)err;
}

}  // namespace
}  // namespace quorl
