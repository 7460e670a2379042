#pragma once
// The count that starts a line of a test build's seam (fs/source_seam.h,
// ingest/store_seam.h): "{n}", from the n-th look on, or "{n}/{k}", in the
// first k attempts of each such look only.

#include <optional>
#include <string_view>

namespace quorl {

struct SeamCount {
  unsigned from = 1;
  unsigned attempts = 0;  // 0: in every attempt
};

// The count `head` spells; nothing when it spells none (a zero included),
// or spells "{n}/{k}" where `ranged` is false.
inline std::optional<SeamCount> seam_count(std::string_view head, bool ranged = true) {
  auto take_number = [&head] {
    unsigned n = 0;
    while (!head.empty() && head.front() >= '0' && head.front() <= '9') {
      n = n * 10 + unsigned(head.front() - '0');
      head.remove_prefix(1);
    }
    return n;
  };
  SeamCount count;
  count.from = take_number();
  if (ranged && head.starts_with('/')) {
    head.remove_prefix(1);
    count.attempts = take_number();
    if (count.attempts == 0) return std::nullopt;
  }
  if (count.from == 0 || !head.empty()) return std::nullopt;
  return count;
}

}  // namespace quorl
