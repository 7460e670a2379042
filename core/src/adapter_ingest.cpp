#include "adapter_ingest.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "console.h"
#include "text.h"

namespace quorl {

namespace {

using Clock = std::chrono::steady_clock;

// Messages per task of the labelling passes.
constexpr size_t LABEL_GRAIN = 4096;

// Labels borrow their literals: relabelling a million messages copies no text
// and touches no shared count.
struct Labels {
  static SharedStr of(std::string_view literal) { return SharedStr::borrow(literal); }
  SharedStr user = of("user"), subagent = of("subagent"), synthetic = of("synthetic"), control = of("control"),
            recap = of("recap"), harness = of("harness");
  SharedStr control_model = of("<control>"), recap_model = of("<recap>"), harness_model = of("<harness>");
  SharedStr explicit_ = of("explicit"), explicit_harness = of("explicit_harness"), unknown = of("unknown"),
            session = of("session"), temporal_session = of("temporal_session"),
            ambiguous_session = of("ambiguous_session");
};

const Labels& labels() {
  static const Labels l;
  return l;
}

void set_label(SharedStr& member, const SharedStr& label) {
  if (member.view() != label.view()) member = label;
}

bool blank(std::string_view s) { return trim_white_space(s).empty(); }

bool is_human(MessageClass c) { return c == MessageClass::user || c == MessageClass::subagent; }

// What the session offers a model-less human turn: its distinct models (only
// whether there are none, one or several matters) and its carrying turns.
struct SessionModels {
  SharedStr first;  // the first distinct model
  bool several = false;
  std::vector<std::pair<uint32_t, SharedStr>> turns;  // sorted by turn
};
using SessionTable = std::unordered_map<SessionKey, SessionModels, SessionKeyHash>;

// A message's class and whether its model is blank, both found on the pool:
// reading every model is a miss in memory each, which one thread pays alone.
struct Classified {
  MessageClass cls;
  bool blank_model;
};

// Only the sessions of `wanted` get an entry: the table serves only their
// model-less human turns, and those are few in a run over a large history.
// Which turns carry a model for them is found on the pool, as each turn's
// session is a miss in memory; the table is then filled in message order.
SessionTable build_session_table(std::span<const Message> messages, std::span<const Classified> classes,
                                 const std::unordered_set<SessionKey, SessionKeyHash>& wanted) {
  std::vector<uint8_t> carries(messages.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, messages.size(), LABEL_GRAIN), [&](const auto& range) {
    for (size_t i = range.begin(); i != range.end(); ++i)
      carries[i] = is_human(classes[i].cls) && !classes[i].blank_model &&
                   wanted.contains(SessionKey{messages[i].agent, messages[i].session.view()});
  });
  SessionTable table;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (!carries[i]) continue;
    const Message& m = messages[i];
    const SessionKey key{m.agent, m.session.view()};
    auto [it, fresh] = table.try_emplace(key);
    SessionModels& s = it->second;
    if (fresh) {
      s.first = m.model;
    } else if (s.first != m.model) {
      s.several = true;
    }
    s.turns.emplace_back(m.turn, m.model);
  }
  for (auto& [key, s] : table) {
    std::stable_sort(s.turns.begin(), s.turns.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  return table;
}

// Model and source for a human turn without a model of its own.
void attribute(Message& m, const SessionTable& table) {
  const Labels& l = labels();
  auto it = table.find(SessionKey{m.agent, m.session.view()});
  if (it == table.end()) {
    set_label(m.model_source, l.unknown);
    return;
  }
  const SessionModels& s = it->second;
  if (!s.several) {
    set_label(m.model, s.first);
    set_label(m.model_source, l.session);
    return;
  }
  // The nearest carrying turns strictly before and after this one.
  auto cmp = [](const auto& e, uint32_t t) { return e.first < t; };
  auto lo = std::lower_bound(s.turns.begin(), s.turns.end(), m.turn, cmp);
  auto hi = std::upper_bound(s.turns.begin(), s.turns.end(), m.turn,
                             [](uint32_t t, const auto& e) { return t < e.first; });
  const SharedStr* prev = lo != s.turns.begin() ? &std::prev(lo)->second : nullptr;
  const SharedStr* next = hi != s.turns.end() ? &hi->second : nullptr;
  const SharedStr* pick = nullptr;
  if (prev && next) {
    pick = *prev == *next ? prev : nullptr;
  } else {
    pick = prev ? prev : next;
  }
  if (pick) {
    set_label(m.model, *pick);
    set_label(m.model_source, l.temporal_session);
  } else {
    set_label(m.model_source, l.ambiguous_session);
  }
}

void print_debug_line(Clock::duration collect, Clock::duration normalize) {
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  char line[128];
  int n = std::snprintf(line, sizeof line, "* [quorl ingest] collect %.1fms \xc2\xb7 normalize %.1fms\n", ms(collect),
                        ms(normalize));
  if (n > 0) write_stderr(std::string_view(line, std::min<size_t>(size_t(n), sizeof line - 1)));
}

}  // namespace

void label_messages(std::span<Message> messages, std::span<const std::string> prefixes) {
  // Classes and labels depend on one message each (and the read-only table),
  // so both passes run in parallel; the result is the sequential one.
  std::vector<Classified> classes(messages.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, messages.size(), LABEL_GRAIN), [&](const auto& range) {
    for (size_t i = range.begin(); i != range.end(); ++i)
      classes[i] = Classified{classify_message_text(messages[i], prefixes), blank(messages[i].model)};
  });
  std::unordered_set<SessionKey, SessionKeyHash> wanted;
  for (size_t i = 0; i < messages.size(); ++i)
    if (is_human(classes[i].cls) && classes[i].blank_model)
      wanted.insert(SessionKey{messages[i].agent, messages[i].session.view()});
  const SessionTable table = wanted.empty() ? SessionTable{} : build_session_table(messages, classes, wanted);

  const Labels& l = labels();
  tbb::parallel_for(tbb::blocked_range<size_t>(0, messages.size(), LABEL_GRAIN), [&](const auto& range) {
    for (size_t i = range.begin(); i != range.end(); ++i) {
      Message& m = messages[i];
      switch (classes[i].cls) {
        case MessageClass::user:
        case MessageClass::subagent:
          set_label(m.who, classes[i].cls == MessageClass::user ? l.user : l.subagent);
          if (classes[i].blank_model) {
            attribute(m, table);
          } else {
            set_label(m.model_source, l.explicit_);
          }
          break;
        case MessageClass::synthetic:
          set_label(m.who, l.synthetic);
          set_label(m.model_source, l.synthetic);
          break;
        case MessageClass::control:
          set_label(m.who, l.control);
          set_label(m.model, l.control_model);
          set_label(m.model_source, l.control);
          break;
        case MessageClass::recap:
          set_label(m.who, l.recap);
          set_label(m.model, l.recap_model);
          set_label(m.model_source, l.recap);
          break;
        case MessageClass::harness:
          set_label(m.who, l.harness);
          if (classes[i].blank_model) {
            set_label(m.model, l.harness_model);
            set_label(m.model_source, l.harness);
          } else {
            set_label(m.model_source, l.explicit_harness);
          }
          break;
      }
    }
  });
}

Result<RegistryOutput> run_adapter_ingest(std::span<const Adapter* const> adapters, IngestCache& cache,
                                          std::span<const std::string> prefixes) {
  const auto start = Clock::now();
  auto out = ingest_adapters(adapters, cache);
  if (!out) return out;
  const auto collected = Clock::now();
  label_messages(out->messages, prefixes);
  if (std::getenv("QUORL_DEBUG") != nullptr) print_debug_line(collected - start, Clock::now() - collected);
  return out;
}

SessionSet session_set_of(std::span<const Message> messages) {
  SessionSet sessions;
  for (const Message& m : messages) {
    if (!sessions.contains(m.session.view())) sessions.emplace(m.session.view());
  }
  return sessions;
}

IssuePathSet issue_path_set(std::vector<SourceIssue>&& records) {
  IssuePathSet set;
  for (SourceIssue& r : records) set.emplace(std::move(r.agent), std::filesystem::path(std::move(r.path)));
  records.clear();
  return set;
}

}  // namespace quorl
