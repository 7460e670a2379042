/*
 * Tests the shortcut that reports the stores as unchanged without taking the index lock. It may
 * say so only while a search update of this build holds the lock, the anchor decodes and retains
 * no database, and the freshness callback agrees. The table breaks these conditions one at a time,
 * and the last part changes the holder during the callback.
 */
#include "ownership/fast_path.h"

#include <gtest/gtest.h>

#include "ownership/index_lock.h"
#include "ownership/owner_record.h"
#include "ownership/ownership_fixture.h"

namespace quorl::ownership {
namespace {

using namespace testing;

TEST(LockFreeUnchanged, TrustsFreshnessOnlyUnderTheSameSearchUpdateHolder) {
  AsOwnBuild build;
  EXPECT_EQ(search_update_label(), "corpusdb:" + std::string(OWN));
  const std::string owned = R"({"version":1,"build_id":"0123456789abcdef0123"})";
  const auto hold = [](const TempDir& dir, const std::string& label) {
    return acquire_index_lock(dir / INDEX_LOCK_FILE, label, LockTimeout::from_millis(0));
  };
  struct Case {
    const char* name;
    std::string anchor;  // empty: none
    std::string label;   // empty: nobody holds the lock
    bool fresh;
    // Whether the callback should run at all. Anchor and holder are checked first, so a case that
    // fails there must not reach it.
    bool probed;
    bool want;
  };
  const std::string ours = "corpusdb:" + std::string(OWN);
  for (const Case& c : std::initializer_list<Case>{
           {"held by this build's search update", owned, ours, true, true, true},
           {"not fresh", owned, ours, false, true, false},
           {"nobody holds the lock", owned, "", true, false, false},
           {"another build's search update", owned, "corpusdb:" + std::string(OTHER), true, false, false},
           {"an index run holds it", owned, "quorl-engine", true, false, false},
           {"no anchor", "", ours, true, false, false},
           {"anchor that does not decode", "{", ours, true, false, false},
           {"anchor with a retained corpus.db",
            R"({"version":1,"build_id":"0123456789abcdef0123","retained_corpus_db":{"build_id":"fedcba9876543210fedc",)"
            R"("proof":{"name":"corpus.db","len":1,"modified_ns":2,"change_token":{"Metadata":3},"edge_hash":4},)"
            R"("reader_identity":{"len":1,"modified_ns":2,"changed_ns":3,"device":4,"inode":5}}})",
            ours, true, false, false},
       }) {
    TempDir dir;
    if (!c.anchor.empty()) write_bytes(dir / DERIVED_OWNER_FILE, c.anchor);
    // Declared after the directory, so it is destroyed first and gives the lock back while the
    // directory still exists.
    std::optional<IndexLockGuard> guard;
    if (!c.label.empty()) guard.emplace(std::move(*hold(dir, c.label)));
    bool probed = false;
    // The comma expression notes that the callback ran and then returns the freshness of the case.
    EXPECT_EQ(unchanged_while_search_update_holds(dir.path(), [&] { return probed = true, c.fresh; }), c.want)
        << c.name;
    EXPECT_EQ(probed, c.probed) << c.name;
  }

  // The holder gives the lock back (and another takes it) while freshness is checked.
  TempDir dir;
  write_bytes(dir / DERIVED_OWNER_FILE, owned);
  std::optional<IndexLockGuard> guard(std::move(*hold(dir, ours)));
  EXPECT_FALSE(unchanged_while_search_update_holds(dir.path(), [&] {
    guard.reset();
    // Same process and same label, but a new record, so comparing labels would miss the change.
    guard.emplace(std::move(*hold(dir, ours)));
    return true;
  }));
}

}  // namespace
}  // namespace quorl::ownership
