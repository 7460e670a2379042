#pragma once
// Member look-ups for readers of loosely shaped documents, where a member of
// the wrong type counts as absent.

#include <optional>
#include <string_view>

#include "json/reader.h"

namespace quorl::json {

// The text of the last member named `key` when it is a string; nothing when
// it is missing, is not a string, or `object` is not an object.
inline std::optional<std::string_view> string_member(View object, std::string_view key) {
  auto v = object.find(key);
  return v ? v->get_string() : std::nullopt;
}

}  // namespace quorl::json
