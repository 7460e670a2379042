#pragma once
// The markers that turn the derived files of one publication into one named
// generation, written last and in this order:
//   .changed_sessions          sessions changed since the front end last took
//                              the file: one id a line, sorted, or "*" for all
//   .derived_generation.json   the DerivedProof: the stamps of the seven
//                              derived files bound to the signature
//   .ingest.sig                "{count}:{digest}\n", the commit point
// and the checks that the files on disk are still the ones a proof recorded.
// The checks only read and answer yes or no; each observes the files twice,
// so a file being replaced meanwhile counts as a mismatch.

#include <array>
#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "boundary_stats/cache_file.h"
#include "cache/event_layout.h"
#include "cache/message_rows.h"
#include "cache/sessions_index.h"
#include "error.h"
#include "fs/state_files.h"
#include "model.h"

namespace quorl::index_run {

inline constexpr std::string_view CHANGED_SESSIONS_FILE = ".changed_sessions";
inline constexpr std::string_view DERIVED_GENERATION_FILE = ".derived_generation.json";
inline constexpr std::string_view INGEST_SIGNATURE_FILE = ".ingest.sig";
inline constexpr uint32_t DERIVED_PROOF_VERSION = 6;
inline constexpr uint32_t LEGACY_DERIVED_PROOF_VERSION = 4;

inline constexpr std::array<std::string_view, 7> DERIVED_FILES = {
    MESSAGES_FILE,
    REPLIES_FILE,
    SESSIONS_FILE,
    SESSION_FAMILY_FILE,
    boundary_stats::BOUNDARY_STATS_JSON_FILE,
    boundary_stats::BOUNDARY_STATS_CACHE_FILE,
    EVENT_STATS_FILE};
inline constexpr std::array<std::string_view, 6> LEGACY_DERIVED_FILES = {
    MESSAGES_FILE,
    REPLIES_FILE,
    SESSIONS_FILE,
    boundary_stats::BOUNDARY_STATS_JSON_FILE,
    boundary_stats::BOUNDARY_STATS_CACHE_FILE,
    EVENT_STATS_FILE};

struct DerivedProof {
  uint32_t version = DERIVED_PROOF_VERSION;
  std::string signature;  // trimmed of white space
  std::vector<DerivedFileProof> files;

  bool operator==(const DerivedProof&) const = default;
};

std::string encode_derived_proof(const DerivedProof& proof);
// Strict: exactly the three keys (or the three-element array form).
Result<DerivedProof> read_derived_proof(std::string_view bytes);

// The proof of the seven derived files for `signature` ("derived output is
// missing: {path}" when one is absent).
Result<DerivedProof> derived_file_set(const std::filesystem::path& data_dir, std::string_view signature);
Result<DerivedProof> derived_file_set_legacy(const std::filesystem::path& data_dir, std::string_view signature);
Result<DerivedProof> derived_file_set_legacy_without_event_stats(const std::filesystem::path& data_dir,
                                                                 std::string_view signature);

bool derived_generation_matches(const std::filesystem::path& data_dir, std::string_view signature);
bool legacy_publication_matches(const std::filesystem::path& data_dir, std::string_view signature);
bool legacy_publication_matches_except_event_stats(const std::filesystem::path& data_dir, std::string_view signature);

// The changed-session marker's new content: "*\n" when `full`; nothing when
// the old content holds the line "*" (it stays); otherwise the old lines and
// `added`, sorted, one per line. A session id holding a line break or equal to
// "*" cannot be written as a line: the marker becomes "*".
std::optional<std::string> merge_changed_sessions(std::string_view old, const std::set<std::string>& added, bool full);

struct MarkerRequest {
  std::filesystem::path data_dir;
  std::string signature;  // the IngestSignature text, ending in a line feed
  std::span<const Message> messages;
  const std::set<std::string>* touched = nullptr;      // the parse cache's touched sessions
  const std::set<std::string>* renumbered = nullptr;   // sessions whose turns were renumbered
  bool full = false;
  bool reuse_signature = false;
  std::span<const std::string> set_changes;  // sessions entering or leaving the published set
};

// Merges the changed sessions of a run into `.changed_sessions` (nothing else).
Status merge_changed_sessions_file(const std::filesystem::path& data_dir, const std::set<std::string>& sessions,
                                   bool full);
// The sessions a publication adds to the marker: the cache's touched and the
// renumbered ones, those entering or leaving the published set, and every
// session of the agents re-read whole each run.
std::set<std::string> changed_sessions_of(const MarkerRequest& request);

// Writes the three markers in order; true when `.ingest.sig` was rewritten.
Result<bool> publish_index_markers(const MarkerRequest& request);

}  // namespace quorl::index_run
