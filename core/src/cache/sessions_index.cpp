#include "cache/sessions_index.h"

#include "console.h"
#include "digest.h"
#include "fs/atomic_writer.h"
#include "fs/state_files.h"
#include "json/writer.h"
#include "printable.h"
#include "text.h"

namespace quorl {

namespace {

constexpr std::string_view FAMILY_DOMAIN = "quorl-session-family-v1";

void update_len(Md5& md5, Fnv1a64& fnv, uint64_t len) {
  char le[8];
  for (size_t i = 0; i < 8; ++i) le[i] = static_cast<char>(len >> (8 * i));
  md5.update(std::string_view(le, 8));
  fnv.update(std::string_view(le, 8));
}

void update_text(Md5& md5, Fnv1a64& fnv, std::string_view text) {
  update_len(md5, fnv, text.size());
  md5.update(text);
  fnv.update(text);
}

}  // namespace

std::string first_text_of(std::string_view text) {
  std::string out;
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
  return out;
}

SessionAggregates aggregate_sessions(std::span<const Message> messages) {
  SessionAggregates sessions;
  uint64_t conflicts = 0;
  // Messages of one session mostly come together: remember the last one.
  SessionAggregates::iterator last = sessions.end();
  for (const Message& m : messages) {
    if (last == sessions.end() || last->first != m.session) {
      last = sessions.find(m.session);
      if (last == sessions.end()) {
        SessionAggregate fresh;
        fresh.agent = m.agent;
        fresh.project = m.project;
        fresh.parent = m.parent;
        last = sessions.emplace(m.session, std::move(fresh)).first;
      }
    }
    SessionAggregate& a = last->second;
    if (!m.parent.empty()) {
      if (a.parent.empty()) {
        a.parent = m.parent;
      } else if (a.parent != m.parent) {
        if (conflicts++ == 0) {
          write_stderr("  ! session " + printable(m.session.view()) + " has conflicting parents " +
                       printable(a.parent.view()) + " and " + printable(m.parent.view()) + "; keeping the first\n");
        }
      }
    }
    ++a.n;
    if (m.ts > 0) {
      a.first_ts = std::min(a.first_ts, m.ts);
      a.last_ts = std::max(a.last_ts, m.ts);
    }
    if (a.first_text.empty() && m.who != "recap" && !trim_white_space(m.text).empty())
      a.first_text = first_text_of(m.text);
  }
  if (conflicts >= 2)
    write_stderr("  ! " + std::to_string(conflicts) + " conflicting parent claims absorbed (first claim kept)\n");
  return sessions;
}

std::string render_session_row(std::string_view session, const SessionAggregate& a) {
  std::string out;
  out.reserve(128 + session.size() + a.project.size() + a.first_text.size() + a.parent.size());
  out += "{\"session\":";
  json::append_string(out, session);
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
  json::append_string(out, a.first_text);
  if (!a.parent.empty()) {
    out += ",\"parent\":";
    json::append_string(out, a.parent);
  }
  out.push_back('}');
  return out;
}

std::string session_family_digest(const SessionAggregates& sessions) {
  Md5 md5;
  Fnv1a64 fnv;
  fnv.update_u8(0x01);
  md5.update(FAMILY_DOMAIN).update_u8(0);
  fnv.update(FAMILY_DOMAIN).update_u8(0);
  for (const auto& [id, a] : sessions) {
    update_text(md5, fnv, id);
    update_text(md5, fnv, a.parent);
  }
  std::string out = to_hex(md5.finish());
  static constexpr char HEX[] = "0123456789abcdef";
  const uint64_t h = fnv.finish();
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(HEX[(h >> shift) & 15]);
  return out;
}

Status write_session_family_meta(const SessionAggregates& sessions, const std::filesystem::path& path,
                                 std::string_view ingest_signature) {
  std::string doc = "{\"version\":2,\"algorithm\":\"md5-fnv64-v1\",\"ingest_signature\":";
  json::append_string(doc, trim_white_space(ingest_signature));
  doc += ",\"count\":";
  json::append_u64(doc, sessions.size());
  doc += ",\"digest\":";
  json::append_string(doc, session_family_digest(sessions));
  doc.push_back('}');
  return write_file_atomically(path, doc);
}

Result<size_t> write_sessions_index(std::span<const Message> messages, const std::filesystem::path& sessions_path,
                                    const std::filesystem::path& family_path, std::string_view ingest_signature) {
  const SessionAggregates sessions = aggregate_sessions(messages);
  if (auto st = write_session_family_meta(sessions, family_path, ingest_signature); !st) return fail(std::move(st).error());
  auto writer = AtomicFileWriter::create(sessions_path, SESSIONS_WRITE_BUFFER);
  if (!writer) return fail(std::move(writer).error());
  for (const auto& [id, a] : sessions) {
    std::string row = render_session_row(id, a);
    row.push_back('\n');
    if (auto st = writer->write(row); !st) return fail(std::move(st).error());
  }
  if (auto st = writer->commit(); !st) return fail(std::move(st).error());
  return sessions.size();
}

Result<size_t> refresh_session_family_meta(std::span<const Message> messages, const std::filesystem::path& family_path,
                                           std::string_view ingest_signature) {
  const SessionAggregates sessions = aggregate_sessions(messages);
  if (auto st = write_session_family_meta(sessions, family_path, ingest_signature); !st) return fail(std::move(st).error());
  return sessions.size();
}

}  // namespace quorl
