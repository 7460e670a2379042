#include "ingest_cache/agent_paths.h"

#include "ingest_cache/stamped_pass_stages.h"

namespace quorl::ingest_cache {

std::string AgentPathSet::key(std::string_view agent, std::string_view path) {
  auto normalized = normalized_path_text(path);
  const std::string_view text = normalized ? std::string_view(*normalized) : path;
  std::string out;
  out.reserve(agent.size() + 1 + text.size());
  out.append(agent).append(1, '\0').append(text);
  return out;
}

bool AgentPathSet::insert(std::string_view agent, std::string_view path) { return keys_.insert(key(agent, path)).second; }

bool AgentPathSet::contains(std::string_view agent, std::string_view path) const {
  return keys_.contains(key(agent, path));
}

bool AgentPathSet::any_at_or_above(std::string_view agent, std::string_view path) const {
  if (keys_.empty()) return false;
  const std::string own = key(agent, path);
  const std::string_view text = std::string_view(own).substr(agent.size() + 1);
  std::string probe(own, 0, agent.size() + 1);
  bool found = false;
  for_each_leading_path(text, [&](std::string_view leading) {
    if (found) return;
    probe.resize(agent.size() + 1);
    probe.append(leading);
    found = keys_.contains(probe);
  });
  return found;
}

bool AgentPathSet::any_within(std::string_view agent, std::string_view scope) const {
  std::string prefix = key(agent, scope);
  const std::string_view text = std::string_view(prefix).substr(agent.size() + 1);
  // Below the empty path or the root lies every path the prefix begins.
  if (!text.empty() && text != "/") {
    if (keys_.contains(prefix)) return true;
    prefix += '/';
  }
  auto it = keys_.lower_bound(prefix);
  return it != keys_.end() && it->starts_with(prefix);
}

bool AgentPathSet::any_of(std::string_view agent) const {
  std::string prefix(agent);
  prefix += '\0';
  auto it = keys_.lower_bound(prefix);
  return it != keys_.end() && it->starts_with(prefix);
}

}  // namespace quorl::ingest_cache
