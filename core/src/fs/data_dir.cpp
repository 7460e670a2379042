/*
 * Works out where the engine's state lives from the environment, creates that directory and
 * restricts its mode, and tells whether a write would land inside a read-only directory. Path
 * questions are answered on lists of components, which components() splits and join_components()
 * puts back together. The read-only guard compares paths first as text and then as the file system
 * resolves them, since a link can lead into a directory that its spelling does not show.
 */
#include "fs/data_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "printable.h"
#include "text.h"

namespace quorl::fs {
namespace {

namespace stdfs = std::filesystem;

// An environment variable's raw bytes; empty counts as unset.
std::optional<std::string_view> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string_view(v);
}

bool is_absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

// A path split into components: the root (any run of leading slashes) as
// "/", then the names between separators. "." is dropped except as the first
// component of a relative path, so that "a/./b", "a//b" and "a/b/" all split
// alike.
std::vector<std::string_view> components(std::string_view p) {
  // The names are views into `p`, so the caller's string must outlive them.
  std::vector<std::string_view> out;
  size_t i = 0;
  if (is_absolute(p)) {
    out.emplace_back("/");
    while (i < p.size() && p[i] == '/') ++i;
  }
  while (i < p.size()) {
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view name = p.substr(i, end - i);
    if (!name.empty() && (name != "." || out.empty())) out.push_back(name);
    i = end;
    while (i < p.size() && p[i] == '/') ++i;
  }
  return out;
}

// Only the first `count` parts are used, which lets callers name an ancestor: "/", "a", "b" give
// "/a/b" for 3, "/a" for 2 and "/" for 1. The root already ends in a slash, so none is added after
// it.
std::string join_components(const std::vector<std::string_view>& parts, size_t count) {
  std::string out;
  for (size_t k = 0; k < count; ++k) {
    if (parts[k] == "/") {
      out += '/';
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += parts[k];
  }
  return out;
}

// Tells which names can be cut off a path's end to reach its parent; cutting ".." from "a/.."
// would give "a", which is no parent of it.
bool is_plain_name(std::string_view c) { return c != "/" && c != "." && c != ".."; }

std::optional<std::string> real_path(const std::string& p) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// `p` taken against `base` as written, without any normalisation.
std::string joined(const stdfs::path& p, const stdfs::path& base) {
  if (is_absolute(p.native())) return p.native();
  return (base / p).native();
}

bool has_parent_component(std::string_view p) {
  for (std::string_view c : components(p))
    if (c == "..") return true;
  return false;
}

// A path with no prefix that resolves counts as not inside.
bool inside_canonically(const stdfs::path& dir, const stdfs::path& target) {
  auto d = canonicalize_existing_prefix(dir);
  if (!d) return false;
  auto t = canonicalize_existing_prefix(target);
  return t && path_starts_with_components(*t, *d);
}

bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p: an existing directory (or a link to one) is fine. Gives 0 or the
// errno of the step that failed.
int create_dir_all_errno(const std::string& p) {
  if (::mkdir(p.c_str(), 0777) == 0) return 0;
  int err = errno;
  // Any other error is forgiven when the directory is there after all, as with EEXIST for a
  // directory or a link to one; EEXIST for a plain file is passed on.
  if (err != ENOENT) return is_dir(p) ? 0 : err;
  auto parts = components(p);
  // A single component has no parent left to create, so the recursion ends here.
  if (parts.size() < 2) return err;
  if (int parent_err = create_dir_all_errno(join_components(parts, parts.size() - 1))) return parent_err;
  std::string again = join_components(parts, parts.size());
  // With only "a" present, "a/b/c" fails at first, the call for "a/b" succeeds, and this second
  // attempt makes "c". Another process may have made it meanwhile, hence the same check again.
  if (::mkdir(again.c_str(), 0777) == 0) return 0;
  err = errno;
  return is_dir(again) ? 0 : err;
}

bool owner_only_wanted() {
  const char* source = std::getenv("QUORL_DATA_DIR_SOURCE");
  if (source != nullptr && is_valid_utf8(source)) {
    std::string_view s(source);
    if (s == "env") return false;
    if (s == "default") return true;
  }
  return !env_nonempty("QUORL_DATA_DIR");
}

}  // namespace

Status create_dir_all(const std::filesystem::path& dir) {
  if (dir.empty()) return {};  // the working directory
  if (int err = create_dir_all_errno(dir.native())) return fail(Error::os(err));
  return {};
}

Result<std::filesystem::path> current_dir() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return stdfs::path(std::move(buf));
    }
    // ERANGE means the buffer was too small, so it doubles from 256 to 512 and on; any other error
    // is final.
    if (errno != ERANGE) return fail(Error::last_os());
    buf.resize(buf.size() * 2);
  }
}

Result<std::filesystem::path> resolve_data_dir() {
  auto explicit_dir = env_nonempty("QUORL_DATA_DIR");
  std::optional<stdfs::path> platform;
  if (auto xdg = env_nonempty("XDG_DATA_HOME"))
    platform = stdfs::path(*xdg) / "quorl";
  else if (auto home = env_nonempty("HOME"))
    platform = stdfs::path(*home) / ".local/share" / "quorl";

  stdfs::path chosen;
  if (explicit_dir)
    chosen = stdfs::path(*explicit_dir);
  else if (platform)
    chosen = std::move(*platform);
  else
    return fail(
        "QUORL_DATA_DIR is unset and no platform user data directory is available; set QUORL_DATA_DIR explicitly");

  auto cwd = current_dir();
  if (!cwd) return fail(std::move(cwd.error()).context("cannot resolve quorl data directory"));
  if (is_absolute(chosen.native())) return chosen;
  return *cwd / chosen;
}

Result<std::filesystem::path> prepare_index_data_dir() {
  auto dir = resolve_data_dir();
  if (!dir) return dir;
  const std::string& p = dir->native();

  if (int err = create_dir_all_errno(p))
    return fail(Error::os(err).context("could not create quorl data directory " + display_path(*dir)));
  if (!owner_only_wanted()) return dir;

  struct stat st;
  if (::stat(p.c_str(), &st) != 0)
    return fail(Error::last_os().context("could not inspect quorl data directory " + display_path(*dir)));
  // Keep set-user-ID, set-group-ID and sticky: only the permission bits change.
  mode_t mode = (st.st_mode & 07000) | 0700;
  // A directory at 02755 goes to 02700 here: group and others lose access, set-group-ID stays.
  while (::chmod(p.c_str(), mode) != 0) {
    if (errno == EINTR) continue;
    return fail(Error::last_os().context("could not protect quorl data directory " + display_path(*dir)));
  }
  return dir;
}

Status refuse_readonly_write(const std::filesystem::path& target, std::string_view operation) {
  auto readonly = env_nonempty("QUORL_DATA_READONLY");
  if (!readonly) return {};
  // The working directory is read only once the guard is active, so a removed one does not fail
  // this check while the variable is unset.
  auto cwd = current_dir();
  if (!cwd) return fail(std::move(cwd.error()).context("cannot resolve " + std::string(operation) + " output path"));
  if (!path_is_inside(stdfs::path(*readonly), target, *cwd)) return {};
  return fail(std::string(operation) + " refuses to write " + display_path(target) + " inside QUORL_DATA_READONLY " +
              lossy_utf8(*readonly));
}

bool path_is_inside(const std::filesystem::path& dir, const std::filesystem::path& target,
                    const std::filesystem::path& base) {
  stdfs::path d = normalize_lexically(dir, base);
  stdfs::path t = normalize_lexically(target, base);
  // The cheapest test comes first: this one needs no file system, the next one follows links.
  if (path_starts_with_components(t, d)) return true;
  if (inside_canonically(d, t)) return true;
  // Lexical ".." after a link names another place than the kernel reaches:
  // with /x/link -> /ro/sub, "/x/link/../f" is /ro/f. Ask the file system
  // about the paths as written too, so such a write is refused as well.
  std::string raw_d = joined(dir, base), raw_t = joined(target, base);
  // Without ".." the paths as written lead to the same places as the normalised ones already
  // checked.
  if (!has_parent_component(raw_d) && !has_parent_component(raw_t)) return false;
  return inside_canonically(raw_d, raw_t);
}

std::filesystem::path normalize_lexically(const std::filesystem::path& path, const std::filesystem::path& base) {
  // Holds views into `base` and `path`, joined only at the end. "../f" against "/a/b" pushes "/",
  // "a" and "b", drops "b" and adds "f", giving "/a/f".
  std::vector<std::string_view> out;
  auto push_all = [&out](std::string_view p) {
    for (std::string_view c : components(p)) {
      if (c == ".") continue;
      if (c == "..") {
        if (!out.empty() && out.back() != "/") out.pop_back();
        continue;
      }
      out.push_back(c);
    }
  };
  if (!is_absolute(path.native())) push_all(base.native());
  push_all(path.native());
  return stdfs::path(join_components(out, out.size()));
}

// Strips one name at a time until realpath succeeds. If /d/link leads to /real and new does not
// exist there, "/d/link/new/x" fails twice, resolves at "/d/link" and comes back as "/real/new/x".
std::optional<std::filesystem::path> canonicalize_existing_prefix(const std::filesystem::path& path) {
  auto parts = components(path.native());
  size_t keep = parts.size();
  for (;;) {
    if (keep > 0) {
      if (auto real = real_path(join_components(parts, keep))) {
        // The names stripped on the way up go back in their original order.
        std::string out = std::move(*real);
        for (size_t k = keep; k < parts.size(); ++k) {
          if (out.back() != '/') out += '/';
          out += parts[k];
        }
        return stdfs::path(std::move(out));
      }
    }
    // The root cannot be shortened further, and cutting off a ".." would name another place than
    // its parent, so the search gives up instead.
    if (keep == 0 || !is_plain_name(parts[keep - 1])) return std::nullopt;
    --keep;
  }
}

// An empty prefix has no components and so matches every path.
bool path_starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  auto p = components(path.native());
  auto q = components(prefix.native());
  if (p.size() < q.size()) return false;
  for (size_t k = 0; k < q.size(); ++k)
    if (p[k] != q[k]) return false;
  return true;
}

}  // namespace quorl::fs
