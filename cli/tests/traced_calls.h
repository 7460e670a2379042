#pragma once
// Reading an strace log of an `index` run: which calls worked on which files
// of the data directory, counted as strace counts them for its fault
// injection, and which call strace failed on purpose or killed the run at.

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorl::testing {

// One traced system call of an `index` run: its thread, its name, its
// position among the thread's calls of that name (as strace counts them for
// its fault injection), and the file of the data directory it works on,
// temporary siblings named after their target.
struct TracedCall {
  std::string thread;
  std::string name;
  int nth = 0;
  std::string file;
};

// The calls of an strace log (-y, so descriptors show their paths) that work
// on files below `data`, the one strace failed on purpose, if any, and the
// last one that a kill ended (strace shows no result for it).
struct TracedRun {
  std::vector<TracedCall> calls;
  std::optional<TracedCall> injected;
  std::optional<TracedCall> killed;
};

inline TracedRun parse_trace(const std::string& log, const std::filesystem::path& data) {
  TracedRun out;
  std::map<std::pair<std::string, std::string>, int> seen;
  std::map<std::string, TracedCall> unfinished;  // by thread: a call whose line another thread's split
  const std::string prefix = data.string();
  const std::string_view UNFINISHED = " <unfinished ...>";
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const size_t start = line.find_first_not_of("0123456789 ");
    const size_t open = line.find('(', start);
    if (start == std::string::npos) continue;
    std::string thread = line.substr(0, line.find(' '));
    if (line.compare(start, 4, "<...") == 0) {  // "<... name resumed>) = ..."
      if (auto it = unfinished.find(thread); it != unfinished.end()) {
        if (!it->second.file.empty() && line.find("(INJECTED)") != std::string::npos) out.injected = it->second;
        if (!it->second.file.empty() && line.ends_with(" = ?")) out.killed = it->second;
        unfinished.erase(it);
      }
      continue;
    }
    if (open == std::string::npos) continue;
    const bool split = line.ends_with(UNFINISHED);
    if (split) line.resize(line.size() - UNFINISHED.size());
    std::string name = line.substr(start, open - start);
    const int nth = ++seen[{thread, name}];
    TracedCall call{thread, std::move(name), nth, {}};
    // Calls on paths (rename, link, unlink) name their target last; other
    // calls their descriptor's path first.
    std::string path;
    if (call.name.starts_with("rename") || call.name.starts_with("link") || call.name.starts_with("unlink")) {
      const size_t end = line.rfind('"');
      const size_t begin = end == std::string::npos || end == 0 ? std::string::npos : line.rfind('"', end - 1);
      if (begin != std::string::npos) path = line.substr(begin + 1, end - begin - 1);
    } else {
      const size_t lt = line.find('<', open), gt = line.find('>', lt);
      if (lt != std::string::npos && gt != std::string::npos) path = line.substr(lt + 1, gt - lt - 1);
    }
    if (path == prefix || path.starts_with(prefix + "/")) {
      call.file = path == prefix ? "." : path.substr(prefix.size() + 1);
      if (const size_t tmp = call.file.find(".tmp."); tmp != std::string::npos) call.file.resize(tmp);
      if (line.find("(INJECTED)") != std::string::npos) out.injected = call;
      if (line.ends_with(" = ?")) out.killed = call;
      out.calls.push_back(call);
    }
    if (split) unfinished[thread] = std::move(call);
  }
  return out;
}

}  // namespace quorl::testing
