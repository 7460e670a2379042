/*
 * Checks the adapter table and the lookups over it: which agent strings select which adapters,
 * what fingerprint each adapter declares, and what the base class answers when collect_reported is
 * not overridden. REGISTRY_ORDER is the shared expectation for the order of selection, the order
 * of ADAPTERS and the table of fingerprints. The last test brings a small adapter of its own, so
 * its result does not depend on files on disk.
 */
#include "ingest/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store_home.h"

namespace quorl {
namespace {

// The adapters written so far never touch the cache handle; this stands in
// for one without building a parse cache.
IngestCache& unused_cache() {
  alignas(std::max_align_t) static unsigned char storage[1];
  return *reinterpret_cast<IngestCache*>(storage);
}

// The order matters: "all" must yield exactly this list, and ADAPTERS is compared with it index by
// index.
const std::vector<std::string_view> REGISTRY_ORDER = {"claude", "codex",  "opencode", "antigravity", "kimi",
                                                      "cline",  "gemini", "crush",    "cursor",      "pi"};

TEST(SelectAdapters, AcceptsAllOrOneExactName) {
  struct Case {
    std::string agent;
    std::vector<std::string_view> want;  // empty: the unknown-agent error
  };
  // A name must match whole and in case, without trimming, prefixes or comma lists. An empty
  // string is an unknown agent too, not a default for "all".
  std::vector<Case> cases = {
      {"all", REGISTRY_ORDER}, {"Claude", {}}, {"claude ", {}}, {" pi", {}}, {"", {}}, {"ALL", {}}, {"clau", {}},
      {"claude,pi", {}}};
  for (std::string_view name : REGISTRY_ORDER) cases.push_back({std::string(name), {name}});
  for (const Case& c : cases) {
    auto got = select_adapters(c.agent);
    // For an unknown agent this call gives an empty list, while select_adapters gives the error.
    EXPECT_EQ(selected_adapter_names(c.agent), c.want) << "[" << c.agent << "]";
    if (c.want.empty()) {
      ASSERT_FALSE(got) << "[" << c.agent << "]";
      EXPECT_EQ(got.error().chain(),
                std::vector<std::string>{"unknown agent `" + c.agent +
                                         "` (have: claude, codex, opencode, antigravity, kimi, cline, gemini, crush, "
                                         "cursor, pi, all)"});
      continue;
    }
    ASSERT_TRUE(got) << "[" << c.agent << "]";
    std::vector<std::string_view> names;
    for (const Adapter* adapter : *got) names.push_back(adapter->name());
    EXPECT_EQ(names, c.want);
  }
}

TEST(Registry, HoldsTheTenAdaptersWithTheirFingerprints) {
  // Parallel to REGISTRY_ORDER: index 3 is antigravity with Always, and indexes 7 and 8, crush and
  // cursor, are the two with Token. A new adapter needs an entry at the same index in both lists.
  const std::vector<Fingerprint> want = {
      Fingerprint::Stat,   Fingerprint::Stat, Fingerprint::Stat,  Fingerprint::Always, Fingerprint::Always,
      Fingerprint::Always, Fingerprint::Stat, Fingerprint::Token, Fingerprint::Token,  Fingerprint::Stat};
  for (size_t i = 0; i < ADAPTERS.size(); ++i) {
    EXPECT_EQ(ADAPTERS[i]->name(), REGISTRY_ORDER[i]);
    EXPECT_EQ(ADAPTERS[i]->fingerprint(), want[i]) << REGISTRY_ORDER[i];
    EXPECT_EQ(find_adapter(REGISTRY_ORDER[i]), ADAPTERS[i]);
  }
  EXPECT_EQ(find_adapter("copilot"), nullptr);
  EXPECT_EQ(find_adapter("unknown"), nullptr);
}

TEST(Registry, AdaptersWithoutTokensAnswerUnreadableAtTheirStoreRoot) {
  testing::StoreHome home;
  for (const Adapter* adapter : ADAPTERS) {
    if (adapter->fingerprint() == Fingerprint::Token) continue;
    // Built inside the loop because the issue's path is the adapter's own store root.
    TokenSnapshot want{TokenSnapshot::Unreadable{{{adapter->store_root(), "conversation token snapshot unavailable"}}}};
    EXPECT_EQ(adapter->token_snapshot(), want) << adapter->name();
    EXPECT_EQ(adapter->intake_token_snapshot(), want) << adapter->name();
  }
}

// A default collect_reported passes on exactly what collect gave.
TEST(Registry, DefaultCollectReportedWrapsCollect) {
  class Fixed final : public Adapter {
   public:
    std::string_view name() const override { return "fixed"; }
    Fingerprint fingerprint() const override { return Fingerprint::Stat; }
    Result<CollectResult> collect(IngestCache&) const override {
      CollectResult r;
      r.messages.resize(2);
      // Marking the second message shows that content and order survive, not just the counts.
      r.messages[1].turn = 7;
      r.events.resize(1);
      return r;
    }
    std::vector<std::filesystem::path> source_roots() const override { return {}; }
    bool is_source(const std::filesystem::path&) const override { return false; }
    std::filesystem::path store_root() const override { return "/nowhere"; }
  };
  auto report = Fixed().collect_reported(unused_cache());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->messages.size(), 2u);
  EXPECT_EQ(report->messages[1].turn, 7u);
  EXPECT_EQ(report->events.size(), 1u);
  EXPECT_EQ(report->outcome, ReadOutcome::Complete);
  EXPECT_TRUE(report->issues.empty());
}

}  // namespace
}  // namespace quorl
