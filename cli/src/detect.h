#pragma once
// The `detect` command: counts the stores of agents that are detected but not
// indexed and prints them as one compact JSON array, e.g.
// [{"count":3,"name":"copilot"}], in probe order, leaving out stores that
// count 0.

#include <array>
#include <cstddef>
#include <string_view>

#include "error.h"
#include "ingest/probes.h"

namespace quorl::cli {

struct DetectProbe {
  std::string_view name;
  size_t (*probe)();
};

inline constexpr std::array<DetectProbe, 2> DETECT_PROBES{{
    {"copilot", ingest::probe_copilot_store},
    {"qwen", ingest::probe_qwen_store},
}};

// The document and its newline go out in one write; a failed write is the
// command's error.
Status run_detect();

}  // namespace quorl::cli
