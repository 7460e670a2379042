#pragma once
// The pi adapter, which also reads the oh-my-pi store: JSON Lines session
// files, possibly gzip-compressed, one directory per project below four
// session roots. A Stat adapter: each session file is one source keyed by its
// path and stamped by its metadata, one parse-cache pass per root.

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "ingest/adapter.h"
#include "ingest_cache/pass_results.h"

namespace quorl {

// In this order: <home>/.pi/agent/sessions, <home>/.pi/agent/archive/sessions,
// <home>/.omp/agent/sessions, <home>/.omp/agent/archive/sessions.
std::vector<std::filesystem::path> pi_source_roots();

// The last name ends with ".jsonl" or ".jsonl.gz" (bytes): one that is not
// UTF-8 is a session discovery and `stores` name as one they cannot take.
bool pi_is_source(const std::filesystem::path& path);

// The per-file operation of the parse-cache pass: registers the file with the
// intake tallies under its current stat and parses it, with the root chat its
// place below `roots` (the store roots, read once per collect) names.
ingest_cache::ParsedRead pi_parse_file(const std::filesystem::path& path, std::span<const std::filesystem::path> roots);

// Every current message of the four roots, in root order, and the events of
// the sessions read anew, through the run's parse cache. Never fails; problems
// become warnings and source issues on the cache.
CollectResult pi_collect(IngestCache& cache);

class PiAdapter final : public Adapter {
 public:
  std::string_view name() const override { return "pi"; }
  Fingerprint fingerprint() const override { return Fingerprint::Stat; }
  Result<CollectResult> collect(IngestCache& cache) const override { return pi_collect(cache); }
  std::vector<std::filesystem::path> source_roots() const override { return pi_source_roots(); }
  bool is_source(const std::filesystem::path& path) const override { return pi_is_source(path); }
  // The first session root, <home>/.pi/agent/sessions.
  std::filesystem::path store_root() const override;
};

}  // namespace quorl
