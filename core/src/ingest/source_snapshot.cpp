#include "ingest/source_snapshot.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <unordered_map>

#include "bytes.h"
#include "fs/file_identity.h"
#include "fs/state_files.h"
#include "ingest/change_token.h"
#include "ingest/registry.h"
#include "ingest/store_links.h"
#include "ingest_cache/agent_paths.h"
#include "ingest_cache/snapshot_agents.h"
#include "ingest_cache/stamped_pass_stages.h"
#include "text.h"
#include "text_hash.h"

namespace quorl {

namespace {

void put_issue(std::string& out, const SourceIssue& issue) {
  put_text(out, issue.agent);
  put_text(out, issue.path);
  put_text(out, issue.kind);
  put_text(out, issue.reason);
}

// One SourceFile record as it lies in the bytes; the texts view them.
struct SourceFileFields {
  std::string_view agent;
  std::string_view path;
  uint64_t len = 0;
  uint64_t modified_sec = 0;
  uint32_t modified_nsec = 0;
  ChangeToken change_token;
  std::optional<uint64_t> content_hash;
};

// The smallest SourceFile record: two empty texts, the numbers, a metadata
// token and an absent hash.
constexpr size_t MIN_SOURCE_FILE_LEN = 2 * TEXT_LEN_PREFIX + 2 * U64_LEN + U32_LEN + METADATA_TOKEN_LEN + 1;

SourceFileFields read_source_file_fields(ByteReader& r) {
  SourceFileFields f;
  f.agent = r.text_view();
  f.path = r.text_view();
  f.len = r.u64();
  f.modified_sec = r.u64();
  f.modified_nsec = r.u32();
  f.change_token = read_change_token(r);
  if (r.option_tag()) f.content_hash = r.u64();
  return f;
}

SourceFile read_source_file_record(ByteReader& r) {
  SourceFileFields f = read_source_file_fields(r);
  return SourceFile{std::string(f.agent), std::string(f.path), f.len,           f.modified_sec,
                    f.modified_nsec,      f.change_token,       f.content_hash};
}

SourceStatStamp stat_stamp_of(uint64_t len, uint64_t sec, uint32_t nsec, const ChangeToken& token, bool hashed) {
  constexpr uint64_t MAX = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  unsigned __int128 ns = static_cast<unsigned __int128>(sec) * 1'000'000'000u + nsec;
  int64_t mtime_ns = ns > MAX ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(ns);
  return SourceStatStamp{mtime_ns, len, token, hashed};
}

SourceIssue read_issue(ByteReader& r) {
  SourceIssue i;
  i.agent = r.text();
  i.path = r.text();
  i.kind = r.text();
  i.reason = r.text();
  return i;
}

AdapterSnapshot read_adapter(ByteReader& r, bool with_files) {
  AdapterSnapshot a;
  a.name = r.text();
  if (with_files) {
    a.files = read_list<SourceFile>(r, read_source_file_record);
  } else {
    const uint64_t n = r.count();
    // Readers that want only the issues and flags skip the paths unbuilt.
    for (uint64_t i = 0; i < n && r.ok(); ++i) read_source_file_fields(r);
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

// Decodes `bytes` into `view` in one pass, every text checked as the full
// decoder checks it; the path texts view `bytes`. False when the bytes do not
// decode. Neither version word is checked.
bool decode_view(std::string_view bytes, ingest_cache::SourceSnapshotView& view) {
  ByteReader r(bytes);
  r.u32();
  r.u32();
  r.text_view();
  const uint64_t adapters = r.count();
  for (uint64_t i = 0; i < adapters && r.ok(); ++i) {
    ingest_cache::SnapshotAgentView& agent = view.agents.emplace_back();
    agent.agent = r.text_view();
    const uint64_t files = r.count();
    // Sized once from the count, which the remaining bytes bound.
    agent.files.reserve(static_cast<size_t>(std::min<uint64_t>(files, r.remaining() / MIN_SOURCE_FILE_LEN)));
    for (uint64_t j = 0; j < files && r.ok(); ++j) {
      const SourceFileFields f = read_source_file_fields(r);
      agent.files.emplace_back(f.path, stat_stamp_of(f.len, f.modified_sec, f.modified_nsec, f.change_token,
                                                     f.content_hash.has_value()));
    }
    const uint64_t tokens = r.count();
    reserve_for(agent.tokens, tokens);
    for (uint64_t j = 0; j < tokens && r.ok(); ++j) {
      std::string_view id = r.text_view();
      std::string_view token = r.text_view();
      agent.tokens.emplace_back(id, token);
    }
    // Issues are counted, their four texts checked, nothing kept.
    agent.problems = static_cast<size_t>(r.count());
    for (uint64_t j = 0; j < agent.problems && r.ok(); ++j)
      for (int text = 0; text < 4; ++text) r.text_view();
    agent.finished = r.flag();
  }
  view.complete_flag = r.flag();
  return r.ok();
}

// One adapter's record as it lies in the bytes, its name first.
struct RecordBytes {
  std::string_view name;
  std::string_view bytes;
  bool complete = false;
};

// A snapshot cut into its header (both version words and the label) and its
// adapters' records, every text checked as the full decoder checks it. None
// when the bytes do not decode.
struct SnapshotRecords {
  uint32_t format_version = 0;
  std::string_view head;
  std::vector<RecordBytes> records;
};

std::optional<SnapshotRecords> snapshot_records(std::string_view bytes) {
  ByteReader r(bytes);
  SnapshotRecords out;
  out.format_version = r.u32();
  r.u32();
  r.text_view();
  out.head = bytes.substr(0, r.position());
  const uint64_t adapters = r.count();
  for (uint64_t i = 0; i < adapters && r.ok(); ++i) {
    const size_t start = r.position();
    RecordBytes& record = out.records.emplace_back();
    record.name = r.text_view();
    const uint64_t files = r.count();
    for (uint64_t j = 0; j < files && r.ok(); ++j) read_source_file_fields(r);
    const uint64_t tokens = r.count();
    for (uint64_t j = 0; j < tokens && r.ok(); ++j) {
      r.text_view();
      r.text_view();
    }
    const uint64_t issues = r.count();
    for (uint64_t j = 0; j < issues && r.ok(); ++j)
      for (int text = 0; text < 4; ++text) r.text_view();
    record.complete = r.flag();
    record.bytes = bytes.substr(start, r.position() - start);
  }
  r.flag();
  if (!r.ok()) return std::nullopt;
  return out;
}

// A snapshot of the given header and records, in that order; complete when
// every record is.
std::string join_records(std::string_view head, std::span<const RecordBytes> records) {
  size_t size = head.size() + U64_LEN + 1;
  for (const RecordBytes& record : records) size += record.bytes.size();
  std::string out;
  out.reserve(size);
  out.append(head);
  put_count(out, records.size());
  bool complete = true;
  for (const RecordBytes& record : records) {
    out.append(record.bytes);
    complete = complete && record.complete;
  }
  put_flag(out, complete);
  return out;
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
  // touches fresh pages. The files are sized exactly, the rest is small.
  size_t estimate = 64;
  for (const AdapterSnapshot& adapter : snapshot.adapters) {
    estimate += 64 + adapter.name.size();
    for (const SourceFile& file : adapter.files)
      estimate += encoded_text_len(file.agent) + encoded_text_len(file.path) + 8 + 8 + 4 +
                  serialized_change_token_len(file.change_token) + 1 + (file.content_hash ? 8 : 0);
    for (const auto& [id, token] : adapter.tokens) estimate += encoded_text_len(id) + encoded_text_len(token);
    for (const SourceIssue& issue : adapter.issues)
      estimate += 4 * TEXT_LEN_PREFIX + issue.agent.size() + issue.kind.size() + issue.path.size() + issue.reason.size();
  }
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
  // Another format version still gives its paths: the caller falls back to
  // this for a published snapshot its view refused.
  ingest_cache::SourceSnapshotView view;
  if (!decode_view(bytes, view)) return {};
  std::set<std::string, std::less<>> agents;
  SnapshotAgentsAndPaths out;
  out.decoded = true;
  ingest_cache::add_expected_sources(view, agents, out.paths);
  out.agents.insert(agents.begin(), agents.end());
  for (const ingest_cache::SnapshotAgentView& a : view.agents) out.recorded.insert(a.agent);
  return out;
}

namespace {

// The text of a path in which equal paths are equal (fs/path_components.h).
std::string component_text(std::string_view path) {
  auto normalized = ingest_cache::normalized_path_text(path);
  return normalized ? std::move(*normalized) : std::string(path);
}

// Something is at the path, or a link on the way to it may hide it.
bool still_there(const std::string& path) {
  auto meta = lstat_metadata(path);
  if (meta || meta.error().kind() != ErrorKind::not_found) return true;
  return ingest::store_root_link(path).has_value();
}

}  // namespace

std::optional<std::string> publication_inventory(std::string_view candidate, std::optional<std::string_view> previous,
                                                 std::span<const UnreadSource> unread) {
  auto out = decode_source_snapshot(candidate);
  if (!out) return std::nullopt;
  std::optional<SourceSnapshot> before;
  if (previous)
    if (auto decoded = decode_source_snapshot(*previous);
        decoded && decoded->format_version == SOURCE_SNAPSHOT_VERSION)
      before = std::move(*decoded);
  auto record_of = [](SourceSnapshot& s, std::string_view agent) -> AdapterSnapshot* {
    auto it = std::ranges::find_if(s.adapters, [&](const AdapterSnapshot& a) { return a.name == agent; });
    return it == s.adapters.end() ? nullptr : &*it;
  };
  // Taken in order, each unread source (but one read in part) drops the
  // files below it, and one that was served puts back those the last
  // inventory lists there; so a file below several stands as the last of
  // them that did either has it. Each record's unread sources by their
  // path's component text: those that drop, and the last one that drops or
  // serves. Files then look up the paths they start with, a few each, where
  // a scan per source would cost the square of a run's many broken files.
  struct Last {
    size_t at = 0;
    bool served = false;
  };
  struct Below {
    TextHashSet dropped;
    TextMap<Last> last;
    TextHashSet any;  // every unread source
    bool served = false;
  };
  std::vector<Below> below(out->adapters.size());
  for (size_t i = 0; i < unread.size(); ++i) {
    const UnreadSource& u = unread[i];
    AdapterSnapshot* now = record_of(*out, u.agent);
    if (!now) continue;
    if (u.served && !(before && record_of(*before, u.agent))) return std::nullopt;
    Below& b = below[now - out->adapters.data()];
    std::string text = component_text(u.path);
    if (!u.read_in_part) b.dropped.insert(text);
    b.any.insert(text);
    if (u.served || !u.read_in_part) b.last.insert_or_assign(std::move(text), Last{i, u.served});
    b.served = b.served || u.served;
    if (u.read_issue) now->issues.push_back(*u.read_issue);
  }
  for (size_t a = 0; a < out->adapters.size(); ++a) {
    const Below& b = below[a];
    AdapterSnapshot& now = out->adapters[a];
    if (!b.dropped.empty())
      std::erase_if(now.files, [&](const SourceFile& f) {
        bool dropped = false;
        ingest_cache::for_each_leading_path(component_text(f.path),
                                            [&](std::string_view p) { dropped = dropped || b.dropped.contains(p); });
        return dropped;
      });
    if (!b.served) continue;
    for (const SourceFile& f : record_of(*before, now.name)->files) {
      std::optional<Last> found;
      ingest_cache::for_each_leading_path(component_text(f.path), [&](std::string_view p) {
        if (auto it = b.last.find(p); it != b.last.end() && (!found || it->second.at > found->at)) found = it->second;
      });
      if (found && found->served) now.files.push_back(f);
    }
  }
  // An observation that met a problem is no proof that a source it no
  // longer lists is gone: a project list that cannot be read hides the
  // stores it names, whose rows the run keeps. Outside its unread sources,
  // each file the last inventory lists for such an agent stays listed as it
  // was while something is at its path; only a path found empty, with no
  // link on the way to hide it, proves a deletion, as it does to the passes.
  if (before)
    for (size_t a = 0; a < out->adapters.size(); ++a) {
      const Below& b = below[a];
      AdapterSnapshot& now = out->adapters[a];
      const AdapterSnapshot* was = b.any.empty() ? nullptr : record_of(*before, now.name);
      if (!was) continue;
      auto by_path = [](const SourceFile& x, const SourceFile& y) {
        if (int c = x.agent.compare(y.agent); c != 0) return c < 0;
        return compare_paths(std::string_view(x.path), std::string_view(y.path)) < 0;
      };
      std::ranges::sort(now.files, by_path);
      std::vector<SourceFile> kept;
      for (const SourceFile& f : was->files) {
        auto at = std::ranges::lower_bound(now.files, f, by_path);
        if (at != now.files.end() && !by_path(f, *at)) continue;
        bool unread = false;
        ingest_cache::for_each_leading_path(component_text(f.path),
                                            [&](std::string_view p) { unread = unread || b.any.contains(p); });
        if (!unread && still_there(f.path)) kept.push_back(f);
      }
      now.files.insert(now.files.end(), kept.begin(), kept.end());
    }
  out->complete = true;
  for (AdapterSnapshot& a : out->adapters) {
    std::ranges::sort(a.files);
    a.files.erase(std::unique(a.files.begin(), a.files.end()), a.files.end());
    std::ranges::sort(a.issues);
    a.issues.erase(std::unique(a.issues.begin(), a.issues.end()), a.issues.end());
    a.complete = a.complete && a.issues.empty();
    out->complete = out->complete && a.complete;
  }
  auto encoded = encode_source_snapshot(*out);
  if (!encoded) return std::nullopt;
  return std::move(*encoded);
}

std::string listed_as_before(std::string_view observation, std::optional<std::string_view> previous) {
  auto out = decode_source_snapshot(observation);
  if (!out) return std::string(observation);
  std::optional<SourceSnapshot> before;
  if (previous)
    if (auto decoded = decode_source_snapshot(*previous);
        decoded && decoded->format_version == SOURCE_SNAPSHOT_VERSION)
      before = std::move(*decoded);
  for (AdapterSnapshot& a : out->adapters) {
    std::unordered_map<std::string_view, const SourceFile*> files;
    std::unordered_map<std::string_view, std::string_view> tokens;
    if (before)
      if (auto it = std::ranges::find_if(before->adapters, [&](const AdapterSnapshot& b) { return b.name == a.name; });
          it != before->adapters.end()) {
        for (const SourceFile& f : it->files) files.emplace(f.path, &f);
        for (const auto& [id, token] : it->tokens) tokens.emplace(id, token);
      }
    for (SourceFile& f : a.files) {
      auto was = files.find(f.path);
      if (was != files.end() && was->second->agent == f.agent) {
        f = *was->second;
      } else {
        f.len = 0;
        f.modified_sec = 0;
        f.modified_nsec = 0;
        f.change_token = ChangeToken{};
        f.content_hash.reset();
      }
    }
    for (auto& [id, token] : a.tokens) {
      auto was = tokens.find(id);
      token = was != tokens.end() ? std::string(was->second) : std::string();
    }
    std::ranges::sort(a.files);
    a.files.erase(std::unique(a.files.begin(), a.files.end()), a.files.end());
    std::ranges::sort(a.tokens);
  }
  auto encoded = encode_source_snapshot(*out);
  return encoded ? std::move(*encoded) : std::string(observation);
}

std::string with_others_carried(std::string own, std::string_view previous) {
  auto now = snapshot_records(own);
  auto before = snapshot_records(previous);
  if (!now || !before || before->format_version != SOURCE_SNAPSHOT_VERSION) return own;
  std::vector<RecordBytes> records = now->records;
  for (const RecordBytes& record : before->records)
    if (std::ranges::none_of(now->records, [&](const RecordBytes& r) { return r.name == record.name; }))
      records.push_back(record);
  if (records.size() == now->records.size()) return own;
  std::ranges::stable_sort(records, {}, &RecordBytes::name);
  return join_records(now->head, records);
}

std::string empty_publication_inventory() {
  SourceSnapshot none;
  none.label = "all";
  for (std::string_view name : selected_adapter_names("all")) none.adapters.emplace_back().name = name;
  std::ranges::sort(none.adapters, {}, &AdapterSnapshot::name);
  // Names and empty lists only: nothing here can fail to encode.
  return *encode_source_snapshot(none);
}

std::string observed_records(std::string_view inventory) {
  ByteReader head(inventory);
  const uint32_t version = head.u32();
  head.u32();
  const std::string_view label = head.text_view();
  // Every record is the observation of a run of all agents.
  if (!head.ok() || version != SOURCE_SNAPSHOT_VERSION || label == "all") return std::string(inventory);
  const std::vector<std::string_view> observed = selected_adapter_names(label);
  auto all = snapshot_records(inventory);
  if (observed.empty() || !all) return std::string(inventory);
  std::vector<RecordBytes> kept;
  for (const RecordBytes& record : all->records)
    if (std::ranges::find(observed, record.name) != observed.end()) kept.push_back(record);
  if (kept.size() == all->records.size()) return std::string(inventory);
  return join_records(all->head, kept);
}

SourceStatStamp source_stat_stamp(const SourceFile& file) {
  return stat_stamp_of(file.len, file.modified_sec, file.modified_nsec, file.change_token, file.content_hash.has_value());
}

ingest_cache::SourceSnapshotView source_snapshot_view(std::shared_ptr<const std::string> bytes) {
  ingest_cache::SourceSnapshotView view;
  if (!bytes || !decode_view(*bytes, view) || read_u32_at(*bytes, 0) != SOURCE_SNAPSHOT_VERSION) {
    ingest_cache::SourceSnapshotView failed;
    failed.failed = true;
    return failed;
  }
  view.texts.push_back(std::move(bytes));
  return view;
}

ingest_cache::SourceSnapshotView source_snapshot_view(std::string bytes) {
  return source_snapshot_view(std::make_shared<const std::string>(std::move(bytes)));
}

}  // namespace quorl
