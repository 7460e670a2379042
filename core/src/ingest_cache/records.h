#pragma once
// The parse cache's records: per source key, what the last successful parse of
// that source produced (its stat identity, its messages, and the event streams
// it owns). Events themselves are never cached. Field order is the wire order
// (codec.h).

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ingest/adapter.h"
#include "ingest/change_token.h"
#include "model.h"

namespace quorl::ingest_cache {

// Semantic version of the payload written.
inline constexpr uint32_t CACHE_VERSION = 22;

// The stored form of a `Message`. The texts are the message's own shared
// strings, so converting either way only adds references; only the agent is
// copied, because a `Message` holds the registry's static name.
struct CMsg {
  std::string agent;
  SharedStr project;
  SharedStr session;
  int64_t ts = 0;
  uint32_t turn = 0;
  SharedStr text;
  SharedStr who;
  SharedStr model;
  SharedStr model_source;
  SharedStr reply;
  uint64_t reply_chars = 0;
  bool side = false;
  SharedStr parent;

  static CMsg from(const Message& m);
  // The agent is resolved by `intern_agent`: a name no adapter bears becomes "unknown".
  Message to_msg() const;

  bool operator==(const CMsg&) const = default;
};

// An entry's messages: a list, or, for an entry read from a base or journal
// and not changed since, the stored records themselves, decoded each time
// they are read. A changed run serves nearly every cached message once;
// from the stored form it does so without a decoded copy of each message
// kept beside the served one for the whole run.
class EntryMsgs {
 public:
  class const_iterator;

  EntryMsgs() = default;
  // Implicit: a list is what an entry's messages are.
  EntryMsgs(std::vector<CMsg> msgs) : list_(std::move(msgs)) {}  // NOLINT(google-explicit-constructor)
  EntryMsgs(std::initializer_list<CMsg> msgs) : list_(msgs) {}
  // `count` records as the codec writes them, already checked, in bytes
  // pinned for the rest of the process.
  static EntryMsgs stored(std::string_view records, size_t count);

  size_t size() const { return stored_ ? count_ : list_.size(); }
  bool empty() const { return size() == 0; }
  // The stored records, while the messages are in that form.
  std::optional<std::string_view> stored_records() const {
    return stored_ ? std::optional<std::string_view>(records_) : std::nullopt;
  }
  const_iterator begin() const;
  const_iterator end() const;
  // The message at `i`; throws std::out_of_range past the end.
  CMsg at(size_t i) const;
  CMsg operator[](size_t i) const { return at(i); }
  // A stored form becomes a list first.
  void push_back(CMsg m);
  void reserve(size_t n);

  // By content, whatever the forms.
  bool operator==(const EntryMsgs& o) const;

  // Each message's agent, in order; of the stored form nothing else is decoded.
  void for_each_agent(const std::function<void(std::string_view)>& f) const;

 private:
  void make_list();

  std::vector<CMsg> list_;
  std::string_view records_;
  size_t count_ = 0;
  bool stored_ = false;
};

// Reads the messages in order; for the stored form the message it yields
// lives until the iterator moves on (its texts, borrowed from the pinned
// bytes, for the rest of the process).
class EntryMsgs::const_iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = CMsg;
  using difference_type = std::ptrdiff_t;
  using pointer = const CMsg*;
  using reference = const CMsg&;

  const_iterator() = default;
  const CMsg& operator*() const { return owner_->stored_ ? current_ : owner_->list_[index_]; }
  const CMsg* operator->() const { return &**this; }
  const_iterator& operator++();
  void operator++(int) { ++*this; }
  bool operator==(const const_iterator& o) const { return index_ == o.index_; }

 private:
  friend class EntryMsgs;
  const_iterator(const EntryMsgs* owner, size_t index);
  void decode();

  const EntryMsgs* owner_ = nullptr;
  size_t index_ = 0;
  size_t pos_ = 0;  // the next stored record's offset
  CMsg current_;
};

// The registry's static name equal to `name`, or "unknown". Allocates nothing.
std::string_view intern_agent(std::string_view name);
// How the registry's adapter of that name detects change; nothing for a name
// no adapter bears.
std::optional<Fingerprint> agent_fingerprint(std::string_view name);

// One event stream owned by a source. Orders by agent, then session, byte-wise.
struct CEventKey {
  std::string agent;
  std::string session;

  bool operator==(const CEventKey&) const = default;
  auto operator<=>(const CEventKey&) const = default;
};

// The change identity recorded for an entry. The alternative index is the
// wire variant index; identities order by variant, then content.
struct CacheIdentity {
  // The change tokens of the source file and of the sidecars folded into it.
  struct Source {
    std::vector<ChangeToken> tokens;
    bool operator==(const Source&) const = default;
    auto operator<=>(const Source&) const = default;
  };
  // The conversation token of a token-keyed source.
  struct Token {
    std::string token;
    bool operator==(const Token&) const = default;
    auto operator<=>(const Token&) const = default;
  };
  std::variant<Source, Token> value;

  bool operator==(const CacheIdentity&) const = default;
  auto operator<=>(const CacheIdentity&) const = default;
};

struct Entry {
  int64_t mtime = 0;  // nanoseconds since the epoch, as the pass recorded it
  uint64_t size = 0;
  std::optional<CacheIdentity> identity;  // absent for entries migrated from payloads without one
  EntryMsgs msgs;
  std::vector<CEventKey> event_keys;
  // An older cache recorded events for this source without their sessions: an
  // empty parse must not be trusted to mean "no events".
  bool legacy_had_events = false;
  // Serves no cache hit until the adapter has produced current results for it.
  bool legacy_needs_reparse = false;

  bool operator==(const Entry&) const = default;
};

// A source key. A key read from a loaded base views that base's bytes, which
// the run keeps to its end, instead of a copy: the base holds one per
// source. Any other text converts to a key by copying it.
class CacheKey {
 public:
  CacheKey() = default;
  CacheKey(std::string_view text) : text_(text) {}  // NOLINT(google-explicit-constructor)
  CacheKey(const std::string& text) : text_(text) {}  // NOLINT(google-explicit-constructor)
  CacheKey(const char* text) : text_(text) {}  // NOLINT(google-explicit-constructor)
  // A key over bytes pinned for the rest of the process.
  static CacheKey borrow(std::string_view pinned) { return CacheKey(SharedStr::borrow(pinned)); }

  std::string_view view() const { return text_.view(); }
  operator std::string_view() const { return text_.view(); }  // NOLINT(google-explicit-constructor)
  bool empty() const { return text_.empty(); }
  size_t size() const { return text_.size(); }
  std::string str() const { return text_.str(); }

  // Compared as bytes, unsigned, with keys and with any text: a map of keys
  // finds by views and strings without making a key.
  friend bool operator==(const CacheKey& a, const CacheKey& b) { return a.view() == b.view(); }
  friend std::strong_ordering operator<=>(const CacheKey& a, const CacheKey& b) { return a.view() <=> b.view(); }
  template <class T>
    requires(!std::is_same_v<T, CacheKey> && std::is_convertible_v<const T&, std::string_view>)
  friend bool operator==(const CacheKey& a, const T& b) {
    return a.view() == std::string_view(b);
  }
  template <class T>
    requires(!std::is_same_v<T, CacheKey> && std::is_convertible_v<const T&, std::string_view>)
  friend std::strong_ordering operator<=>(const CacheKey& a, const T& b) {
    return a.view() <=> std::string_view(b);
  }

 private:
  explicit CacheKey(SharedStr text) : text_(std::move(text)) {}
  SharedStr text_;
};

// Source key to entry, in ascending byte order of the key (compared as
// unsigned bytes), so a base's entry order is deterministic.
using EntryMap = std::map<CacheKey, Entry, std::less<>>;

// The base payload.
struct CacheFile {
  uint32_t version = CACHE_VERSION;
  EntryMap entries;
  // Whether an entry read was marked for reparse: noted while decoding, so
  // that a load need not walk every entry to ask.
  bool any_needs_reparse = false;
};

// The base payload as the writer sees it: a borrowed view of the live map.
struct CacheFileRef {
  uint32_t version = CACHE_VERSION;
  const EntryMap& entries;
};

// The payload of one journal frame. Writers put both lists in ascending key
// order; readers do not depend on it.
struct JournalDelta {
  std::vector<std::pair<std::string, Entry>> upserts;
  std::vector<std::string> deletes;

  bool operator==(const JournalDelta&) const = default;
};

// Older payload shapes, read only to migrate them.

// Payload versions 13 to 16.
struct LegacyEntryV15 {
  int64_t mtime = 0;
  uint64_t size = 0;
  std::vector<CMsg> msgs;
  std::vector<CEventKey> event_keys;
  bool legacy_had_events = false;
  bool legacy_needs_reparse = false;
};
struct LegacyCacheFileV15 {
  uint32_t version = 0;
  std::map<std::string, LegacyEntryV15, std::less<>> entries;
};

// Payload version 8.
struct LegacyEntryV8 {
  int64_t mtime = 0;
  uint64_t size = 0;
  std::vector<CMsg> msgs;
};
struct LegacyCacheFileV8 {
  uint32_t version = 0;
  std::map<std::string, LegacyEntryV8, std::less<>> entries;
};

}  // namespace quorl::ingest_cache
