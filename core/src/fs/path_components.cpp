#include "fs/path_components.h"

namespace quorl {

std::optional<PathComponent> PathComponents::next() {
  const size_t n = path_.size();
  if (!started_) {
    started_ = true;
    if (n > 0 && path_[0] == '/') {
      while (pos_ < n && path_[pos_] == '/') ++pos_;
      return PathComponent{PathComponent::Kind::root, "/"};
    }
    // Only a leading "." is a component of its own.
    if (n > 0 && path_[0] == '.' && (n == 1 || path_[1] == '/')) {
      pos_ = 1;
      return PathComponent{PathComponent::Kind::current, "."};
    }
  }
  while (pos_ < n) {
    while (pos_ < n && path_[pos_] == '/') ++pos_;
    if (pos_ == n) break;
    size_t end = path_.find('/', pos_);
    if (end == std::string_view::npos) end = n;
    std::string_view part = path_.substr(pos_, end - pos_);
    pos_ = end;
    if (part == ".") continue;
    if (part == "..") return PathComponent{PathComponent::Kind::parent, part};
    return PathComponent{PathComponent::Kind::name, part};
  }
  return std::nullopt;
}

int compare_paths(std::string_view a, std::string_view b) {
  PathComponents ia(a), ib(b);
  while (true) {
    auto ca = ia.next();
    auto cb = ib.next();
    if (!ca || !cb) return ca ? 1 : (cb ? -1 : 0);
    if (ca->kind != cb->kind) return ca->kind < cb->kind ? -1 : 1;
    if (int c = ca->text.compare(cb->text); c != 0) return c < 0 ? -1 : 1;
  }
}

bool path_starts_with(std::string_view path, std::string_view base) {
  PathComponents ip(path), ib(base);
  while (auto cb = ib.next()) {
    auto cp = ip.next();
    if (!cp || !(*cp == *cb)) return false;
  }
  return true;
}

size_t relative_component_count(std::string_view path, std::string_view base) {
  PathComponents ip(path), ib(base);
  bool prefix = true;
  while (auto cb = ib.next()) {
    auto cp = ip.next();
    if (!cp || !(*cp == *cb)) {
      prefix = false;
      break;
    }
  }
  size_t count = 0;
  if (!prefix) {
    PathComponents whole(path);
    while (whole.next()) ++count;
    return count;
  }
  while (ip.next()) ++count;
  return count;
}

std::optional<std::string_view> final_name(const std::filesystem::path& path) {
  PathComponents it(path.native());
  std::optional<PathComponent> last;
  while (auto c = it.next()) last = c;
  if (!last || last->kind != PathComponent::Kind::name) return std::nullopt;
  return last->text;
}

std::optional<std::string_view> name_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace quorl
