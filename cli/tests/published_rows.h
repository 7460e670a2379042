#pragma once
// What a publication holds, read back from its message rows.

#include <filesystem>
#include <map>
#include <string>

#include "support/temp_tree.h"

namespace quorl::testing {

// The value of each occurrence of the member `name` (a JSON string without
// escapes) in `rows`, counted.
inline std::map<std::string, size_t> count_member(const std::string& rows, const std::string& name) {
  std::map<std::string, size_t> out;
  const std::string key = "\"" + name + "\":\"";
  for (size_t at = rows.find(key); at != std::string::npos; at = rows.find(key, at + 1)) {
    const size_t start = at + key.size();
    ++out[rows.substr(start, rows.find('"', start) - start)];
  }
  return out;
}

// The number of published message rows of each agent.
inline std::map<std::string, size_t> rows_by_agent(const std::filesystem::path& messages) {
  return count_member(read_file(messages), "agent");
}

}  // namespace quorl::testing
