#pragma once
// The collection step of an index run: runs every selected adapter that the
// parse cache still needs and merges what they read into one message list and
// one event list.
//
// Stat and Token adapters run one after another through their parse-cache
// passes with the run's cache; beside them on the worker pool, the Always
// adapters read their whole stores one after another against one scratch
// in-memory cache, and their results then pass the cache's never-empty guard
// on the calling thread. Exact duplicate messages are removed, sessions whose
// turn numbers collide are renumbered, and events without a call id get a
// stable synthetic one.
//
// Nothing here writes a file. What lasts is on the cache (issues, guard
// flags, the Always adapters' snapshot entries) and on the row stream: the
// passes stream their own rows, and the rows of each Always adapter are
// streamed as soon as its guard has run, before duplicates are removed.
//
// Under QUORL_DEBUG (any value, empty included) one line goes to standard
// error: "* [quorl ingest] dispatch {ms} · guard {ms} · message-dedupe {ms} ·
// event-dedupe {ms}", each time with one decimal.

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "ingest/adapter.h"
#include "model.h"

namespace quorl {

class IngestCache;

struct RegistryOutput {
  std::vector<Message> messages;  // duplicates removed, colliding sessions renumbered
  std::vector<Event> events;      // every call id set, (agent, session, call_id) unique
  std::set<std::string> renumbered_sessions;  // session strings, without the agent

  bool operator==(const RegistryOutput&) const = default;
};

// The issue recorded for an adapter whose guard fired without any issue of
// its own, under its store root.
inline constexpr std::string_view SOURCE_READ_INCOMPLETE_KIND = "source-read-incomplete";
inline constexpr std::string_view SOURCE_READ_INCOMPLETE_REASON =
    "the adapter retained last-good rows after an incomplete source read";

inline constexpr std::string_view SYNTHETIC_CALL_ID_PREFIX = "quorl-anon-";

// Selects the adapters for an --agent value and collects them. Fails with the
// selection error before any adapter runs, with the first error an adapter
// returned (in registry order), or with "one session cannot exceed u32 turns".
Result<RegistryOutput> registry_ingest(std::string_view agent, IngestCache& cache);

// The same over a given adapter list (registry order).
Result<RegistryOutput> ingest_adapters(std::span<const Adapter* const> adapters, IngestCache& cache);

// The steps after collection, on the merged lists.

// Keeps one of each group of messages equal in agent, session, turn and text
// (the one with the larger reply_chars, the longer reply, a model, a project,
// a parent, side set, the earlier positive ts, then the greater reply, model,
// project, parent, who and model_source; else the earlier), each at its own
// place. Then every session in which one turn carries different texts is
// renumbered from 0 by (positive ts first, ts, the adapter's turn, text).
// Returns the renumbered session strings.
Result<std::set<std::string>> dedupe_and_renumber(std::vector<Message>& messages);

// The FNV-1a 64 digest behind a synthetic call id.
uint64_t synthetic_call_digest(const Event& event);

// Gives every event whose call id is blank "quorl-anon-{digest:016x}-{n}", n
// counting the earlier blank-id events of that session with the same digest;
// then keeps only the first event of each (agent, session, call_id).
void assign_call_ids_and_dedupe(std::vector<Event>& events);

}  // namespace quorl
