#pragma once
// The pi adapter, which also reads the oh-my-pi store: JSON Lines session
// files, possibly gzip-compressed, one directory per project below four
// session roots. A Stat adapter.

#include <filesystem>
#include <string_view>
#include <vector>

#include "ingest/adapter.h"

namespace quorl {

// In this order: <home>/.pi/agent/sessions, <home>/.pi/agent/archive/sessions,
// <home>/.omp/agent/sessions, <home>/.omp/agent/archive/sessions.
std::vector<std::filesystem::path> pi_source_roots();

// The last name is valid UTF-8 and ends with ".jsonl" or ".jsonl.gz".
bool pi_is_source(const std::filesystem::path& path);

class PiAdapter final : public Adapter {
 public:
  std::string_view name() const override { return "pi"; }
  Fingerprint fingerprint() const override { return Fingerprint::Stat; }
  Result<CollectResult> collect(IngestCache& cache) const override;
  std::vector<std::filesystem::path> source_roots() const override { return pi_source_roots(); }
  bool is_source(const std::filesystem::path& path) const override { return pi_is_source(path); }
  // The first session root, <home>/.pi/agent/sessions.
  std::filesystem::path store_root() const override;
};

}  // namespace quorl
