#pragma once
// Whether the published snapshot of a data directory is still exactly what an
// index run would publish, answered without the index lock and without
// writing: only while the front end's search update of this build holds the
// lock (the caller checks that before and after). Every doubt answers "not
// fresh"; the locked run then meets the same condition and reports it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorl::index_run {

inline constexpr uint64_t SNAPSHOT_READ_LIMIT = 256ull << 20;
// The policy identity: a 25-byte header and the prefix file (at most 8 MiB).
inline constexpr uint64_t HARNESS_SNAPSHOT_READ_LIMIT = (8ull << 20) + 25;

struct FreshIndex {
  uint64_t messages = 0;
  uint64_t elapsed_ms = 0;
};

// Whether the events store's per-agent proofs still name its sealed files,
// for the events directory and the selected agents.
using EventProofsSealed = std::function<bool(const std::filesystem::path& events_dir,
                                             std::span<const std::string_view> agents)>;

// The message count of a signature text ("{count}:{digest}", surrounding
// white space allowed), or nothing.
std::optional<uint64_t> signature_message_count(std::string_view signature);

std::optional<FreshIndex> probe_index_freshness(const std::filesystem::path& data_dir, std::string_view agent,
                                                const EventProofsSealed& sealed);

}  // namespace quorl::index_run
