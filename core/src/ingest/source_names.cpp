/*
 * Classifies paths by final component, with both tests building on the same name lookup.
 */
#include "ingest/source_names.h"

#include "fs/path_components.h"
#include "text.h"

namespace quorl {

std::optional<std::string_view> utf8_final_name(const std::filesystem::path& path) {
  auto name = final_name(path);
  if (!name || !is_valid_utf8(*name)) return std::nullopt;
  return name;
}

bool is_jsonl_source(const std::filesystem::path& path) {
  // UTF-8 is not checked here, so a badly encoded name can still match.
  auto name = final_name(path);
  if (!name) return false;
  auto extension = name_extension(*name);
  return extension && *extension == "jsonl";
}

}  // namespace quorl
