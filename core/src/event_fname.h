#pragma once
// Names of per-(agent, session) event streams. A name shows which agent and
// session it belongs to, uses only ASCII letters, digits, "-", "." and "_",
// depends on nothing but the pair, and stays distinct for distinct pairs even
// when their cleaned prefixes agree:
//
//   {slug(agent, 20)}-{slug(session, 40)}--{md5 hex}{fnv1a64 hex}.jsonl
//
// md5 runs over agent, 0x00, session; FNV-1a 64 over 0x01, agent, 0x00,
// session (16 zero-padded hex digits). Both see the exact texts, not the slugs.
// The parse cache, the events store and the fallback scan all rely on it, so
// the form never changes.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorl {

// At most 20 + 1 + 40 + 2 + 48 + 6 = 117 bytes.
std::string event_fname(std::string_view agent, std::string_view session);

// The first `n` characters (scalar values) of `text`, each ASCII letter, digit,
// "-", "." or "_" kept and every other character replaced by one "_";
// "session" when that leaves nothing.
std::string event_fname_slug(std::string_view text, size_t n);

}  // namespace quorl
