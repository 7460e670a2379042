#pragma once
// Small helpers that every adapter shares, so that all agents' transcripts
// become messages and events by the same rules.

#include <filesystem>

namespace quorl::ingest {

// The directory under which adapters look for the agents' stores: the first
// of QUORL_HOME, USERPROFILE and HOME that is set (an empty value counts as
// set), else ".". Read afresh on every call.
std::filesystem::path adapter_home_dir();

}  // namespace quorl::ingest
