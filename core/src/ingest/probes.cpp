#include "ingest/probes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "fs/dir_listing.h"
#include "ingest/helpers.h"

namespace quorl::ingest {
namespace {

// The file type of `name` inside `dir_fd` as the entry itself is (links not
// followed); 0 when it cannot be inspected (vanished, no permission).
mode_t entry_type(int dir_fd, const char* name) {
  struct stat st;
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return st.st_mode & S_IFMT;
}

// The part of a file name after its last "."; a name that starts with "." and
// has no other "." has none.
bool has_json_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "json";
}

}  // namespace

size_t probe_copilot_store() {
  const std::filesystem::path store = adapter_home_dir() / ".copilot" / "session-state";
  DirListing sessions(AT_FDCWD, store.c_str());
  if (!sessions.is_open()) return 0;
  size_t count = 0;
  while (const char* name = sessions.next()) {
    if (entry_type(sessions.fd(), name) == S_IFDIR) ++count;
  }
  return count;
}

size_t probe_qwen_store() {
  const std::filesystem::path store = adapter_home_dir() / ".qwen" / "tmp";
  DirListing projects(AT_FDCWD, store.c_str());
  if (!projects.is_open()) return 0;
  size_t count = 0;
  while (const char* project = projects.next()) {
    // Opening with O_NOFOLLOW refuses a linked project; "chats" is opened the same way.
    // O_PATH: reaching "chats" needs only search permission on the project, not read.
    if (entry_type(projects.fd(), project) != S_IFDIR) continue;
    int project_fd = ::openat(projects.fd(), project, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (project_fd < 0) continue;
    DirListing chats(project_fd, "chats");
    ::close(project_fd);
    if (!chats.is_open()) continue;
    while (const char* chat = chats.next()) {
      if (has_json_extension(chat) && entry_type(chats.fd(), chat) == S_IFREG) ++count;
    }
  }
  return count;
}

}  // namespace quorl::ingest
