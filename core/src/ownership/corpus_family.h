#pragma once
// Observations of the `corpus.db` family: the database and its sidecars
// "-journal", "-wal" and "-shm". The ownership code never trusts one look at
// them: it takes an edge read of every member (length, times, change token,
// first and last 512 bytes) before and after each read or copy, and treats any
// difference as a writer at work. A probe reads at most 1024 bytes per file,
// whatever the database's size.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/source_read.h"

namespace quorl::ownership {

// An edge read: what `read_plain_file_checked` gives for a file that exists.
using EdgeRead = FileEdges;
inline constexpr uint64_t FAMILY_EDGE_BYTES = 512;

// One entry per file of a probed list, in list order; absent files are empty.
using FamilyProbe = std::vector<std::optional<EdgeRead>>;

inline constexpr std::string_view CORPUS_DB_FILE = "corpus.db";
inline constexpr std::string_view SIDECAR_SUFFIXES[] = {"-journal", "-wal", "-shm"};

// `db` with `suffix` appended to its last component's bytes.
std::filesystem::path with_suffix(const std::filesystem::path& db, std::string_view suffix);

// Length, modification time, change token, head and tail all equal.
bool file_identity_eq(const EdgeRead& a, const EdgeRead& b);
// Same length and, position by position, both absent or both present and equal.
bool edge_reads_eq(const FamilyProbe& a, const FamilyProbe& b);

// The three sidecars, or "corpus.db sidecar ownership is unreadable at {path}: {error}".
std::expected<FamilyProbe, std::string> probe_corpus_sidecars(const std::filesystem::path& db);
// The database, then its sidecars, or "cannot inspect corpus.db ownership member {path}: {error}".
std::expected<FamilyProbe, std::string> probe_corpus_family(const std::filesystem::path& db);

}  // namespace quorl::ownership
