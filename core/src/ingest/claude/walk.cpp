#include "ingest/claude/walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <system_error>

#include "error.h"
#include "fs/file_identity.h"
#include "ingest/helpers.h"
#include "ingest/source_names.h"
#include "printable.h"

namespace quorl::ingest {
namespace {

constexpr std::string_view AGENT = "claude";
constexpr std::string_view SYMLINK_SKIPPED = "symlink sources are not followed";

void warn(const std::filesystem::path& path, std::string_view reason) { warn_source_skip(AGENT, path, reason); }
void warn(const std::filesystem::path& path, const Error& error) { warn_source_skip(AGENT, path, error); }
void warn(const std::filesystem::path& path, std::error_code ec) { warn_source_skip(AGENT, path, Error::os(ec.value())); }

// Calls `on_entry(path, metadata)` for every entry of `dir` whose metadata
// (never a link's target) could be read; everything else is warned about.
// A listing that fails part way warns with the directory and ends.
template <class F>
void list_dir(const std::filesystem::path& dir, F&& on_entry) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return warn(dir, ec);
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    const std::filesystem::path entry = it->path();
    if (auto meta = lstat_metadata(entry))
      on_entry(entry, *meta);
    else
      warn(entry, meta.error());
  }
  if (ec) warn(dir, ec);
}

}  // namespace

void walk_claude_projects(const std::filesystem::path& dir, std::vector<std::filesystem::path>& files, uint8_t depth) {
  if (depth > 5) return;
  auto self = lstat_metadata(dir);
  if (!self) return warn(dir, self.error());
  if (!S_ISDIR(self->mode)) return warn(dir, "source is not a plain directory");
  list_dir(dir, [&](const std::filesystem::path& entry, const FileMetadata& meta) {
    if (S_ISLNK(meta.mode))
      warn(entry, SYMLINK_SKIPPED);
    else if (S_ISDIR(meta.mode))
      walk_claude_projects(entry, files, static_cast<uint8_t>(depth + 1));
    else if (S_ISREG(meta.mode) && is_jsonl_source(entry))
      files.push_back(entry);
  });
}

std::vector<std::filesystem::path> claude_list_transcripts(const std::filesystem::path& root) {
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
  // Files lying in the root itself are not transcripts.
  list_dir(root, [&](const std::filesystem::path& entry, const FileMetadata& meta) {
    if (S_ISLNK(meta.mode))
      warn(entry, SYMLINK_SKIPPED);
    else if (S_ISDIR(meta.mode))
      walk_claude_projects(entry, files, 0);
  });
  // Component-wise order: everything below P sorts before P-x.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace quorl::ingest
