/*
 * Judges a path by the ending of its final name alone: nothing is opened, and a path without such
 * a name fails.
 */
#include "ingest_cache/source_stat.h"

#include "fs/path_components.h"
#include "text.h"

namespace quorl::ingest_cache {

bool sqlite_database(std::string_view path) {
  auto name = final_name_of(path);
  if (!name || !is_valid_utf8(*name)) return false;
  return name->ends_with(".db") || name->ends_with(".sqlite") || name->ends_with(".sqlite3") ||
         name->ends_with(".vscdb");
}

}  // namespace quorl::ingest_cache
