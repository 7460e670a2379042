#pragma once
// What a publication holds, read back from its message rows.

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sample_home.h"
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

// The number of message rows of each agent that a cold index of the sample
// home publishes; indexed once per test process.
inline const std::map<std::string, size_t>& sample_rows_by_agent() {
  static const std::map<std::string, size_t> rows = [] {
    TempDir home, data;
    copy_sample_home(home.path());
    EXPECT_EQ(run_on_home({"index"}, home.path(), data.path()).status, 0);
    return rows_by_agent(data / "messages.jsonl");
  }();
  return rows;
}

// The published message ids of each agent.
inline std::map<std::string, std::set<std::string>> ids_by_agent(const std::filesystem::path& data) {
  std::map<std::string, std::set<std::string>> out;
  std::istringstream lines(read_file(data / "messages.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    const auto agent = count_member(line, "agent");
    const auto id = count_member(line, "id");
    if (!agent.empty() && !id.empty()) out[agent.begin()->first].insert(id.begin()->first);
  }
  return out;
}

// "{session} {project}" of each published message row of `agent`, in file
// order.
inline std::vector<std::string> sessions_and_projects(const std::filesystem::path& messages,
                                                      const std::string& agent) {
  std::vector<std::string> out;
  std::istringstream lines(read_file(messages));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"agent\":\"" + agent + "\"") == std::string::npos) continue;
    auto field = [&](const std::string& name) {
      auto found = count_member(line, name);
      return found.empty() ? std::string() : found.begin()->first;
    };
    out.push_back(field("session") + " " + field("project"));
  }
  return out;
}

}  // namespace quorl::testing
