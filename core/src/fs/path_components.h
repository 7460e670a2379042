#pragma once
// Paths as sequences of components, the way every store path is compared and
// ordered: repeated separators, a trailing separator and "." components after
// the first make no component, so "a//b/./c/" and "a/b/c" are one path. A path
// that is a leading part of another sorts first; components order as a root,
// then a leading ".", then "..", then names, names by their bytes. Byte order
// of whole paths differs ("P/x" sorts before "P-x/y" here, after it by bytes),
// which is why sorted source lists use this order and not string order.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quorl {

struct PathComponent {
  // Declared in sort order.
  enum class Kind : uint8_t { root, current, parent, name };
  Kind kind = Kind::name;
  std::string_view text;  // the bytes of a name; "/", "." or ".." otherwise

  bool operator==(const PathComponent&) const = default;
};

// Walks the components of a path held as bytes; the view must outlive it.
class PathComponents {
 public:
  explicit PathComponents(std::string_view path) : path_(path) {}
  // The components of a tail that follows a separator inside a path: no
  // root, and "." is never a component of its own.
  static PathComponents inner(std::string_view tail) {
    PathComponents it(tail);
    it.started_ = true;
    return it;
  }
  // The next component, or nothing at the end.
  std::optional<PathComponent> next();

 private:
  std::string_view path_;
  size_t pos_ = 0;
  bool started_ = false;
};

// <0, 0 or >0 as `a` sorts before, with or after `b`, component by component.
int compare_paths(std::string_view a, std::string_view b);
inline int compare_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  return compare_paths(std::string_view(a.native()), std::string_view(b.native()));
}
inline bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  return compare_paths(a, b) == 0;
}

// Orders ordered containers of paths component by component.
struct PathComponentLess {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
    return compare_paths(a, b) < 0;
  }
};
// The same order for paths held as bytes, looked up by any text: a set of
// thousands of source paths then costs one string per path, not one per
// component.
struct PathTextLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return compare_paths(a, b) < 0; }
};

// Whether the components of `base` are the leading components of `path`
// (a path equal to `base` included).
bool path_starts_with(std::string_view path, std::string_view base);

// The number of components of `path` below `base`; of the whole `path` when
// `base` is not a leading part of it.
size_t relative_component_count(std::string_view path, std::string_view base);

// The last component when it is a name: nothing for a path ending in "..",
// for a root or for an empty path. "a/b/." gives "b".
std::optional<std::string_view> final_name(const std::filesystem::path& path);
std::optional<std::string_view> final_name(std::filesystem::path&&) = delete;  // the view would dangle
// The same for a path held as bytes.
std::optional<std::string_view> final_name_of(std::string_view path);

// The text after the last "." of a name; nothing when the name has no "."
// or its only "." is its first character (".jsonl"). "a." has the empty
// extension.
std::optional<std::string_view> name_extension(std::string_view name);
// The name without its last extension: the whole name when `name_extension`
// finds none ("a" and ".jsonl" stay whole, "a.b.json" gives "a.b").
std::string_view name_stem(std::string_view name);

}  // namespace quorl
