#pragma once
// Adapters for tests: one whose name, kind, roots, content test and token
// census a test chooses, for the services that take any adapter, and one whose
// read a test chooses, for the ingest.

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
  // Files by their names, as every adapter knows its sources: a directory
  // is never one.
  std::function<bool(const std::filesystem::path&)> source = [](const std::filesystem::path& p) {
    return p.has_extension();
  };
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

// An adapter whose read a test chooses. The name is a registry name, so that
// rows served from the cache map back to it.
class FakeAdapter final : public Adapter {
 public:
  using Read = std::function<Result<CollectReport>(IngestCache&)>;
  FakeAdapter(std::string_view agent, Fingerprint kind, Read read)
      : agent_(agent), kind_(kind), read_(std::move(read)) {}

  std::string_view name() const override { return agent_; }
  Fingerprint fingerprint() const override { return kind_; }
  Result<CollectResult> collect(IngestCache& cache) const override {
    auto r = read_(cache);
    if (!r) return std::unexpected(std::move(r.error()));
    return CollectResult{std::move(r->messages), std::move(r->events)};
  }
  Result<CollectReport> collect_reported(IngestCache& cache) const override { return read_(cache); }
  std::vector<std::filesystem::path> source_roots() const override {
    return roots.empty() ? std::vector<std::filesystem::path>{store_root()} : roots;
  }
  bool is_source(const std::filesystem::path&) const override { return true; }
  std::filesystem::path store_root() const override { return "/stores/" + std::string(agent_); }

  // The source roots, where not the store root alone.
  std::vector<std::filesystem::path> roots;

 private:
  std::string_view agent_;
  Fingerprint kind_;
  Read read_;
};

}  // namespace quorl::testing
