#include <fstream>
#include <iterator>

#include "ingest_cache/load.h"
#include "ingest_cache/source_keys.h"
#include "intake.h"
#include "json/reader.h"

namespace quorl::ingest_cache {

// A version 8 cache recorded messages but not which sources produced events;
// the intake tallies of that time (intake_stats.json: "files" maps each intake
// id to a record with "agent" and "events") still tell.
KeySet legacy_eventful_keys(const std::filesystem::path& cache_path) {
  KeySet keys;
  const std::filesystem::path dir = cache_path.parent_path();
  if (dir.empty()) return keys;
  std::ifstream in(dir / INTAKE_STATS_FILE, std::ios::binary);
  if (!in) return keys;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return keys;
  json::Parser parser;
  auto doc = parser.parse(text);
  if (!doc) return keys;
  auto files = doc->find("files");
  if (!files || !files->is_object()) return keys;
  for (const json::Member& m : files->members()) {
    auto events = m.value.find("events");
    if (!events || events->get_u64().value_or(0) == 0) continue;
    const std::string_view id = m.name();
    keys.emplace(id);
    auto agent = m.value.find("agent");
    auto name = agent ? agent->get_string() : std::nullopt;
    if (!name) continue;
    switch (agent_fingerprint(*name).value_or(Fingerprint::Stat)) {
      case Fingerprint::Always:
        keys.insert(snapshot_source_key(*name));
        break;
      case Fingerprint::Token:
        if (auto pair = parse_token_id(id))
          keys.insert(token_source_key(*name, pair->second));
        break;
      case Fingerprint::Stat:
        break;
    }
  }
  return keys;
}

}  // namespace quorl::ingest_cache
