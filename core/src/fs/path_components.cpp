#include "fs/path_components.h"

#include <algorithm>
#include <bit>
#include <cstring>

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

namespace {

// The length of the common prefix, eight bytes at a time.
size_t common_prefix(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      uint64_t x, y;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      if (x != y) return i + static_cast<size_t>(std::countr_zero(x ^ y) / 8);
    }
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

int compare_components(PathComponents ia, PathComponents ib) {
  while (true) {
    auto ca = ia.next();
    auto cb = ib.next();
    if (!ca || !cb) return ca ? 1 : (cb ? -1 : 0);
    if (ca->kind != cb->kind) return ca->kind < cb->kind ? -1 : 1;
    if (int c = ca->text.compare(cb->text); c != 0) return c < 0 ? -1 : 1;
  }
}

}  // namespace

int compare_paths(std::string_view a, std::string_view b) {
  // Sorted paths share long prefixes. Identical bytes parse into identical
  // components, so only the tails from the last separator before the first
  // difference need parsing; a difference inside the first component goes
  // the whole way.
  size_t i = common_prefix(a, b);
  if (i == a.size() && i == b.size()) return 0;
  // Where neither path goes on with a separator or a dot, the first
  // difference lies inside a name both paths hold at the same place (or one
  // path ends where the other's name goes on), so the bytes decide as the
  // components would. Sorted lists mostly differ this way.
  const auto plain = [](std::string_view s, size_t at) { return at == s.size() || (s[at] != '/' && s[at] != '.'); };
  if (plain(a, i) && plain(b, i)) {
    if (i == a.size()) return -1;
    if (i == b.size()) return 1;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  }
  size_t slash = a.substr(0, i).rfind('/');
  if (slash == std::string_view::npos) return compare_components(PathComponents(a), PathComponents(b));
  return compare_components(PathComponents::inner(a.substr(slash + 1)), PathComponents::inner(b.substr(slash + 1)));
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

std::optional<std::string_view> final_name(const std::filesystem::path& path) { return final_name_of(path.native()); }

std::optional<std::string_view> final_name_of(std::string_view s) {
  // From the end: trailing separators and inner "." make no component.
  size_t end = s.size();
  while (true) {
    while (end > 0 && s[end - 1] == '/') --end;
    if (end == 0) return std::nullopt;
    size_t slash = s.rfind('/', end - 1);
    size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    std::string_view name = s.substr(start, end - start);
    if (name == "..") return std::nullopt;
    if (name != ".") return name;
    if (start == 0) return std::nullopt;  // a leading "." is the current directory
    end = start;
  }
}

std::optional<std::string_view> name_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string_view name_stem(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace quorl
