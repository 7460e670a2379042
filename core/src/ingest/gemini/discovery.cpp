#include "ingest/gemini/discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "error.h"
#include "fs/file_identity.h"
#include "printable.h"

namespace quorl::ingest {
namespace {

constexpr std::string_view AGENT = "gemini";
constexpr std::string_view SYMLINK_SKIPPED = "symlink sources are not followed";

void warn(const std::filesystem::path& path, std::string_view reason) { warn_source_skip(AGENT, path, reason); }
void warn(const std::filesystem::path& path, const Error& error) { warn_source_skip(AGENT, path, error); }

// Calls `on_entry(child path, metadata)` for every entry of `dir`, its
// metadata taken through the open directory without following a link. An
// entry that cannot be read or stat'ed is warned about and passed over.
template <class F>
void list_dir(const std::filesystem::path& dir, F&& on_entry) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return warn(dir, Error::last_os());
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    Error error = Error::last_os();
    ::close(fd);
    return warn(dir, error);
  }
  const int dir_fd = ::dirfd(listing);
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      // A read error would repeat on the next call: end the listing here.
      if (errno != 0) warn(dir, Error::last_os());
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    std::filesystem::path child = dir / entry->d_name;
    auto meta = lstat_metadata_at(dir_fd, entry->d_name);
    if (!meta) {
      warn(child, meta.error());
      continue;
    }
    on_entry(std::move(child), *meta);
  }
  ::closedir(listing);
}

void list_chat_dir(const std::filesystem::path& project, std::vector<std::filesystem::path>& files) {
  const std::filesystem::path chats = project / "chats";
  auto meta = lstat_metadata(chats);
  if (!meta) {
    if (meta.error().kind() != ErrorKind::not_found) warn(chats, meta.error());
    return;
  }
  if (S_ISLNK(meta->mode)) return warn(chats, SYMLINK_SKIPPED);
  if (!S_ISDIR(meta->mode)) return;
  list_dir(chats, [&](std::filesystem::path file, const FileMetadata& m) {
    if (S_ISLNK(m.mode))
      warn(file, SYMLINK_SKIPPED);
    else if (S_ISREG(m.mode) && is_gemini_chat_name(file.filename().native()))
      files.push_back(std::move(file));
  });
}

}  // namespace

bool is_gemini_chat_name(std::string_view name) {
  // The prefix ends in '-' and the suffix begins with '.', so they never
  // overlap and "session-.json" is the shortest name that passes.
  return name.starts_with("session-") && name.ends_with(".json");
}

std::vector<std::filesystem::path> gemini_list_chats(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> files;
  auto self = lstat_metadata(root);
  if (!self) {
    if (self.error().kind() != ErrorKind::not_found) warn(root, self.error());
    return files;
  }
  if (!S_ISDIR(self->mode)) {
    warn(root, "source root is not a plain directory");
    return files;
  }
  list_dir(root, [&](std::filesystem::path child, const FileMetadata& meta) {
    if (S_ISLNK(meta.mode))
      warn(child, SYMLINK_SKIPPED);
    else if (S_ISDIR(meta.mode))
      list_chat_dir(child, files);
  });
  return files;
}

}  // namespace quorl::ingest
