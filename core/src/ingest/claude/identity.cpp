/*
 * Classifies a claude transcript from its path and text, and picks one project label for the whole
 * file. Paths are cut into views of their components, and the subagent, worker and path-label
 * checks look for marker names among these. The label is a weighted vote: claude_tool_input_path
 * gathers tool paths as lines are read, then claude_project puts them and the counted working
 * directories through label_from_dir, falling back to the first working directory and last to the
 * transcript's own path. The worker prefixes are built once and shared by later calls.
 */
#include "ingest/claude/identity.h"

#include <cstdlib>
#include <cstring>
#include <system_error>

#include "ingest/helpers.h"
#include "json/reader.h"
#include "text.h"

namespace quorl::ingest {
namespace {

// The components of a path the way path comparison sees them: "/" for the
// root, repeated and trailing separators ignored, "." dropped except when it
// leads a relative path, ".." kept.
std::vector<std::string_view> components(std::string_view p) {
  // The views point into p, which must outlive them. "/a//b/./c/" gives "/", "a", "b", "c", while
  // "./a" keeps its "." because that piece starts at offset 0.
  std::vector<std::string_view> out;
  if (p.starts_with('/')) out.emplace_back("/");
  size_t i = 0;
  while (i < p.size()) {
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view piece = p.substr(i, end - i);
    if (!piece.empty() && (piece != "." || i == 0)) out.push_back(piece);
    i = end + 1;
  }
  return out;
}

// The same, leaving out components that are not valid UTF-8.
std::vector<std::string_view> text_components(std::string_view p) {
  std::vector<std::string_view> out = components(p);
  std::erase_if(out, [](std::string_view c) { return !is_valid_utf8(c); });
  return out;
}

bool is_name(std::string_view c) { return c != "/" && c != "." && c != ".."; }

// Index of the last component equal to `name`, or -1.
ptrdiff_t last_index_of(const std::vector<std::string_view>& comps, std::string_view name) {
  // The test reads i before lowering it, so the unsigned index stops at 0 without wrapping and an
  // empty list goes straight to -1.
  for (size_t i = comps.size(); i-- > 0;)
    if (comps[i] == name) return static_cast<ptrdiff_t>(i);
  return -1;
}

// Backslashes become slashes, then the non-empty pieces between slashes.
std::vector<std::string_view> slash_pieces(std::string& text) {
  // Rewrites the caller's string in place. The pieces returned are views of it, so it must stay
  // alive and unchanged as long as they are used.
  for (char& c : text)
    if (c == '\\') c = '/';
  std::vector<std::string_view> out;
  std::string_view t = text;
  size_t i = 0;
  while (i <= t.size()) {
    size_t end = t.find('/', i);
    if (end == std::string_view::npos) end = t.size();
    if (end > i) out.push_back(t.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// The home directory split into pieces, for one transcript's labels.
struct HomePieces {
  std::string text;
  std::vector<std::string_view> pieces;

  HomePieces() : text(lossy_utf8(adapter_home_dir().native())) { pieces = slash_pieces(text); }
  // The pieces are views into this object's own text, so a copied object would hold views of the
  // original's characters.
  HomePieces(const HomePieces&) = delete;
  HomePieces& operator=(const HomePieces&) = delete;
};

bool is_generic_container(std::string_view lowered) {
  for (std::string_view g : {"tmp", "temp", "src", "desktop", "documents", "downloads", "appdata", "roaming", "local",
                             "locallow", "onedrive"})
    if (lowered == g) return true;
  return false;
}

// Skips leading pieces that name no project and returns the first one left. With home /home/dev,
// "/home/dev/src/app/lib" loses the two home pieces, then "src" as generic, and gives "app".
std::optional<std::string> label_from_dir(std::string_view dir, const HomePieces& home) {
  std::string text(dir);
  std::vector<std::string_view> pieces = slash_pieces(text);
  size_t first = 0;
  // A network path: the server and the share name no project.
  if (std::string_view(text).starts_with("//")) first = std::min<size_t>(2, pieces.size());
  const auto& hp = home.pieces;
  // first is at most pieces.size(), so the subtraction cannot wrap. A partial match with the home
  // skips nothing; the home directory itself uses up every piece and ends with no label.
  if (!hp.empty() && pieces.size() - first >= hp.size()) {
    bool under_home = true;
    for (size_t k = 0; k < hp.size() && under_home; ++k) under_home = eq_ignore_ascii_case(pieces[first + k], hp[k]);
    if (under_home) first += hp.size();
  }
  bool skip_next = false;
  for (size_t i = first; i < pieces.size(); ++i) {
    std::string lowered = ascii_lower(pieces[i]);
    if (lowered.ends_with(':')) continue;  // a drive
    // Tested before the generic and users checks, so an account called "src" or "home" is consumed
    // as the account and does not start another skip.
    if (skip_next) {
      skip_next = false;
      continue;
    }
    if (lowered == home_user_name() || is_generic_container(lowered)) continue;
    if (lowered == "users" || lowered == "home") {
      skip_next = true;  // the account name that follows
      continue;
    }
    return std::string(pieces[i]);
  }
  return std::nullopt;
}

// The agent's encoding of a directory into a project directory name.
std::string encode_dir_name(std::string_view text) {
  // next_char moves i past a whole character, so a multi-byte one gives a single '-': "/tmp/é"
  // becomes "-tmp--".
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = next_char(text, i);
    if (c >= 'A' && c <= 'Z')
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out.push_back(static_cast<char>(c));
    else
      out.push_back('-');
  }
  return out;
}

bool is_worker_suffix_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

std::optional<std::string> claude_subagent_parent(const std::filesystem::path& path) {
  auto comps = text_components(path.native());
  ptrdiff_t i = last_index_of(comps, "subagents");
  // -1 means no such component and 0 means nothing stands before it; both would index out of range
  // below.
  if (i <= 0) return std::nullopt;
  return std::string(comps[static_cast<size_t>(i) - 1]);
}

std::optional<std::string_view> claude_first_session_id(std::string_view text) {
  static constexpr std::string_view KEY = "\"sessionId\":\"";
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() < KEY.size()) continue;
    const void* hit = ::memmem(line.data(), line.size(), KEY.data(), KEY.size());
    if (!hit) continue;
    size_t start = static_cast<size_t>(static_cast<const char*>(hit) - line.data()) + KEY.size();
    if (start >= line.size()) continue;
    // A backslash skips the byte after it too, so an escaped quote does not end the value. That
    // step can carry j past the end of the line, which the check after the loop treats as no
    // closing quote.
    size_t j = start;
    while (j < line.size() && line[j] != '"') j += line[j] == '\\' ? 2 : 1;
    if (j >= line.size()) continue;
    std::string_view value = line.substr(start, j - start);
    // An unusable value ends the search here, whereas a line with no closing quote passes it on to
    // the next line.
    if (value.empty() || !is_valid_utf8(value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

const std::vector<std::string>& claude_worker_dir_prefixes() {
  // Initialised on the first call, safely across threads; a later change of TMPDIR has no effect.
  static const std::vector<std::string> prefixes = [] {
    const char* env = std::getenv("TMPDIR");
    std::filesystem::path tmp = env ? std::filesystem::path(env) : std::filesystem::path("/tmp");
    std::vector<std::string> out;
    out.push_back(encode_dir_name(lossy_utf8(tmp.native())) + "-claude-worker-");
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(tmp, ec);
    // If /tmp links to /private/tmp, both "-tmp-claude-worker-" and "-private-tmp-claude-worker-"
    // are kept, as a path may carry either form. A failed lookup leaves just the first.
    if (!ec && components(canonical.native()) != components(tmp.native()))
      out.push_back(encode_dir_name(lossy_utf8(canonical.native())) + "-claude-worker-");
    return out;
  }();
  return prefixes;
}

bool is_claude_worker_transcript(const std::filesystem::path& path) {
  auto comps = components(path.native());
  if (comps.empty() || (comps.size() == 1 && comps[0] == "/")) return false;
  // Only directories are tested, so a file whose own name fits the pattern does not count.
  comps.pop_back();  // the file itself
  const auto& prefixes = claude_worker_dir_prefixes();
  for (std::string_view c : comps) {
    std::string lowered = ascii_lower(lossy_utf8(c));
    for (const std::string& prefix : prefixes) {
      // The exact length comes first, so the suffix loop below sees eight bytes. For
      // "-tmp-claude-worker-", 19 characters long, a match has 27.
      if (lowered.size() != prefix.size() + 8 || !lowered.starts_with(prefix)) continue;
      bool suffix_ok = true;
      for (size_t k = prefix.size(); k < lowered.size(); ++k) suffix_ok = suffix_ok && is_worker_suffix_byte(lowered[k]);
      if (suffix_ok) return true;
    }
  }
  return false;
}

void claude_tool_input_path(json::View content, std::vector<std::string>& paths) {
  for (json::View block : content.elements()) {
    auto type = block.find("type");
    if (!type || type->get_string() != std::optional<std::string_view>("tool_use")) continue;
    auto input = block.find("input");
    if (!input || !input->is_object()) continue;
    for (std::string_view key : {"file_path", "notebook_path", "path"}) {
      auto v = input->find(key);
      if (!v) continue;
      auto s = v->get_string();
      // A bare file name has no parent directory to weigh and is dropped. Repeated paths are kept,
      // each adding its own vote later.
      if (s && s->find_first_of("/\\") != std::string_view::npos) paths.emplace_back(*s);
    }
  }
}

std::string claude_project(const CwdCounts& cwd_counts, const std::optional<std::string>& first_cwd,
                           const std::vector<std::string>& tool_paths, const std::filesystem::path& path) {
  const HomePieces home;
  std::map<std::string, uint64_t, std::less<>> weights;
  // Directories with the same label pool their counts: three lines in /work/app/a and two in
  // /work/app/b give "app" a weight of 5.
  for (const auto& [cwd, count] : cwd_counts)
    if (auto label = label_from_dir(cwd, home)) weights[std::move(*label)] += count;
  for (const std::string& tool_path : tool_paths) {
    std::string p = tool_path;
    for (char& c : p)
      if (c == '\\') c = '/';
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) continue;
    // Only the parent directory is passed, so a file name can never become the label. "/notes.txt"
    // leaves an empty directory and casts no vote.
    if (auto label = label_from_dir(std::string_view(p).substr(0, slash), home)) weights[std::move(*label)] += 1;
  }
  if (!weights.empty()) {
    // Ascending key order: only a strictly greater weight displaces, so the
    // smallest label wins a tie.
    auto best = weights.begin();
    for (auto it = weights.begin(); it != weights.end(); ++it)
      if (it->second > best->second) best = it;
    return best->first;
  }
  // Reached when no directory gave a label, for example when each one was the home itself or /tmp.
  if (first_cwd) return project_from_path(*first_cwd);
  return claude_path_project(path);
}

std::string claude_path_project(const std::filesystem::path& path) {
  auto comps = text_components(path.native());
  ptrdiff_t p = last_index_of(comps, "projects");
  if (p >= 0 && static_cast<size_t>(p) + 1 < comps.size()) return std::string(comps[static_cast<size_t>(p) + 1]);
  ptrdiff_t s = last_index_of(comps, "subagents");
  // Two components must precede "subagents": "/x/P/S/subagents/a.jsonl" has it at index 4 and
  // gives "P" at index 2.
  if (s >= 2) return std::string(comps[static_cast<size_t>(s) - 2]);
  // Uses the unfiltered components: were a file name with invalid UTF-8 left out, its directory
  // would be taken for the file and the wrong parent returned.
  auto raw = components(path.native());
  if (raw.size() >= 2 && is_name(raw.back())) {
    std::string_view dir = raw[raw.size() - 2];
    if (is_name(dir) && !dir.empty() && is_valid_utf8(dir)) return std::string(dir);
  }
  return "claude";
}

std::optional<std::string> project_label_from_dir(std::string_view dir) {
  // Splits the home anew on each call, while claude_project does so once for all its directories.
  const HomePieces home;
  return label_from_dir(dir, home);
}

}  // namespace quorl::ingest
