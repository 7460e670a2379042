#include "ingest/registry_ingest.h"

#include <sys/stat.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "console.h"
#include "digest.h"
#include "emit.h"
#include "fs/file_identity.h"
#include "ingest/registry.h"
#include "ingest/store_env.h"
#include "ingest_cache/ingest_cache.h"
#include "ingest_cache/pass_results.h"
#include "printable.h"
#include "text.h"

namespace quorl {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view TURN_LIMIT_ERROR = "one session cannot exceed u32 turns";

// What one Always adapter read, kept until its guard runs.
struct WholeStoreRead {
  const Adapter* adapter;
  std::string_view name;
  std::filesystem::path root;
  CollectReport report;
  bool required = true;  // the cache expects the agent (adapter_required)
};

// A read of a store the cache does not expect that found nothing, whole and
// without a word: there is nothing for the guard to keep or publish.
bool found_nothing(const WholeStoreRead& read) {
  const CollectReport& r = read.report;
  return !read.required && r.outcome == ReadOutcome::Complete && r.issues.empty() && r.messages.empty() &&
         r.events.empty() && r.provisional_messages.empty() && r.provisional_events.empty();
}

// The first error of a task, with the adapter's place in the run order so
// that the run reports the same adapter whichever task finished first.
struct AdapterFailure {
  size_t position;
  Error error;
};

struct Collected {
  std::vector<Message> messages;
  std::vector<Event> events;
  std::optional<AdapterFailure> failure;
};

struct TurnKey {
  std::string_view agent;
  std::string_view session;
  uint32_t turn;
  bool operator==(const TurnKey&) const = default;
};
struct TurnKeyHash {
  size_t operator()(const TurnKey& k) const { return hash_mix(SessionKeyHash{}({k.agent, k.session}), k.turn); }
};

struct CallKey {
  std::string_view agent;
  std::string_view session;
  std::string_view call_id;
  bool operator==(const CallKey&) const = default;
};
struct CallKeyHash {
  size_t operator()(const CallKey& k) const {
    return hash_mix(SessionKeyHash{}({k.agent, k.session}), std::hash<std::string_view>{}(k.call_id));
  }
};

struct DigestKey {
  std::string_view agent;
  std::string_view session;
  uint64_t digest;
  bool operator==(const DigestKey&) const = default;
};
struct DigestKeyHash {
  size_t operator()(const DigestKey& k) const { return hash_mix(SessionKeyHash{}({k.agent, k.session}), k.digest); }
};

int compare_bytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return (c > 0) - (c < 0);
}

// Which of two copies of one message stays: > 0 the newcomer, < 0 the kept
// one, 0 when no test tells them apart (the kept one then stays too).
int prefer_newcomer(const Message& n, const Message& k) {
  if (n.reply_chars != k.reply_chars) return n.reply_chars > k.reply_chars ? 1 : -1;
  if (n.reply.size() != k.reply.size()) return n.reply.size() > k.reply.size() ? 1 : -1;
  for (auto field : {&Message::model, &Message::project, &Message::parent}) {
    bool ne = !(n.*field).empty(), ke = !(k.*field).empty();
    if (ne != ke) return ne ? 1 : -1;
  }
  if (n.side != k.side) return n.side ? 1 : -1;
  const bool np = n.ts > 0, kp = k.ts > 0;
  if (np != kp) return np ? 1 : -1;
  if (np && n.ts != k.ts) return n.ts < k.ts ? 1 : -1;
  for (auto field : {&Message::reply, &Message::model, &Message::project, &Message::parent, &Message::who,
                     &Message::model_source}) {
    if (int c = compare_bytes(n.*field, k.*field)) return c;
  }
  return 0;
}

// Order of a renumbered session: positive ts first, then ts, the adapter's
// turn, and the text's bytes.
bool renumber_before(const Message& x, const Message& y) {
  const bool xp = x.ts > 0, yp = y.ts > 0;
  if (xp != yp) return xp;
  if (x.ts != y.ts) return x.ts < y.ts;
  if (x.turn != y.turn) return x.turn < y.turn;
  return x.text.view() < y.text.view();
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

void print_debug_line(Clock::time_point start, Clock::time_point t1, Clock::time_point t2, Clock::time_point t3,
                      Clock::time_point t4) {
  char line[256];
  int n = std::snprintf(line, sizeof line,
                        "* [quorl ingest] dispatch %.1fms \xc2\xb7 guard %.1fms \xc2\xb7 message-dedupe %.1fms "
                        "\xc2\xb7 event-dedupe %.1fms\n",
                        ms_between(start, t1), ms_between(t1, t2), ms_between(t2, t3), ms_between(t3, t4));
  if (n > 0) write_stderr(std::string_view(line, std::min<size_t>(size_t(n), sizeof line - 1)));
}

// An adapter's guard fired (the epoch moved) but it left no issue of its own:
// name its store root, so that every guarded adapter leaves an issue.
void note_silent_guard(IngestCache& cache, uint64_t epoch_before, size_t issues_before, std::string_view name,
                       const std::filesystem::path& root) {
  if (cache.guard_epoch() != epoch_before && cache.source_read_issues().size() == issues_before)
    cache.record_source_read_issue(name, root, SOURCE_READ_INCOMPLETE_KIND, std::string(SOURCE_READ_INCOMPLETE_REASON));
}

// A whole store read complete and empty after giving rows keeps them under
// the guard. Said once for each root that held them, and recorded there: the
// roots the last publication took rows from, else every root that is there,
// not the agent's default location, which may hold nothing or not exist.
// Where the preflight said what kept sources from the read (a name that is
// not UTF-8), or no root is there (a store gone), nothing is said here, and
// the note on the store root stands, giving way to what is named below it.
void note_emptied_store(IngestCache& cache, const WholeStoreRead& read) {
  if (cache.current_troubled_agents().contains(read.name)) return;
  std::vector<std::filesystem::path> present, held;
  for (std::filesystem::path& root : read.adapter->source_roots()) {
    auto meta = lstat_metadata(root);
    if (!meta || !(meta->is_regular() || S_ISDIR(meta->mode))) continue;
    if (!cache.nothing_published(read.name, root)) held.push_back(root);
    present.push_back(std::move(root));
  }
  for (const std::filesystem::path& root : held.empty() ? present : held) {
    warn_source_skip(read.name, root, ingest_cache::REASON_SOURCE_EMPTY_AFTER_READ);
    cache.record_source_read_issue(read.name, root, ingest_cache::ISSUE_SOURCE_EMPTY_AFTER_READ,
                                   std::string(ingest_cache::REASON_SOURCE_EMPTY_AFTER_READ));
  }
}

template <class T>
void append_moved(std::vector<T>& to, std::vector<T>&& from) {
  if (to.empty()) {
    to = std::move(from);
    return;
  }
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// Provisional rows stand in only for sessions that have no last good rows;
// the others keep theirs through the guard's per-session merge. Where a
// root the store was read from is gone, its last good rows go with it, and
// the provisional rows stand in as they would on a first run.
void adopt_provisional(const IngestCache& cache, WholeStoreRead& read) {
  CollectReport& r = read.report;
  if (r.provisional_messages.empty() && r.provisional_events.empty()) return;
  const std::set<std::string, std::less<>> kept = cache.gone_whole(read.name)
                                                      ? std::set<std::string, std::less<>>()
                                                      : cache.last_good_sessions(read.name);
  for (Message& m : r.provisional_messages)
    if (!kept.contains(m.session.view())) r.messages.push_back(std::move(m));
  for (Event& e : r.provisional_events)
    if (!kept.contains(e.session)) r.events.push_back(std::move(e));
}

Result<RegistryOutput> run(std::span<const Adapter* const> adapters, IngestCache& cache, Clock::time_point start,
                           bool debug) {
  // Store locations chosen by the environment are read here, before any
  // adapter runs on the pool.
  ingest::PinnedStoreEnv env(ingest::read_store_env());

  // Partition in registry order; an adapter with nothing now and nothing
  // cached produces nothing at all. A whole-store adapter reads all the same:
  // what discovery finds no source in (a directory where its only
  // conversation file was) only its read can name, and an absent store
  // costs it a few lookups.
  std::vector<size_t> cached_list, whole_list;
  std::vector<bool> whole_required;
  for (size_t i = 0; i < adapters.size(); ++i) {
    const Adapter& a = *adapters[i];
    const bool required = cache.adapter_required(a.name());
    if (a.fingerprint() == Fingerprint::Always) {
      whole_list.push_back(i);
      whole_required.push_back(required);
    } else if (required) {
      cached_list.push_back(i);
    }
  }

  // Only the cached half touches the run's cache and only the whole-store
  // half the scratch cache, so neither needs a lock.
  Collected cached;
  std::vector<WholeStoreRead> whole;
  std::optional<AdapterFailure> whole_failure;
  tbb::parallel_invoke(
      [&] {
        IngestCache scratch = IngestCache::base({}, IngestCache::CacheBacking{IngestCache::CacheBacking::Rewrite{}});
        whole.reserve(whole_list.size());
        for (size_t n = 0; n < whole_list.size(); ++n) {
          const size_t i = whole_list[n];
          const Adapter& a = *adapters[i];
          auto report = a.collect_reported(scratch);
          if (!report) {
            whole_failure = AdapterFailure{i, std::move(report.error())};
            return;
          }
          whole.push_back(WholeStoreRead{&a, a.name(), a.store_root(), std::move(*report), whole_required[n]});
        }
      },
      [&] {
        for (size_t i : cached_list) {
          const Adapter& a = *adapters[i];
          const uint64_t epoch = cache.guard_epoch();
          const size_t issues = cache.source_read_issues().size();
          auto got = a.collect(cache);
          if (!got) {
            cached.failure = AdapterFailure{i, std::move(got.error())};
            return;
          }
          note_silent_guard(cache, epoch, issues, a.name(), a.store_root());
          append_moved(cached.messages, std::move(got->messages));
          append_moved(cached.events, std::move(got->events));
        }
      });
  const auto t1 = Clock::now();

  if (cached.failure || whole_failure) {
    // Adapters report unreadable sources as outcomes and issues; an error is
    // a failure of the run itself, and no agent's rows may go missing
    // silently.
    if (!whole_failure || (cached.failure && cached.failure->position < whole_failure->position))
      return std::unexpected(std::move(cached.failure->error));
    return std::unexpected(std::move(whole_failure->error));
  }

  RegistryOutput out;
  out.messages = std::move(cached.messages);
  out.events = std::move(cached.events);
  for (WholeStoreRead& read : whole) {
    if (found_nothing(read)) continue;
    const size_t issues = cache.source_read_issues().size();
    cache.extend_source_read_issues(read.report.issues);
    adopt_provisional(cache, read);
    const uint64_t epoch = cache.guard_epoch();
    const ReadOutcome outcome = read.report.outcome;
    auto served = cache.guard_never_empty(read.name, read.root, std::move(read.report.messages), read.report.events,
                                          outcome);
    // A complete read is guarded only when it came back empty.
    if (served.guarded && outcome == ReadOutcome::Complete && cache.guard_epoch() != epoch &&
        cache.source_read_issues().size() == issues)
      note_emptied_store(cache, read);
    note_silent_guard(cache, epoch, issues, read.name, read.root);
    const size_t from = out.messages.size();
    append_moved(out.messages, std::move(served.messages));
    // Served rows, last good ones included, go out as soon as the guard ran.
    if (emit::on() && emit::stream_open() && out.messages.size() > from)
      emit::rows_only(std::span<const Message>(out.messages).subspan(from));
    if (!served.guarded) append_moved(out.events, std::move(read.report.events));
  }
  const auto t2 = Clock::now();

  auto renumbered = dedupe_and_renumber(out.messages);
  if (!renumbered) return std::unexpected(std::move(renumbered.error()));
  out.renumbered_sessions = std::move(*renumbered);
  const auto t3 = Clock::now();

  assign_call_ids_and_dedupe(out.events);
  const auto t4 = Clock::now();

  if (debug) print_debug_line(start, t1, t2, t3, t4);
  return out;
}

}  // namespace

Result<RegistryOutput> registry_ingest(std::string_view agent, IngestCache& cache) {
  const bool debug = std::getenv("QUORL_DEBUG") != nullptr;
  const auto start = Clock::now();
  auto adapters = select_adapters(agent);
  if (!adapters) return std::unexpected(std::move(adapters.error()));
  return run(*adapters, cache, start, debug);
}

Result<RegistryOutput> ingest_adapters(std::span<const Adapter* const> adapters, IngestCache& cache) {
  const bool debug = std::getenv("QUORL_DEBUG") != nullptr;
  return run(adapters, cache, Clock::now(), debug);
}

Result<std::set<std::string>> dedupe_and_renumber(std::vector<Message>& messages) {
  const size_t n = messages.size();
  // Messages are sorted by a hash of their (agent, session, turn) on the
  // pool; only a key met more than once needs the rule below, and those are
  // few. Each key's copies are taken in list order, which is all the rule
  // depends on.
  struct Keyed {
    uint64_t hash;
    size_t message;
    bool operator<(const Keyed& o) const { return hash != o.hash ? hash < o.hash : message < o.message; }
  };
  std::vector<Keyed> keyed(n);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 4096), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) {
      const Message& m = messages[i];
      keyed[i] = {TurnKeyHash{}(TurnKey{m.agent, m.session.view(), m.turn}), i};
    }
  });
  tbb::parallel_sort(keyed.begin(), keyed.end());

  std::vector<char> keep(n, 1);
  std::unordered_set<SessionKey, SessionKeyHash> colliding;
  // The kept copies of one key: more than one only where a turn carries
  // different texts.
  struct Group {
    TurnKey key;
    std::vector<size_t> kept;
  };
  std::vector<Group> groups;
  for (size_t run = 0; run < n;) {
    size_t end = run + 1;
    while (end < n && keyed[end].hash == keyed[run].hash) ++end;
    if (end - run > 1) {
      groups.clear();  // a hash run may still hold several keys
      for (size_t k = run; k < end; ++k) {
        const size_t i = keyed[k].message;
        const Message& m = messages[i];
        const TurnKey key{m.agent, m.session.view(), m.turn};
        auto g = std::ranges::find_if(groups, [&](const Group& x) { return x.key == key; });
        if (g == groups.end()) {
          groups.push_back(Group{key, {i}});
          continue;
        }
        auto same = std::ranges::find_if(g->kept, [&](size_t s) { return messages[s].text == m.text; });
        if (same == g->kept.end()) {
          g->kept.push_back(i);
          colliding.insert(SessionKey{m.agent, m.session.view()});
        } else if (prefer_newcomer(m, messages[*same]) > 0) {
          keep[*same] = 0;
          *same = i;
        } else {
          keep[i] = 0;
        }
      }
    }
    run = end;
  }
  keyed = {};

  // Compact in place; the session texts the keys point to are shared and do
  // not move with their messages.
  size_t w = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!keep[i]) continue;
    if (w != i) messages[w] = std::move(messages[i]);
    ++w;
  }
  messages.resize(w);

  std::set<std::string> renumbered;
  if (colliding.empty()) return renumbered;

  std::unordered_map<SessionKey, std::vector<size_t>, SessionKeyHash> sessions;
  for (size_t i = 0; i < messages.size(); ++i) {
    SessionKey k{messages[i].agent, messages[i].session.view()};
    if (colliding.contains(k)) sessions[k].push_back(i);
  }
  for (auto& [key, members] : sessions) {
    if (members.size() - 1 > UINT32_MAX) return fail(std::string(TURN_LIMIT_ERROR));
    std::stable_sort(members.begin(), members.end(),
                     [&](size_t a, size_t b) { return renumber_before(messages[a], messages[b]); });
    for (size_t pos = 0; pos < members.size(); ++pos) messages[members[pos]].turn = static_cast<uint32_t>(pos);
    renumbered.emplace(key.session);
  }
  return renumbered;
}

// The digest of a blank-id event: FNV-1a 64 over these fields in this order,
// each followed by one zero byte: agent, session, ts as 8 bytes
// little-endian, kind, name, input, output, ok as one byte (0 false, 1 true,
// 2 absent), child_session. The ids persist across runs: never change this
// layout.
uint64_t synthetic_call_digest(const Event& e) {
  Fnv1a64 h;
  h.update(e.agent).update_u8(0);
  h.update(e.session).update_u8(0);
  const uint64_t ts = static_cast<uint64_t>(e.ts);
  for (int b = 0; b < 8; ++b) h.update_u8(static_cast<uint8_t>(ts >> (8 * b)));
  h.update_u8(0);
  h.update(e.kind).update_u8(0);
  h.update(e.name).update_u8(0);
  h.update(e.input).update_u8(0);
  h.update(e.output).update_u8(0);
  h.update_u8(e.ok ? (*e.ok ? 1 : 0) : 2).update_u8(0);
  h.update(e.child_session).update_u8(0);
  return h.finish();
}

void assign_call_ids_and_dedupe(std::vector<Event>& events) {
  std::unordered_map<DigestKey, uint64_t, DigestKeyHash> seen;
  char hex[17];
  for (Event& e : events) {
    if (!trim_white_space(e.call_id).empty()) continue;
    const uint64_t digest = synthetic_call_digest(e);
    const uint64_t n = seen[DigestKey{e.agent, e.session, digest}]++;
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
    e.call_id.assign(SYNTHETIC_CALL_ID_PREFIX);
    e.call_id.append(hex, 16).append("-").append(std::to_string(n));
  }
  seen.clear();

  std::vector<bool> keep(events.size());
  {
    std::unordered_set<CallKey, CallKeyHash> ids;
    ids.reserve(events.size());
    for (size_t i = 0; i < events.size(); ++i)
      keep[i] = ids.insert(CallKey{events[i].agent, events[i].session, events[i].call_id}).second;
  }
  size_t w = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (!keep[i]) continue;
    if (w != i) events[w] = std::move(events[i]);
    ++w;
  }
  events.resize(w);
}

}  // namespace quorl
