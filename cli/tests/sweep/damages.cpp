#include "sweep/damages.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "sample_home.h"
#include "support/temp_tree.h"

namespace quorl::testing::sweep {

namespace fs = std::filesystem;

namespace {

// Copies `from` to `to` as `cp -a` does: links as links, and every entry's
// mode and modification time.
void copy_whole(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  std::vector<fs::path> entries{from};
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(from)))
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it)
      entries.push_back(it->path());
  // Deepest first: setting a directory's time after its entries are done.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    struct stat st {};
    if (::lstat(it->c_str(), &st) != 0) continue;
    const fs::path dest = to / it->lexically_relative(from);
    if (!S_ISLNK(st.st_mode)) ::chmod(dest.c_str(), st.st_mode & 07777);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, dest.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
}

// Gives every directory below `path` (and itself) back the permission to
// be listed and changed, so that it can be removed.
void make_removable(const fs::path& path) {
  std::error_code ec;
  if (fs::is_symlink(path, ec) || !fs::exists(fs::symlink_status(path, ec))) return;
  ::chmod(path.c_str(), fs::is_directory(path, ec) ? 0700 : 0600);
  if (!fs::is_directory(path, ec)) return;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
}

std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Statements that give every value of every column a SQLite type the
// store's readers do not expect: text where a number was and a number where
// text was. Keys and unique columns stay, so no row is lost.
std::string wrong_types_sql(const fs::path& db) {
  std::string sql;
  auto rows = [&](const std::string& query) { return query_store(db, query); };
  for (const auto& table :
       rows("SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
    const std::string name = table[0];
    std::vector<std::string> unique;
    for (const auto& index : rows("PRAGMA index_list(\"" + name + "\")"))
      if (index.size() > 2 && index[2] == "1")
        for (const auto& column : rows("PRAGMA index_info(\"" + index[1] + "\")")) unique.push_back(column[2]);
    for (const auto& column : rows("PRAGMA table_info(\"" + name + "\")")) {
      const std::string& col = column[1];
      std::string type = column[2];
      for (char& ch : type) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (column[5] != "0" || std::ranges::find(unique, col) != unique.end()) continue;
      const bool numeric = type.find("INT") != std::string::npos || type.find("REAL") != std::string::npos ||
                           type.find("NUM") != std::string::npos;
      sql += "UPDATE \"" + name + "\" SET \"" + col + "\" = " + (numeric ? "'x'" : "1") + ";\n";
    }
  }
  return sql;
}

// What a cursor workspace's conversation list may hold instead of one, as
// SQL, besides the number every value of the store gets.
constexpr std::string_view CURSOR_LIST_VALUES[] = {
    R"('{"allComposers":5}')", R"('{"allComposers":["x"]}')", "'[1,2]'", R"('"text"')", "'42'", "NULL"};

bool cursor_workspace_store(const Target& t) {
  return t.flavor == Flavor::sqlite && t.agents == std::vector<std::string>{"cursor"} &&
         t.path.find("/workspaceStorage/") != std::string::npos;
}

// Runs each statement on its own; one a constraint refuses is left out.
void run_each(const fs::path& db, const std::string& sql) {
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << db;
  for (size_t at = 0; at < sql.size();) {
    const size_t end = sql.find(";\n", at);
    const std::string statement = sql.substr(at, end - at);
    sqlite3_exec(c, statement.c_str(), nullptr, nullptr, nullptr);
    at = end + 2;
  }
  sqlite3_close(c);
}

// The name and bytes of the i-th session many_broken adds to a session
// folder of `agent`: named as the agent names its sessions, and no reader
// takes it (a transcript that is not JSON, an empty chat, an archive that is
// not gzip).
std::pair<std::string, std::string> broken_session(std::string_view agent, size_t i) {
  char id[13];
  std::snprintf(id, sizeof id, "%012zu", i);
  if (agent == "codex") return {"rollout-2025-01-01T00-00-00-00000000-0000-7000-8000-" + std::string(id) + ".jsonl", "{not json\n"};
  if (agent == "gemini") return {"session-2025-01-01T00-00-" + std::string(id) + ".json", ""};
  if (agent == "pi") return {"2025-01-01T00-00-00-000Z_00000000-0000-4000-8000-" + std::string(id) + ".jsonl.gz", "not a gzip archive\n"};
  return {"00000000-0000-4000-8000-" + std::string(id) + ".jsonl", "{not json\n"};
}

}  // namespace

// What stands in a file's place while it is opened, by variant, as the
// engine's test seam names it.
constexpr std::string_view REPLACED_FORMS[] = {"rename", "link", "directory", "fifo"};

bool replaced(Damage d) { return d == Damage::replaced_once || d == Damage::replaced_always; }

size_t damage_variants(const Target& target, Damage damage) {
  if (replaced(damage)) return std::size(REPLACED_FORMS) - 1;
  return damage == Damage::wrong_types && cursor_workspace_store(target) ? std::size(CURSOR_LIST_VALUES) : 0;
}

AppliedDamage::AppliedDamage(const Damaged& damaged, const fs::path& home, const fs::path& scratch, size_t index)
    : damaged_(damaged),
      index_(index),
      at_(home / damaged.target.path),
      saved_(scratch / ("saved." + std::to_string(index))) {
  copy_whole(at_, saved_);
  const std::string bytes = fs::is_regular_file(fs::symlink_status(at_)) ? read_file(at_) : std::string();
  switch (damaged_.damage) {
    case Damage::unreadable: ::chmod(at_.c_str(), 0); break;
    case Damage::directory:
      fs::remove(at_);
      fs::create_directory(at_);
      break;
    case Damage::dangling_link:
      fs::remove_all(at_);
      fs::create_symlink(scratch / "nowhere", at_);
      break;
    case Damage::live_link:
      copy_ = scratch / ("copy." + std::to_string(index_));
      copy_whole(at_, copy_);
      fs::remove_all(at_);
      fs::create_symlink(copy_, at_);
      break;
    case Damage::cut_short:
      // Inside a line: a JSON Lines file keeps its first lines whole.
      cut_ = bytes.size() / 2;
      while (cut_ > 1 && bytes[cut_ - 1] == '\n') --cut_;
      write_bytes(at_, bytes.substr(0, cut_));
      break;
    case Damage::not_json: write_bytes(at_, "{not json\n"); break;
    case Damage::random_bytes: write_bytes(at_, noise(8192)); break;
    case Damage::emptied: write_bytes(at_, ""); break;
    case Damage::wrong_types:
      sql_ = damaged_.variant == 0 ? wrong_types_sql(at_)
                                   : "UPDATE ItemTable SET value = " + std::string(CURSOR_LIST_VALUES[damaged_.variant - 1]) +
                                         " WHERE key = 'composer.composerData';\n";
      run_each(at_, sql_);
      break;
    case Damage::one_page: {
      cut_ = bytes.size() > 17 ? (static_cast<unsigned char>(bytes[16]) << 8 | static_cast<unsigned char>(bytes[17]))
                               : 4096;
      if (cut_ == 1) cut_ = 65536;
      write_bytes(at_, bytes.substr(0, cut_));
      break;
    }
    case Damage::locked: lock_.emplace(at_); break;
    case Damage::busy:
    case Damage::busy_after_read:
    case Damage::moving:
    case Damage::replaced_once:
    case Damage::replaced_always: break;
    case Damage::one_part:
      sql_ =
          "UPDATE part SET data = 'x' WHERE id = (SELECT min(id) FROM part WHERE session_id = (SELECT session_id FROM "
          "message GROUP BY session_id ORDER BY count(*) DESC, session_id LIMIT 1));\n";
      run_each(at_, sql_);
      break;
    case Damage::empty_journal: write_bytes(journal(), ""); break;
    // The page images of the last transaction stay behind the zeroed header.
    case Damage::zeroed_journal: write_bytes(journal(), std::string(28, '\0') + noise(4068)); break;
    case Damage::many_broken:
      for (size_t i = 0; i < damaged_.count; ++i) {
        const auto [name, content] = broken_session(damaged_.target.agents.front(), i);
        write_bytes(at_ / name, content);
      }
      break;
  }
}

fs::path AppliedDamage::journal() const { return at_.string() + "-journal"; }

std::map<std::string, std::string> AppliedDamage::env() const {
  if (repaired_) return {};
  if (damaged_.damage == Damage::busy) return moving_stores({at_}, 1);
  if (damaged_.damage == Damage::busy_after_read) return moving_stores({at_}, 3);
  if (damaged_.damage == Damage::moving) return {{"QUORL_TEST_MOVING_STORES", "1/1 " + at_.string() + "\n"}};
  if (replaced(damaged_.damage)) return {{"QUORL_TEST_MOVING_FILES", moving_files() + " " + at_.string() + "\n"}};
  return {};
}

std::string AppliedDamage::moving_files() const {
  return std::string(damaged_.damage == Damage::replaced_once ? "1/1 " : "1 ") +
         std::string(REPLACED_FORMS[damaged_.variant]);
}

void AppliedDamage::repair() {
  if (repaired_) return;
  repaired_ = true;
  lock_.reset();
  // The store itself was never touched: the writer only stops, or the
  // journal beside it goes.
  if (damaged_.damage == Damage::busy || damaged_.damage == Damage::busy_after_read ||
      damaged_.damage == Damage::moving || replaced(damaged_.damage))
    return;
  if (kept_journal(damaged_.damage)) {
    fs::remove(journal());
    return;
  }
  make_removable(at_);
  fs::remove_all(at_);
  copy_whole(saved_, at_);
}

std::string AppliedDamage::shell() const {
  const std::string at = "\"$H\"/" + shell_quoted(damaged_.target.path);
  std::string out = "cp -a " + at + " \"$W/saved." + std::to_string(index_) + "\"\n";
  switch (damaged_.damage) {
    case Damage::unreadable: return out + "chmod 0 " + at + "   # as a user whom permissions bind\n";
    case Damage::directory: return out + "rm " + at + " && mkdir " + at + "\n";
    case Damage::dangling_link: return out + "rm -rf " + at + " && ln -s \"$W/nowhere\" " + at + "\n";
    case Damage::live_link:
      return out + "cp -a " + at + " \"$W/copy." + std::to_string(index_) + "\" && rm -rf " + at + " && ln -s \"$W/copy." + std::to_string(index_) + "\" " + at + "\n";
    case Damage::cut_short: return out + "truncate -s " + std::to_string(cut_) + " " + at + "\n";
    case Damage::not_json: return out + "printf '{not json\\n' > " + at + "\n";
    case Damage::random_bytes: return out + "head -c 8192 /dev/urandom > " + at + "\n";
    case Damage::emptied: return out + ": > " + at + "\n";
    case Damage::wrong_types:
    case Damage::one_part: return out + "sqlite3 " + at + " " + shell_quoted(sql_) + "\n";
    case Damage::one_page: return out + "truncate -s " + std::to_string(cut_) + " " + at + "\n";
    case Damage::locked:
      return out + "(echo 'BEGIN EXCLUSIVE;'; sleep 3600) | sqlite3 " + at + " &   # a writer holds it locked\n";
    case Damage::busy:
    case Damage::busy_after_read:
    case Damage::moving: {
      const std::string from = damaged_.damage == Damage::busy ? "1" : damaged_.damage == Damage::moving ? "1/1" : "3";
      return out + "export QUORL_TEST_MOVING_STORES=\"" + from + " $H/" + damaged_.target.path +
             "\"   # a test build's engine finds it moving\n";
    }
    case Damage::replaced_once:
    case Damage::replaced_always:
      return out + "export QUORL_TEST_MOVING_FILES=\"" + moving_files() + " $H/" + damaged_.target.path +
             "\"   # a test build's engine finds it replaced while it opens it\n";
    case Damage::empty_journal: return out + ": > " + at + "-journal\n";
    case Damage::zeroed_journal:
      return out + "{ head -c 28 /dev/zero; head -c 4068 /dev/urandom; } > " + at + "-journal\n";
    case Damage::many_broken: {
      // The names differ by a 12-digit number: the first and the last show the form.
      const auto [first, content] = broken_session(damaged_.target.agents.front(), 0);
      const std::string pattern = first.substr(0, first.find("000000000000")) + "%012d" +
                                  first.substr(first.find("000000000000") + 12);
      return out + "for i in $(seq 0 " + std::to_string(damaged_.count - 1) + "); do printf " +
             shell_quoted(content.empty() ? "" : content.substr(0, content.size() - 1) + "\\n") + " > " + at +
             "/\"$(printf " + shell_quoted(pattern) + " \"$i\")\"; done\n";
    }
  }
  return out;
}

std::string AppliedDamage::repair_shell() const {
  const std::string at = "\"$H\"/" + shell_quoted(damaged_.target.path);
  if (damaged_.damage == Damage::busy || damaged_.damage == Damage::busy_after_read || damaged_.damage == Damage::moving)
    return "unset QUORL_TEST_MOVING_STORES\n";
  if (replaced(damaged_.damage)) return "unset QUORL_TEST_MOVING_FILES\n";
  if (kept_journal(damaged_.damage)) return "rm " + at + "-journal\n";
  return std::string(damaged_.damage == Damage::locked ? "kill %1; " : "") + "chmod -R u+rwX " + at +
         " 2>/dev/null; rm -rf " + at + " && cp -a \"$W/saved." +
         std::to_string(index_) + "\" " + at + "\n";
}

}  // namespace quorl::testing::sweep
