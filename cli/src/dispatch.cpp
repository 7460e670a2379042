/*
 * Routes a parsed command to its handler by visiting the variant with one lambda per alternative.
 * The lock contract command holds a second variant, so it passes through a second visit of the
 * same form. On the way, optional arguments are adapted to what the handlers take.
 */
#include "dispatch.h"

#include "boundary_rank_command.h"
#include "detect.h"
#include "fallback_scan_command.h"
#include "index_command.h"
#include "lock_contract.h"
#include "semantic_q8_build_command.h"
#include "semantic_q8_serve_command.h"
#include "stores_command.h"

namespace quorl::cli {
namespace {

// Merges the lambdas into one callable whose overloads are chosen by argument type, so an
// alternative that no lambda accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Keeps an absent option absent instead of turning it into an empty path.
std::optional<std::filesystem::path> as_path(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::filesystem::path(*text);
}

Status run_lock_contract(const LockContractCommand& contract) {
  return std::visit(
      Overloaded{
          [](const DescribeLockCommand&) { return describe_lock_contract(); },
          [](const RenderLockCommand& c) {
            return render_lock_contract(c.pid, c.start, c.token, c.label, c.time_ms);
          },
          [](const HoldLockCommand& c) { return hold_lock_contract(c.path, c.label, c.timeout_ms); },
      },
      contract);
}

}  // namespace

Status run_command(const CliCommand& command) {
  return std::visit(
      Overloaded{
          [](const IndexCommand& c) { return run_index_command(c.agent, c.full, c.emit_rows); },
          [](const DetectCommand&) { return run_detect(); },
          [](const StoresCommand& c) {
            // An omitted agent becomes "all" here, so the handler cannot tell it from an explicit
            // "all".
            return run_stores(c.paths, c.tokens, c.audit, c.agent.value_or("all"));
          },
          [](const BoundaryRankCommand& c) { return run_boundary_rank(c.serve); },
          [](const FallbackEventScanCommand&) { return run_fallback_event_scan(); },
          [](const SemanticQ8BuildCommand& c) {
            return run_semantic_q8_build(c.embeddings, c.meta, c.groups, c.output_dir,
                                         c.numeric_groups);
          },
          [](const SemanticQ8ServeCommand& c) {
            return serve_semantic_q8(as_path(c.artifact), as_path(c.groups), as_path(c.set));
          },
          [](const IndexLockContractCommand& c) { return run_lock_contract(c.contract); },
      },
      command);
}

}  // namespace quorl::cli
