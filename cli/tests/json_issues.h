// The issues a JSON document holds (`.source-health.json`, `stores`):
// objects with a "path" and a "reason" anywhere in it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"

namespace quorl::testing {

// A member's string value, or "".
inline std::string string_member(const json::View& v, std::string_view key) {
  auto m = v.find(key);
  return m ? std::string(m->get_string().value_or("")) : std::string();
}

// Calls `take` with each issue object of `document`, depth first; false when
// the document is not JSON.
template <typename Take>
bool for_each_issue(const std::string& document, Take take) {
  json::Parser parser;
  auto doc = parser.parse(document);
  if (!doc) return false;
  std::vector<json::View> todo{*doc};
  while (!todo.empty()) {
    json::View v = todo.back();
    todo.pop_back();
    if (v.is_array()) {
      for (json::View e : v.elements()) todo.push_back(e);
    } else if (v.is_object()) {
      if (v.find("path") && v.find("reason")) take(v);
      for (auto [key, value] : v.members()) todo.push_back(value);
    }
  }
  return true;
}

// An issue's agent: "agent", or a `stores` row's "name".
inline std::string issue_agent(const json::View& v) {
  std::string agent = string_member(v, "agent");
  return agent.empty() ? string_member(v, "name") : agent;
}

}  // namespace quorl::testing
