#include "cache/sessions_index.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <cstdint>

#include "console.h"
#include "digest.h"
#include "fs/atomic_writer.h"
#include "fs/file_identity.h"
#include "fs/source_read.h"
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

// A session family record is a few hundred bytes.
constexpr uint64_t PUBLISHED_FAMILY_LIMIT = 1 << 20;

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

namespace {

// The session ids of a sessions.jsonl, read a block at a time into one
// buffer; nothing when a row's session cannot be made out.
class PublishedIds {
 public:
  bool feed(std::string_view bytes) {
    for (size_t nl; (nl = bytes.find('\n')) != std::string_view::npos; bytes.remove_prefix(nl + 1)) {
      if (carry_.empty()) {
        if (!row(bytes.substr(0, nl))) return false;
      } else {
        carry_.append(bytes.substr(0, nl));
        const bool fine = row(carry_);
        carry_.clear();
        if (!fine) return false;
      }
    }
    carry_.append(bytes);
    return true;
  }
  bool finish() { return row(carry_); }

  // The ids in byte order, each once.
  std::vector<std::string_view> sorted() const {
    std::vector<std::string_view> out;
    out.reserve(ends_.size());
    for (size_t i = 0, at = 0; i < ends_.size(); at = ends_[i++]) out.emplace_back(text_.data() + at, ends_[i] - at);
    if (!std::ranges::is_sorted(out)) std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

 private:
  bool row(std::string_view line) {
    if (trim_white_space(line).empty()) return true;
    // Rows as this writer makes them name the session first; an id with an
    // escape, or a row of another shape, is decoded.
    constexpr std::string_view HEAD = "{\"session\":\"";
    if (line.starts_with(HEAD)) {
      const std::string_view rest = line.substr(HEAD.size());
      const size_t close = rest.find_first_of("\"\\");
      if (close != std::string_view::npos && rest[close] == '"') return keep(rest.substr(0, close));
    }
    auto doc = parser_.parse(line);
    if (!doc) return false;
    auto session = doc->find("session");
    auto id = session ? session->get_string() : std::nullopt;
    return id && keep(*id);
  }
  bool keep(std::string_view id) {
    text_.append(id);
    ends_.push_back(text_.size());
    return true;
  }

  json::Parser parser_;
  std::string carry_;
  std::string text_;           // the ids, one after another
  std::vector<size_t> ends_;   // where each ends in `text_`
};

constexpr size_t PUBLISHED_READ_BLOCK = 64 * 1024;

}  // namespace

std::optional<std::vector<std::string>> published_session_set_changes(const SessionAggregates& sessions,
                                                                      const std::filesystem::path& path) {
  PublishedIds ids;
  auto md = lstat_metadata(path);
  if (!md && md.error().kind() != ErrorKind::not_found) return std::nullopt;
  if (md) {
    auto file = open_regular_checked(path, *md);
    if (!file) return std::nullopt;
    std::string block(PUBLISHED_READ_BLOCK, '\0');
    for (uint64_t left = md->size; left > 0;) {
      auto n = read_up_to(file->handle.get(), block.data(), std::min<uint64_t>(block.size(), left));
      if (!n || *n == 0) break;
      left -= *n;
      if (!ids.feed(std::string_view(block.data(), *n))) return std::nullopt;
    }
    if (!ids.finish() || !recheck_regular_identity(path, file->handle.get(), *md)) return std::nullopt;
  }
  const std::vector<std::string_view> published = ids.sorted();
  // Both lists are in byte order: one merge finds what is in only one.
  std::vector<std::string> out;
  auto p = published.begin();
  for (const SessionAggregate& a : sessions) {
    for (; p != published.end() && *p < a.session; ++p) out.emplace_back(*p);
    if (p != published.end() && *p == a.session)
      ++p;
    else
      out.emplace_back(a.session);
  }
  for (; p != published.end(); ++p) out.emplace_back(*p);
  return out;
}

bool same_session_family(const std::filesystem::path& published, std::string_view family) {
  auto bytes = read_file_guarded(published, PUBLISHED_FAMILY_LIMIT);
  if (!bytes || !*bytes) return false;
  json::Parser old_parser, new_parser;
  auto old_doc = old_parser.parse(**bytes);
  auto new_doc = new_parser.parse(family);
  if (!old_doc || !new_doc) return false;
  for (std::string_view key : {"count", "digest"}) {
    auto a = old_doc->find(key);
    auto b = new_doc->find(key);
    if (!a || !b || a->raw() != b->raw()) return false;
  }
  return true;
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
  side.run([&] {
    out.family = session_family_meta(sessions, ingest_signature);
    // The family digest covers every session id: an equal one is the same set.
    if (compare_published)
      out.set_changes = same_session_family(family_path, out.family)
                            ? std::vector<std::string>()
                            : published_session_set_changes(sessions, sessions_path);
  });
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
