#include "fs/source_seam.h"

#ifdef QUORL_TEST_SEAMS
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fs/path_components.h"
#include "fs/seam_count.h"
#endif

namespace quorl {

#ifdef QUORL_TEST_SEAMS

namespace {

enum class Form { rename, link, directory, fifo };

struct Moving {
  Form form = Form::rename;
  unsigned from = 1;
  unsigned attempts = 0;  // moving in so many attempts of a read; 0: in all
  unsigned reads = 0;
  unsigned attempt = 0;  // of the read under way
  // The copy to put back once the open was tried, while the form stands.
  std::optional<std::filesystem::path> kept;
};

std::optional<Form> form_named(std::string_view name) {
  if (name == "rename") return Form::rename;
  if (name == "link") return Form::link;
  if (name == "directory") return Form::directory;
  if (name == "fifo") return Form::fifo;
  return std::nullopt;
}

std::mutex LOCK;
std::optional<std::map<std::filesystem::path, Moving, PathComponentLess>> FILES;

// Under LOCK: the files the environment names, read once.
std::map<std::filesystem::path, Moving, PathComponentLess>& files() {
  if (FILES) return *FILES;
  FILES.emplace();
  const char* value = std::getenv("QUORL_TEST_MOVING_FILES");
  std::string_view text = value ? value : "";
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t first = line.find(' ');
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) continue;
    const std::optional<SeamCount> count = seam_count(line.substr(0, first));
    const std::optional<Form> form = form_named(line.substr(first + 1, second - first - 1));
    if (!count || !form) continue;
    Moving m;
    m.from = count->from;
    m.attempts = count->attempts;
    m.form = *form;
    (*FILES)[std::filesystem::path(line.substr(second + 1))] = m;
  }
  return *FILES;
}

// Whether the environment names any file: read once, so that a test build's
// reads take no lock while the seam is not in use.
bool armed() {
  static const bool any = [] {
    std::lock_guard lock(LOCK);
    return !files().empty();
  }();
  return any;
}

// A name beside `path` that no agent's walk takes for a source.
std::filesystem::path beside(const std::filesystem::path& path, std::string_view what) {
  std::string name = ".";
  name += path.filename().native();
  name += ".quorl-moving-";
  name += what;
  return path.parent_path() / name;
}

// An identical copy of the regular file at `path` (bytes, mode, access and
// modification times) at `copy`; false when there is none to make.
bool copy_identically(const std::filesystem::path& path, const std::filesystem::path& copy) {
  const int in = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return false;
  }
  ::unlink(copy.c_str());
  const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = out >= 0;
  char buf[65536];
  for (ssize_t n; ok && (n = ::read(in, buf, sizeof buf)) != 0;) {
    ok = n > 0 && ::write(out, buf, size_t(n)) == n;
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ok = ok && ::fchmod(out, st.st_mode & 07777) == 0 && ::futimens(out, times) == 0;
  ::close(in);
  if (out >= 0) ::close(out);
  if (!ok) ::unlink(copy.c_str());
  return ok;
}

}  // namespace

void note_source_read(const std::filesystem::path& path) {
  if (!armed()) return;
  std::lock_guard lock(LOCK);
  if (auto at = files().find(path); at != files().end()) {
    ++at->second.reads;
    at->second.attempt = 0;
  }
}

void note_source_attempt(const std::filesystem::path& path) {
  if (!armed()) return;
  std::lock_guard lock(LOCK);
  if (auto at = files().find(path); at != files().end()) ++at->second.attempt;
}

void move_source_before_open(const std::filesystem::path& path) {
  if (!armed()) return;
  std::lock_guard lock(LOCK);
  auto at = files().find(path);
  if (at == files().end()) return;
  Moving& m = at->second;
  if (m.reads < m.from || (m.attempts != 0 && m.attempt > m.attempts)) return;
  const std::filesystem::path copy = beside(path, "copy");
  if (!copy_identically(path, copy)) return;
  if (m.form == Form::rename) {
    if (::rename(copy.c_str(), path.c_str()) != 0) ::unlink(copy.c_str());
    return;
  }
  if (m.form == Form::directory) {
    if (::unlink(path.c_str()) == 0) ::mkdir(path.c_str(), 0700);
  } else {
    const std::filesystem::path form = beside(path, "form");
    ::unlink(form.c_str());
    const bool made = m.form == Form::link ? ::symlink(copy.filename().c_str(), form.c_str()) == 0
                                           : ::mkfifo(form.c_str(), 0600) == 0;
    if (made && ::rename(form.c_str(), path.c_str()) != 0) ::unlink(form.c_str());
  }
  // Whatever stands at the path now, the copy goes back there after the open.
  m.kept = copy;
}

void settle_source_after_open(const std::filesystem::path& path) {
  if (!armed()) return;
  std::lock_guard lock(LOCK);
  auto at = files().find(path);
  if (at == files().end() || !at->second.kept) return;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ::rmdir(path.c_str());
  ::rename(at->second.kept->c_str(), path.c_str());
  at->second.kept.reset();
}

#else

void note_source_read(const std::filesystem::path&) {}
void note_source_attempt(const std::filesystem::path&) {}
void move_source_before_open(const std::filesystem::path&) {}
void settle_source_after_open(const std::filesystem::path&) {}

#endif

}  // namespace quorl
