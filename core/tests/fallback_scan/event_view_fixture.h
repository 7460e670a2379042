#pragma once
// An EventView from its five text and flag fields, for tests.

#include <optional>
#include <string_view>

#include "fallback_scan/event_text.h"

namespace quorl::fallback_scan {

inline EventView event_view(std::optional<std::string_view> kind, std::optional<std::string_view> name,
                            std::optional<std::string_view> input = std::nullopt,
                            std::optional<std::string_view> output = std::nullopt,
                            std::optional<bool> ok = std::nullopt) {
  EventView e;
  e.kind = kind;
  e.name = name;
  e.input = input;
  e.output = output;
  e.ok = ok;
  return e;
}

}  // namespace quorl::fallback_scan
