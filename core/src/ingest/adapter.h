#pragma once
// The interface every agent adapter implements, and the small records that
// cross it. Adapters carry no state: each is a constant object shared by every
// thread, so every operation must be callable concurrently without locking.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.h"
#include "model.h"

namespace quorl {

class IngestCache;  // the run's parse cache handle

// How an adapter detects change; stored as one byte.
enum class Fingerprint : uint8_t { Stat = 0, Token = 1, Always = 2 };

// How completely a source was read; stored as one byte. Merging keeps the
// strongest: Invalid, then Skipped, then Partial, then Complete.
enum class ReadOutcome : uint8_t { Complete = 0, Invalid = 1, Skipped = 2, Partial = 3 };

constexpr int read_outcome_strength(ReadOutcome o) {
  switch (o) {
    case ReadOutcome::Invalid: return 3;
    case ReadOutcome::Skipped: return 2;
    case ReadOutcome::Partial: return 1;
    case ReadOutcome::Complete: return 0;
  }
  return 0;
}
constexpr ReadOutcome merge_read_outcome(ReadOutcome a, ReadOutcome b) {
  return read_outcome_strength(a) >= read_outcome_strength(b) ? a : b;
}

// A problem met while reading one source; `kind` is an issue code such as
// "source-read-failed" or "unsupported-link".
struct SourceReadIssue {
  std::string agent;
  std::string path;
  std::string kind;
  std::string reason;
  // What went unread for want of `path`, where that lies elsewhere (a store
  // whose read a file beside it held back); empty: `path` itself. The run
  // weighs this scope's rows and names `path`.
  std::string scope = {};

  const std::string& unread() const { return scope.empty() ? path : scope; }

  bool operator==(const SourceReadIssue&) const = default;
  auto operator<=>(const SourceReadIssue&) const = default;
};

struct CollectResult {
  std::vector<Message> messages;
  std::vector<Event> events;
};

// The issue code of a source whose content cannot be used (not JSON, or
// JSON of the wrong shape), as opposed to one that cannot be read at all.
inline constexpr std::string_view SOURCE_INVALID_KIND = "source-invalid";

// Why a read refused replacement, as the parser that met it says: the issue
// recorded for the source in place of the pass's general one, so that the
// record names what the warning line named.
struct ReadCause {
  std::string kind;
  std::string reason;

  bool operator==(const ReadCause&) const = default;
};

// What one read of a single source yields: its rows, how completely it was
// read and, for a read that refused replacement, why, where the parser knows.
struct ParsedSource {
  std::vector<Message> messages;
  std::vector<Event> events;
  ReadOutcome outcome = ReadOutcome::Complete;
  std::optional<ReadCause> cause = std::nullopt;
};

struct CollectReport {
  std::vector<Message> messages;
  std::vector<Event> events;
  ReadOutcome outcome = ReadOutcome::Complete;
  std::vector<SourceReadIssue> issues;
  // Sessions read whole whose rows are in doubt (kimi's project, while its
  // settings cannot be read): the last good rows of such a session win, and
  // these are published only for a session that has none.
  std::vector<Message> provisional_messages = {};
  std::vector<Event> provisional_events = {};
};

// Per-conversation change tokens of a store.
// The kind of a token census's issue, which discovery records without
// saying it: the store's collection says the cause.
inline constexpr std::string_view CENSUS_UNREADABLE_KIND = "source-unreadable";
// A directory, device, pipe or socket where a source file would be: not read
// by rule, named by the walk that meets it.
inline constexpr std::string_view UNSUPPORTED_FILE_TYPE = "unsupported-file-type";
inline constexpr std::string_view DIRECTORY_NOT_A_SOURCE = "source is a directory, not a file";
inline constexpr std::string_view NOT_A_FILE_OR_DIRECTORY = "source is not a regular file or directory";

struct TokenSnapshot {
  struct Tokens {
    std::vector<std::pair<std::string, std::string>> pairs;  // (id, token)
    bool operator==(const Tokens&) const = default;
  };
  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  struct Unreadable {
    // What held the census back: a source that could not be read, or one
    // that is not read by rule (a link, a directory in a file's place), whose
    // issue the census gives in the walk's own kind and words.
    struct Source {
      std::filesystem::path path;
      std::string reason;
      std::string_view kind = CENSUS_UNREADABLE_KIND;
      bool operator==(const Source&) const = default;
    };
    std::vector<Source> pairs;
    bool operator==(const Unreadable&) const = default;
  };
  std::variant<Tokens, Empty, Unreadable> form;

  bool operator==(const TokenSnapshot&) const = default;
};

inline constexpr std::string_view TOKEN_SNAPSHOT_UNAVAILABLE = "conversation token snapshot unavailable";

class Adapter {
 public:
  virtual ~Adapter() = default;

  // 1. The agent name, stored in every Message, Event and per-agent key.
  virtual std::string_view name() const = 0;
  // 2.
  virtual Fingerprint fingerprint() const = 0;
  // 3. Every current message of the agent and the events of sessions read anew.
  virtual Result<CollectResult> collect(IngestCache& cache) const = 0;
  // 4. Default: collect, outcome Complete, no issues.
  virtual Result<CollectReport> collect_reported(IngestCache& cache) const;
  // 5. Directories or database files holding the agent's content.
  virtual std::vector<std::filesystem::path> source_roots() const = 0;
  // 6.
  virtual bool is_source(const std::filesystem::path& path) const = 0;
  // 7. Roots of the preflight scan; source_roots unless side files live elsewhere.
  virtual std::vector<std::filesystem::path> watch_roots() const { return source_roots(); }
  // 8.
  virtual bool is_watched(const std::filesystem::path& path) const { return is_source(path); }
  // 9. Default: Unreadable with (store_root, "conversation token snapshot unavailable").
  virtual TokenSnapshot token_snapshot() const;
  // 10. Same default.
  virtual TokenSnapshot intake_token_snapshot() const;
  // 11. The agent's primary store location.
  virtual std::filesystem::path store_root() const = 0;
};

}  // namespace quorl
