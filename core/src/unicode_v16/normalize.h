#pragma once
// Unicode 16.0 NFKC normalisation (UAX #15): full compatibility
// decomposition, canonical ordering, canonical composition. Texts that pass
// the quick check are copied unchanged.

#include <string>
#include <string_view>

namespace quorl::unicode_v16 {

// NFKC of a UTF-8 text; ill-formed UTF-8 becomes U+FFFD first.
std::string nfkc(std::string_view text);
// The same, appended to `out`.
void append_nfkc(std::string& out, std::string_view text);

// NFKC, then full case folding (the key of a cluster or grapheme), appended
// to `out`.
void append_nfkc_casefold(std::string& out, std::string_view text);

// True when the quick check proves the text is already in NFKC (a "maybe"
// counts as not proven).
bool is_nfkc_quick(std::string_view text);

}  // namespace quorl::unicode_v16
