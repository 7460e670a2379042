#pragma once
// Unsigned decimal numbers as the engine's record names and signatures write
// them: an optional leading "+", then digits only.

#include <optional>
#include <string_view>

namespace quorl {

// Nothing for an empty text, a lone sign, any other character or a value
// above `max`.
std::optional<unsigned __int128> parse_plus_decimal(std::string_view s, unsigned __int128 max);

}  // namespace quorl
