#pragma once
// The harness policy: the openings of prompts that an automated harness sent,
// listed by the user in `harness_prefixes.txt` in the data directory, and an
// identity that changes whenever that file appears, disappears or changes in
// any byte. Index runs compare identities to notice an edited policy.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace quorl {

inline constexpr std::string_view HARNESS_PREFIXES_FILE = "harness_prefixes.txt";
inline constexpr uint64_t HARNESS_PREFIXES_LIMIT = 8 * 1024 * 1024;
// Where a run publishes the identity it indexed with; later runs compare a
// freshly loaded identity with it to notice an edited policy.
inline constexpr std::string_view HARNESS_PREFIXES_SNAPSHOT_FILE = ".harness_prefixes.snapshot";
// The largest identity there is (the header is 25 bytes): the read limit of
// the published copy.
inline constexpr uint64_t HARNESS_POLICY_IDENTITY_LIMIT = 25 + HARNESS_PREFIXES_LIMIT;

struct HarnessPolicy {
  // "quorl-harness-policy-v4", a zero byte, a presence byte (1 when the file
  // exists), then the file's bytes as read.
  std::string identity;
  // The file's lines trimmed of Unicode white space, in order, without empty
  // lines and lines that begin with "#"; duplicates kept.
  std::vector<std::string> prefixes;
};

// Loads the policy of the resolved data directory. An absent file is an empty
// policy. Errors: that of resolving the data directory, "cannot read {path}:
// {cause}" (links are not followed; larger than 8 MiB: "source exceeds 8388608
// bytes"), or "invalid UTF-8 in {path}: {where}".
Result<HarnessPolicy> load_harness_policy();

}  // namespace quorl
