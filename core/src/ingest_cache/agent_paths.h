#pragma once
// Source paths of several agents, compared component by component
// (fs/path_components.h), for the questions a run asks of each source it
// could not read. A run over many broken files has as many of them: each
// question costs a few look-ups, never a scan of the others.

#include <set>
#include <string>
#include <string_view>

namespace quorl::ingest_cache {

// Calls `f` with the normalized text of every path that the path whose
// normalized text is `path` starts with, component by component, shortest
// first and itself included: "" (no component), "/" for an absolute path,
// then each longer run of leading components.
template <class F>
void for_each_leading_path(std::string_view path, F&& f) {
  f(std::string_view());
  if (path.starts_with('/')) f(path.substr(0, 1));
  for (size_t cut = path.find('/', 1); cut != std::string_view::npos; cut = path.find('/', cut + 1))
    f(path.substr(0, cut));
  if (!path.empty() && path != "/") f(path);
}

// (agent, path) pairs, the paths compared component by component, for what
// a run asks of each of its unread sources: which of them lie at or above a
// path, or at or below it. Each question costs a few look-ups however many
// pairs there are; a run over many broken files holds as many.
class AgentPathSet {
 public:
  // False when an equal pair is in already.
  bool insert(std::string_view agent, std::string_view path);
  bool contains(std::string_view agent, std::string_view path) const;
  // Some path of the agent's that `path` lies within (or equals).
  bool any_at_or_above(std::string_view agent, std::string_view path) const;
  // Some path of the agent's that lies within `scope` (or equals it).
  bool any_within(std::string_view agent, std::string_view scope) const;
  // Some path of the agent's at all.
  bool any_of(std::string_view agent) const;
  bool empty() const { return keys_.empty(); }

 private:
  // "{agent}\0{normalized path}": the paths within a scope are its own key
  // and those that begin with that key and a separator.
  static std::string key(std::string_view agent, std::string_view path);
  std::set<std::string, std::less<>> keys_;
};

}  // namespace quorl::ingest_cache
