#pragma once
// Cursor stores for the cursor tests, built with SQL: the global store's
// key-value rows and a workspace's folder and conversation list.

#include <filesystem>
#include <string>
#include <string_view>

#include "support/sqlite_fixture.h"
#include "support/temp_tree.h"

namespace quorl::testing {

inline constexpr const char* CURSOR_KV_SCHEMA =
    "CREATE TABLE IF NOT EXISTS cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);"
    "CREATE TABLE IF NOT EXISTS ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);";

// One row of a key-value table, the value stored as text.
inline std::string kv_row(std::string_view key, std::string_view value, std::string_view table = "cursorDiskKV") {
  return "INSERT INTO " + std::string(table) + " VALUES (" + sql_quote(key) + ", " + sql_quote(value) + ");\n";
}

// A workspace directory: workspace.json naming `folder` and a store listing
// the conversation ids.
inline void cursor_workspace(const std::filesystem::path& user_dir, std::string_view id, std::string_view folder,
                             std::initializer_list<std::string_view> composers) {
  const std::filesystem::path dir = user_dir / "workspaceStorage" / id;
  std::filesystem::create_directories(dir);
  write_bytes(dir / "workspace.json", R"({"folder":")" + std::string(folder) + R"("})");
  std::string list = R"({"allComposers":[)";
  for (std::string_view c : composers) list += std::string(list.back() == '[' ? "" : ",") + R"({"composerId":")" + std::string(c) + R"("})";
  list += "]}";
  run_sql(dir / "state.vscdb", std::string(CURSOR_KV_SCHEMA) + kv_row("composer.composerData", list, "ItemTable"));
}

}  // namespace quorl::testing
