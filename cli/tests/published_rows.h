#pragma once
// What a publication holds, read back from its message rows.

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace quorl::testing {

// Files a publication writes byte for byte alike whichever runs led to it,
// and the row files, whose order depends on which sources a run parsed.
inline constexpr std::array<const char*, 5> SAME_BYTES = {"sessions.jsonl", "session_family.meta.json",
                                                          "boundary_stats.json", "event_stats.json", ".ingest.sig"};
inline constexpr std::array<const char*, 2> ROW_FILES = {"messages.jsonl", "replies.jsonl"};

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// The rows of a row file as a set.
inline std::vector<std::string> sorted_rows(const std::filesystem::path& file) {
  std::vector<std::string> rows = lines_of(read_file(file));
  std::ranges::sort(rows);
  return rows;
}

// Whether the publication in `data` is the one in `cold`: the same bytes, the
// same rows in any order.
inline void expect_same_publication(const std::filesystem::path& data, const std::filesystem::path& cold) {
  for (const char* name : SAME_BYTES) EXPECT_EQ(read_file(data / name), read_file(cold / name)) << name;
  for (const char* name : ROW_FILES) EXPECT_EQ(sorted_rows(data / name), sorted_rows(cold / name)) << name;
}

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
