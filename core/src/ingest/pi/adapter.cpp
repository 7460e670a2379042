/*
 * Runs one parse-cache pass per session root and joins the results in root order. The session
 * files of a root are listed and handed to the cache with a callback, which works out a file's
 * root chat, registers the file with the intake tallies and parses it into that tally. The list of
 * roots is built once per collect and passed to each parse.
 */
#include "ingest/pi/adapter.h"

#include <utility>

#include "fs/path_components.h"
#include "ingest/helpers.h"
#include "ingest/pi/session.h"
#include "ingest/pi/walk.h"
#include "ingest_cache/stamped_pass.h"
#include "text.h"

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
  auto name = final_name(path);
  return name && (name->ends_with(".jsonl") || name->ends_with(".jsonl.gz"));
}

ingest_cache::ParsedRead pi_parse_file(const std::filesystem::path& path,
                                       std::span<const std::filesystem::path> roots) {
  const std::optional<std::string> root_chat = ingest::pi::pi_root_chat_hint(path, roots);
  // The stamp is taken before the parse, so a file that changes while it is read stays registered
  // under its earlier state. The path is converted lossily because its bytes need not be UTF-8.
  IntakeTallyRef tally = intake_register("pi", lossy_utf8(path.native()), ingest::file_stamp(path));
  return ingest::pi::parse_pi_session(path, root_chat, *tally);
}

CollectResult pi_collect(IngestCache& cache) {
  CollectResult out;
  // Read from the environment here, not by the workers that parse.
  const std::vector<std::filesystem::path> roots = pi_source_roots();
  // Holds `roots` by reference, so the list has to stay alive and unchanged until the last pass
  // has returned.
  const auto parse = [&roots](const std::filesystem::path& path) { return pi_parse_file(path, roots); };
  for (const std::filesystem::path& root : roots) {
    // Every root gets its pass, a missing one too: the pass forgets the
    // cached sessions of a root that went away.
    const std::vector<std::filesystem::path> files = ingest::pi::pi_list_sessions(root);
    ingest_cache::Pass pass = ingest_cache::collect_cached_for(cache, "pi", root, files, parse);
    out.messages.insert(out.messages.end(), std::make_move_iterator(pass.messages.begin()),
                        std::make_move_iterator(pass.messages.end()));
    out.events.insert(out.events.end(), std::make_move_iterator(pass.events.begin()),
                      std::make_move_iterator(pass.events.end()));
  }
  return out;
}

std::filesystem::path PiAdapter::store_root() const {
  return ingest::adapter_home_dir() / ".pi" / "agent" / "sessions";
}

}  // namespace quorl
