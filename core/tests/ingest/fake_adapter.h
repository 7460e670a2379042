#pragma once
// An adapter whose name, kind, roots, content test and token census a test
// chooses, for the services that take any adapter.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ingest/adapter.h"

namespace quorl::testing {

class TestAdapter final : public Adapter {
 public:
  std::string agent = "fake";
  Fingerprint kind = Fingerprint::Stat;
  std::vector<std::filesystem::path> roots;
  std::function<bool(const std::filesystem::path&)> source = [](const std::filesystem::path&) { return true; };
  TokenSnapshot intake_tokens{TokenSnapshot::Empty{}};

  std::string_view name() const override { return agent; }
  Fingerprint fingerprint() const override { return kind; }
  Result<CollectResult> collect(IngestCache&) const override { return fail("not used"); }
  std::vector<std::filesystem::path> source_roots() const override { return roots; }
  bool is_source(const std::filesystem::path& p) const override { return source(p); }
  TokenSnapshot intake_token_snapshot() const override { return intake_tokens; }
  std::filesystem::path store_root() const override {
    return roots.empty() ? std::filesystem::path("/nowhere") : roots.front();
  }
};

}  // namespace quorl::testing
