#pragma once
// The audit boundary of `stores --audit`: one versioned, digest-sealed
// document of which content files and conversation tokens the selected
// adapters have, which issues stand in the way, and whether that picture is
// complete. Two audits of unchanged stores with the same health record give
// equal digests; the digests cover files whose paths cannot be shown as text.
//
// Document members, in the order written (key order, compact, one newline):
//
//   boundary_sha256  SHA-256 of "quorl-store-audit-boundary-v1", a zero byte,
//                    u64 LE n, the n snapshot bytes, u64 LE m and the m bytes
//                    of the health text (the compact array of the health
//                    issues, "[]" when there is none), lowercase hex
//   complete         the projection is complete and no issue remains
//   issues           {agent, kind, path, reason}, sorted by their compact text,
//                    no duplicates: the projection's, one per file path that
//                    is no UTF-8 ("path-unrepresentable"), and the health issues
//   paths            {identity_sha256, name, path, stat_key} per content file
//   schema           "quorl.store-audit"
//   selection        the --agent value, "all" by default
//   snapshot_sha256  SHA-256 of the snapshot bytes alone, lowercase hex
//   tokens           {id, key, name} per conversation token
//   version          1

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "digest.h"
#include "error.h"
#include "ingest/source_snapshot.h"
#include "json/writer.h"

namespace quorl {

// The audit document with its newline may take this many bytes at most.
inline constexpr size_t STORE_AUDIT_OUTPUT_LIMIT = 8'388'608;

struct AuditFileRecord {
  std::string agent;
  std::filesystem::path path;  // native bytes; the projection puts only UTF-8 here
  std::string stat_key;
  Sha256Digest identity{};

  bool operator==(const AuditFileRecord&) const = default;
};

struct AuditTokenRecord {
  std::string agent;
  std::string id;  // an intake token id
  std::string token;

  auto operator<=>(const AuditTokenRecord&) const = default;
  bool operator==(const AuditTokenRecord&) const = default;
};

struct AuditProjection {
  std::vector<AuditFileRecord> files;
  std::vector<AuditTokenRecord> tokens;
  std::vector<SourceIssue> issues;
  bool complete = true;
};

// Canonical file order: agent, path component by component, stat key,
// identity; equal in all four is `audit_identity_eq`.
bool audit_file_less(const AuditFileRecord& a, const AuditFileRecord& b);
bool audit_identity_eq(const AuditFileRecord& a, const AuditFileRecord& b);

// "s:{mtime_ms}:{len}" of a snapshot record, the milliseconds saturating at
// the largest u64.
std::string audit_stat_key(const SourceFile& file);

// SHA-256 of "quorl-source-audit-identity-v1", a zero byte, u64 LE n and the
// n bytes of the record's snapshot encoding: any change of the record changes
// it. Fails only for a record that cannot be encoded (a path that is no UTF-8).
Result<Sha256Digest> source_audit_identity(const SourceFile& file);

// The projection of a snapshot that discovery took for an audit (format 11,
// label "audit:..."); fails with "current source snapshot could not be
// decoded" or "source snapshot is not an audit projection". Files that the
// adapter does not count as content are left out; an entry outside the
// registry and a file without an identity become issues
// ("adapter-unregistered", "identity-unavailable"), each making it incomplete.
Result<AuditProjection> audit_projection(std::string_view snapshot);

// The health issues as the audit takes them: each reduced to its four text
// members (or replaced by the health record of `record_path` when it has no
// such four), sorted by compact text without duplicates, and, unless
// `selection` is "all", only those of agent "all" or the selected one.
std::vector<json::Value> audit_health_issues(std::vector<json::Value> issues, std::string_view record_path,
                                             std::string_view selection);

// The document over the snapshot bytes, the projection and the health issues
// (filtered by selection, sorted and de-duplicated again here).
Result<json::Value> store_audit_boundary(std::string_view snapshot, std::string_view selection,
                                         AuditProjection projection, std::vector<json::Value> health);

// The compact document with its newline; fails with "audit store snapshot
// output exceeds the 8388608 byte limit" when that would not fit the limit.
Result<std::string> bounded_audit_output(const json::Value& document);

// The whole audit of `selection` ("all" or one adapter name): discovery with
// intake token ids, the health record of the data directory, the projection
// and the document, as the bytes to print. Fails for an unknown agent before
// anything else is looked at.
Result<std::string> store_audit_output(std::string_view selection);

}  // namespace quorl
