#include "ingest_cache/codec.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <cassert>
#include <cstring>
#include <functional>
#include <type_traits>

#include "bytes.h"

namespace quorl::ingest_cache {

namespace {

// Fixed part of a CMsg: nine text lengths, ts, turn, reply_chars, side.
constexpr size_t CMSG_FIXED_LEN = 9 * TEXT_LEN_PREFIX + 8 + 4 + 8 + 1;
static_assert(CMSG_FIXED_LEN == 93);
// mtime, size, identity tag.
constexpr size_t ENTRY_HEAD_LEN = 8 + 8 + 1;
// Variant index and the token count or token text length.
constexpr size_t IDENTITY_HEAD_LEN = 4 + 8;
constexpr size_t ENTRY_FLAGS_LEN = 2;

size_t msgs_len(const EntryMsgs& msgs) {
  if (auto records = msgs.stored_records()) return COUNT_LEN + records->size();
  size_t n = COUNT_LEN;
  for (const CMsg& m : msgs) n += encoded_cmsg_len(m);
  return n;
}

size_t event_keys_len(const std::vector<CEventKey>& keys) {
  size_t n = COUNT_LEN;
  for (const CEventKey& k : keys) n += encoded_text_len(k.agent) + encoded_text_len(k.session);
  return n;
}

void put_cmsg(std::string& out, const CMsg& m) {
  put_text(out, m.agent);
  put_text(out, m.project);
  put_text(out, m.session);
  put_i64(out, m.ts);
  put_u32(out, m.turn);
  put_text(out, m.text);
  put_text(out, m.who);
  put_text(out, m.model);
  put_text(out, m.model_source);
  put_text(out, m.reply);
  put_u64(out, m.reply_chars);
  put_flag(out, m.side);
  put_text(out, m.parent);
}

void put_msgs(std::string& out, const EntryMsgs& msgs) {
  put_count(out, msgs.size());
  // Stored records are what put_cmsg writes for them: the decoder takes only
  // canonical bytes.
  if (auto records = msgs.stored_records()) return out.append(*records), void();
  for (const CMsg& m : msgs) put_cmsg(out, m);
}

void put_event_keys(std::string& out, const std::vector<CEventKey>& keys) {
  put_count(out, keys.size());
  for (const CEventKey& k : keys) {
    put_text(out, k.agent);
    put_text(out, k.session);
  }
}

void put_identity(std::string& out, const CacheIdentity& id) {
  put_u32(out, static_cast<uint32_t>(id.value.index()));
  if (const auto* s = std::get_if<CacheIdentity::Source>(&id.value)) {
    put_count(out, s->tokens.size());
    for (const ChangeToken& t : s->tokens) serialize_change_token(out, t);
  } else {
    put_text(out, std::get<CacheIdentity::Token>(id.value).token);
  }
}

void put_entry(std::string& out, const Entry& e) {
  put_i64(out, e.mtime);
  put_u64(out, e.size);
  put_option_tag(out, e.identity.has_value());
  if (e.identity) put_identity(out, *e.identity);
  put_msgs(out, e.msgs);
  put_event_keys(out, e.event_keys);
  put_flag(out, e.legacy_had_events);
  put_flag(out, e.legacy_needs_reparse);
}

SharedStr read_shared(ByteReader& r, Texts texts) {
  std::string_view s = r.text_view();
  return texts == Texts::borrowed ? SharedStr::borrow(s) : SharedStr(s);
}

// A text equal to the previous message's is that message's shared text: the
// project, session, speaker, model and parent repeat through a source, and
// sharing them saves an allocation each and the memory of every copy.
SharedStr read_shared_as(ByteReader& r, const SharedStr* prev, Texts texts) {
  if (texts == Texts::borrowed) return SharedStr::borrow(r.text_view());
  std::string_view s = r.text_view();
  return prev && s == prev->view() ? *prev : SharedStr(s);
}

CMsg read_cmsg(ByteReader& r, const CMsg* prev, Texts texts) {
  CMsg m;
  m.agent = r.text_view();
  m.project = read_shared_as(r, prev ? &prev->project : nullptr, texts);
  m.session = read_shared_as(r, prev ? &prev->session : nullptr, texts);
  m.ts = r.i64();
  m.turn = r.u32();
  m.text = read_shared(r, texts);
  m.who = read_shared_as(r, prev ? &prev->who : nullptr, texts);
  m.model = read_shared_as(r, prev ? &prev->model : nullptr, texts);
  m.model_source = read_shared_as(r, prev ? &prev->model_source : nullptr, texts);
  m.reply = read_shared(r, texts);
  m.reply_chars = r.u64();
  m.side = r.flag();
  m.parent = read_shared_as(r, prev ? &prev->parent : nullptr, texts);
  return m;
}

std::vector<CMsg> read_msgs(ByteReader& r, Texts texts) {
  std::vector<CMsg> out;
  const uint64_t n = r.count();
  reserve_for(out, n);
  for (uint64_t i = 0; i < n && r.ok(); ++i) {
    CMsg m = read_cmsg(r, out.empty() ? nullptr : &out.back(), texts);
    if (!r.ok()) break;
    out.push_back(std::move(m));
  }
  return out;
}

// Checks the message records as read_msgs decodes them and keeps them
// stored; their bytes must outlive the entry.
EntryMsgs read_stored_msgs(ByteReader& r) {
  const uint64_t n = r.count();
  const size_t at = r.position();
  for (uint64_t i = 0; i < n && r.ok(); ++i) (void)read_cmsg(r, nullptr, Texts::borrowed);
  if (!r.ok()) return {};
  return EntryMsgs::stored(r.input().substr(at, r.position() - at), static_cast<size_t>(n));
}

std::vector<CEventKey> read_event_keys(ByteReader& r) {
  return read_list<CEventKey>(r, [](ByteReader& rr) {
    CEventKey k;
    k.agent = rr.text();
    k.session = rr.text();
    return k;
  });
}

CacheIdentity read_identity(ByteReader& r) {
  if (r.variant(2) == 0) return CacheIdentity{CacheIdentity::Source{read_list<ChangeToken>(r, read_change_token)}};
  return CacheIdentity{CacheIdentity::Token{r.text()}};
}

// An entry, its messages read by `read_messages`.
template <class F>
Entry read_entry_with(ByteReader& r, F&& read_messages) {
  Entry e;
  e.mtime = r.i64();
  e.size = r.u64();
  if (r.option_tag()) e.identity = read_identity(r);
  e.msgs = read_messages(r);
  e.event_keys = read_event_keys(r);
  e.legacy_had_events = r.flag();
  e.legacy_needs_reparse = r.flag();
  return e;
}

Entry read_entry(ByteReader& r, Texts texts) {
  return read_entry_with(r, [texts](ByteReader& rr) {
    return texts == Texts::borrowed ? read_stored_msgs(rr) : EntryMsgs(read_msgs(rr, texts));
  });
}

LegacyEntryV15 read_legacy_entry_v15(ByteReader& r, Texts texts) {
  LegacyEntryV15 e;
  e.mtime = r.i64();
  e.size = r.u64();
  e.msgs = read_msgs(r, texts);
  e.event_keys = read_event_keys(r);
  e.legacy_had_events = r.flag();
  e.legacy_needs_reparse = r.flag();
  return e;
}

LegacyEntryV8 read_legacy_entry_v8(ByteReader& r, Texts texts) {
  LegacyEntryV8 e;
  e.mtime = r.i64();
  e.size = r.u64();
  e.msgs = read_msgs(r, texts);
  return e;
}

// A key of the entries map views the bytes when its texts do; older
// payloads' maps keep plain strings.
template <class Key>
Key read_key(ByteReader& r, Texts texts) {
  if constexpr (std::is_same_v<Key, CacheKey>) {
    std::string_view s = r.text_view();
    return texts == Texts::borrowed ? CacheKey::borrow(s) : CacheKey(s);
  } else {
    return r.text();
  }
}

// A map of key text to value; a repeated key keeps its later value. std::map
// reserves nothing, so a huge declared count costs nothing up front. Writers
// put keys in ascending order, so each insertion is tried at the end first.
template <class Map, class F>
void read_map(ByteReader& r, Map& out, Texts texts, F&& read_value) {
  uint64_t n = r.count();
  for (uint64_t i = 0; i < n && r.ok(); ++i) {
    typename Map::key_type key = read_key<typename Map::key_type>(r, texts);
    auto value = read_value(r);
    if (!r.ok()) break;
    out.insert_or_assign(out.end(), std::move(key), std::move(value));
  }
}

// The entries map of a base, decoded on the calling thread. Decoding is
// mostly allocation; an incremental run shares one heap among its threads,
// where entries decoded side by side queued on its lock and took four times
// as long. The map's nodes are allocated one after another in key order,
// which keeps walks of the whole map in few pages.
void read_entries(ByteReader& r, CacheFile& out, Texts texts) {
  read_map(r, out.entries, texts, [&out, texts](ByteReader& rr) {
    Entry e = read_entry(rr, texts);
    out.any_needs_reparse = out.any_needs_reparse || e.legacy_needs_reparse;
    return e;
  });
}

// A base's stored message records, passed over by their lengths while its
// entries are read and checked in full afterwards on the pool: checking them
// is most of the reading that does not allocate, and each entry's records are
// checked apart from the others'.
struct UncheckedRecords {
  std::string_view records;
  uint64_t count = 0;
};

void skip_text(ByteReader& r) { (void)r.bytes(static_cast<size_t>(r.u64())); }

EntryMsgs skip_stored_msgs(ByteReader& r, std::vector<UncheckedRecords>& unchecked) {
  const uint64_t n = r.count();
  const size_t at = r.position();
  for (uint64_t i = 0; i < n && r.ok(); ++i) {
    for (int t = 0; t < 3; ++t) skip_text(r);  // agent, project, session
    (void)r.bytes(8 + 4);                      // ts, turn
    for (int t = 0; t < 5; ++t) skip_text(r);  // text, who, model, model_source, reply
    (void)r.bytes(8 + 1);                      // reply_chars, side
    skip_text(r);                              // parent
  }
  if (!r.ok()) return {};
  const std::string_view records = r.input().substr(at, r.position() - at);
  unchecked.push_back(UncheckedRecords{records, n});
  return EntryMsgs::stored(records, static_cast<size_t>(n));
}

// As read_stored_msgs checks them, to their last byte.
bool records_check(const UncheckedRecords& u) {
  ByteReader r(u.records);
  for (uint64_t i = 0; i < u.count && r.ok(); ++i) (void)read_cmsg(r, nullptr, Texts::borrowed);
  return r.ok() && r.remaining() == 0;
}

// A base whose texts are borrowed, its records checked on the pool; nothing
// when anything fails, for the reading on one thread to tell how.
std::optional<CacheFile> decode_borrowed_base(std::string_view bytes) {
  ByteReader r(bytes);
  CacheFile f;
  std::vector<UncheckedRecords> unchecked;
  f.version = r.u32();
  read_map(r, f.entries, Texts::borrowed, [&unchecked, &f](ByteReader& rr) {
    Entry e = read_entry_with(rr, [&unchecked](ByteReader& m) { return skip_stored_msgs(m, unchecked); });
    f.any_needs_reparse = f.any_needs_reparse || e.legacy_needs_reparse;
    return e;
  });
  if (!r.ok()) return std::nullopt;
  const bool checked = tbb::parallel_reduce(
      tbb::blocked_range<size_t>(0, unchecked.size(), 256), true,
      [&unchecked](const tbb::blocked_range<size_t>& range, bool ok) {
        for (size_t i = range.begin(); ok && i != range.end(); ++i) ok = records_check(unchecked[i]);
        return ok;
      },
      std::logical_and<>());
  if (!checked) return std::nullopt;
  return f;
}

template <class T>
Result<T> finish(const ByteReader& r, T&& value) {
  if (auto st = r.status(); !st) return std::unexpected(st.error());
  return std::move(value);
}

// The u64 and the text at `p` of checked stored records; `p` moves past them.
uint64_t next_stored_u64(const char*& p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  p += 8;
  return v;
}

std::string_view next_stored_text(const char*& p) {
  const size_t n = static_cast<size_t>(next_stored_u64(p));
  const std::string_view s(p, n);
  p += n;
  return s;
}

}  // namespace

size_t read_stored_cmsg(std::string_view records, size_t at, CMsg& out) {
  // The records were checked when read: every read is a message a changed
  // run serves, so nothing is checked again.
  const char* p = records.data() + at;
  const auto u64 = [&p] { return next_stored_u64(p); };
  const auto text = [&p] { return SharedStr::borrow(next_stored_text(p)); };
  const SharedStr agent = text();
  out.agent.assign(agent.view());
  out.project = text();
  out.session = text();
  out.ts = static_cast<int64_t>(u64());
  uint32_t turn;
  std::memcpy(&turn, p, 4);
  p += 4;
  out.turn = turn;
  out.text = text();
  out.who = text();
  out.model = text();
  out.model_source = text();
  out.reply = text();
  out.reply_chars = u64();
  out.side = *p++ == 1;
  out.parent = text();
  assert(static_cast<size_t>(p - records.data()) <= records.size());
  return static_cast<size_t>(p - records.data());
}

size_t read_stored_agent(std::string_view records, size_t at, std::string_view& agent) {
  // Checked when read, like `read_stored_cmsg`; the other texts are stepped over.
  const char* p = records.data() + at;
  const auto text = [&p] { return next_stored_text(p); };
  agent = text();
  for (int t = 0; t < 2; ++t) text();  // project, session
  p += 8 + 4;                          // ts, turn
  for (int t = 0; t < 5; ++t) text();  // text, who, model, model_source, reply
  p += 8 + 1;                          // reply_chars, side
  text();                              // parent
  assert(static_cast<size_t>(p - records.data()) <= records.size());
  return static_cast<size_t>(p - records.data());
}

size_t encoded_cmsg_len(const CMsg& m) {
  return CMSG_FIXED_LEN + m.agent.size() + m.project.size() + m.session.size() + m.text.size() + m.who.size() +
         m.model.size() + m.model_source.size() + m.reply.size() + m.parent.size();
}

size_t encoded_entry_len(const Entry& e) {
  size_t n = ENTRY_HEAD_LEN;
  if (e.identity) {
    n += IDENTITY_HEAD_LEN;
    if (const auto* s = std::get_if<CacheIdentity::Source>(&e.identity->value)) {
      for (const ChangeToken& t : s->tokens) n += serialized_change_token_len(t);
    } else {
      n += std::get<CacheIdentity::Token>(e.identity->value).token.size();
    }
  }
  return n + msgs_len(e.msgs) + event_keys_len(e.event_keys) + ENTRY_FLAGS_LEN;
}

size_t encoded_cache_file_len(const CacheFileRef& f) {
  size_t n = U32_LEN + COUNT_LEN;
  for (const auto& [key, e] : f.entries) n += encoded_text_len(key) + encoded_entry_len(e);
  return n;
}

size_t encoded_journal_delta_len(const JournalDelta& d) {
  size_t n = COUNT_LEN;
  for (const auto& [key, e] : d.upserts) n += encoded_text_len(key) + encoded_entry_len(e);
  n += COUNT_LEN;
  for (const std::string& key : d.deletes) n += encoded_text_len(key);
  return n;
}

std::string encode_cache_file(const CacheFileRef& f) {
  std::string out;
  const size_t len = encoded_cache_file_len(f);
  out.reserve(len);
  put_u32(out, f.version);
  put_count(out, f.entries.size());
  for (const auto& [key, e] : f.entries) {
    put_text(out, key);
    put_entry(out, e);
  }
  assert(out.size() == len);
  return out;
}

std::string encode_journal_delta(const JournalDelta& d) {
  std::string out;
  const size_t len = encoded_journal_delta_len(d);
  out.reserve(len);
  put_count(out, d.upserts.size());
  for (const auto& [key, e] : d.upserts) {
    put_text(out, key);
    put_entry(out, e);
  }
  put_text_list(out, d.deletes);
  assert(out.size() == len);
  return out;
}

Result<CacheFile> decode_cache_file(std::string_view bytes, Texts texts) {
  if (texts == Texts::borrowed)
    if (auto f = decode_borrowed_base(bytes)) return std::move(*f);
  ByteReader r(bytes);
  CacheFile f;
  f.version = r.u32();
  read_entries(r, f, texts);
  return finish(r, std::move(f));
}

Result<LegacyCacheFileV15> decode_legacy_cache_file_v15(std::string_view bytes, Texts texts) {
  ByteReader r(bytes);
  LegacyCacheFileV15 f;
  f.version = r.u32();
  read_map(r, f.entries, texts, [&](ByteReader& rr) { return read_legacy_entry_v15(rr, texts); });
  return finish(r, std::move(f));
}

Result<LegacyCacheFileV8> decode_legacy_cache_file_v8(std::string_view bytes, Texts texts) {
  ByteReader r(bytes);
  LegacyCacheFileV8 f;
  f.version = r.u32();
  read_map(r, f.entries, texts, [&](ByteReader& rr) { return read_legacy_entry_v8(rr, texts); });
  return finish(r, std::move(f));
}

Result<JournalDelta> decode_journal_delta(std::string_view bytes, Texts texts) {
  ByteReader r(bytes);
  JournalDelta d;
  d.upserts = read_list<std::pair<std::string, Entry>>(r, [&](ByteReader& rr) {
    std::string key = rr.text();
    return std::pair<std::string, Entry>(std::move(key), read_entry(rr, texts));
  });
  d.deletes = cache_wire_read_string_vec(r);
  return finish(r, std::move(d));
}

}  // namespace quorl::ingest_cache
