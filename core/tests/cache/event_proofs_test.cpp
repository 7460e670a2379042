/*
 * Tests the proof that is stored for each agent beside the event store: its JSON text, its file,
 * and the seal it is compared with. A proof records the identities of the store, its log and the
 * generation file, together with hashes, a row count and a bounded list of canaries. Publishing
 * writes the proofs from the state of the store; reading checks agent name, file type, size and
 * syntax. Withdrawing a proof also removes the agent's cursor file. The seal is valid only while
 * manifest, generation file and inventory agree.
 */
#include "cache/event_proofs.h"

#include <gtest/gtest.h>

#include "cache/event_layout.h"
#include "cache/event_store_fixtures.h"
#include "cache/event_store_open.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;
using testing::exec;
using testing::names_of;
using testing::raw_store;
using testing::tool_event;

// Neighbouring fields hold different numbers, so two that are swapped in writing or reading show
// up in the comparison. The size in generation is 32 to agree with the 32 bytes of
// generation_value.
EventProof sample_proof() {
  EventProof p;
  p.agents = {"claude"};
  p.store = {1, 2, 3, 4, 5};
  p.wal = FileIdentitySeal{6, 7, 8, 9, 10};
  p.generation = {11, 12, 32, 14, 15};
  p.generation_value = std::string(32, 'a');
  p.inventory_hash = UINT64_MAX;  // a hash with the top bit set stays unsigned
  p.inventory_hash_b = 2;
  p.inventory_count = 3;
  p.stats_hash = 4;
  p.stats_hash_b = 5;
  // The quote in the name has to be escaped, and 2^63 does not fit a signed 64-bit number.
  p.canaries = {EventCanary{"n\"1", FileStamp{10, 2}, 1ULL << 63}};
  return p;
}

TEST(EventProofFormat, RoundTripsInObjectAndArrayForm) {
  const EventProof proof = sample_proof();
  const std::string text = encode_event_proof(proof);
  // The text is compared literally, so the order of the keys and the absence of spaces are part of
  // the format.
  EXPECT_TRUE(text.starts_with("{\"version\":10,\"agents\":[\"claude\"],\"store\":{\"device\":1,\"inode\":2,"
                               "\"size\":3,\"modified_ns\":4,\"changed_ns\":5},\"wal\":{\"device\":6,"))
      << text;
  // The generation is written as a list of byte values, 97 being the letter a, and not as a
  // string.
  EXPECT_NE(text.find("\"generation_value\":[97,97,"), std::string::npos);
  EXPECT_NE(text.find("\"inventory_hash\":18446744073709551615,\"inventory_hash_b\":2,\"inventory_count\":3"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("\"canaries\":[{\"name\":\"n\\\"1\",\"stamp\":{\"len\":10,\"modified_ns\":2},"
                             "\"hash\":9223372036854775808}]}"))
      << text;
  auto parsed = parse_event_proof(text);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(*parsed, proof);

  const std::string gv = "[" + [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += i ? ",97" : "97";
    return s;
  }() + "]";
  // The array form has no names, so position alone decides which field a value belongs to. The
  // line end after it is accepted as white space.
  const std::string array_form = "[10,[\"claude\"],[1,2,3,4,5],[6,7,8,9,10],[11,12,32,14,15]," + gv +
                                 ",18446744073709551615,2,3,4,5,[[\"n\\\"1\",[10,2],9223372036854775808]]]\n";
  auto from_array = parse_event_proof(array_form);
  ASSERT_TRUE(from_array) << from_array.error().to_string();
  EXPECT_EQ(*from_array, proof);
}

TEST(EventProofFormat, ReaderRules) {
  std::string text = encode_event_proof(sample_proof());
  // Unknown keys are skipped, wal may be left out.
  std::string extra = text;
  // Position 1 is just behind the opening brace, so the unknown key comes before the known ones.
  extra.insert(1, "\"later\":{\"x\":[1,2]},");
  EXPECT_TRUE(parse_event_proof(extra));
  EventProof no_wal = sample_proof();
  no_wal.wal.reset();
  std::string without = encode_event_proof(no_wal);
  // The eleven characters are the quoted key, the colon, null and the comma; the rest stays valid
  // JSON.
  without.erase(without.find("\"wal\":null,"), 11);
  auto parsed = parse_event_proof(without);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->wal);

  struct Case {
    std::string text;
    std::string error;
  };
  std::string repeated = text;
  repeated.insert(1, "\"version\":10,");
  // An empty expected error matches any message, so that case asks only for a refusal. 256 and
  // 4294967296 are each one above the largest value of their type, u8 and u32.
  for (const Case& c : std::initializer_list<Case>{
           {repeated, "duplicate field `version`"},
           {text + "x", ""},
           {"[10,[\"claude\"]]", "invalid length 2, expected struct EventProof with 12 elements"},
           {"[10,[],[1,2,3],null,[1,2,3,4,5],[],0,0,0,0,0,[]]",
            "invalid length 3, expected struct FileIdentitySeal with 5 elements"},
           {"[10,[],[1,2,3,4,5],null,[1,2,3,4,5],[256],0,0,0,0,0,[]]", "u8"},
           {"[4294967296,[],[1,2,3,4,5],null,[1,2,3,4,5],[],0,0,0,0,0,[]]", "u32"},
           {"[10,[],[1,2,3,4,5],null,[1,2,3,4,5],[],0,0,0,0,0,[[\"n\",[1]]]]",
            "invalid length 1, expected struct FileStamp with 2 elements"},
       }) {
    auto result = parse_event_proof(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_NE(result.error().to_string().find(c.error), std::string::npos) << result.error().to_string();
  }
}

class EventProofFilesTest : public ::testing::Test {
 protected:
  testing::EventDirs dirs;
};

TEST_F(EventProofFilesTest, ReadRefusesLinksLargeFilesAndUnsafeNames) {
  const fs::path path = event_proof_path(dirs.events, "claude");
  const std::string text = encode_event_proof(sample_proof());
  // Exactly at the limit (white space after the document is allowed), then one byte over.
  testing::write_file(path, text + std::string(EVENT_PROOF_SIZE_LIMIT - text.size(), ' '));
  // The padding brings the file to the limit exactly, so the limit itself is still allowed.
  auto at_limit = read_event_proof(dirs.events, "claude");
  ASSERT_TRUE(at_limit) << at_limit.error().to_string();
  EXPECT_EQ(at_limit->proof, sample_proof());
  // One more space leaves the document valid, so only the size can be the cause of the refusal.
  testing::append_bytes(path, " ");
  auto over = read_event_proof(dirs.events, "claude");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "event proof exceeds its size limit");

  // The target holds a valid proof, so the refusal is due to the link and not to the content.
  testing::write_file(dirs.data / "elsewhere.json", text);
  fs::remove(path);
  fs::create_symlink(dirs.data / "elsewhere.json", path);
  auto linked = read_event_proof(dirs.events, "claude");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().to_string(), "event path is not a regular file: " + path.string());

  auto missing = read_event_proof(dirs.events, "codex");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);

  // The names are one character too long, empty, with a slash and with a space. Withdrawing
  // applies the same rule as reading, so such a name is refused before it could lead to a removal.
  for (std::string name : {std::string(65, 'a'), std::string(), std::string("a/b"), std::string("a b")}) {
    auto unsafe = read_event_proof(dirs.events, name);
    ASSERT_FALSE(unsafe) << name;
    EXPECT_EQ(unsafe.error().to_string(), "unsafe event agent name");
    EXPECT_FALSE(invalidate_event_proof(dirs.events, name));
  }
  // 64 characters is the longest name allowed.
  EXPECT_TRUE(is_safe_event_agent_name(std::string(64, 'a')));
  EXPECT_TRUE(is_safe_event_agent_name(".."));
}

TEST_F(EventProofFilesTest, WritingAndWithdrawingRemovesTheCursorFile) {
  testing::make_dirs(dirs.events);
  const fs::path cursor = event_cursor_path(dirs.events, "claude");
  testing::write_file(cursor, "c");
  // A new seal names no agent, and a proof for nobody is refused.
  EventStoreSeal seal;
  auto none = write_event_proof(dirs.events, seal, {}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "event proof requires one agent");

  seal.agents = {"claude"};
  ASSERT_TRUE(write_event_proof(dirs.events, seal, {}, {}));
  // A cursor left from before the new proof must not outlive it.
  EXPECT_FALSE(fs::exists(cursor));
  const std::string bytes = testing::read_file(event_proof_path(dirs.events, "claude"));
  EXPECT_TRUE(bytes.ends_with("\"canaries\":[]}")) << bytes;
  EXPECT_NE(bytes.find("\"wal\":null"), std::string::npos);

  testing::write_file(cursor, "c");
  ASSERT_TRUE(invalidate_event_proof(dirs.events, "claude"));
  EXPECT_FALSE(fs::exists(event_proof_path(dirs.events, "claude")));
  EXPECT_FALSE(fs::exists(cursor));
  EXPECT_TRUE(invalidate_event_proof(dirs.events, "claude"));  // nothing left to remove
}

TEST_F(EventProofFilesTest, PublishedProofsDescribeTheStore) {
  std::vector<Event> events;
  // Each event has its own session, so 300 events give 300 rows, more than the list of canaries
  // can take.
  for (int i = 0; i < 300; ++i) events.push_back(tool_event("claude", "s" + std::to_string(i), i, "Bash"));
  auto counts = testing::publish(dirs.events, {events, names_of(events), {"claude", "codex"}});
  ASSERT_TRUE(counts) << counts.error().to_string();

  auto read = read_event_proof(dirs.events, "claude");
  ASSERT_TRUE(read);
  const EventProof& proof = read->proof;
  EXPECT_EQ(proof.inventory_count, 300u);
  ASSERT_EQ(proof.canaries.size(), EVENT_PROOF_MAX_CANARIES);
  EXPECT_TRUE(std::is_sorted(proof.canaries.begin(), proof.canaries.end(),
                             [](const EventCanary& a, const EventCanary& b) { return a.name < b.name; }));
  std::set<std::string> names = names_of(events);
  // Index 255 is the 256th name in order. As the list is sorted, the canaries are the first names
  // of the inventory and not a selection from all 300.
  EXPECT_EQ(proof.canaries.back().name, *std::next(names.begin(), 255));
  // The time field of a canary's stamp carries the number of events in its row, here one.
  EXPECT_EQ(proof.canaries.front().stamp.modified_ns, 1u);  // n_events

  auto seal = read_event_generation_seal(dirs.events);
  ASSERT_TRUE(seal) << seal.error().to_string();
  // The proof was written by the publication and the seal is read afresh, so their agreement shows
  // that nothing moved in between.
  EXPECT_TRUE(event_proof_names_seal(proof, *seal));
  EXPECT_FALSE(seal->wal);

  // An agent without rows gets an empty inventory.
  auto codex = read_event_proof(dirs.events, "codex");
  ASSERT_TRUE(codex);
  // Count and hash are both 0 for an empty inventory, so an agent without rows still has a proof
  // that can be compared.
  EXPECT_EQ(codex->proof.inventory_count, 0u);
  EXPECT_EQ(codex->proof.inventory_hash, 0u);
  EXPECT_TRUE(codex->proof.canaries.empty());

  std::vector<std::string> no_agents;
  // With no agents there is nothing to write, which counts as success.
  EXPECT_EQ(publish_event_proofs(dirs.events, no_agents), true);
  fs::remove(event_generation_path(dirs.events));
  const std::vector<std::string> claude = {"claude"};
  // Without a generation file no seal can be made. The call returns false and takes away the proof
  // from the earlier publication, so none is left that describes an unconfirmed store.
  EXPECT_EQ(publish_event_proofs(dirs.events, claude), false);
  EXPECT_FALSE(fs::exists(event_proof_path(dirs.events, "claude")));
}

TEST_F(EventProofFilesTest, SealChecksTheManifestTheFileAndTheInventory) {
  std::vector<Event> events = {tool_event("claude", "s1", 1, "Bash")};
  ASSERT_TRUE(testing::publish(dirs.events, {events, names_of(events), {"claude"}}));
  const fs::path gen = event_generation_path(dirs.events);
  const std::string value = testing::read_file(gen);

  // One extra line end is enough: the file must equal the stored generation byte for byte.
  testing::write_file(gen, value + "\n");
  auto newline = read_event_generation_seal(dirs.events);
  ASSERT_FALSE(newline);
  EXPECT_EQ(newline.error().to_string(), "event store generation does not match manifest");

  const std::string other(32, '0');
  testing::write_file(gen, other);
  // File and database now hold the same wrong generation, so the first comparison passes. The
  // error comes from the next check, which ties the generation to the rows.
  exec(raw_store(event_store_path(dirs.events)), "UPDATE event_meta SET value=CAST('" + other +
                                                     "' AS BLOB) WHERE key='generation'");
  auto inventory = read_event_generation_seal(dirs.events);
  ASSERT_FALSE(inventory);
  EXPECT_EQ(inventory.error().to_string(), "event store inventory does not match its generation");

  fs::remove(gen);
  auto missing = read_event_generation_seal(dirs.events);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
  fs::remove_all(dirs.events);
  // The directory is created again so that the missing store is reported, and not a missing
  // directory.
  testing::make_dirs(dirs.events);
  auto no_store = read_event_generation_seal(dirs.events);
  ASSERT_FALSE(no_store);
  EXPECT_EQ(no_store.error().to_string(), "event store is missing");

  EventStoreSeal a;
  EventStoreSeal b = a;
  // A log identity with default values is not the same as no log at all.
  b.wal = FileIdentitySeal{};
  EXPECT_FALSE(event_store_seal_eq(a, b));
  EXPECT_TRUE(event_store_seal_eq(a, a));
}

}  // namespace
}  // namespace quorl
