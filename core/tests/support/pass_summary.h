#pragma once
// Reads the summary line a stamped parse-cache pass prints, leaving out its
// timings: "  [store] 3 files: stat 1ms · parse+materialize 2ms (3 changed,
// 0 siblings, 0 stat failures)\n" reads as "[store] 3 files (3 changed, 0
// siblings, 0 stat failures)".

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace quorl::testing {

inline std::string pass_summary(std::string_view out) {
  const std::string bad = "no summary: " + std::string(out);
  auto take = [&](std::string_view text) {
    if (!out.starts_with(text)) return false;
    out.remove_prefix(text.size());
    return true;
  };
  auto digits = [&] {
    size_t n = 0;
    while (n < out.size() && std::isdigit(static_cast<unsigned char>(out[n]))) ++n;
    std::string_view d = out.substr(0, n);
    out.remove_prefix(n);
    return d;
  };
  if (!take("  [")) return bad;
  size_t close = out.find("] ");
  if (close == std::string_view::npos) return bad;
  std::string label(out.substr(0, close));
  out.remove_prefix(close + 2);
  std::string files(digits());
  if (files.empty() || !take(" files: stat ") || digits().empty() || !take("ms \u00b7 parse+materialize ") ||
      digits().empty() || !take("ms (") || !out.ends_with(")\n"))
    return bad;
  return "[" + label + "] " + files + " files (" + std::string(out.substr(0, out.size() - 2)) + ")";
}

// The summary of each line, for an adapter that runs one pass per root.
inline std::vector<std::string> pass_summaries(std::string_view out) {
  std::vector<std::string> lines;
  while (!out.empty()) {
    const size_t end = out.find('\n');
    const size_t len = end == std::string_view::npos ? out.size() : end + 1;
    lines.push_back(pass_summary(out.substr(0, len)));
    out.remove_prefix(len);
  }
  return lines;
}

}  // namespace quorl::testing
