/*
 * Builds a file name from an agent and a session: two readable slugs that may collide, followed by
 * two hashes over the exact texts that tell such pairs apart.
 */
#include "event_fname.h"

#include "digest.h"
#include "text.h"

namespace quorl {

namespace {

constexpr bool keeps(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

void append_slug(std::string& out, std::string_view text, size_t n) {
  // Remembers where this slug begins, as out may already hold the agent's part; the fallback word
  // is added only if nothing followed.
  size_t start = out.size();
  size_t i = 0;
  for (size_t produced = 0; produced < n && i < text.size(); ++produced) {
    char32_t c = next_char(text, i);
    out.push_back(keeps(c) ? static_cast<char>(c) : '_');
  }
  if (out.size() == start) out += "session";
}

}  // namespace

std::string event_fname_slug(std::string_view text, size_t n) {
  std::string out;
  append_slug(out, text, n);
  return out;
}

std::string event_fname(std::string_view agent, std::string_view session) {
  Md5 md5;
  // The zero byte separates the texts, so "ab", "c" and "a", "bc" feed different bytes.
  md5.update(agent).update_u8(0).update(session);
  Md5Digest md = md5.finish();
  uint64_t fnv = Fnv1a64{}.update_u8(1).update(agent).update_u8(0).update(session).finish();

  std::string out;
  out.reserve(117);
  append_slug(out, agent, 20);
  out.push_back('-');
  append_slug(out, session, 40);
  out += "--";
  out += to_hex(md);
  static constexpr char HEX[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(HEX[(fnv >> shift) & 15]);
  out += ".jsonl";
  return out;
}

}  // namespace quorl
