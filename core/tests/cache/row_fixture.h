#pragma once
// Helpers shared by the row-file and digest tests: messages built in one
// line, the digests spelled out from their definitions, the files of a
// directory and a cap on file sizes.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "digest.h"
#include "model.h"

namespace quorl::testing {

struct MessageSpec {
  std::string_view agent = "claude";
  std::string_view project = "/home/u/app";
  std::string_view session = "s";
  int64_t ts = 0;
  uint32_t turn = 0;
  std::string_view text = "hi";
  std::string_view who = "user";
  std::string_view model{};
  std::string_view model_source = "unknown";
  std::string reply{};
  uint64_t reply_chars = 0;  // 0: counted from the reply
  bool side = false;
  std::string_view parent{};
};

inline Message message(const MessageSpec& s) {
  RawMessage raw{.agent = s.agent,
                 .project = std::string(s.project),
                 .session = std::string(s.session),
                 .ts = s.ts,
                 .turn = s.turn,
                 .text = std::string(s.text),
                 .model = std::string(s.model),
                 .reply = s.reply,
                 .reply_chars = s.reply_chars,
                 .side = s.side,
                 .parent = std::string(s.parent)};
  Message m = std::move(raw).freeze();
  m.who = SharedStr(s.who);
  m.model_source = SharedStr(s.model_source);
  return m;
}

// h = 0x2325; h = ((h ^ b) * 0x01b3) mod 65536, as four lowercase hex digits.
inline std::string digest16(std::string_view text) {
  unsigned h = 0x2325;
  for (unsigned char b : text) h = ((h ^ b) * 0x01b3) & 0xffff;
  static constexpr char HEX[] = "0123456789abcdef";
  return {HEX[h >> 12], HEX[(h >> 8) & 15], HEX[(h >> 4) & 15], HEX[h & 15]};
}

// The per-message byte stream spelled out, hashed by a plain FNV-1a loop.
inline uint64_t reference_hash(const Message& m) {
  auto le = [](uint64_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i));
    return out;
  };
  std::string bytes = std::string(m.agent) + std::string(1, '\0') + m.session.str() + le(m.turn, 4) +
                      le(static_cast<uint64_t>(m.ts), 8) + m.text.str() + m.who.str() + m.model.str() +
                      m.model_source.str() + m.project.str() + m.reply.str() + le(m.reply_chars, 8) +
                      std::string(1, m.side ? '\1' : '\0') + m.parent.str();
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

// The family digest by its definition: MD5 and FNV-1a (started from the hash
// of the byte 0x01) over one stream.
inline std::string reference_family_digest(const std::vector<std::pair<std::string, std::string>>& sessions) {
  auto le = [](uint64_t v) {
    std::string out;
    for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
    return out;
  };
  std::string stream = std::string("quorl-session-family-v1", 24);
  for (const auto& [id, parent] : sessions) stream += le(id.size()) + id + le(parent.size()) + parent;
  uint64_t h = (0xcbf29ce484222325ULL ^ 0x01) * 0x100000001b3ULL;
  for (unsigned char c : stream) h = (h ^ c) * 0x100000001b3ULL;
  char fnv[17];
  std::snprintf(fnv, sizeof fnv, "%016llx", static_cast<unsigned long long>(h));
  return to_hex(md5(stream)) + fnv;
}

// The names in a directory, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Caps the size of files this process writes, so that a write past the cap
// fails with EFBIG instead of raising SIGXFSZ; restores both on exit.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit cap{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &cap);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t old_handler_ = SIG_DFL;
};

}  // namespace quorl::testing
