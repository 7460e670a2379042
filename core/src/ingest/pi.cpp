/*
 * Names four session directories under the home directory and recognises session files by suffix;
 * the paths are built without checking that they exist.
 */
#include "ingest/pi.h"

#include "ingest/helpers.h"
#include "ingest/source_names.h"

namespace quorl {

std::vector<std::filesystem::path> pi_source_roots() {
  std::filesystem::path home = ingest::adapter_home_dir();
  std::vector<std::filesystem::path> roots;
  roots.reserve(4);
  for (const char* store : {".pi", ".omp"}) {
    std::filesystem::path agent = home / store / "agent";
    roots.push_back(agent / "sessions");
    roots.push_back(agent / "archive" / "sessions");
  }
  return roots;
}

bool pi_is_source(const std::filesystem::path& path) {
  auto name = utf8_final_name(path);
  // A name without a UTF-8 form is rejected before its suffix is looked at; `a.jsonl.gz` passes,
  // `a.json` does not.
  return name && (name->ends_with(".jsonl") || name->ends_with(".jsonl.gz"));
}

Result<CollectResult> PiAdapter::collect(IngestCache&) const { return fail(collect_not_implemented(name())); }

std::filesystem::path PiAdapter::store_root() const {
  return ingest::adapter_home_dir() / ".pi" / "agent" / "sessions";
}

}  // namespace quorl
