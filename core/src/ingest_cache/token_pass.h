#pragma once
// The token-keyed parse-cache pass: how a Token adapter (crush, cursor) turns
// the conversations of its SQLite stores into its current messages and the
// events of the conversations read anew.
//
// The adapter lists every live conversation with a change token; each is
// cached under "\0tok\0{agent}\0{cache id}" with the token as its identity, and
// only a conversation whose token differs from the cached one is read again.
// A store, a namespace (one database of several) or a conversation that could
// not be read, or a database that gave rows and now reads empty, keeps its
// last good rows, says so to the cache's coverage and marks the run guarded;
// whether the run may publish past it is the coverage's question. A listing
// that disagrees with the run's preflight serves the cache unchanged. Cached
// conversations gone from a complete listing are forgotten, except in a
// repair run that cannot prove the deletion.
//
// The pass runs on the calling thread, one conversation after another: the
// reader holds a SQLite connection, which is not shared between threads. It
// never fails. It reports an emptied database, and a database holding a
// conversation that gave rows and now reads empty, itself (one warning line
// and a "source-empty-after-read" issue per database). The adapters record
// their other source issues around it, and name the database of every
// conversation whose read was refused; the pass then leaves that database
// to them. With the row stream on, cached and last good rows go out as row
// lines, each read conversation's rows with one progress line.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ingest_cache/ingest_cache.h"
#include "ingest_cache/pass_results.h"

namespace quorl::ingest_cache {

// One listed conversation. The cache id is its identity in the cache (an
// adapter with several databases puts the database's namespace in front);
// the session id is what the reader reads.
struct TokenListing {
  std::string cache_id;
  std::string session_id;
  std::string token;

  bool operator==(const TokenListing&) const = default;
  auto operator<=>(const TokenListing&) const = default;
};

// Reads one conversation given (cache id, session id). Called on the pass's
// thread only.
using TokenParse = std::function<ParsedRead(std::string_view cache_id, std::string_view session_id)>;

// What the adapter observed of its store.
struct TokenStore {
  // Absent when the store could not be enumerated at all.
  std::optional<std::vector<TokenListing>> tokens;
  // (cache-id prefix, path) of databases that could not be opened or
  // enumerated; no listed conversation lies under one.
  std::vector<std::pair<std::string, std::filesystem::path>> unavailable;
  // Cached conversations the listing does not name are kept and served.
  bool preserve_unlisted = false;
  // With preserve_unlisted: only those of databases other than `sources`,
  // which were listed whole, so that what they no longer name is gone.
  bool sources_listed_whole = false;
  // With preserve_unlisted: (cache-id prefix, path) of databases that are
  // gone from their own path with nothing on the way that could hide them.
  // Their cached conversations are not kept: they go as a deleted store's.
  std::vector<std::pair<std::string, std::filesystem::path>> gone = {};
  // At least part of the store was read in this run.
  bool has_readable_source = false;
  // (cache-id prefix, path) of the databases the listing's conversations
  // come from, so that the coverage knows which store a cached conversation
  // belongs to.
  std::vector<std::pair<std::string, std::filesystem::path>> sources;
  // (cache-id prefix, path) of databases that were read and list no
  // conversation, or whose path holds something other than a database file
  // (a directory). One whose cached conversations hold rows keeps them, is
  // reported as "source-empty-after-read" and marks the run guarded.
  std::vector<std::pair<std::string, std::filesystem::path>> emptied;
};

Pass run_token_pass(IngestCache& cache, std::string_view agent, const TokenStore& store, const TokenParse& parse);

// The pass with a reader of (cache id, session id) returning any result shape
// that `into_parsed` accepts.
template <class Parse>
Pass collect_token_cached_keyed_partial(IngestCache& cache, std::string_view agent, const TokenStore& store,
                                        Parse&& parse) {
  return run_token_pass(cache, agent, store, [&parse](std::string_view cache_id, std::string_view session_id) {
    return into_parsed(parse(cache_id, session_id));
  });
}

}  // namespace quorl::ingest_cache
