#pragma once
// codex agents message each other through a "send_message" tool call, and
// some of those messages carry an opaque encrypted body. Such a call becomes a
// control event, so that the body never reaches the search index as noise.

#include <string_view>

namespace quorl::json {
class View;
}

namespace quorl::ingest::codex {

// The name is exactly "send_message" and the arguments' "message" string is
// an opaque payload. Arguments given as JSON text inside a string are
// unwrapped, as many times over as they were encoded.
bool is_encrypted_send_message(std::string_view name, json::View arguments);

// The trimmed text is at least 96 bytes of the Base64 alphabets (standard and
// URL-safe) with at most two "=" pads, and either begins like a token of the
// common timestamped token format ("gAAAAAB") or, from 512 body bytes on, has
// a byte entropy of at least 5.75 bits.
bool looks_encrypted_payload(std::string_view text);

}  // namespace quorl::ingest::codex
