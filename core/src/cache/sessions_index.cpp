#include "cache/sessions_index.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "console.h"
#include "digest.h"
#include "fs/atomic_writer.h"
#include "fs/state_files.h"
#include "json/reader.h"
#include "json/writer.h"
#include "printable.h"
#include "text.h"

namespace quorl {

namespace {

constexpr std::string_view FAMILY_DOMAIN = "quorl-session-family-v1";

// Rows are rendered in blocks of this many, a window of blocks at a time.
constexpr size_t SESSIONS_BLOCK_ROWS = 1024;
constexpr size_t SESSIONS_WINDOW = 16;

// As much of a published sessions.jsonl as the fallback scan reads.
constexpr uint64_t PUBLISHED_SESSIONS_LIMIT = uint64_t{1} << 30;

// Bytes of the family stream fed to the hashes at a time.
constexpr size_t FAMILY_BLOCK = 64 * 1024;

// len(text) as u64 little-endian, then the text.
void append_text(std::string& out, std::string_view text) {
  char le[8];
  for (size_t i = 0; i < 8; ++i) le[i] = static_cast<char>(static_cast<uint64_t>(text.size()) >> (8 * i));
  out.append(le, 8);
  out.append(text);
}

void append_first_text(std::string& out, std::string_view text) {
  uint64_t chars = 0;
  bool in_word = false, any_word = false;
  for (size_t i = 0; i < text.size() && chars < FIRST_TEXT_CHARS;) {
    const size_t at = i;
    const char32_t c = next_char(text, i);
    if (is_white_space(c)) {
      in_word = false;
      continue;
    }
    if (!in_word && any_word) {
      out.push_back(' ');
      if (++chars == FIRST_TEXT_CHARS) break;
    }
    in_word = any_word = true;
    out.append(text.substr(at, i - at));
    ++chars;
  }
}

}  // namespace

std::string first_text_of(std::string_view text) {
  std::string out;
  append_first_text(out, text);
  return out;
}

void append_first_text_json(std::string& out, std::string_view text) {
  thread_local std::string words;
  words.clear();
  append_first_text(words, text);
  json::append_string(out, words);
}

namespace {

// One session's messages as runs of consecutive messages, visited in list
// order; fills `a` and counts parent conflicts, remembering the first one.
struct GroupConflicts {
  uint64_t count = 0;
  size_t first = SIZE_MAX;  // list position of the first conflicting message
};

}  // namespace

SessionAggregates aggregate_sessions(std::span<const Message> messages) {
  std::string notes;
  SessionAggregates sessions = aggregate_sessions(messages, notes);
  if (!notes.empty()) write_stderr(notes);
  return sessions;
}

SessionAggregates aggregate_sessions(std::span<const Message> messages, std::string& notes) {
  // Runs of consecutive messages of one session (they mostly come together),
  // sorted by session id and then by position: each id's messages are then
  // visited in list order, and no node is made per session.
  struct Run {
    std::string_view session;
    size_t begin, end;
  };
  std::vector<Run> runs;
  for (size_t i = 0; i < messages.size(); ++i) {
    const std::string_view session = messages[i].session.view();
    if (!runs.empty() && runs.back().session == session)
      ++runs.back().end;
    else
      runs.push_back({session, i, i + 1});
  }
  tbb::parallel_sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
    if (const int c = a.session.compare(b.session); c != 0) return c < 0;
    return a.begin < b.begin;
  });
  std::vector<size_t> group_starts;  // index of each session's first run
  for (size_t r = 0; r < runs.size(); ++r)
    if (r == 0 || runs[r].session != runs[r - 1].session) group_starts.push_back(r);

  SessionAggregates sessions(group_starts.size());
  std::vector<GroupConflicts> conflicts(group_starts.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, group_starts.size(), 512), [&](const tbb::blocked_range<size_t>& gs) {
    for (size_t g = gs.begin(); g != gs.end(); ++g) {
      const size_t end = g + 1 < group_starts.size() ? group_starts[g + 1] : runs.size();
      const Message& first = messages[runs[group_starts[g]].begin];
      SessionAggregate& a = sessions[g];
      a.session = first.session.view();
      a.agent = first.agent;
      a.project = first.project.view();
      GroupConflicts& c = conflicts[g];
      for (size_t r = group_starts[g]; r < end; ++r) {
        for (size_t i = runs[r].begin; i < runs[r].end; ++i) {
          const Message& m = messages[i];
          if (!m.parent.empty()) {
            if (a.parent.empty()) {
              a.parent = m.parent.view();
            } else if (a.parent != m.parent.view()) {
              if (c.count++ == 0) c.first = i;
            }
          }
          ++a.n;
          if (m.ts > 0) {
            a.first_ts = std::min(a.first_ts, m.ts);
            a.last_ts = std::max(a.last_ts, m.ts);
          }
          if (a.first_text_source.empty() && m.who != "recap" && !trim_start_white_space(m.text).empty())
            a.first_text_source = m.text.view();
        }
      }
    }
  });

  uint64_t total = 0;
  size_t first = 0;  // the session whose conflict comes first in list order
  for (size_t g = 0; g < conflicts.size(); ++g) {
    total += conflicts[g].count;
    if (conflicts[g].first < conflicts[first].first) first = g;
  }
  if (total > 0) {
    // A session's parent is its first claim, so it is also the one it kept
    // when that conflict came.
    const Message& m = messages[conflicts[first].first];
    notes += "  ! session " + printable(m.session.view()) + " has conflicting parents " +
             printable(sessions[first].parent) + " and " + printable(m.parent.view()) + "; keeping the first\n";
  }
  if (total >= 2) notes += "  ! " + std::to_string(total) + " conflicting parent claims absorbed (first claim kept)\n";
  return sessions;
}

void append_session_row(std::string& out, const SessionAggregate& a) {
  out += "{\"session\":";
  json::append_string(out, a.session);
  out += ",\"agent\":";
  json::append_string(out, a.agent);
  out += ",\"project\":";
  json::append_string(out, a.project);
  out += ",\"n\":";
  json::append_u64(out, a.n);
  out += ",\"first_ts\":";
  json::append_i64(out, a.first_ts == INT64_MAX ? 0 : a.first_ts);
  out += ",\"last_ts\":";
  json::append_i64(out, a.last_ts);
  out += ",\"first_text\":";
  append_first_text_json(out, a.first_text_source);
  if (!a.parent.empty()) {
    out += ",\"parent\":";
    json::append_string(out, a.parent);
  }
  out.push_back('}');
}

std::string session_family_digest(const SessionAggregates& sessions) {
  // The stream goes to both hashes in blocks, not field by field.
  Md5 md5;
  Fnv1a64 fnv;
  fnv.update_u8(0x01);
  std::string block(FAMILY_DOMAIN);
  block.push_back('\0');
  block.reserve(FAMILY_BLOCK + 64);
  auto feed = [&] {
    md5.update(block);
    fnv.update(block);
    block.clear();
  };
  for (const SessionAggregate& a : sessions) {
    append_text(block, a.session);
    append_text(block, a.parent);
    if (block.size() >= FAMILY_BLOCK) feed();
  }
  feed();
  std::string out = to_hex(md5.finish());
  static constexpr char HEX[] = "0123456789abcdef";
  const uint64_t h = fnv.finish();
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(HEX[(h >> shift) & 15]);
  return out;
}

std::string session_family_meta(const SessionAggregates& sessions, std::string_view ingest_signature) {
  std::string doc = "{\"version\":2,\"algorithm\":\"md5-fnv64-v1\",\"ingest_signature\":";
  json::append_string(doc, trim_white_space(ingest_signature));
  doc += ",\"count\":";
  json::append_u64(doc, sessions.size());
  doc += ",\"digest\":";
  json::append_string(doc, session_family_digest(sessions));
  doc.push_back('}');
  return doc;
}

Status write_session_family_meta(const SessionAggregates& sessions, const std::filesystem::path& path,
                                 std::string_view ingest_signature) {
  return write_file_atomically(path, session_family_meta(sessions, ingest_signature));
}

namespace {

// Renders the rows into a temporary sibling of `path`, which the returned
// writer renames over it on commit. A window of blocks of rows is rendered
// side by side, then written in order; the blocks' buffers are reused.
Result<AtomicFileWriter> render_session_rows(const SessionAggregates& sessions, const std::filesystem::path& path) {
  auto writer = AtomicFileWriter::create(path, 0);
  if (!writer) return writer;
  std::vector<std::string> blocks(SESSIONS_WINDOW);
  const size_t per_window = SESSIONS_WINDOW * SESSIONS_BLOCK_ROWS;
  for (size_t at = 0; at < sessions.size(); at += per_window) {
    const size_t n = std::min(per_window, sessions.size() - at);
    const size_t used = (n + SESSIONS_BLOCK_ROWS - 1) / SESSIONS_BLOCK_ROWS;
    tbb::parallel_for(size_t{0}, used, [&](size_t b) {
      std::string& out = blocks[b];
      out.clear();
      const size_t from = at + b * SESSIONS_BLOCK_ROWS, to = std::min(from + SESSIONS_BLOCK_ROWS, at + n);
      for (size_t i = from; i < to; ++i) {
        append_session_row(out, sessions[i]);
        out.push_back('\n');
      }
    });
    if (auto st = writer->write_pieces(std::span(blocks).first(used)); !st) return fail(std::move(st).error());
  }
  return writer;
}

}  // namespace

std::optional<std::vector<std::string>> published_session_set_changes(const SessionAggregates& sessions,
                                                                      const std::filesystem::path& path) {
  auto bytes = read_file_guarded(path, PUBLISHED_SESSIONS_LIMIT);
  if (!bytes) return std::nullopt;
  std::vector<std::string_view> published;
  std::vector<std::unique_ptr<std::string>> decoded;  // ids that held an escape
  if (*bytes) {
    const std::string_view text = **bytes;
    json::Parser parser;
    constexpr std::string_view HEAD = "{\"session\":\"";
    for (size_t at = 0; at < text.size();) {
      const size_t end = std::min(text.find('\n', at), text.size());
      const std::string_view row = text.substr(at, end - at);
      at = end + 1;
      if (trim_white_space(row).empty()) continue;
      // Rows as this writer makes them name the session first; an id with an
      // escape, or a row of another shape, is decoded.
      if (row.starts_with(HEAD)) {
        const std::string_view rest = row.substr(HEAD.size());
        const size_t close = rest.find_first_of("\"\\");
        if (close != std::string_view::npos && rest[close] == '"') {
          published.push_back(rest.substr(0, close));
          continue;
        }
      }
      auto doc = parser.parse(row);
      if (!doc) return std::nullopt;
      auto session = doc->find("session");
      auto id = session ? session->get_string() : std::nullopt;
      if (!id) return std::nullopt;
      // The decoded text lives in the parser, which the next row reuses.
      published.push_back(*decoded.emplace_back(std::make_unique<std::string>(*id)));
    }
  }
  if (!std::ranges::is_sorted(published)) std::ranges::sort(published);
  std::vector<std::string> out;
  auto p = published.begin();
  const auto next_published = [&] {
    const std::string_view id = *p;
    while (p != published.end() && *p == id) ++p;
  };
  for (const SessionAggregate& a : sessions) {
    while (p != published.end() && *p < a.session) {
      out.emplace_back(*p);
      next_published();
    }
    if (p != published.end() && *p == a.session)
      next_published();
    else
      out.emplace_back(a.session);
  }
  while (p != published.end()) {
    out.emplace_back(*p);
    next_published();
  }
  return out;
}

StagedSessionsIndex stage_sessions_index(std::span<const Message> messages, const std::filesystem::path& sessions_path,
                                         const std::filesystem::path& family_path, std::string_view ingest_signature,
                                         bool compare_published) {
  StagedSessionsIndex out;
  out.family_path = family_path;
  const SessionAggregates sessions = aggregate_sessions(messages, out.notes);
  out.sessions = sessions.size();
  // The family record is digested, and the published rows compared, while the
  // rows are rendered.
  tbb::task_group side;
  side.run([&] { out.family = session_family_meta(sessions, ingest_signature); });
  if (compare_published)
    side.run([&] { out.set_changes = published_session_set_changes(sessions, sessions_path); });
  out.rows.emplace(render_session_rows(sessions, sessions_path));
  side.wait();
  return out;
}

Result<size_t> StagedSessionsIndex::commit() {
  if (!notes.empty()) write_stderr(notes);
  if (auto st = write_file_atomically(family_path, family); !st) return fail(std::move(st).error());
  if (!*rows) return fail(std::move(*rows).error());
  if (auto st = (*rows)->commit(); !st) return fail(std::move(st).error());
  return sessions;
}

Result<size_t> write_sessions_index(std::span<const Message> messages, const std::filesystem::path& sessions_path,
                                    const std::filesystem::path& family_path, std::string_view ingest_signature) {
  return stage_sessions_index(messages, sessions_path, family_path, ingest_signature).commit();
}

Result<size_t> refresh_session_family_meta(std::span<const Message> messages, const std::filesystem::path& family_path,
                                           std::string_view ingest_signature) {
  const SessionAggregates sessions = aggregate_sessions(messages);
  if (auto st = write_session_family_meta(sessions, family_path, ingest_signature); !st) return fail(std::move(st).error());
  return sessions.size();
}

}  // namespace quorl
