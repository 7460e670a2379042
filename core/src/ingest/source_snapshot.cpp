#include "ingest/source_snapshot.h"

#include <limits>

#include "bytes.h"
#include "fs/state_files.h"
#include "ingest/change_token.h"
#include "ingest_cache/snapshot_agents.h"
#include "text.h"

namespace quorl {

namespace {

void put_issue(std::string& out, const SourceIssue& issue) {
  put_text(out, issue.agent);
  put_text(out, issue.path);
  put_text(out, issue.kind);
  put_text(out, issue.reason);
}

SourceFile read_source_file_record(ByteReader& r) {
  SourceFile f;
  f.agent = r.text();
  f.path = r.text();
  f.len = r.u64();
  f.modified_sec = r.u64();
  f.modified_nsec = r.u32();
  f.change_token = read_change_token(r);
  if (r.option_tag()) f.content_hash = r.u64();
  return f;
}

SourceIssue read_issue(ByteReader& r) {
  SourceIssue i;
  i.agent = r.text();
  i.path = r.text();
  i.kind = r.text();
  i.reason = r.text();
  return i;
}

// Reads past one SourceFile without building it: readers that want only the
// issues and flags of a snapshot of many thousand files skip the paths.
void skip_source_file_record(ByteReader& r) {
  r.text_view();
  r.text_view();
  r.u64();
  r.u64();
  r.u32();
  read_change_token(r);
  if (r.option_tag()) r.u64();
}

AdapterSnapshot read_adapter(ByteReader& r, bool with_files) {
  AdapterSnapshot a;
  a.name = r.text();
  if (with_files) {
    a.files = read_list<SourceFile>(r, read_source_file_record);
  } else {
    const uint64_t n = r.count();
    for (uint64_t i = 0; i < n && r.ok(); ++i) skip_source_file_record(r);
  }
  a.tokens = read_list<std::pair<std::string, std::string>>(r, [](ByteReader& rr) {
    std::string id = rr.text();
    std::string token = rr.text();
    return std::pair{std::move(id), std::move(token)};
  });
  a.issues = read_list<SourceIssue>(r, read_issue);
  a.complete = r.flag();
  return a;
}

Result<SourceSnapshot> decode_snapshot(std::string_view bytes, bool with_files) {
  ByteReader r(bytes);
  SourceSnapshot s;
  s.format_version = r.u32();
  s.cache_schema = r.u32();
  s.label = r.text();
  s.adapters = read_list<AdapterSnapshot>(r, [&](ByteReader& rr) { return read_adapter(rr, with_files); });
  s.complete = r.flag();
  if (auto ok = r.status(); !ok) return fail(std::move(ok).error().context("cannot decode source snapshot"));
  return s;
}

}  // namespace

std::strong_ordering operator<=>(const SourceFile& a, const SourceFile& b) {
  if (auto c = a.agent <=> b.agent; c != 0) return c;
  if (int c = compare_paths(std::string_view(a.path), std::string_view(b.path)); c != 0)
    return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  if (auto c = a.len <=> b.len; c != 0) return c;
  if (auto c = a.modified_sec <=> b.modified_sec; c != 0) return c;
  if (auto c = a.modified_nsec <=> b.modified_nsec; c != 0) return c;
  if (auto c = a.change_token <=> b.change_token; c != 0) return c;
  return a.content_hash <=> b.content_hash;
}

Status serialize_source_file(std::string& out, const SourceFile& file) {
  if (!is_valid_utf8(file.path)) return fail(invalid_utf8_path_error());
  put_text(out, file.agent);
  put_text(out, file.path);
  put_u64(out, file.len);
  put_u64(out, file.modified_sec);
  put_u32(out, file.modified_nsec);
  serialize_change_token(out, file.change_token);
  put_option_tag(out, file.content_hash.has_value());
  if (file.content_hash) put_u64(out, *file.content_hash);
  return {};
}

Result<std::string> encode_source_snapshot(const SourceSnapshot& snapshot) {
  // Grown once: a snapshot of many files is megabytes, and each doubling
  // touches fresh pages.
  size_t estimate = 64;
  for (const AdapterSnapshot& adapter : snapshot.adapters)
    for (const SourceFile& file : adapter.files) estimate += file.agent.size() + file.path.size() + 80;
  std::string out;
  out.reserve(estimate);
  put_u32(out, snapshot.format_version);
  put_u32(out, snapshot.cache_schema);
  put_text(out, snapshot.label);
  put_count(out, snapshot.adapters.size());
  for (const AdapterSnapshot& adapter : snapshot.adapters) {
    put_text(out, adapter.name);
    put_count(out, adapter.files.size());
    for (const SourceFile& file : adapter.files) {
      if (auto ok = serialize_source_file(out, file); !ok) return fail(std::move(ok).error());
    }
    put_count(out, adapter.tokens.size());
    for (const auto& [id, token] : adapter.tokens) {
      put_text(out, id);
      put_text(out, token);
    }
    put_count(out, adapter.issues.size());
    for (const SourceIssue& issue : adapter.issues) put_issue(out, issue);
    put_flag(out, adapter.complete);
  }
  put_flag(out, snapshot.complete);
  return out;
}

Result<SourceSnapshot> decode_source_snapshot(std::string_view bytes) { return decode_snapshot(bytes, true); }

std::vector<SourceIssue> snapshot_issues(std::string_view bytes) {
  auto snapshot = decode_snapshot(bytes, false);
  std::vector<SourceIssue> out;
  if (!snapshot) return out;
  for (const AdapterSnapshot& adapter : snapshot->adapters) {
    out.insert(out.end(), adapter.issues.begin(), adapter.issues.end());
  }
  return out;
}

bool snapshot_complete(std::string_view bytes) {
  auto snapshot = decode_snapshot(bytes, false);
  return snapshot && snapshot->format_version == SOURCE_SNAPSHOT_VERSION && snapshot->complete;
}

SnapshotAgentsAndPaths snapshot_agents_and_paths(std::string_view bytes) {
  auto snapshot = decode_source_snapshot(bytes);
  if (!snapshot) return {};
  return ingest_cache::current_snapshot_agents(snapshot->adapters);
}

SourceStatStamp source_stat_stamp(const SourceFile& file) {
  constexpr uint64_t MAX = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  unsigned __int128 ns = static_cast<unsigned __int128>(file.modified_sec) * 1'000'000'000u + file.modified_nsec;
  int64_t mtime_ns = ns > MAX ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(ns);
  return SourceStatStamp{mtime_ns, file.len, file.change_token, file.content_hash.has_value()};
}

ingest_cache::SourceSnapshotView source_snapshot_view(std::string_view bytes) {
  ingest_cache::SourceSnapshotView view;
  auto decoded = decode_source_snapshot(bytes);
  if (!decoded || decoded->format_version != SOURCE_SNAPSHOT_VERSION) {
    view.failed = true;
    return view;
  }
  view.complete_flag = decoded->complete;
  view.agents.reserve(decoded->adapters.size());
  for (AdapterSnapshot& a : decoded->adapters) {
    ingest_cache::SnapshotAgentView agent;
    agent.agent = std::move(a.name);
    agent.files.reserve(a.files.size());
    for (SourceFile& f : a.files) agent.files.emplace_back(std::move(f.path), source_stat_stamp(f));
    agent.tokens = std::move(a.tokens);
    agent.problems = a.issues.size();
    agent.finished = a.complete;
    view.agents.push_back(std::move(agent));
  }
  return view;
}

}  // namespace quorl
