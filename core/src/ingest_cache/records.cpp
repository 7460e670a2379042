/*
 * Keeps an entry's messages either as a list of decoded records or as stored records that are
 * decoded one at a time during iteration, and converts single messages to and from Message.
 * Reading works on both forms, while the first push_back or reserve turns stored records into a
 * list for good. A compile-time table also ties each agent name to the way its changes are
 * detected.
 */
#include "ingest_cache/records.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "ingest_cache/codec.h"

namespace quorl::ingest_cache {

namespace {

// The adapter registry's names and change detection, in run order.
struct Known {
  std::string_view name;
  Fingerprint fingerprint;
};
constexpr std::array<Known, 10> REGISTRY = {{
    {"claude", Fingerprint::Stat},
    {"codex", Fingerprint::Stat},
    {"opencode", Fingerprint::Stat},
    {"antigravity", Fingerprint::Always},
    {"kimi", Fingerprint::Always},
    {"cline", Fingerprint::Always},
    {"gemini", Fingerprint::Stat},
    {"crush", Fingerprint::Token},
    {"cursor", Fingerprint::Token},
    {"pi", Fingerprint::Stat},
}};

constexpr bool follows_agent_names() {
  for (size_t i = 0; i < REGISTRY.size(); ++i)
    if (REGISTRY[i].name != AGENT_NAMES[i]) return false;
  return true;
}
// The size test comes first, so && stops before the loop could index past a shorter AGENT_NAMES.
static_assert(REGISTRY.size() == AGENT_NAMES.size() && follows_agent_names());

}  // namespace

std::string_view intern_agent(std::string_view name) {
  if (auto known = AgentName::find(name)) return *known;
  return "unknown";
}

// An unregistered name gives nullopt, which legacy_eventful_keys treats as Stat.
std::optional<Fingerprint> agent_fingerprint(std::string_view name) {
  for (const Known& k : REGISTRY)
    if (k.name == name) return k.fingerprint;
  return std::nullopt;
}

EntryMsgs EntryMsgs::stored(std::string_view records, size_t count) {
  EntryMsgs out;
  out.records_ = records;
  out.count_ = count;
  out.stored_ = true;
  return out;
}

EntryMsgs::const_iterator EntryMsgs::begin() const { return const_iterator(this, 0); }
EntryMsgs::const_iterator EntryMsgs::end() const { return const_iterator(this, size()); }

// Stored records can only be reached in sequence: at(2) decodes records 0, 1 and 2, so an indexed
// loop over this form takes quadratic time. Iterate instead.
CMsg EntryMsgs::at(size_t i) const {
  if (i >= size()) throw std::out_of_range("message index past the entry's messages");
  if (!stored_) return list_[i];
  const_iterator it = begin();
  while (i-- > 0) ++it;
  return *it;
}

void EntryMsgs::make_list() {
  if (!stored_) return;
  // The list is filled before *this is replaced, because the loop still decodes from the stored
  // form.
  std::vector<CMsg> list;
  list.reserve(count_);
  for (const CMsg& m : *this) list.push_back(m);
  *this = EntryMsgs(std::move(list));
}

void EntryMsgs::push_back(CMsg m) {
  make_list();
  list_.push_back(std::move(m));
}

void EntryMsgs::reserve(size_t n) {
  make_list();
  list_.reserve(n);
}

// A stored entry equals a list holding the same messages; only two lists can skip the decoding
// iterators.
bool EntryMsgs::operator==(const EntryMsgs& o) const {
  if (size() != o.size()) return false;
  if (!stored_ && !o.stored_) return list_ == o.list_;
  return std::equal(begin(), end(), o.begin());
}

EntryMsgs::const_iterator::const_iterator(const EntryMsgs* owner, size_t index) : owner_(owner), index_(index) {
  decode();
}

EntryMsgs::const_iterator& EntryMsgs::const_iterator::operator++() {
  ++index_;
  decode();
  return *this;
}

void EntryMsgs::for_each_agent(const std::function<void(std::string_view)>& f) const {
  if (!stored_) {
    for (const CMsg& m : list_) f(m.agent);
    return;
  }
  std::string_view agent;
  for (size_t i = 0, pos = 0; i < count_; ++i) {
    pos = read_stored_agent(records_, pos, agent);
    f(agent);
  }
}

// pos_ moves past the record just decoded, so index_ and pos_ must advance together. At the end
// index nothing is read, which lets end() be built without touching the records.
void EntryMsgs::const_iterator::decode() {
  if (owner_->stored_ && index_ < owner_->count_) pos_ = read_stored_cmsg(owner_->records_, pos_, current_);
}

CMsg CMsg::from(const Message& m) {
  return CMsg{
      .agent = std::string(m.agent),
      .project = m.project,
      .session = m.session,
      .ts = m.ts,
      .turn = m.turn,
      .text = m.text,
      .who = m.who,
      .model = m.model,
      .model_source = m.model_source,
      .reply = m.reply,
      .reply_chars = m.reply_chars,
      .side = m.side,
      .parent = m.parent,
  };
}

// An agent name that intern_agent does not find comes back as "unknown", so from followed by
// to_msg can lose it.
Message CMsg::to_msg() const {
  return Message{
      .agent = intern_agent(agent),
      .project = project,
      .session = session,
      .ts = ts,
      .turn = turn,
      .text = text,
      .who = who,
      .model = model,
      .model_source = model_source,
      .reply = reply,
      .reply_chars = reply_chars,
      .side = side,
      .parent = parent,
  };
}

}  // namespace quorl::ingest_cache
