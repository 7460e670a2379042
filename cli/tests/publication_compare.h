#pragma once
// What a data directory publishes, set beside what a cold index of the same
// home publishes into an empty one. A changed run must publish the same: the
// files of SAME_BYTES byte for byte, the row files as sets of lines (a changed
// run writes the cached rows first), .boundary_stats.bin decoded (its token
// numbers follow the order in which the runs met the tokens), and every table
// of the events store row for row, the record that names the store's
// generation aside. intake_stats.json keeps the records of deleted sources,
// and the markers .changed_sessions and .derived_generation.json speak of the
// runs, not of the home: they are left out.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "boundary_stats/cache_file.h"
#include "support/temp_tree.h"

namespace quorl::testing {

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

// The warning lines of an engine's standard error.
inline std::vector<std::string> warning_lines(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : lines_of(text))
    if (line.starts_with("  ! ")) out.push_back(line);
  return out;
}

// The rows of a row file as a set: its lines, sorted.
inline std::vector<std::string> sorted_rows(const std::filesystem::path& file) {
  std::vector<std::string> rows = lines_of(read_file(file));
  std::ranges::sort(rows);
  return rows;
}

// A row's "id" member, which both row files begin with.
inline std::string row_id(const std::string& row) {
  const size_t start = row.find("\"id\":\"") + 6;
  return row.substr(start, row.find('"', start) - start);
}

// The rows of `sql` (a query of the events store of `data`), each column as
// its type and bytes; the rows in the order the query gives, `error` set when
// the store or the query fails.
inline std::vector<std::string> store_rows(const std::filesystem::path& data, const std::string& sql,
                                           std::string* error = nullptr) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  const std::string store = (data / "events" / ".store.sqlite3").string();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    const std::string why = store + ": " + sqlite3_errmsg(db);
    if (error) *error = why;
    else ADD_FAILURE() << why;
  }
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, c));
      row += std::to_string(sqlite3_column_type(stmt, c)) + ":" +
             std::string(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(stmt, c))) + "|";
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// Every row of a table of the events store, ordered by its first two columns.
inline std::vector<std::string> table_rows(const std::filesystem::path& data, const std::string& table) {
  return store_rows(data, "SELECT * FROM " + table + " ORDER BY 1, 2");
}

namespace detail {

// Where two texts part, with a little of each from there.
inline std::string where_they_part(const std::string& got, const std::string& cold) {
  const auto at = static_cast<size_t>(std::ranges::mismatch(got, cold).in1 - got.begin());
  const size_t from = at < 40 ? 0 : at - 40;
  return "from byte " + std::to_string(at) + ": got \"" + got.substr(from, 160) + "\", a cold index \"" +
         cold.substr(from, 160) + "\"";
}

// The first line only one of two sorted lists holds.
inline std::string first_unshared(const std::vector<std::string>& got, const std::vector<std::string>& cold) {
  std::vector<std::string> only_got, only_cold;
  std::ranges::set_difference(got, cold, std::back_inserter(only_got));
  std::ranges::set_difference(cold, got, std::back_inserter(only_cold));
  if (!only_got.empty()) return "only here: " + only_got.front().substr(0, 400);
  if (!only_cold.empty()) return "only in a cold index: " + only_cold.front().substr(0, 400);
  return "the same lines, repeated differently";
}

}  // namespace detail

// What the boundary statistics cache of `data` says, whatever the numbers of
// its tokens: one line per counted token, per family's set and per session,
// sorted; one line saying so when it cannot be read.
inline std::vector<std::string> boundary_cache_meaning(const std::filesystem::path& data) {
  const auto cache = boundary_stats::read_boundary_cache(data / boundary_stats::BOUNDARY_STATS_CACHE_FILE);
  if (!cache) return {"(cannot be read)"};
  std::vector<std::string> out = {"generation " + cache->generation};
  for (size_t i = 0; i < cache->tokens.size(); ++i) {
    if (cache->counts[i].all_zero()) continue;
    std::string line = "token " + cache->tokens[i];
    for (uint32_t v : cache->counts[i].v) {
      line += ' ';
      line += std::to_string(v);
    }
    out.push_back(std::move(line));
  }
  for (const auto& [family, bits] : cache->families)
    for (size_t k = 0; k < bits.sets.size(); ++k) {
      std::vector<std::string> tokens;
      for (uint32_t i : bits.sets[k]) tokens.push_back(cache->tokens[i]);
      std::ranges::sort(tokens);
      std::string line = "family " + family.agent + "/" + family.session + " set " + std::to_string(k) + ":";
      for (const std::string& token : tokens) line += " " + token;
      out.push_back(std::move(line));
    }
  for (const auto& [session, family] : cache->sessions)
    out.push_back("session " + session.agent + "/" + session.session + " of " + family.agent + "/" + family.session);
  std::ranges::sort(out);
  return out;
}

// The events store's tables by name, each with its rows ordered by all their
// columns, the generation's record aside.
inline std::map<std::string, std::vector<std::string>> event_store_tables(const std::filesystem::path& data,
                                                                          std::string* error) {
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& named : store_rows(data, "SELECT name FROM sqlite_schema WHERE type='table'", error)) {
    const std::string table = named.substr(named.find(':') + 1, named.size() - named.find(':') - 2);
    const std::string where = table == "event_meta" ? " WHERE key <> 'generation'" : "";
    std::vector<std::string>& rows = out[table] = store_rows(data, "SELECT * FROM \"" + table + "\"" + where, error);
    std::ranges::sort(rows);
  }
  return out;
}

// The files a data directory publishes, byte for byte: what a run that
// refused must leave as it was.
inline std::string published_bytes(const std::filesystem::path& data) {
  std::string out;
  for (const char* name : {"messages.jsonl", "replies.jsonl", "sessions.jsonl", "session_family.meta.json",
                           "event_stats.json", "boundary_stats.json", ".ingest.sig"})
    out += std::string(name) + "\n" + (std::filesystem::exists(data / name) ? read_file(data / name) : "-") + "\n";
  return out;
}

// The event proofs of `data` (".events_complete.{agent}.json") by name, with
// their bytes: a run touches only its own agents' proofs, and a refusal none.
inline std::map<std::string, std::string> event_proofs(const std::filesystem::path& data) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(data)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".events_complete.") && name != ".events_complete.json") out[name] = read_file(entry.path());
  }
  return out;
}

// The published files of `data` that differ from those of a cold index in
// `cold`, one line each ("{file}: {how}"), in a fixed order; none when the
// publications agree.
inline std::vector<std::string> publication_differences(const std::filesystem::path& data,
                                                        const std::filesystem::path& cold) {
  std::vector<std::string> out;
  for (const char* name : SAME_BYTES) {
    const std::string got = read_file(data / name), want = read_file(cold / name);
    if (got != want) out.push_back(std::string(name) + ": " + detail::where_they_part(got, want));
  }
  for (const char* name : ROW_FILES) {
    const std::vector<std::string> got = sorted_rows(data / name), want = sorted_rows(cold / name);
    if (got != want) out.push_back(std::string(name) + ": " + detail::first_unshared(got, want));
  }
  if (const auto got = boundary_cache_meaning(data), want = boundary_cache_meaning(cold); got != want)
    out.push_back(".boundary_stats.bin (decoded): " + detail::first_unshared(got, want));
  std::string got_error, cold_error;
  auto got = event_store_tables(data, &got_error), want = event_store_tables(cold, &cold_error);
  if (!got_error.empty() || !cold_error.empty()) {
    out.push_back("events/.store.sqlite3: cannot read: " + got_error + cold_error);
    return out;
  }
  for (const auto& [table, rows] : want)
    if (!got.contains(table)) out.push_back("events/.store.sqlite3: no table " + table);
  for (const auto& [table, rows] : got) {
    if (!want.contains(table))
      out.push_back("events/.store.sqlite3: table " + table + " that a cold index does not have");
    else if (rows != want[table])
      out.push_back("events/.store.sqlite3 table " + table + ": " + detail::first_unshared(rows, want[table]));
  }
  return out;
}

}  // namespace quorl::testing
