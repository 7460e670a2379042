/*
 * Checks that the events store and its proofs are accepted only when nothing is in doubt. Each
 * test publishes a complete store for two agents in its own directory, disturbs files or the agent
 * list, and asks verify_event_proofs_sealed for an answer. Where it refuses,
 * seal_event_store_files is run on the same files to tell a file problem from a problem with the
 * agents or proofs.
 */
#include "cache/event_sealed.h"

#include <gtest/gtest.h>

#include <functional>

#include "cache/event_layout.h"
#include "cache/event_proofs.h"
#include "cache/event_store_fixtures.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;
using testing::names_of;
using testing::PublishArgs;

fs::path sidecar(const fs::path& events, std::string_view suffix) { return event_store_sidecar_path(events, suffix); }

// A store with a complete publication of two agents and their proofs.
void publish_into(const fs::path& events_dir) {
  // The live names are taken from these same events, so the publication covers every sample
  // session.
  const std::vector<Event> events = testing::sample_events();
  auto counts = testing::publish(events_dir, PublishArgs(events, names_of(events), testing::CLAUDE_AND_CODEX));
  ASSERT_TRUE(counts) << counts.error().to_string();
}

class EventSealedTest : public ::testing::Test {
 protected:
  void SetUp() override { publish_into(dirs.events); }
  // The qualified name is required: inside the class, this member hides the free function, which
  // takes two arguments.
  fs::path sidecar(std::string_view suffix) const { return quorl::sidecar(dirs.events, suffix); }

  testing::EventDirs dirs;
};

TEST_F(EventSealedTest, PassesAfterAPublication) {
  // Unsorted and listed by the caller: the answer is sorted.
  const std::vector<std::string> agents = {"codex", "claude"};
  auto sealed = verify_event_proofs_sealed(dirs.events, agents);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->agents, (std::vector<std::string>{"claude", "codex"}));
  // No log counts as present here. The agent names are on the result itself, while the list inside
  // the seal stays empty.
  EXPECT_FALSE(sealed->seal.wal);
  EXPECT_TRUE(sealed->seal.agents.empty());
  EXPECT_EQ(sealed->seal.generation_value, testing::read_file(event_generation_path(dirs.events)));

  // A reader's empty log and shared-memory file hold no pending write.
  testing::write_file(sidecar("-wal"));
  testing::write_file(sidecar("-shm"), "shm");
  // The pair passes only as a pair with an empty log; the table below shows either file alone
  // being refused.
  EXPECT_TRUE(verify_event_proofs_sealed(dirs.events, agents));
}

TEST(EventSealed, AnyDoubtYieldsNothing) {
  using Change = std::function<void(const fs::path&)>;
  // One way to spoil a good store. The change runs after the publication and before the check.
  struct Case {
    const char* what;
    std::vector<std::string> agents;
    Change change;
    const char* seal_error;  // what sealing the files alone says, "" when it seals
  };
  const Change none = [](const fs::path&) {};
  // The first four cases leave files that still seal, so the refusal must come from the agent list
  // or the proofs. A repeated agent is refused, not merged, and an agent with events may not be
  // left out.
  const Case cases[] = {
      {"no agents", {}, none, ""},
      {"an agent twice", {"claude", "codex", "claude"}, none, ""},
      {"another agent has events", {"claude"}, none, ""},
      {"a missing proof", {"claude", "codex"},
       [](const fs::path& e) { fs::remove(event_proof_path(e, "codex")); }, ""},
      {"a non-empty log", {"claude", "codex"},
       [](const fs::path& e) {
         // Both files exist, so the content of the log is all that separates this from the
         // accepted pair.
         testing::write_file(sidecar(e, "-wal"), "frames");
         testing::write_file(sidecar(e, "-shm"), "shm");
       },
       "event store sidecar family is incomplete"},
      {"a log without its index", {"claude", "codex"},
       [](const fs::path& e) {
         // Removing first makes the case independent of what the publication left behind.
         fs::remove(sidecar(e, "-shm"));
         testing::write_file(sidecar(e, "-wal"));
       },
       "event store sidecar family is incomplete"},
      {"an index without its log", {"claude", "codex"},
       [](const fs::path& e) {
         fs::remove(sidecar(e, "-wal"));
         testing::write_file(sidecar(e, "-shm"), "shm");
       },
       "event store sidecar family is incomplete"},
      {"a rollback journal", {"claude", "codex"},
       [](const fs::path& e) { testing::write_file(sidecar(e, "-journal"), "j"); },
       "event store sidecar family is incomplete"},
      {"a generation with a line end", {"claude", "codex"},
       [](const fs::path& e) {
         const fs::path g = event_generation_path(e);
         // The old value plus one newline: the file is judged by its exact bytes, without
         // trimming.
         testing::write_file(g, testing::read_file(g) + "\n");
       },
       "event generation is malformed"},
      {"a generation in capitals", {"claude", "codex"},
       [](const fs::path& e) { testing::write_file(event_generation_path(e), std::string(32, 'A')); },
       "event generation is malformed"},
      {"a linked log", {"claude", "codex"},
       [](const fs::path& e) {
         // The path must be free before a link can be made there. The test creates nothing at the
         // target, so even such a link is refused instead of being taken for a missing log.
         fs::remove(sidecar(e, "-wal"));
         testing::make_symlink(e / "elsewhere", sidecar(e, "-wal"));
       },
       "event store is not a regular file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new store for every case, so that changes do not add up.
    testing::EventDirs dirs;
    publish_into(dirs.events);
    c.change(dirs.events);
    EXPECT_FALSE(verify_event_proofs_sealed(dirs.events, c.agents));
    auto seal = seal_event_store_files(dirs.events);
    if (*c.seal_error == '\0') {
      EXPECT_TRUE(seal) << seal.error().to_string();
    } else {
      ASSERT_FALSE(seal);
      // Compares only the start, because the message for a linked file goes on with its path.
      EXPECT_TRUE(seal.error().to_string().starts_with(c.seal_error)) << seal.error().to_string();
    }
  }
}

TEST_F(EventSealedTest, AWriterRacingTheCheckYieldsNothing) {
  const std::vector<std::string> agents = {"claude", "codex"};
  const fs::path proof = event_proof_path(dirs.events, "codex");
  const std::string bytes = testing::read_file(proof);
  // The same bytes under a new inode: only the identity moved.
  auto replace_proof = [&] {
    // Written beside the proof and then renamed over it, so the proof path is never missing and
    // its content never partial.
    const fs::path next = proof.string() + ".next";
    testing::write_file(next, bytes);
    fs::rename(next, proof);
  };
  // The third argument is called in the course of the check, which lets the test act as a second
  // process.
  EXPECT_FALSE(verify_event_proofs_sealed(dirs.events, agents, replace_proof));
  // The replaced proof passes when nothing moves during the check, so the refusal above was due to
  // the change itself and not to the new file.
  EXPECT_TRUE(verify_event_proofs_sealed(dirs.events, agents));

  auto commit = [&] {
    testing::write_file(sidecar("-wal"), "frames");
    testing::write_file(sidecar("-shm"), "shm");
  };
  // The log appears after the check has begun, so looking at the sidecars only at the start would
  // not be enough.
  EXPECT_FALSE(verify_event_proofs_sealed(dirs.events, agents, commit));
}

}  // namespace
}  // namespace quorl
