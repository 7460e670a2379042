#include "ingest/stores/audit.h"

#include <algorithm>
#include <utility>

#include "bytes.h"
#include "fs/path_components.h"
#include "ingest/discovery.h"
#include "ingest/registry.h"
#include "ingest/source_health.h"
#include "ingest/stores/documents.h"
#include "ingest/stores/path_walk.h"
#include "printable.h"
#include "text.h"

namespace quorl {

namespace {

constexpr std::string_view IDENTITY_DOMAIN = "quorl-source-audit-identity-v1";
constexpr std::string_view BOUNDARY_DOMAIN = "quorl-store-audit-boundary-v1";
constexpr std::string_view AUDIT_LABEL_PREFIX = "audit:";

// Health issues of another agent do not belong in a one-agent audit.
bool selected_issue(const json::Value& issue, std::string_view selection) {
  if (selection == "all") return true;
  const std::string* agent = issue.string_member("agent");
  return agent && (*agent == "all" || *agent == selection);
}

}  // namespace

bool audit_file_less(const AuditFileRecord& a, const AuditFileRecord& b) {
  if (int c = a.agent.compare(b.agent); c != 0) return c < 0;
  if (int c = compare_paths(a.path, b.path); c != 0) return c < 0;
  if (int c = a.stat_key.compare(b.stat_key); c != 0) return c < 0;
  return a.identity < b.identity;
}

bool audit_identity_eq(const AuditFileRecord& a, const AuditFileRecord& b) {
  return a.agent == b.agent && paths_equal(a.path, b.path) && a.stat_key == b.stat_key && a.identity == b.identity;
}

std::string audit_stat_key(const SourceFile& file) {
  return "s:" + std::to_string(saturating_epoch_ms(file.modified_sec, file.modified_nsec)) + ":" +
         std::to_string(file.len);
}

Result<Sha256Digest> source_audit_identity(const SourceFile& file) {
  std::string record;
  if (auto encoded = serialize_source_file(record, file); !encoded) return fail(std::move(encoded).error());
  std::string length;
  put_u64(length, record.size());
  Sha256 digest;
  digest.update(IDENTITY_DOMAIN).update_u8(0).update(length).update(record);
  return digest.finish();
}

Result<AuditProjection> audit_projection(std::string_view snapshot_bytes) {
  auto snapshot = decode_source_snapshot(snapshot_bytes);
  if (!snapshot) return fail("current source snapshot could not be decoded");
  if (snapshot->format_version != SOURCE_SNAPSHOT_VERSION || !snapshot->label.starts_with(AUDIT_LABEL_PREFIX)) {
    return fail("source snapshot is not an audit projection");
  }

  AuditProjection out;
  for (AdapterSnapshot& entry : snapshot->adapters) {
    const Adapter* adapter = find_adapter(entry.name);
    if (adapter == nullptr) {
      out.issues.push_back({entry.name, "<registry>", "adapter-unregistered",
                            "audit snapshot names an adapter outside the current registry"});
    } else {
      for (const SourceFile& file : entry.files) {
        // Watched side files (settings, task lists, write-ahead logs) are not content.
        if (!adapter->is_source(file.path)) continue;
        // Fails for a path that is no UTF-8, which the record cannot hold.
        auto identity = source_audit_identity(file);
        if (!identity) {
          out.issues.push_back({entry.name, display_path(file.path), "identity-unavailable",
                                "content source identity could not be serialized"});
          continue;
        }
        out.files.push_back({entry.name, file.path, audit_stat_key(file), *identity});
      }
    }
    for (auto& [id, token] : entry.tokens) out.tokens.push_back({entry.name, std::move(id), std::move(token)});
    for (SourceIssue& issue : entry.issues) out.issues.push_back(std::move(issue));
  }

  std::sort(out.files.begin(), out.files.end(), audit_file_less);
  out.files.erase(std::unique(out.files.begin(), out.files.end(), audit_identity_eq), out.files.end());
  std::sort(out.tokens.begin(), out.tokens.end());
  out.tokens.erase(std::unique(out.tokens.begin(), out.tokens.end()), out.tokens.end());
  std::sort(out.issues.begin(), out.issues.end());
  out.issues.erase(std::unique(out.issues.begin(), out.issues.end()), out.issues.end());
  out.complete = snapshot->complete && out.issues.empty();
  return out;
}

std::vector<json::Value> audit_health_issues(std::vector<json::Value> issues, std::string_view record_path,
                                             std::string_view selection) {
  for (json::Value& issue : issues) {
    if (!issue.is_object()) {
      issue = health_record(std::string(record_path), "source health record has a non-object issue");
      continue;
    }
    const std::string* agent = issue.string_member("agent");
    const std::string* path = issue.string_member("path");
    const std::string* kind = issue.string_member("kind");
    const std::string* reason = issue.string_member("reason");
    if (!agent || !path || !kind || !reason) {
      issue = health_record(std::string(record_path), "source health record has an invalid issue entry");
      continue;
    }
    // Members beyond the four are not the audit's to show.
    issue = source_issue_json(*agent, *kind, *path, *reason);
  }
  json::sort_unique_by_text(issues);
  std::erase_if(issues, [&](const json::Value& issue) { return !selected_issue(issue, selection); });
  return issues;
}

Result<json::Value> store_audit_boundary(std::string_view snapshot, std::string_view selection,
                                         AuditProjection projection, std::vector<json::Value> health) {
  std::erase_if(health, [&](const json::Value& issue) { return !selected_issue(issue, selection); });
  std::vector<std::string> health_texts = json::sort_unique_by_text(health);

  std::string health_text = "[";
  for (size_t i = 0; i < health_texts.size(); ++i) {
    if (i > 0) health_text += ',';
    health_text += health_texts[i];
  }
  health_text += ']';
  std::string snapshot_len, health_len;
  put_u64(snapshot_len, snapshot.size());
  put_u64(health_len, health_text.size());
  Sha256 boundary;
  boundary.update(BOUNDARY_DOMAIN)
      .update_u8(0)
      .update(snapshot_len)
      .update(snapshot)
      .update(health_len)
      .update(health_text);

  std::vector<json::Value> issues;
  issues.reserve(projection.issues.size() + health.size());
  for (SourceIssue& issue : projection.issues) {
    issues.push_back(source_issue_json(issue));
  }
  json::Value::Array paths;
  paths.reserve(projection.files.size());
  for (size_t i = 0; i < projection.files.size(); ++i) {
    AuditFileRecord& file = projection.files[i];
    if (!is_valid_utf8(file.path.native())) {
      // The file still counts through the snapshot bytes in the boundary digest.
      issues.push_back(source_issue_json(file.agent, "path-unrepresentable",
                                         "<unrepresentable-source-path:" + std::to_string(i) + ">",
                                         "content path is not valid Unicode; its exact native identity remains in "
                                         "the boundary digest"));
      continue;
    }
    json::Value object = json::Value::object();
    object["identity_sha256"] = to_hex(file.identity);
    object["name"] = std::move(file.agent);
    object["path"] = file.path.native();
    object["stat_key"] = std::move(file.stat_key);
    paths.push_back(std::move(object));
  }
  json::Value::Array tokens;
  tokens.reserve(projection.tokens.size());
  for (AuditTokenRecord& token : projection.tokens) {
    json::Value object = json::Value::object();
    object["id"] = std::move(token.id);
    object["key"] = std::move(token.token);
    object["name"] = std::move(token.agent);
    tokens.push_back(std::move(object));
  }
  for (json::Value& issue : health) issues.push_back(std::move(issue));
  json::sort_unique_by_text(issues);

  json::Value document = json::Value::object();
  document["boundary_sha256"] = to_hex(boundary.finish());
  document["complete"] = projection.complete && issues.empty();
  document["issues"] = json::Value::Array(std::move(issues));
  document["paths"] = std::move(paths);
  document["schema"] = "quorl.store-audit";
  document["selection"] = selection;
  document["snapshot_sha256"] = sha256_hex(snapshot);
  document["tokens"] = std::move(tokens);
  document["version"] = 1;
  return document;
}

Result<std::string> bounded_audit_output(const json::Value& document) {
  std::string out = document.dump();
  if (out.size() >= STORE_AUDIT_OUTPUT_LIMIT) {
    return fail("audit store snapshot output exceeds the " + std::to_string(STORE_AUDIT_OUTPUT_LIMIT) + " byte limit");
  }
  out += '\n';
  return out;
}

Result<std::string> store_audit_output(std::string_view selection) {
  std::string label = std::string(AUDIT_LABEL_PREFIX) + std::string(selection);
  auto snapshot = discover_sources(selection, label, true);
  if (!snapshot) return fail(std::move(snapshot).error());
  StoresHealth health = read_stores_health();
  std::vector<json::Value> health_issues = audit_health_issues(std::move(health.issues), health.record_path, selection);
  auto projection = audit_projection(*snapshot);
  if (!projection) return fail(std::move(projection).error());
  auto document = store_audit_boundary(*snapshot, selection, std::move(*projection), std::move(health_issues));
  if (!document) return fail(std::move(document).error());
  return bounded_audit_output(*document);
}

}  // namespace quorl
