#pragma once
// The binary payloads of the parse cache: the base payload (`CacheFile`) and
// the journal frame payload (`JournalDelta`), in the encoding of bytes.h.
//
//   CacheFile     version u32, entries map (key text -> Entry)
//   Entry         mtime i64, size u64, identity option<CacheIdentity>,
//                 msgs list<CMsg>, event_keys list<CEventKey>,
//                 legacy_had_events flag, legacy_needs_reparse flag
//   CacheIdentity variant u32: 0 Source list<ChangeToken>, 1 Token text
//   CMsg          agent, project, session texts, ts i64, turn u32, text, who,
//                 model, model_source, reply texts, reply_chars u64, side flag,
//                 parent text
//   CEventKey     agent text, session text
//   JournalDelta  upserts list<(key text, Entry)>, deletes list<key text>
//   older shapes  LegacyCacheFileV15: version, map key -> (mtime, size, msgs,
//                 event_keys, two flags); LegacyCacheFileV8: version,
//                 map key -> (mtime, size, msgs)
//
// Encoders compute the exact length first and write into one buffer of that
// size. Decoders refuse truncated input, invalid UTF-8, flag and option bytes
// other than 0 or 1 and unknown variant indices; bytes after the top-level
// record are ignored, and a key repeated in a map keeps its later entry.

#include <string>
#include <string_view>

#include "error.h"
#include "ingest_cache/records.h"

namespace quorl::ingest_cache {

// Where decoded message texts and entry keys live: in blocks of their own
// (`copied`), or borrowed from the decoded bytes (`borrowed`), which the
// caller must have pinned for the rest of the process (`pin_for_process`).
enum class Texts : uint8_t { copied, borrowed };

size_t encoded_cmsg_len(const CMsg& m);

// One stored message record at `at` of checked records, its texts borrowed
// from them; returns the offset after it.
size_t read_stored_cmsg(std::string_view records, size_t at, CMsg& out);
// Only the agent of that record, borrowed the same way; returns the offset
// after it.
size_t read_stored_agent(std::string_view records, size_t at, std::string_view& agent);
size_t encoded_entry_len(const Entry& e);
size_t encoded_cache_file_len(const CacheFileRef& f);
size_t encoded_journal_delta_len(const JournalDelta& d);

std::string encode_cache_file(const CacheFileRef& f);
std::string encode_journal_delta(const JournalDelta& d);

// Each fails with the decode fault's text; callers do not show it.
Result<CacheFile> decode_cache_file(std::string_view bytes, Texts texts = Texts::copied);
Result<LegacyCacheFileV15> decode_legacy_cache_file_v15(std::string_view bytes, Texts texts = Texts::copied);
Result<LegacyCacheFileV8> decode_legacy_cache_file_v8(std::string_view bytes, Texts texts = Texts::copied);
Result<JournalDelta> decode_journal_delta(std::string_view bytes, Texts texts = Texts::copied);

}  // namespace quorl::ingest_cache
