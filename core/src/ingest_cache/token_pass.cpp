#include "ingest_cache/token_pass.h"

#include <algorithm>
#include <set>

#include "emit.h"
#include "ingest_cache/source_keys.h"
#include "ingest_cache/stamped_pass_stages.h"
#include "printable.h"

namespace quorl::ingest_cache {

namespace {

void append(std::vector<Message>& to, std::vector<Message>&& rows) {
  to.insert(to.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

bool is_hit(const IngestCache& cache, const Entry& entry, std::string_view token) {
  if (cache.force_reparse() || entry.legacy_needs_reparse || !entry.identity) return false;
  const auto* held = std::get_if<CacheIdentity::Token>(&entry.identity->value);
  return held != nullptr && held->token == token;
}

class TokenPass {
 public:
  TokenPass(IngestCache& cache, std::string_view agent, const TokenStore& store, const TokenParse& parse)
      : cache_(cache), agent_(agent), store_(store), parse_(parse), prefix_(token_source_key(agent, {})) {}

  Pass run();

 private:
  // The agent's entries: the keys that begin with the prefix, in key order.
  template <class F>
  void for_each_agent_entry(F&& f) const {
    const auto& entries = cache_.entries();
    for (auto it = entries.lower_bound(std::string_view(prefix_));
         it != entries.end() && it->first.view().starts_with(prefix_); ++it)
      f(std::string_view(it->first), it->second);
  }
  // Whether an entry whose key begins with `key_prefix` holds material.
  bool material_under(std::string_view key_prefix) const {
    const auto& entries = cache_.entries();
    for (auto it = entries.lower_bound(key_prefix); it != entries.end() && it->first.view().starts_with(key_prefix);
         ++it)
      if (has_material(it->second)) return true;
    return false;
  }
  bool listing_differs_from_preflight() const;
  // Every cached row of the agent, served unchanged; nothing is written.
  Pass serve_all_cached();
  bool is_fallback_key(std::string_view key) const;
  void read_conversation(const TokenListing& listing, std::vector<Message>& result, std::vector<Event>& events,
                         uint64_t& parsed);
  void sweep_vanished(const std::set<std::string, std::less<>>& live);

  using StorePart = std::pair<std::string, std::filesystem::path>;
  IngestCache& cache_;
  std::string_view agent_;
  const TokenStore& store_;
  const TokenParse& parse_;
  const std::string prefix_;
  std::set<std::string, std::less<>> listed_;
  std::vector<std::string> unavailable_prefixes_;
  // The stores of conversations whose read was refused, which the adapter
  // names with the read's cause, and of those that read empty after giving
  // rows, which this pass names.
  std::vector<const StorePart*> refused_in_;
  std::vector<const StorePart*> emptied_in_;
  // Where a conversation read in vain lies: its store, by the longest
  // cache-id prefix that names one, else the agent's stores as a whole
  // (none is given back then).
  const StorePart* served_in_store_of(std::string_view cache_id);
  void report_emptied_conversations();
};

bool TokenPass::listing_differs_from_preflight() const {
  const auto& coverage = cache_.preflight_tokens();
  auto expected = coverage.find(agent_);
  if (expected == coverage.end()) return false;
  if (!store_.tokens) return true;
  std::vector<ConversationToken> seen;
  seen.reserve(store_.tokens->size());
  for (const TokenListing& t : *store_.tokens) seen.emplace_back(t.cache_id, t.token);
  // A database that could not be listed keeps its last good rows whatever
  // the preflight saw of it; the others must agree with the preflight.
  std::vector<ConversationToken> want;
  for (const ConversationToken& t : expected->second)
    if (std::ranges::none_of(store_.unavailable, [&](const StorePart& u) { return t.first.starts_with(u.first); }))
      want.push_back(t);
  std::sort(seen.begin(), seen.end());
  std::sort(want.begin(), want.end());
  return seen != want;
}

Pass TokenPass::serve_all_cached() {
  cache_.note_last_good_served(agent_);
  Pass pass;
  for_each_agent_entry([&](std::string_view, const Entry& e) { append(pass.messages, cached_messages(e)); });
  emit::rows_only(pass.messages);
  return pass;
}

bool TokenPass::is_fallback_key(std::string_view key) const {
  for (const std::string& p : unavailable_prefixes_)
    if (key.starts_with(p)) return true;
  if (!store_.preserve_unlisted || !key.starts_with(prefix_) || listed_.contains(key)) return false;
  const std::string_view id = key.substr(prefix_.size());
  auto under = [&](const std::vector<StorePart>& parts) {
    return std::ranges::any_of(parts, [&](const StorePart& part) { return id.starts_with(part.first); });
  };
  if (under(store_.gone)) return false;
  return !store_.sources_listed_whole || !under(store_.sources);
}

void TokenPass::read_conversation(const TokenListing& listing, std::vector<Message>& result,
                                  std::vector<Event>& events, uint64_t& parsed) {
  std::string key = prefix_ + listing.cache_id;
  auto found = cache_.entries().find(key);
  const Entry* entry = found == cache_.entries().end() ? nullptr : &found->second;
  if (entry && is_hit(cache_, *entry, listing.token)) {
    std::vector<Message> rows = cached_messages(*entry);
    emit::rows_only(rows);
    append(result, std::move(rows));
    return;
  }
  // The sessions and event files the old entry owned are rebuilt whatever
  // this read brings.
  if (entry) {
    for (const CMsg& m : entry->msgs) cache_.touch_session(m.session.str());
    cache_.touch_event_keys(entry->event_keys);
  }

  ParsedRead read = parse_(listing.cache_id, listing.session_id);
  // The entry keeps its rows but not its token: the failed read left its
  // intake record, and only a read writes it anew, so the next run reads the
  // conversation again, also when the store gives back the token it had.
  auto serve_last_good = [&] {
    if (entry->identity) cache_.update_entry(key, [](Entry& e) { e.identity.reset(); });
    std::vector<Message> rows = cached_messages(*entry);
    emit::file_done(rows);
    append(result, std::move(rows));
  };
  if (read.outcome && !licenses_replacement(*read.outcome)) {
    cache_.mark_guarded_stale();
    // A conversation read in vain keeps what the cache holds of it, which
    // the cache knows by its key alone: the adapter names its store.
    if (const StorePart* store = served_in_store_of(listing.cache_id);
        store && std::ranges::find(refused_in_, store) == refused_in_.end())
      refused_in_.push_back(store);
    if (entry) return serve_last_good();
    if (*read.outcome != ReadOutcome::Partial) {
      emit::file_done({});
      return;
    }
    // A partial read with nothing cached has nothing to lose: it is published
    // and cached.
  }
  if (read.messages.empty() && read.events.empty() && entry && has_material(*entry)) {
    cache_.mark_guarded_stale();
    if (const StorePart* store = served_in_store_of(listing.cache_id);
        store && std::ranges::find(emptied_in_, store) == emptied_in_.end())
      emptied_in_.push_back(store);
    return serve_last_good();
  }

  emit::file_done(read.messages);
  std::vector<CEventKey> keys = cached_event_keys(read.events);
  cache_.touch_event_keys(keys);
  cache_.put_entry(std::move(key), Entry{.mtime = 0,
                                         .size = 0,
                                         .identity = CacheIdentity{CacheIdentity::Token{listing.token}},
                                         .msgs = stored_messages(read.messages),
                                         .event_keys = std::move(keys),
                                         .legacy_had_events = false,
                                         .legacy_needs_reparse = false});
  cache_.touch_session(listing.session_id);
  append(result, std::move(read.messages));
  events.insert(events.end(), std::make_move_iterator(read.events.begin()),
                std::make_move_iterator(read.events.end()));
  ++parsed;
}

const TokenPass::StorePart* TokenPass::served_in_store_of(std::string_view cache_id) {
  const StorePart* store = nullptr;
  for (const auto& source : store_.sources)
    if (cache_id.starts_with(source.first) && (!store || source.first.size() > store->first.size())) store = &source;
  if (store)
    cache_.note_last_good_served(agent_, store->second);
  else
    cache_.note_last_good_served(agent_);
  return store;
}

// A store holding a conversation that gave rows and now reads empty (its
// only question taken out, say) keeps that conversation's rows: said once
// for the store, as an emptied database is, and recorded at its path, where
// the rows served cover it. A store whose read of another conversation
// failed is named by the adapter with that cause instead: one path, one
// cause. Without a store to name, the registry's note on the agent stands.
void TokenPass::report_emptied_conversations() {
  for (const StorePart* store : emptied_in_) {
    if (std::ranges::find(refused_in_, store) != refused_in_.end()) continue;
    warn_source_skip(agent_, store->second, REASON_SOURCE_EMPTY_AFTER_READ);
    cache_.record_source_read_issue(agent_, store->second, ISSUE_SOURCE_EMPTY_AFTER_READ,
                                    std::string(REASON_SOURCE_EMPTY_AFTER_READ));
  }
}

void TokenPass::sweep_vanished(const std::set<std::string, std::less<>>& live) {
  std::vector<CEventKey> keys;
  bool missing_material = false;
  for_each_agent_entry([&](std::string_view key, const Entry& e) {
    if (live.contains(key)) return;
    for (const CMsg& m : e.msgs) cache_.touch_session(m.session.str());
    keys.insert(keys.end(), e.event_keys.begin(), e.event_keys.end());
    missing_material = missing_material || has_material(e);
  });
  // Touched before the deletion is decided: the sessions are published again
  // either way.
  cache_.touch_event_keys(keys);
  if (cache_.repair_mode() && missing_material && !cache_.stable_deletions_provable()) {
    // In a repair run the old entry is the only witness that the
    // conversation's events existed; its absence stays unproven.
    cache_.mark_guarded_stale();
    return;
  }
  cache_.remove_entries_where(
      [&](std::string_view key, const Entry&) { return key.starts_with(prefix_) && !live.contains(key); });
}

Pass TokenPass::run() {
  for (const auto* parts : {&store_.sources, &store_.unavailable, &store_.emptied, &store_.gone})
    for (const auto& [ns, path] : *parts) cache_.note_key_source(agent_, prefix_ + ns, path);
  // A listing that disagrees with the preflight, or none at all: every
  // cached row of the agent stands in for its store.
  if (listing_differs_from_preflight() || !store_.tokens) {
    cache_.mark_guarded_stale();
    return serve_all_cached();
  }
  const std::vector<TokenListing>& tokens = *store_.tokens;

  for (const TokenListing& t : tokens) listed_.insert(prefix_ + t.cache_id);
  for (const auto& [ns, path] : store_.unavailable) {
    // Its cached conversations, if any, are served in its place.
    unavailable_prefixes_.push_back(prefix_ + ns);
    cache_.note_last_good_served(agent_, path);
  }

  // A database that gave rows and now reads empty: the never-empty guard's
  // case, whatever made it empty.
  std::vector<const std::pair<std::string, std::filesystem::path>*> emptied;
  for (const auto& part : store_.emptied)
    if (material_under(prefix_ + part.first)) emptied.push_back(&part);
  auto keep_emptied = [&] {
    if (emptied.empty()) return;
    cache_.mark_guarded_stale();
    for (const auto* part : emptied) {
      cache_.note_last_good_served(agent_, part->second);
      warn_source_skip(agent_, part->second, REASON_SOURCE_EMPTY_AFTER_READ);
      cache_.record_source_read_issue(agent_, part->second, ISSUE_SOURCE_EMPTY_AFTER_READ,
                                      std::string(REASON_SOURCE_EMPTY_AFTER_READ));
    }
  };

  // An empty listing can be a store that is briefly unreadable: only a
  // repeated complete observation of emptiness may forget its rows. With
  // nothing cached, only a repair (whose cache is no witness of what was
  // published) has rows to fear for; elsewhere an empty store is just empty,
  // and guarding it would retry it on every run.
  const bool empty_candidate =
      tokens.empty() && store_.unavailable.empty() && !store_.preserve_unlisted &&
      (material_under(prefix_) || (cache_.repair_mode() && cache_.repair_expected_agents().contains(agent_)));
  if (empty_candidate) {
    // Only a store that is gone may be forgotten so: one that is there and
    // reads empty after giving rows keeps them for as long as it does.
    const bool confirmed = emptied.empty() && (cache_.repair_mode() || !cache_.warm()) &&
                           cache_.repeated_absent_agents().contains(agent_);
    if (!confirmed) {
      cache_.mark_guarded_stale();
      keep_emptied();
      return serve_all_cached();
    }
  } else {
    // Served and kept like the conversations of an unreadable database.
    keep_emptied();
    for (const auto* part : emptied) unavailable_prefixes_.push_back(prefix_ + part->first);
  }

  // Rows of conversations that are not read here and must not be lost.
  std::vector<Message> fallback;
  std::set<std::string, std::less<>> live = listed_;
  for_each_agent_entry([&](std::string_view key, const Entry& e) {
    if (!is_fallback_key(key)) return;
    live.emplace(key);
    append(fallback, cached_messages(e));
  });
  std::stable_sort(fallback.begin(), fallback.end(), [](const Message& a, const Message& b) {
    if (int c = a.agent.compare(b.agent)) return c < 0;
    if (int c = a.session.view().compare(b.session.view())) return c < 0;
    if (a.turn != b.turn) return a.turn < b.turn;
    return a.text.view() < b.text.view();
  });

  bool missing_fallback = false;
  for (const std::string& p : unavailable_prefixes_) {
    bool material = false;
    for_each_agent_entry([&](std::string_view key, const Entry& e) {
      material = material || (key.starts_with(p) && has_material(e));
    });
    missing_fallback = missing_fallback || !material;
  }
  if (store_.preserve_unlisted) {
    cache_.mark_guarded_stale();
    cache_.note_last_good_served(agent_);
  }
  if (missing_fallback) {
    cache_.mark_guarded_stale();
  } else if (!store_.unavailable.empty() && (!cache_.warm() || cache_.repair_mode())) {
    cache_.mark_guarded_stale();
  }

  if (emit::on()) {
    uint64_t misses = 0;
    for (const TokenListing& t : tokens) {
      auto it = cache_.entries().find(prefix_ + t.cache_id);
      if (it == cache_.entries().end() || !is_hit(cache_, it->second, t.token)) ++misses;
    }
    emit::total(misses);
  }

  Pass pass;
  pass.messages = std::move(fallback);
  emit::rows_only(pass.messages);
  for (const TokenListing& t : tokens) read_conversation(t, pass.messages, pass.events, pass.parsed);
  report_emptied_conversations();
  sweep_vanished(live);
  return pass;
}

}  // namespace

Pass run_token_pass(IngestCache& cache, std::string_view agent, const TokenStore& store, const TokenParse& parse) {
  return TokenPass(cache, agent, store, parse).run();
}

}  // namespace quorl::ingest_cache
