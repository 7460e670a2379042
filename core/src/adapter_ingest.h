#pragma once
// The "ingest+dedupe" phase of an index run: the selected adapters run through
// the registry ingest, then every message gets its class and, from the class,
// its `who`, `model` and `model_source`. Everything the run publishes (rows,
// sessions, the message-set digest) is built from the list returned here.
//
// Labels by class:
//   user / subagent   who "user" / "subagent"; a model of their own stays
//                     ("explicit"); a blank one is attributed from the session
//   synthetic         model kept, source "synthetic"
//   control, recap    model "<control>" / "<recap>", source "control" / "recap"
//   harness           a real model stays ("explicit_harness"), else "<harness>"
//                     with source "harness"
// A blank model (nothing left after trimming Unicode white space) of a user or
// subagent turn borrows from the human turns of the same (agent, session)
// that carry a model: one distinct model gives it ("session"); with two or
// more, the nearest carrying turns before and after decide ("temporal_session"
// when they agree or only one side exists, else "ambiguous_session" with the
// model left as it was); no model at all gives "unknown". Harness, control and
// recap turns never lend a model. Models compare as exact texts.

#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "fs/path_components.h"
#include "ingest/adapter.h"
#include "ingest/registry_ingest.h"
#include "ingest/source_snapshot.h"
#include "model.h"
#include "text_hash.h"

namespace quorl {

class IngestCache;

// Runs the registry ingest over `adapters` (registry order) with the run's
// cache and labels its messages in place; the events and other reports pass
// through untouched and no message is added, removed or moved. The registry's
// error is returned unchanged. Under QUORL_DEBUG (any value) one line goes to
// standard error: "* [quorl ingest] collect {ms} · normalize {ms}", one decimal.
Result<RegistryOutput> run_adapter_ingest(std::span<const Adapter* const> adapters, IngestCache& cache,
                                          std::span<const std::string> prefixes);

// The class pass and the labelling pass of the phase, on a list whose
// (agent, session, turn) triples are unique. Replaces a member only when its
// text changes; labels share one buffer each, so nothing is allocated per
// message.
void label_messages(std::span<Message> messages, std::span<const std::string> prefixes);

using SessionSet = TextHashSet;

// The distinct session texts of a list (without the agent).
SessionSet session_set_of(std::span<const Message> messages);

// (agent, path) pairs equal when the agents are byte-equal and the paths have
// equal components (repeated and trailing separators make no difference).
struct AgentPathLess {
  bool operator()(const std::pair<std::string, std::filesystem::path>& a,
                  const std::pair<std::string, std::filesystem::path>& b) const {
    if (int c = a.first.compare(b.first); c != 0) return c < 0;
    return compare_paths(a.second, b.second) < 0;
  }
};
using IssuePathSet = std::set<std::pair<std::string, std::filesystem::path>, AgentPathLess>;

// The (agent, path) pairs of issue records; of equal pairs the first stays.
IssuePathSet issue_path_set(std::vector<SourceIssue>&& records);

}  // namespace quorl
