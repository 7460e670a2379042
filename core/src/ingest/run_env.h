#pragma once
// The environment variables that choose where agents' stores lie, read once
// on a run's own thread before its parallel work starts. While a scope is
// alive, `run_getenv` answers from that reading, so that pool workers never
// read the process environment, which the engine itself changes during a run
// (the adoption claim token). Outside any scope it reads the environment.

namespace quorl::ingest {

class RunEnvScope {
 public:
  // Reads the variables unless an outer scope already holds them.
  RunEnvScope();
  ~RunEnvScope();
  RunEnvScope(const RunEnvScope&) = delete;
  RunEnvScope& operator=(const RunEnvScope&) = delete;
};

// The value of a store-choosing variable (QUORL_HOME, USERPROFILE, HOME,
// CRUSH_GLOBAL_DATA, XDG_DATA_HOME) as the innermost live reading holds it;
// nullptr when unset. Any other name is read from the environment.
const char* run_getenv(const char* name);

}  // namespace quorl::ingest
