/*
 * Pins the digest that identifies a list of messages: a 64-bit sum of one hash per message,
 * written out as the count, a colon, the sum and a newline. Expected sums in the order test come
 * from reference_hash, so message_hash is compared with a second function. The last test runs the
 * job that stages the ingest cache and computes the signature in one call, and checks that a
 * staging failure leaves the signature intact.
 */
#include "message_set_digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "cache/row_fixture.h"
#include "support/temp_tree.h"

namespace quorl {
namespace {

using namespace std::string_literals;
using testing::reference_hash;

// Strings are non-empty and the numbers other than turn non-zero, so emptying or altering a field
// is a real change. The non-ASCII text and negative ts bring high bytes and a sign into the hash.
Message sample(uint32_t turn) {
  return Message{.agent = "claude",
                 .project = SharedStr("/home/u/p"),
                 .session = SharedStr("s-1"),
                 .ts = -1718000000123,
                 .turn = turn,
                 .text = SharedStr("fix the b\xc3\xbcg"),
                 .who = SharedStr("user"),
                 .model = SharedStr("opus"),
                 .model_source = SharedStr("explicit"),
                 .reply = SharedStr("done"),
                 .reply_chars = 4,
                 .side = true,
                 .parent = SharedStr("p-0")};
}

TEST(MessageSetDigest, SumsThePerMessageHashesWhateverTheOrder) {
  std::vector<Message> messages;
  for (uint32_t t = 0; t < 3000; ++t) messages.push_back(sample(t));
  messages.push_back(sample(7));  // a duplicate counts twice
  // Unsigned addition wraps modulo 2^64, so the total does not depend on the order, while a
  // repeated message still adds its hash again.
  uint64_t want = 0;
  for (const Message& m : messages) {
    EXPECT_EQ(message_hash(m), reference_hash(m)) << m.turn;
    want += reference_hash(m);
  }
  EXPECT_EQ(message_set_digest(messages), want);
  EXPECT_EQ(ingest_signature(messages), "3001:" + std::to_string(want) + "\n");

  std::shuffle(messages.begin(), messages.end(), std::mt19937_64(7));
  EXPECT_EQ(message_set_digest(messages), want);

  EXPECT_EQ(message_set_digest({}), 0u);
  EXPECT_EQ(ingest_signature({}), "0:0\n");
}

TEST(MessageSetDigest, EveryMemberCountsButOnlyTheAgentHasASeparator) {
  const Message base = sample(1);
  auto changed = [&](auto edit) {
    // Each edit gets a fresh copy of base, so no row sees an earlier row's change.
    Message m = base;
    edit(m);
    return message_hash(m) != message_hash(base);
  };
  struct Case {
    const char* name;
    std::function<void(Message&)> edit;
    bool changes;
  };
  // The last three rows move characters between two fields. "claude" + "s-1" and "claud" + "es-1"
  // both join to "claudes-1", yet the hashes must differ. "user" + "opus" and "use" + "ropus" both
  // join to "useropus", and there the hashes must be equal, as for project and reply. Adding a
  // separator at those places would change the digests and fail these rows.
  for (const Case& c : std::initializer_list<Case>{
           {"agent", [](Message& m) { m.agent = "codex"; }, true},
           {"session", [](Message& m) { m.session = SharedStr("s-2"); }, true},
           {"turn", [](Message& m) { m.turn = 2; }, true},
           {"ts", [](Message& m) { m.ts += 1; }, true},
           {"text", [](Message& m) { m.text = SharedStr("fix the bug"); }, true},
           {"who", [](Message& m) { m.who = SharedStr("harness"); }, true},
           {"model", [](Message& m) { m.model = SharedStr(""); }, true},
           {"model_source", [](Message& m) { m.model_source = SharedStr("session"); }, true},
           {"project", [](Message& m) { m.project = SharedStr("/home/u/q"); }, true},
           {"reply", [](Message& m) { m.reply = SharedStr("Done"); }, true},
           {"reply_chars", [](Message& m) { m.reply_chars = 5; }, true},
           {"side", [](Message& m) { m.side = false; }, true},
           {"parent", [](Message& m) { m.parent = SharedStr(""); }, true},
           {"agent/session boundary moved",
            [](Message& m) { m.agent = "claud", m.session = SharedStr("es-1"); }, true},
           {"who/model boundary moved",
            [](Message& m) { m.who = SharedStr("use"), m.model = SharedStr("ropus"); }, false},
           {"project/reply boundary moved",
            [](Message& m) { m.project = SharedStr("/home/u/pdo"), m.reply = SharedStr("ne"); }, false},
       }) {
    EXPECT_EQ(changed(c.edit), c.changes) << c.name;
  }
}

TEST(StageCacheAndDigestJob, ReturnsTheStagingResultAsItIsBesideTheSignature) {
  testing::TempDir dir;
  std::vector<Message> messages = {sample(0), sample(1)};
  const std::string want = format_ingest_signature(2, message_hash(messages[0]) + message_hash(messages[1]));

  IngestCache cache = IngestCache::cold();
  auto ok = stage_cache_and_digest_job(cache, dir / ".ingest_cache.bin", messages);
  ASSERT_TRUE(ok.staged) << ok.staged.error().to_string();
  EXPECT_EQ(ok.signature, want);

  // Staging under a regular file fails; the signature is still computed.
  testing::write_file(dir / "plain", "x");
  auto refused = stage_cache_and_digest_job(cache, dir / "plain" / ".ingest_cache.bin", messages);
  EXPECT_FALSE(refused.staged);
  EXPECT_EQ(refused.signature, want);
}

}  // namespace
}  // namespace quorl
