#pragma once
// Unicode 16.0 character properties. The range tables are generated from the
// Unicode Character Database by tools/gen_unicode_tables.mjs.

namespace quorl::unicode_v16 {

// White_Space (PropList.txt).
bool is_white_space(char32_t c);
// General category Cf, plus U+2028 and U+2029.
bool is_invisible_format_char(char32_t c);

}  // namespace quorl::unicode_v16
