/*
 * Runs messages through the steps that produce the index files and compares the results with
 * expected bytes. The first test goes the whole way: a harness policy is loaded, two fake adapters
 * feed the ingest, the ingest cache is staged for its signature, and the row files are published
 * with that signature. The other two start from ready messages and look at failure and at the
 * split between staging and committing. A result's first_error() is true when there was no error,
 * so ASSERT_FALSE on it means that a failure is expected.
 */
#include "cache/row_files_job.h"

#include <gtest/gtest.h>

#include "adapter_ingest.h"
#include "cache/row_fixture.h"
#include "harness_policy.h"
#include "ingest/fake_adapter.h"
#include "ingest_cache/ingest_cache.h"
#include "message_set_digest.h"
#include "process_capture.h"
#include "support/scoped_env.h"
#include "support/temp_tree.h"

namespace quorl {
namespace {

using testing::digest16;
using testing::message;
using testing::read_file;
using testing::TempDir;

// The ingest phase, the signature and the row-file join over a fixed list of
// two agents' messages, checked byte for byte against rows spelled out here.
TEST(IndexRows, AFixedMessageListGivesTheseFilesAndThisSignature) {
  TempDir data;
  // The variable must be set before the policy is loaded, since that is how the loader finds the
  // prefixes file in the temporary directory.
  testing::ScopedEnv env("QUORL_DATA_DIR", data.path().string());
  const std::string prefixes_file = "# what the grader sends\n  EVAL:\n";
  testing::write_file(data / "harness_prefixes.txt", prefixes_file);
  auto policy = load_harness_policy();
  ASSERT_TRUE(policy) << policy.error().to_string();
  // The explicit length 25 is 23 visible characters plus the bytes 0 and 1; without it the string
  // would end at the zero byte. The file follows unparsed, so even a changed comment line gives a
  // new identity.
  EXPECT_EQ(policy->identity, std::string("quorl-harness-policy-v4\0\1", 25) + prefixes_file);

  const std::string text_a = "Fix the\tbug in caf\xc3\xa9\n";
  const std::string text_d = "  EVAL: grade \x01 this";
  const std::string reply_c(64000, 'a');
  std::string reply_e;
  // These are 64001 characters in 128002 bytes, one character above the limit. Together with
  // reply_c this shows that the limit counts characters and not bytes.
  for (int i = 0; i < 64001; ++i) reply_e += "\xc3\xa9";
  CollectReport claude;
  // Only turn 2 of s1 names a model, so turn 0 must pick it up from a later message of its
  // session. The last message claims a different parent for s1-sub than the one before it, which
  // sets up the first conflict.
  claude.messages = {
      message({.session = "s1", .ts = 1000, .turn = 0, .text = text_a, .reply = "Sure, fixed."}),
      message({.session = "s1", .ts = 2000, .turn = 1, .text = "continue"}),
      message({.session = "s1", .ts = 3000, .turn = 2, .text = "Run it", .model = "opus-4", .reply = reply_c}),
      message({.session = "s1", .ts = 0, .turn = 3, .text = text_d, .reply = "  \n"}),
      message({.session = "s1-sub", .ts = 2500, .turn = 0, .text = "Look for tests", .model = "haiku",
               .reply = reply_e, .side = true, .parent = "s1"}),
      message({.session = "s1-sub", .ts = 0, .turn = 1, .text = "   ", .side = true, .parent = "other"}),
  };
  CollectReport codex;
  // Session s1 reuses claude's session id on purpose, to show where sessions are told apart by
  // agent and where they are not. Session s2 opens with a recap and changes its parent from x to
  // y.
  codex.messages = {
      message({.agent = "codex", .project = "/home/u/tool", .session = "s1", .ts = 500, .text = "hello", .reply = "hi"}),
      message({.agent = "codex", .project = "/home/u/tool", .session = "s2", .text = "Summary of earlier work",
               .who = "recap", .parent = "x"}),
      message({.agent = "codex", .project = "/home/u/tool", .session = "s2", .ts = -5, .turn = 1,
               .text = "  real   start\n of   it ", .model = "gpt-5", .parent = "y"}),
  };
  // The lambdas hold references to the reports and return copies, so claude and codex must outlive
  // the ingest run.
  testing::FakeAdapter first("claude", Fingerprint::Stat, [&](IngestCache&) -> Result<CollectReport> { return claude; });
  testing::FakeAdapter second("codex", Fingerprint::Stat, [&](IngestCache&) -> Result<CollectReport> { return codex; });
  // The adapter order becomes the message order: claude's six messages come first, then the three
  // of codex.
  const Adapter* adapters[] = {&first, &second};

  IngestCache cache = IngestCache::cold();
  auto ingest = run_adapter_ingest(adapters, cache, policy->prefixes);
  ASSERT_TRUE(ingest) << ingest.error().to_string();
  const std::vector<Message>& messages = ingest->messages;

  std::string signature;
  {
    auto staged = stage_cache_and_digest_job(cache, data / ".ingest_cache.bin", messages);
    ASSERT_TRUE(staged.staged) << staged.staged.error().to_string();
    // The signature is moved out because the staged object ends with this block. It is usable
    // without committing the cache.
    signature = std::move(staged.signature);
  }  // dropped uncommitted: its staged file goes
  // The signature is the message count, a colon, the sum of the per-message hashes and a newline.
  // The unsigned sum wraps on overflow and does not depend on order. It is taken over the ingested
  // messages, after models and roles have been filled in.
  uint64_t sum = 0;
  for (const Message& m : messages) sum += testing::reference_hash(m);
  EXPECT_EQ(signature, "9:" + std::to_string(sum) + "\n");

  RowFilesResult result;
  // Parent conflicts are reported on standard error and do not fail the job, so descriptor 2 is
  // captured around the call.
  const std::string err =
      testing::capture_fd(2, [&] { result = publish_row_files_job(messages, RowFilePaths::in(data.path()), signature); });
  ASSERT_TRUE(result.first_error()) << result.first_error().error().to_string();
  // There are four pairs of agent and session but three session rows, because s1 of both agents is
  // merged.
  EXPECT_EQ(*result.sessions, 3u);
  // Two claims conflict, but only the one for s1-sub is spelled out; the one for s2 shows up just
  // in the total.
  EXPECT_EQ(err,
            "  ! session s1-sub has conflicting parents s1 and other; keeping the first\n"
            "  ! 2 conflicting parent claims absorbed (first claim kept)\n");

  const std::string app = R"("project":"/home/u/app",)";
  const std::string tool = R"("project":"/home/u/tool",)";
  // Roles and models are settled here. Control, harness and recap messages get a placeholder
  // model, and other messages without a model take one from their session. The codex message in s1
  // stays "unknown" although claude's s1 has a model, so this lookup keeps agents apart. Line ends
  // sit in ordinary literals because \n inside a raw string is a backslash and an n, which is what
  // the JSON escapes need.
  EXPECT_EQ(read_file(data / "messages.jsonl"),
            R"({"id":"claude:s1:0","agent":"claude",)" + app +
                R"("session":"s1","ts":1000,"turn":0,"text":"Fix the\tbug in café\n","content_digest":")" +
                digest16(text_a) + R"(","who":"user","model":"opus-4","model_source":"session"})" "\n" +
                R"({"id":"claude:s1:1","agent":"claude",)" + app +
                R"("session":"s1","ts":2000,"turn":1,"text":"continue","content_digest":")" + digest16("continue") +
                R"(","who":"control","model":"<control>","model_source":"control"})" "\n" +
                R"({"id":"claude:s1:2","agent":"claude",)" + app +
                R"("session":"s1","ts":3000,"turn":2,"text":"Run it","content_digest":")" + digest16("Run it") +
                R"(","who":"user","model":"opus-4","model_source":"explicit"})" "\n" +
                R"({"id":"claude:s1:3","agent":"claude",)" + app +
                R"("session":"s1","ts":0,"turn":3,"text":"  EVAL: grade \u0001 this","content_digest":")" +
                digest16(text_d) + R"(","who":"harness","model":"<harness>","model_source":"harness"})" "\n" +
                R"({"id":"claude:s1-sub:0","agent":"claude",)" + app +
                R"("session":"s1-sub","ts":2500,"turn":0,"text":"Look for tests","content_digest":")" +
                digest16("Look for tests") + R"(","who":"subagent","model":"haiku","model_source":"explicit"})" "\n" +
                R"({"id":"claude:s1-sub:1","agent":"claude",)" + app +
                R"("session":"s1-sub","ts":0,"turn":1,"text":"   ","content_digest":")" + digest16("   ") +
                R"(","who":"subagent","model":"haiku","model_source":"session"})" "\n" +
                R"({"id":"codex:s1:0","agent":"codex",)" + tool +
                R"("session":"s1","ts":500,"turn":0,"text":"hello","content_digest":")" + digest16("hello") +
                R"(","who":"user","model_source":"unknown"})" "\n" +
                R"({"id":"codex:s2:0","agent":"codex",)" + tool +
                R"("session":"s2","ts":0,"turn":0,"text":"Summary of earlier work","content_digest":")" +
                digest16("Summary of earlier work") + R"(","who":"recap","model":"<recap>","model_source":"recap"})"
                "\n" +
                R"({"id":"codex:s2:1","agent":"codex",)" + tool +
                R"("session":"s2","ts":-5,"turn":1,"text":"  real   start\n of   it ","content_digest":")" +
                digest16("  real   start\n of   it ") + R"(","who":"user","model":"gpt-5","model_source":"explicit"})"
                "\n");
  // Nine messages give four lines: the reply of two spaces and a newline is blank and gets none.
  // The reply of 64001 characters is written in full; the flag only reports that the count passed
  // the limit.
  EXPECT_EQ(read_file(data / "replies.jsonl"),
            R"({"id":"claude:s1:0","reply":"Sure, fixed.","content_digest":")" + digest16("Sure, fixed.") +
                R"(","reply_chars":12,"reply_truncated":false})" "\n" +
                R"({"id":"claude:s1:2","reply":")" + reply_c + R"(","content_digest":")" + digest16(reply_c) +
                R"(","reply_chars":64000,"reply_truncated":false})" "\n" +
                R"({"id":"claude:s1-sub:0","reply":")" + reply_e + R"(","content_digest":")" + digest16(reply_e) +
                R"(","reply_chars":64001,"reply_truncated":true})" "\n" +
                R"({"id":"codex:s1:0","reply":"hi","content_digest":")" + digest16("hi") +
                R"(","reply_chars":2,"reply_truncated":false})" "\n");
  // The merged s1 counts 4 claude messages and 1 from codex, takes agent and project from claude,
  // and starts at 500, a codex timestamp. Timestamps of zero or below do not take part: s1-sub
  // stays at 2500 at both ends, and s2, with 0 and -5, reports 0. The first text has its white
  // space collapsed and passes over the recap, though the recap still counts towards n.
  EXPECT_EQ(read_file(data / "sessions.jsonl"),
            R"({"session":"s1","agent":"claude",)" + app +
                R"("n":5,"first_ts":500,"last_ts":3000,"first_text":"Fix the bug in café"})" "\n" +
                R"({"session":"s1-sub","agent":"claude",)" + app +
                R"("n":2,"first_ts":2500,"last_ts":2500,"first_text":"Look for tests","parent":"s1"})" "\n" +
                R"({"session":"s2","agent":"codex",)" + tool +
                R"("n":2,"first_ts":0,"last_ts":0,"first_text":"real start of it","parent":"x"})" "\n");
  // The signature is stored without its newline. A parent enters the family digest as claimed,
  // even x, which is not a session in this list.
  EXPECT_EQ(read_file(data / "session_family.meta.json"),
            R"({"version":2,"algorithm":"md5-fnv64-v1","ingest_signature":"9:)" + std::to_string(sum) +
                R"(","count":3,"digest":")" +
                testing::reference_family_digest({{"s1", ""}, {"s1-sub", "s1"}, {"s2", "x"}}) + R"("})");
  // The listing also proves that neither the dropped cache file nor a temporary file remains.
  EXPECT_EQ(testing::names_in(data.path()),
            (std::vector<std::string>{"harness_prefixes.txt", "messages.jsonl", "replies.jsonl",
                                      "session_family.meta.json", "sessions.jsonl"}));
}

// Every side of the join runs to its end; the first failure is reported in
// the order messages, replies, sessions, and no failed target is touched.
TEST(PublishRowFilesJob, EverySideFinishesAndTheFirstFailureIsReported) {
  std::vector<Message> messages = {message({.session = "a", .reply = "r"}), message({.session = "b", .turn = 1})};
  TempDir dir;
  const RowFilePaths paths = RowFilePaths::in(dir.path());
  // A file inside each target path turns the target into a non-empty directory, which a rename
  // cannot replace.
  testing::write_file(dir / "messages.jsonl/x", "");
  testing::write_file(dir / "sessions.jsonl/x", "");

  RowFilesResult both = publish_row_files_job(messages, paths, "2:7\n");
  EXPECT_FALSE(both.message_files.messages);
  EXPECT_TRUE(both.message_files.replies);
  EXPECT_FALSE(both.sessions);
  ASSERT_FALSE(both.first_error());
  // Messages and sessions both failed; the messages error wins because that side is asked first.
  EXPECT_EQ(both.first_error().error(), both.message_files.messages.error());
  EXPECT_NE(read_file(dir / "replies.jsonl"), "");
  // The metadata file is written although sessions.jsonl failed, and it carries the signature as
  // passed in, not one computed from the messages.
  EXPECT_NE(read_file(dir / "session_family.meta.json").find("\"ingest_signature\":\"2:7\""), std::string::npos);

  // With the messages target cleared, the sessions failure is the only one left and must now be
  // the one reported.
  std::filesystem::remove_all(dir / "messages.jsonl");
  RowFilesResult sessions_only = publish_row_files_job(messages, paths, "2:7\n");
  ASSERT_FALSE(sessions_only.first_error());
  EXPECT_EQ(sessions_only.first_error().error(), sessions_only.sessions.error());
  EXPECT_EQ(testing::names_in(dir.path()),
            (std::vector<std::string>{"messages.jsonl", "replies.jsonl", "session_family.meta.json", "sessions.jsonl"}));
  EXPECT_EQ(testing::names_in(dir / "sessions.jsonl"), (std::vector<std::string>{"x"}));
}

// Staged files stay beside their targets until the commit: dropped, they
// leave the directory as it was; committed, the files a publication writes.
TEST(PublishRowFilesJob, StagedFilesGoInPlaceOnlyOnCommit) {
  const std::vector<Message> messages = {message({.session = "a", .reply = "r"}),
                                         message({.session = "b", .turn = 1})};
  TempDir published, dir;
  // A direct publication into a second directory serves as the reference for both the file names
  // and the committed bytes.
  publish_row_files_job(messages, RowFilePaths::in(published.path()), "2:7\n");
  const RowFilePaths paths = RowFilePaths::in(dir.path());
  const std::vector<std::string> names = testing::names_in(published.path());
  // Each target gets recognisable old content, so a file replaced before the commit would show.
  for (const std::string& name : names) testing::write_file(dir / name, "old " + name);

  (void)stage_row_files_job(messages, paths, "2:7\n");
  // The staged result above was not kept, so it was destroyed at the end of its own statement. No
  // extra name may remain from it.
  EXPECT_EQ(testing::names_in(dir.path()), names);
  for (const std::string& name : names) EXPECT_EQ(read_file(dir / name), "old " + name) << name;

  StagedRowFiles staged = stage_row_files_job(messages, paths, "2:7\n");
  // Only contents are compared here, because staged files may still lie beside the targets while
  // the object is alive.
  for (const std::string& name : names) EXPECT_EQ(read_file(dir / name), "old " + name) << name;
  ASSERT_TRUE(staged.commit().first_error());
  EXPECT_EQ(testing::names_in(dir.path()), names);
  // Staging followed by a commit must give the same bytes as publishing in one call.
  for (const std::string& name : names) EXPECT_EQ(read_file(dir / name), read_file(published / name)) << name;
}

}  // namespace
}  // namespace quorl
