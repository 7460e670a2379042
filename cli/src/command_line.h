#pragma once
// The engine's command line: the command tree (names, value names, help
// texts, defaults, visibility and relations between options) and its mapping
// to `CliCommand`. Usage errors, help and version are answered here and end
// the process before any command runs.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace CLI {
class App;
}

namespace quorl::cli {

struct IndexCommand {
  std::string agent = "all";
  bool full = false;
  bool emit_rows = false;
  bool operator==(const IndexCommand&) const = default;
};

struct DetectCommand {
  bool operator==(const DetectCommand&) const = default;
};

struct StoresCommand {
  bool paths = false;
  bool tokens = false;
  bool audit = false;
  std::optional<std::string> agent;
  bool operator==(const StoresCommand&) const = default;
};

struct BoundaryRankCommand {
  bool serve = false;
  bool operator==(const BoundaryRankCommand&) const = default;
};

struct FallbackEventScanCommand {
  bool operator==(const FallbackEventScanCommand&) const = default;
};

struct SemanticQ8BuildCommand {
  std::string embeddings;
  std::string meta;
  std::string groups;
  std::string output_dir;
  bool numeric_groups = false;
  bool operator==(const SemanticQ8BuildCommand&) const = default;
};

struct SemanticQ8ServeCommand {
  std::optional<std::string> artifact;
  std::optional<std::string> groups;
  std::optional<std::string> set;
  bool operator==(const SemanticQ8ServeCommand&) const = default;
};

struct DescribeLockCommand {
  bool operator==(const DescribeLockCommand&) const = default;
};

struct RenderLockCommand {
  uint32_t pid = 0;
  std::string start;
  std::string token;
  std::string label;
  uint64_t time_ms = 0;
  bool operator==(const RenderLockCommand&) const = default;
};

struct HoldLockCommand {
  // Any non-empty bytes the system allows, not necessarily UTF-8.
  std::filesystem::path path;
  std::string label;
  uint64_t timeout_ms = 0;
  bool operator==(const HoldLockCommand&) const = default;
};

using LockContractCommand = std::variant<DescribeLockCommand, RenderLockCommand, HoldLockCommand>;

struct IndexLockContractCommand {
  LockContractCommand contract;
  bool operator==(const IndexLockContractCommand&) const = default;
};

using CliCommand =
    std::variant<IndexCommand, DetectCommand, StoresCommand, BoundaryRankCommand,
                 FallbackEventScanCommand, SemanticQ8BuildCommand, SemanticQ8ServeCommand,
                 IndexLockContractCommand>;

// The command tree: program "quorl-engine", version "0.3.0", every command and
// option with its help text; `__fallback-event-scan` and `index-lock-contract`
// are hidden from the help, as are `--audit` and `--agent` of `stores`.
std::unique_ptr<CLI::App> build_cli();

// What the process must do instead of running a command: write `out` to
// standard output and `err` to standard error, then exit with `status`
// (0 for help and version, 2 for a usage error).
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
  bool operator==(const CliExit&) const = default;
};

// Matches `args` (the first is the program's own path) against `build_cli`.
std::variant<CliCommand, CliExit> parse_args(std::span<const std::string> args);

// `parse_args` over the process arguments; on help, version or a usage error
// it writes the answer and ends the process.
CliCommand parse_cli(int argc, char** argv);

}  // namespace quorl::cli
