#pragma once
// The stamped parse-cache pass: how a stat-keyed adapter (claude, codex,
// opencode, gemini, pi) turns the source files of one store root into its
// current messages and the events of the sessions that changed.
//
// Every file is observed (from the run's preflight stamp when one serves, else
// by a stat that never follows a link); a file whose mtime, size and change
// identity equal its cache entry is served from the cache; changed files are
// parsed in parallel on the shared worker pool, and so are the unchanged files
// that share a session with them (siblings), so that each touched session's
// event stream is rebuilt from all of its sources. A source that cannot be
// observed or read, or that suddenly reads empty, keeps its last good rows and
// marks the run guarded; an entry is forgotten only when its file is missing
// from the adapter's list, from the complete preflight and from the disk. A
// root reached through a symbolic link (ingest/store_links.h) is not read at
// all: the link is an "unsupported-link" issue and the root's cached rows
// are served as last good rows.
//
// The pass never fails: each problem becomes a warning on standard error, a
// source issue on the cache and a run flag. With the row stream on, each
// parsed file's rows (exactly the rows the pass serves for it) and a progress
// line are streamed as its parse finishes, cached rows as they are appended.
// The result's order never depends on scheduling: last good rows of
// unstatable sources, cached rows of unchanged files in discovery order,
// changed files (newest first when rows stream, else discovery order), then
// siblings. One summary line per pass goes through `emit::human_line`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "ingest_cache/ingest_cache.h"
#include "ingest_cache/pass_results.h"

namespace quorl::ingest_cache {

// Parses one source given its path and the mtime (nanoseconds) and size the
// stat stage recorded for it. Called from several workers at once.
using SourceParse = std::function<ParsedRead(const std::filesystem::path& path, int64_t mtime_ns, uint64_t size)>;

// The pass over the type-erased parser. `agent` is the registry's static name;
// `files` may be empty and may repeat a path.
Pass run_stamped_pass(IngestCache& cache, std::string_view agent, const std::filesystem::path& root,
                      std::span<const std::filesystem::path> files, const SourceParse& parse);
// The same over path texts, which need outlive only the call: a store of many
// files is listed without building a path object for each.
Pass run_stamped_pass(IngestCache& cache, std::string_view agent, const std::filesystem::path& root,
                      std::span<const std::string_view> files, const SourceParse& parse);

// The pass with a parser of (path, mtime_ns, size) returning any result shape
// that `into_parsed` accepts. `files`: a vector of paths or of path texts.
template <class Files, class Parse>
Pass collect_cached_stamped_for(IngestCache& cache, std::string_view agent, const std::filesystem::path& root,
                                const Files& files, Parse&& parse) {
  return run_stamped_pass(cache, agent, root, std::span(files),
                          [&parse](const std::filesystem::path& path, int64_t mtime_ns, uint64_t size) {
                            return into_parsed(parse(path, mtime_ns, size));
                          });
}

// The same for a parser that takes only the path (it stats the file itself).
template <class Files, class Parse>
Pass collect_cached_for(IngestCache& cache, std::string_view agent, const std::filesystem::path& root,
                        const Files& files, Parse&& parse) {
  return run_stamped_pass(cache, agent, root, std::span(files),
                          [&parse](const std::filesystem::path& path, int64_t, uint64_t) {
                            return into_parsed(parse(path));
                          });
}

}  // namespace quorl::ingest_cache
