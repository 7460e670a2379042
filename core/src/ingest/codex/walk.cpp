#include "ingest/codex/walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <system_error>

#include "error.h"
#include "fs/file_identity.h"
#include "fs/path_components.h"
#include "ingest/codex/adapter.h"
#include "printable.h"

namespace quorl::ingest::codex {
namespace {

constexpr std::string_view AGENT = "codex";

void warn(const std::filesystem::path& path, std::string_view reason) { warn_source_skip(AGENT, path, reason); }
void warn(const std::filesystem::path& path, const Error& error) { warn_source_skip(AGENT, path, error); }
void warn(const std::filesystem::path& path, std::error_code ec) { warn_source_skip(AGENT, path, Error::os(ec.value())); }

}  // namespace

void walk_codex_rollouts(const std::filesystem::path& dir, std::vector<std::filesystem::path>& files, bool root) {
  auto self = lstat_metadata(dir);
  if (!self) {
    // A missing store is no problem; a directory that vanished below it is.
    if (!root || self.error().kind() != ErrorKind::not_found) warn(dir, self.error());
    return;
  }
  if (!S_ISDIR(self->mode)) return warn(dir, "source is not a plain directory");
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return warn(dir, ec);
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    const std::filesystem::path entry = it->path();
    auto meta = lstat_metadata(entry);
    if (!meta)
      warn(entry, meta.error());
    else if (S_ISLNK(meta->mode))
      warn(entry, "symlink sources are not followed");
    else if (S_ISDIR(meta->mode))
      walk_codex_rollouts(entry, files, false);
    else if (S_ISREG(meta->mode) && codex_is_source(entry))
      files.push_back(entry);
  }
  if (ec) warn(dir, ec);
}

std::vector<std::filesystem::path> codex_list_rollouts(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> files;
  walk_codex_rollouts(root, files, true);
  std::sort(files.begin(), files.end(), PathComponentLess{});
  return files;
}

}  // namespace quorl::ingest::codex
