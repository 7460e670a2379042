#include "sweep/scenarios.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>
#include <regex>
#include <tuple>
#include <map>
#include <set>

#include "ingest/discovery.h"
#include "ingest/registry.h"
#include "sample_home.h"
#include "support/sqlite_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_tree.h"
#include "support/unprivileged.h"
#include "sweep/damages.h"

namespace quorl::testing::sweep {

namespace fs = std::filesystem;

namespace {

fs::path checkout() { return fs::path(testdata_dir()).parent_path(); }
fs::path real_stores() { return checkout().parent_path() / "shared" / "realstores"; }

// Sessions many_broken adds to a folder: thousands in the whole sweep, a
// few hundred in CI, which runs under sanitizers on two cores.
constexpr size_t MANY_BROKEN_WHOLE = 3000;
constexpr size_t MANY_BROKEN_CI = 200;

// A crush project list naming the projects below the home, as crush writes
// it: absolute paths, so it is written for each copy.
void write_project_list(const fs::path& home, const std::vector<std::string>& projects) {
  std::string list = R"({"projects":[)";
  for (size_t i = 0; i < projects.size(); ++i)
    list += std::string(i ? "," : "") + R"({"path":")" + (home / projects[i]).string() + R"(","data_dir":".crush"})";
  write_file(home / ".local/share/crush/projects.json", list + "]}\n");
}

std::string project_list_shell(const std::vector<std::string>& projects) {
  std::string list = R"({"projects":[)";
  for (size_t i = 0; i < projects.size(); ++i)
    list += std::string(i ? "," : "") + R"({"path":"'"$H"'/)" + projects[i] + R"(","data_dir":".crush"})";
  return "mkdir -p \"$H/.local/share/crush\" && printf '%s\\n' '" + list + "]}' > \"$H/.local/share/crush/projects.json\"";
}

// The real store samples: each agent's folder mirrors a home, but for the
// SQL it keeps beside the stores. They are read-only and another user's:
// the copy is made as the superuser and made its owner's, writable as a home
// is, so that an unprivileged user can damage and repair it.
void make_real_home(const fs::path& home) {
  made_by_superuser(home, [&] {
    for (const auto& agent : fs::directory_iterator(real_stores())) {
      // Samples of agents this engine does not read are left out.
      if (!agent.is_directory() || agent.path().filename() == "copilot" || agent.path().filename() == "qwen") continue;
      for (const auto& entry : fs::directory_iterator(agent.path())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".") || name == "projects")
          fs::copy(entry.path(), home / name, fs::copy_options::recursive | fs::copy_options::skip_existing);
      }
    }
    for (const auto& entry : fs::recursive_directory_iterator(home))
      if (!entry.is_symlink()) fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
    write_project_list(home, {"projects/conecta4"});
  });
}

// Statements that give every id of a copied store a prefix, so that its
// conversations are others than the original's.
std::string renamed_ids_sql(const std::string& agent, const std::string& prefix) {
  const std::string p = "'" + prefix + "'||";
  if (agent == "crush")
    return "UPDATE messages SET id=" + p + "id, session_id=" + p + "session_id; UPDATE sessions SET id=" + p +
           "id, parent_session_id=CASE WHEN parent_session_id IS NULL THEN NULL ELSE " + p +
           "parent_session_id END;";
  return "UPDATE session SET id=" + p + "id, slug=" + p + "slug, parent_id=CASE WHEN parent_id IS NULL THEN NULL ELSE " +
         p + "parent_id END; UPDATE message SET id=" + p + "id, session_id=" + p + "session_id; UPDATE part SET id=" +
         p + "id, message_id=" + p + "message_id, session_id=" + p + "session_id; UPDATE session_message SET id=" + p +
         "id, session_id=" + p + "session_id;";
}

// A copy of a SQLite store at another place of the home, its ids renamed.
void copy_store(const fs::path& home, const std::string& from, const std::string& to, const std::string& agent,
                const std::string& prefix) {
  fs::create_directories((home / to).parent_path());
  fs::copy_file(home / from, home / to, fs::copy_options::overwrite_existing);
  run_sql(home / to, renamed_ids_sql(agent, prefix));
}

std::string copy_store_shell(const std::string& from, const std::string& to, const std::string& agent,
                             const std::string& prefix) {
  return "mkdir -p \"$H/" + fs::path(to).parent_path().string() + "\" && cp \"$H/" + from + "\" \"$H/" + to +
         "\" && sqlite3 \"$H/" + to + "\" \"" + renamed_ids_sql(agent, prefix) + "\"";
}

constexpr const char* CURSOR_STORAGE = ".config/Cursor/User/workspaceStorage/";
constexpr const char* CURSOR_WORKSPACE = "5f2c8e41a7b9d3e06c14f7a2b8d9e013";
constexpr const char* CURSOR_GLOBAL = ".config/Cursor/User/globalStorage/state.vscdb";

// A second cursor workspace: the sample's, opened on another folder.
void copy_workspace(const fs::path& home, const std::string& id, const std::string& folder) {
  fs::copy(home / CURSOR_STORAGE / CURSOR_WORKSPACE, home / CURSOR_STORAGE / id, fs::copy_options::recursive);
  write_file(home / CURSOR_STORAGE / id / "workspace.json", "{\n  \"folder\": \"file:///home/dev/" + folder + "\"\n}\n");
}

std::string copy_workspace_shell(const std::string& id, const std::string& folder) {
  const std::string to = "\"$H/" + std::string(CURSOR_STORAGE) + id + "\"";
  return "cp -a \"$H/" + std::string(CURSOR_STORAGE) + CURSOR_WORKSPACE + "\" " + to +
         " && printf '{\\n  \"folder\": \"file:///home/dev/" + folder + "\"\\n}\\n' > " + to + "/workspace.json";
}

constexpr const char* CRUSH_GLOBAL = ".local/share/crush/crush.db";
constexpr const char* OPENCODE_SECOND = ".local/share/opencode/opencode-second.db";
constexpr const char* CURSOR_SECOND = "9e1d7c3b5a2f4e6d8c0b1a2f3e4d5c6b";

std::vector<FixtureHome> make_homes() {
  std::vector<FixtureHome> homes;
  homes.push_back({"sample", [](const fs::path& home) { copy_sample_home(home); },
                   "cp -a \"$SRC/examples/home/.\" \"$H\""});
  homes.push_back({"layouts",
                   [](const fs::path& home) {
                     copy_sample_home(home);
                     fs::copy(checkout() / "testdata" / "layouts_home", home,
                              fs::copy_options::recursive | fs::copy_options::overwrite_existing);
                     write_project_list(home, {"projects/p1"});
                     copy_store(home, ".crush/crush.db", CRUSH_GLOBAL, "crush", "g");
                     copy_store(home, ".local/share/opencode/opencode.db", OPENCODE_SECOND, "opencode", "s2_");
                     copy_workspace(home, CURSOR_SECOND, "ledger");
                   },
                   "cp -a \"$SRC/examples/home/.\" \"$H\" && cp -a \"$SRC/testdata/layouts_home/.\" \"$H\" && " +
                       project_list_shell({"projects/p1"}) + " && " +
                       copy_store_shell(".crush/crush.db", CRUSH_GLOBAL, "crush", "g") + " && " +
                       copy_store_shell(".local/share/opencode/opencode.db", OPENCODE_SECOND, "opencode", "s2_") +
                       " && " + copy_workspace_shell(CURSOR_SECOND, "ledger")});
  std::error_code ec;
  if (fs::is_directory(real_stores(), ec))
    homes.push_back({"real", make_real_home,
                     "for a in \"$SRC\"/../shared/realstores/*/; do case \"$a\" in */copilot/|*/qwen/) continue;; esac; for e in \"$a\".[!.]* \"$a\"projects; do "
                     "[ -e \"$e\" ] && cp -an \"$e\" \"$H\"/; done; done && chmod -R u+w \"$H\" && " +
                         project_list_shell({"projects/conecta4"})});
  return homes;
}

bool is_sidecar(std::string_view path) {
  return path.ends_with("-wal") || path.ends_with("-shm") || path.ends_with("-journal");
}

bool within(const fs::path& path, const fs::path& root) {
  const fs::path rel = path.lexically_relative(root);
  return !rel.empty() && rel != "." && *rel.begin() != "..";
}

Flavor flavor_of(const fs::path& path, const std::string& agent) {
  const std::string name = path.filename().string();
  if ((agent == "opencode" || agent == "crush" || agent == "cursor") &&
      (name.ends_with(".db") || name.ends_with(".vscdb")))
    return Flavor::sqlite;
  if (name.ends_with(".jsonl")) return Flavor::jsonl;
  if (name.ends_with(".json")) return Flavor::json;
  if (name.ends_with(".gz")) return Flavor::gzip;
  return Flavor::other_file;
}

// Whether `path` is one of the files of which `agent` keeps one per session
// in a folder: a claude project's transcript, a codex rollout, a gemini chat,
// a pi session or its archive.
bool session_file(std::string_view agent, const fs::path& path) {
  const std::string name = path.filename().string();
  const std::string above = path.parent_path().parent_path().filename().string();
  if (agent == "claude") return above == "projects" && name.ends_with(".jsonl");
  if (agent == "codex") return name.starts_with("rollout-") && name.ends_with(".jsonl");
  if (agent == "gemini") return path.parent_path().filename() == "chats" && name.starts_with("session-") && name.ends_with(".json");
  if (agent == "pi") return above == "sessions" && (name.ends_with(".jsonl") || name.ends_with(".jsonl.gz"));
  return false;
}

// A name gtest takes: letters, digits and "_".
std::string slug(std::string_view text) { return case_name(text); }

}  // namespace

const std::vector<FixtureHome>& fixture_homes() {
  static const std::vector<FixtureHome> homes = make_homes();
  return homes;
}

std::string_view damage_name(Damage d) {
  switch (d) {
    case Damage::unreadable: return "unreadable";
    case Damage::directory: return "directory";
    case Damage::dangling_link: return "dangling_link";
    case Damage::live_link: return "live_link";
    case Damage::cut_short: return "cut_short";
    case Damage::not_json: return "not_json";
    case Damage::random_bytes: return "random_bytes";
    case Damage::emptied: return "emptied";
    case Damage::wrong_types: return "wrong_types";
    case Damage::one_page: return "one_page";
    case Damage::locked: return "locked";
    case Damage::busy: return "busy";
    case Damage::busy_after_read: return "busy_after_read";
    case Damage::moving: return "moving";
    case Damage::one_part: return "one_part";
    case Damage::empty_journal: return "empty_journal";
    case Damage::zeroed_journal: return "zeroed_journal";
    case Damage::many_broken: return "many_broken";
    case Damage::replaced_once: return "replaced_once";
    case Damage::replaced_always: return "replaced_always";
  }
  return "?";
}

bool applies(Damage d, Flavor f) {
  const bool file = f != Flavor::directory;
  switch (d) {
    case Damage::unreadable:
    case Damage::dangling_link:
    case Damage::live_link: return true;
    case Damage::directory:
    case Damage::random_bytes:
    case Damage::emptied: return file;
    case Damage::cut_short: return f == Flavor::jsonl || f == Flavor::json || f == Flavor::gzip;
    case Damage::not_json: return f == Flavor::jsonl || f == Flavor::json;
    case Damage::wrong_types:
    case Damage::one_page:
    case Damage::locked:
    case Damage::busy:
    case Damage::busy_after_read:
    case Damage::moving:
    case Damage::one_part:
    case Damage::empty_journal:
    case Damage::zeroed_journal: return f == Flavor::sqlite;
    case Damage::many_broken: return f == Flavor::directory;
    case Damage::replaced_once:
    case Damage::replaced_always: return f == Flavor::jsonl || f == Flavor::json || f == Flavor::gzip;
  }
  return false;
}

bool kept_journal(Damage d) { return d == Damage::empty_journal || d == Damage::zeroed_journal; }

bool harmless(Damage d) { return d == Damage::moving || d == Damage::replaced_once || kept_journal(d); }

bool shrinks(Damage d, Flavor f) {
  return (d == Damage::emptied && (f == Flavor::jsonl || f == Flavor::sqlite)) ||
         (d == Damage::cut_short && f == Flavor::jsonl);
}

std::string_view run_name(Run r) {
  switch (r) {
    case Run::plain: return "plain";
    case Run::own: return "own";
    case Run::other: return "other";
    case Run::full: return "full";
    case Run::full_own: return "full_own";
    case Run::full_other: return "full_other";
    case Run::lost_cache: return "lost_cache";
    case Run::lost_proof: return "lost_proof";
  }
  return "?";
}

bool runs_engine(Run r) { return r != Run::lost_cache && r != Run::lost_proof; }

std::string_view edit_name(EditKind e) {
  switch (e) {
    case EditKind::turn_added: return "turn_added";
    case EditKind::message_deleted: return "message_deleted";
    case EditKind::only_user_turn_deleted: return "only_user_turn_deleted";
    case EditKind::session_deleted: return "session_deleted";
    case EditKind::store_added: return "store_added";
    case EditKind::store_removed: return "store_removed";
    case EditKind::store_removed_beside_link: return "store_removed_beside_link";
  }
  return "?";
}

std::vector<Target> targets_of(const FixtureHome& fixture) {
  TempDir scratch;
  const fs::path home = scratch / "home";
  fs::create_directory(home);
  fixture.make(home);
  ScopedEnv env;
  env.set("QUORL_HOME", home.string());
  for (const char* name : {"CLINE_DIR", "CRUSH_GLOBAL_DATA", "OPENCODE_DB", "XDG_DATA_HOME", "XDG_CONFIG_HOME"})
    env.unset(name);
  auto observed = observe_sources("all", "all", false, true);
  auto adapters = select_adapters("all");
  if (!observed || !adapters) {
    ADD_FAILURE() << "cannot observe the home " << fixture.name;
    return {};
  }

  std::map<std::string, Target> found;
  auto add = [&](const fs::path& path, Flavor flavor, const std::string& agent) {
    const std::string rel = path.lexically_relative(home).string();
    Target& t = found.try_emplace(rel, Target{&fixture, rel, flavor, {}}).first->second;
    if (std::ranges::find(t.agents, agent) == t.agents.end()) t.agents.push_back(agent);
  };
  for (const AdapterSnapshot& snap : observed->adapters) {
    auto adapter = std::ranges::find_if(*adapters, [&](const Adapter* a) { return a->name() == snap.name; });
    std::vector<fs::path> roots;
    if (adapter != adapters->end()) {
      for (fs::path& r : (*adapter)->source_roots()) roots.push_back(std::move(r));
      for (fs::path& r : (*adapter)->watch_roots()) roots.push_back(std::move(r));
      roots.push_back((*adapter)->store_root());
    }
    for (const SourceFile& file : snap.files) {
      if (is_sidecar(file.path)) continue;
      const fs::path path(file.path);
      add(path, flavor_of(path, snap.name), snap.name);
      // Every directory up to the highest store directory holding the file,
      // else up to the home.
      fs::path top = home;
      for (const fs::path& root : roots)
        if ((path == root || within(path, root)) && (top == home || within(top, root))) top = root;
      for (fs::path dir = path.parent_path(); within(dir, home); dir = dir.parent_path()) {
        add(dir, Flavor::directory, snap.name);
        if (dir == top) break;
      }
      if (session_file(snap.name, path))
        if (auto folder = found.find(path.parent_path().lexically_relative(home).string()); folder != found.end())
          folder->second.session_folder = true;
    }
  }
  // Project lists are read to find stores, not as sources; a cursor
  // workspace's files say which project each conversation belongs to.
  if (fs::exists(home / ".local/share/crush/projects.json"))
    add(home / ".local/share/crush/projects.json", Flavor::json, "crush");
  std::error_code ec;
  const bool global = fs::is_regular_file(fs::symlink_status(home / CURSOR_GLOBAL, ec));
  for (const auto& entry : fs::directory_iterator(home / CURSOR_STORAGE, ec)) {
    std::vector<fs::path> paths{entry.path()};
    if (fs::exists(entry.path() / "state.vscdb")) paths.push_back(entry.path() / "state.vscdb");
    if (fs::exists(entry.path() / "workspace.json")) paths.push_back(entry.path() / "workspace.json");
    for (const fs::path& p : paths) {
      add(p, p == entry.path() ? Flavor::directory : flavor_of(p, "cursor"), "cursor");
      if (!global) found.at(p.lexically_relative(home).string()).unread = true;
    }
  }

  // What each metadata file names, of the sources found.
  auto name = [&](const std::string& file, const fs::path& source) {
    const std::string rel = source.lexically_normal().string();
    auto meta = found.find(file);
    if (meta != found.end() && rel != file && found.contains(rel) &&
        std::ranges::find(meta->second.names, rel) == meta->second.names.end())
      meta->second.names.push_back(rel);
  };
  // The groups of each match of `pattern` in a text.
  auto matches = [](const std::string& text, const std::string& pattern) {
    std::vector<std::vector<std::string>> out;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
      out.push_back({(*it)[0].str(), (*it)[1].str(), (*it)[2].str()});
    return out;
  };
  for (auto& [rel, t] : found) {
    if (t.flavor == Flavor::directory || t.unread) continue;
    const fs::path path(rel);
    const std::string file = path.filename().string();
    auto text = [&] { return read_file(home / rel); };
    if (rel == ".local/share/crush/projects.json") {
      for (const auto& m : matches(text(), R"re("path":"([^"]*)","data_dir":"([^"]*)")re"))
        name(rel, (fs::path(m[1]) / m[2] / "crush.db").lexically_relative(home));
    } else if (file == "taskHistory.json" && path.parent_path().filename() == "state") {
      for (const auto& m : matches(text(), R"re("id":\s*"([^"]+)")re"))
        name(rel, path.parent_path().parent_path() / "tasks" / m[1] / "api_conversation_history.json");
    } else if (rel == ".kimi/kimi.json") {
      for (const auto& [other, o] : found)
        if (fs::path(other).filename() == "context.jsonl" && other.starts_with(".kimi/sessions/")) name(rel, other);
    } else if (file == "workspace.json" && rel.starts_with(CURSOR_STORAGE)) {
      name(rel, CURSOR_GLOBAL);
    } else if (rel == CURSOR_GLOBAL) {
      for (const auto& [other, o] : found)
        if (other.starts_with(CURSOR_STORAGE) && fs::path(other).filename() == "state.vscdb") name(rel, other);
    } else if (file == "read.json" && t.agents == std::vector<std::string>{"antigravity"}) {
      // The conversation's transcript, and the first piece of mail it says was read.
      name(rel, path.parent_path().parent_path() / "logs" / "transcript.jsonl");
      if (const auto mail = matches(text(), R"re("([^"]+)":\s*true)re"); !mail.empty())
        name(rel, path.parent_path() / (mail.front()[1] + ".json"));
    }
  }

  std::vector<Target> out;
  for (auto& [rel, t] : found) {
    std::ranges::sort(t.agents);
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::vector<std::string>> query_store(const fs::path& db, const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  auto c = SqliteConnection::open(db.string(), SQLITE_OPEN_READONLY);
  if (!c) return out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(c->get(), sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const auto* text = sqlite3_column_text(st, i);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
      out.push_back(std::move(row));
    }
  sqlite3_finalize(st);
  return out;
}

namespace {

// Damages the CI subset holds in pinned cases only.
bool one_case_in_ci(Damage d) {
  return kept_journal(d) || d == Damage::many_broken || d == Damage::replaced_once || d == Damage::replaced_always;
}

// A file its agent reads whole as text, which a test build's engine can find
// replaced while it opens it: not a list or settings file read only to find
// or name stores.
bool read_as_text(const Target& t) {
  const std::string name = fs::path(t.path).filename().string();
  return name != "projects.json" && name != "kimi.json" && !t.path.starts_with(CURSOR_STORAGE);
}

std::vector<Damage> damages_for(const Target& t) {
  // A named location (the configuration and data directories) that is a live
  // link is the user's own arrangement, followed as given: no damage.
  const bool named_location = t.path == ".config" || t.path == ".local" || t.path == ".local/share";
  std::vector<Damage> out;
  // Only the census stores of crush and cursor are read again after the
  // read; opencode's is read once a run.
  const bool census = std::ranges::any_of(t.agents, [](const std::string& a) { return a == "crush" || a == "cursor"; });
  const bool opencode = t.agents == std::vector<std::string>{"opencode"};
  for (int i = 0; i < DAMAGE_KINDS; ++i) {
    const Damage d = static_cast<Damage>(i);
    if (d == Damage::many_broken && !(t.session_folder && t.agents.size() == 1)) continue;
    if (applies(d, t.flavor) && !(named_location && d == Damage::live_link) &&
        !(d == Damage::busy_after_read && !census) && !(d == Damage::one_part && !opencode) &&
        !((d == Damage::replaced_once || d == Damage::replaced_always) && !read_as_text(t)))
      out.push_back(d);
  }
  return out;
}

// ---- Edits ----

std::string shell_text(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}


Edit sql_edit(const FixtureHome& home, EditKind kind, const std::string& agent, const std::string& path,
              const std::string& sql) {
  return {&home, kind, agent, {path}, [path, sql](const fs::path& h) { run_sql(h / path, sql); },
          "sqlite3 \"$H/" + path + "\" " + shell_text(sql) + "\n"};
}

// The messages of a store as (id, session, role, time), by session and time,
// and its sessions as (id, parent).
struct StoreRows {
  std::vector<std::vector<std::string>> messages, sessions;
};

// The edits of one crush or opencode store: a turn added to its largest
// session, that session's last reply deleted, a session's only user turn
// deleted, a session no other names as parent deleted.
void store_edits(const FixtureHome& home, const fs::path& made, const std::string& agent, const std::string& path,
                 std::vector<Edit>& out) {
  const bool crush = agent == "crush";
  StoreRows r;
  r.messages = query_store(made / path, crush ? "SELECT id, session_id, role, created_at FROM messages ORDER BY session_id, "
                                          "created_at, id"
                                        : "SELECT id, session_id, json_extract(data, '$.role'), time_created FROM "
                                          "message ORDER BY session_id, time_created, id");
  r.sessions = query_store(made / path, crush ? "SELECT id, parent_session_id FROM sessions ORDER BY id"
                                        : "SELECT id, parent_id FROM session ORDER BY id");
  if (r.messages.empty()) return;
  std::map<std::string, std::vector<const std::vector<std::string>*>> by_session;
  for (const auto& m : r.messages) by_session[m[1]].push_back(&m);
  const auto largest = std::ranges::max_element(by_session, {}, [](const auto& s) { return s.second.size(); });
  const std::string session = largest->first;
  const auto& msgs = largest->second;
  // The last user turn and the message after it.
  size_t user = msgs.size();
  for (size_t i = 0; i < msgs.size(); ++i)
    if ((*msgs[i])[2] == "user" && i + 1 < msgs.size()) user = i;
  if (user < msgs.size()) {
    const std::string u = (*msgs[user])[0], a = (*msgs[user + 1])[0];
    const long long offset = std::stoll(msgs.back()->at(3)) - std::stoll((*msgs[user])[3]) + (crush ? 60 : 60000);
    const std::string o = std::to_string(offset), ids = sql_quote(u) + ", " + sql_quote(a);
    const std::string again = "replace(%s, '\"text\":\"', '\"text\":\"Again: ')";
    auto replaced = [&](const std::string& column) {
      std::string s = again;
      return s.replace(s.find("%s"), 2, column);
    };
    out.push_back(sql_edit(
        home, EditKind::turn_added, agent, path,
        crush ? "INSERT INTO messages SELECT 'sweep-'||id, session_id, role, " + replaced("parts") +
                    ", model, created_at+" + o + ", updated_at+" + o +
                    ", CASE WHEN finished_at IS NULL THEN NULL ELSE finished_at+" + o +
                    " END, provider FROM messages WHERE id IN (" + ids + "); UPDATE sessions SET updated_at=updated_at+" +
                    o + ", message_count=message_count+2 WHERE id=" + sql_quote(session) + ";"
              : "INSERT INTO message SELECT 'sweep-'||id, session_id, time_created+" + o + ", time_updated+" + o +
                    ", data FROM message WHERE id IN (" + ids + "); INSERT INTO part SELECT 'sweep-'||id, "
                    "'sweep-'||message_id, session_id, time_created+" + o + ", time_updated+" + o + ", " +
                    replaced("data") + " FROM part WHERE message_id IN (" + ids +
                    "); UPDATE session SET time_updated=time_updated+" + o + " WHERE id=" + sql_quote(session) + ";"));
  }
  auto delete_message = [&](const std::string& id) {
    return crush ? "DELETE FROM messages WHERE id=" + sql_quote(id) + ";"
                 : "DELETE FROM part WHERE message_id=" + sql_quote(id) + "; DELETE FROM message WHERE id=" +
                       sql_quote(id) + ";";
  };
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it)
    if ((**it)[2] == "assistant") {
      out.push_back(sql_edit(home, EditKind::message_deleted, agent, path, delete_message((**it)[0])));
      break;
    }
  for (const auto& [id, list] : by_session) {
    std::vector<std::string> users;
    for (const auto* m : list)
      if ((*m)[2] == "user") users.push_back((*m)[0]);
    if (users.size() == 1) {
      out.push_back(sql_edit(home, EditKind::only_user_turn_deleted, agent, path, delete_message(users.front())));
      break;
    }
  }
  for (const auto& s : r.sessions) {
    const bool parent = std::ranges::any_of(r.sessions, [&](const auto& o) { return o[1] == s[0]; });
    if (parent || s[0] == session) continue;
    const std::string id = sql_quote(s[0]);
    out.push_back(sql_edit(home, EditKind::session_deleted, agent, path,
                           crush ? "DELETE FROM messages WHERE session_id=" + id + "; DELETE FROM sessions WHERE id=" +
                                       id + ";"
                                 : "DELETE FROM part WHERE session_id=" + id +
                                       "; DELETE FROM message WHERE session_id=" + id +
                                       "; DELETE FROM session_message WHERE session_id=" + id +
                                       "; DELETE FROM session WHERE id=" + id + ";"));
    break;
  }
}

// The value of the last `"name":"..."` in a text.
std::string last_member(const std::string& text, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const size_t at = text.rfind(key);
  if (at == std::string::npos) return {};
  const size_t start = at + key.size();
  return text.substr(start, text.find('"', start) - start);
}

std::vector<Edit> edits_of(const FixtureHome& home, const std::vector<Target>& targets) {
  if (home.name == "real") return {};
  TempDir scratch;
  const fs::path made = scratch / "home";
  fs::create_directory(made);
  home.make(made);
  std::vector<Edit> out;
  std::vector<const Target*> transcripts;
  for (const Target& t : targets) {
    if (t.flavor == Flavor::sqlite && (t.agents == std::vector<std::string>{"crush"} ||
                                       t.agents == std::vector<std::string>{"opencode"}))
      store_edits(home, made, t.agents.front(), t.path, out);
    if (t.flavor == Flavor::jsonl && t.agents == std::vector<std::string>{"claude"} &&
        t.path.find("/subagents/") == std::string::npos)
      transcripts.push_back(&t);
  }
  if (!transcripts.empty()) {
    const std::string path = transcripts.front()->path;
    const std::string text = read_file(made / path);
    const std::string session = last_member(text, "sessionId"), cwd = last_member(text, "cwd"),
                      parent = last_member(text, "uuid");
    const std::string lines =
        R"({"parentUuid":")" + parent + R"(","isSidechain":false,"userType":"external","cwd":")" + cwd +
        R"(","sessionId":")" + session +
        R"(","version":"2.1.0","type":"user","message":{"role":"user","content":"And the footer on mobile?"},"uuid":"e0000001-5e1f-4c2a-9b7d-00000000ed17","timestamp":"2025-12-31T10:00:00.000Z"})"
        "\n"
        R"({"parentUuid":"e0000001-5e1f-4c2a-9b7d-00000000ed17","isSidechain":false,"userType":"external","cwd":")" +
        cwd + R"(","sessionId":")" + session +
        R"(","version":"2.1.0","type":"assistant","message":{"model":"claude-sonnet-demo","id":"msg_e1","type":"message","role":"assistant","content":[{"type":"text","text":"It wraps now."}],"stop_reason":"end_turn"},"uuid":"e0000002-5e1f-4c2a-9b7d-00000000ed17","timestamp":"2025-12-31T10:00:04.000Z"})"
        "\n";
    out.push_back({&home, EditKind::turn_added, "claude", {path},
                   [path, lines](const fs::path& h) { append_bytes(h / path, lines); },
                   "cat >> \"$H/" + path + "\" <<'EOF'\n" + lines + "EOF\n"});
    const std::string gone = transcripts.back()->path;
    out.push_back({&home, EditKind::session_deleted, "claude", {gone},
                   [gone](const fs::path& h) { fs::remove(h / gone); }, "rm \"$H/" + gone + "\"\n"});
  }
  // A composer deleted from the cursor store.
  const std::string cursor = ".config/Cursor/User/globalStorage/state.vscdb";
  const auto composers = query_store(made / cursor, "SELECT substr(key, 14) FROM cursorDiskKV WHERE key LIKE 'composerData:%' ORDER BY key");
  if (!composers.empty()) {
    const std::string id = composers.front()[0];
    out.push_back(sql_edit(home, EditKind::session_deleted, "cursor", cursor,
                           "DELETE FROM cursorDiskKV WHERE key=" + sql_quote("composerData:" + id) +
                               " OR key LIKE " + sql_quote("bubbleId:" + id + ":%") +
                               "; DELETE FROM composerHeaders WHERE composerId=" + sql_quote(id) + ";"));
    out.back().empties = composers.size() == 1;
  }
  // Stores of an agent that has two added and removed.
  if (fs::exists(made / CRUSH_GLOBAL)) {
    out.push_back({&home, EditKind::store_removed, "crush", {CRUSH_GLOBAL},
                   [](const fs::path& h) { fs::remove(h / CRUSH_GLOBAL); }, "rm \"$H/" + std::string(CRUSH_GLOBAL) + "\"\n"});
    const std::string p1 = "projects/p1/.crush/crush.db", p2 = "projects/p2/.crush/crush.db";
    if (fs::exists(made / p1)) {
      out.push_back({&home, EditKind::store_added, "crush", {p2, ".local/share/crush/projects.json"},
                     [p1, p2](const fs::path& h) {
                       copy_store(h, p1, p2, "crush", "p2");
                       write_project_list(h, {"projects/p1", "projects/p2"});
                     },
                     copy_store_shell(p1, p2, "crush", "p2") + " && " +
                         project_list_shell({"projects/p1", "projects/p2"}) + "\n"});
      out.back().reads = {p1};
    }
    // The home store removed as a project whose store lies behind a link is
    // listed: nothing behind the link was ever read, and the removed
    // store's rows go as a cold index has it.
    const std::string home_store = ".crush/crush.db", p3 = "projects/p3", behind = "projects/p3-linked";
    if (fs::exists(made / p1) && fs::exists(made / home_store)) {
      out.push_back({&home, EditKind::store_removed_beside_link, "crush",
                     {home_store, ".local/share/crush/projects.json", p3},
                     [=](const fs::path& h) {
                       copy_store(h, p1, behind + "/crush.db", "crush", "p3");
                       fs::create_directories(h / p3);
                       fs::create_directory_symlink(h / behind, h / p3 / ".crush");
                       write_project_list(h, {"projects/p1", p3});
                       fs::remove(h / home_store);
                     },
                     copy_store_shell(p1, behind + "/crush.db", "crush", "p3") + " && mkdir -p \"$H/" + p3 +
                         "\" && ln -s \"$H/" + behind + "\" \"$H/" + p3 + "/.crush\" && " +
                         project_list_shell({"projects/p1", p3}) + " && rm \"$H/" + home_store + "\"\n"});
      out.back().reads = {p1};
    }
  }
  if (fs::exists(made / OPENCODE_SECOND)) {
    out.push_back({&home, EditKind::store_removed, "opencode", {OPENCODE_SECOND},
                   [](const fs::path& h) { fs::remove(h / OPENCODE_SECOND); }, "rm \"$H/" + std::string(OPENCODE_SECOND) + "\"\n"});
    const std::string from = ".local/share/opencode/opencode.db", to = ".local/share/opencode/opencode-third.db";
    out.push_back({&home, EditKind::store_added, "opencode", {to},
                   [from, to](const fs::path& h) { copy_store(h, from, to, "opencode", "s3_"); },
                   copy_store_shell(from, to, "opencode", "s3_") + "\n"});
    out.back().reads = {from};
  }
  if (fs::exists(made / CURSOR_STORAGE / CURSOR_SECOND)) {
    const std::string second = std::string(CURSOR_STORAGE) + CURSOR_SECOND;
    out.push_back({&home, EditKind::store_removed, "cursor", {second},
                   [second](const fs::path& h) { fs::remove_all(h / second); }, "rm -r \"$H/" + second + "\"\n"});
    const std::string third = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
    out.push_back({&home, EditKind::store_added, "cursor", {std::string(CURSOR_STORAGE) + third},
                   [third](const fs::path& h) { copy_workspace(h, third, "atlas"); },
                   copy_workspace_shell(third, "atlas") + "\n"});
    out.back().reads = {std::string(CURSOR_STORAGE) + CURSOR_WORKSPACE};
  }
  return out;
}

bool overlaps(const std::string& a, const std::string& b) {
  return a == b || within(a, b) || within(b, a);
}

bool touches(const Edit& e, const Target& t) {
  return std::ranges::any_of(e.paths, [&](const std::string& p) { return overlaps(p, t.path); });
}

// An edit that copies a damaged store would copy the damage, which the cold
// witness of the edited home does not have.
bool copies_from(const Edit& e, const Target& t) {
  return std::ranges::any_of(e.reads, [&](const std::string& p) { return overlaps(p, t.path); });
}

// ---- Sequences ----

using Rng = std::mt19937_64;
using Kinds = std::vector<Run>;

size_t pick(Rng& rng, size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
Run any_kind(Rng& rng) { return static_cast<Run>(pick(rng, RUN_KINDS)); }
Run engine_kind(Rng& rng) { return static_cast<Run>(pick(rng, 6)); }

// Before the damage: none, or up to three kinds beginning with a run. While
// it stands: one to three, ending with a run.
constexpr double BEFORE_SEQUENCES = 1 + 6 + 6 * 8 + 6 * 64;
constexpr double DURING_SEQUENCES = 6 + 8 * 6 + 64 * 6;

Kinds random_before(Rng& rng, bool nonempty) {
  Kinds k;
  const size_t n = nonempty ? 1 + pick(rng, 3) : pick(rng, 4);
  for (size_t i = 0; i < n; ++i) k.push_back(i == 0 ? engine_kind(rng) : any_kind(rng));
  return k;
}

Kinds random_during(Rng& rng) {
  Kinds k;
  const size_t n = 1 + pick(rng, 3);
  for (size_t i = 0; i < n; ++i) k.push_back(i + 1 == n ? engine_kind(rng) : any_kind(rng));
  return k;
}

// Where the steps of a sequence go. Damages after the first come before the
// run of `during` they name; the edit comes after the gap it names, counted
// over the runs before, the runs while the damage stands and the repairs.
struct Shape {
  Kinds before, during;
  std::vector<size_t> damage_at;
  std::optional<size_t> edit_at;
  std::vector<size_t> repairs;  // the order
  Kinds between;                // a kind after each repair but the last
};

Shape random_shape(Rng& rng, size_t damages, bool edit) {
  Shape s;
  s.before = random_before(rng, damages == 0);
  s.during = random_during(rng);
  for (size_t d = 1; d < damages; ++d) s.damage_at.push_back(pick(rng, s.during.size()));
  if (edit) s.edit_at = damages == 0 ? 0 : pick(rng, s.before.size() + s.during.size() + damages);
  for (size_t d = 0; d < damages; ++d) s.repairs.push_back(d);
  std::ranges::shuffle(s.repairs, rng);
  for (size_t d = 1; d < damages; ++d) s.between.push_back(any_kind(rng));
  return s;
}

std::vector<Step> steps_of(const Shape& s, size_t damages, bool edit) {
  std::vector<Step> out;
  size_t gap = 0;
  auto edit_here = [&] {
    if (edit && s.edit_at == gap) out.push_back({Step::Kind::edit, Run::plain, 0});
    ++gap;
  };
  for (Run r : s.before) {
    out.push_back({Step::Kind::run, r, 0});
    if (damages > 0) edit_here();
  }
  if (damages == 0) {
    if (edit) out.push_back({Step::Kind::edit, Run::plain, 0});
  } else {
    out.push_back({Step::Kind::damage, Run::plain, 0});
  }
  for (size_t j = 0; j < s.during.size(); ++j) {
    for (size_t d = 1; d < damages; ++d)
      if (s.damage_at[d - 1] == j) out.push_back({Step::Kind::damage, Run::plain, d});
    if (damages > 0) edit_here();
    out.push_back({Step::Kind::run, s.during[j], 0});
  }
  for (size_t r = 0; r < s.repairs.size(); ++r) {
    out.push_back({Step::Kind::repair, Run::plain, s.repairs[r]});
    edit_here();
    if (r + 1 < s.repairs.size()) out.push_back({Step::Kind::run, s.between[r], 0});
  }
  return out;
}

std::string code_of(const std::vector<Step>& steps) {
  std::string out;
  for (const Step& st : steps) {
    std::string c;
    switch (st.kind) {
      case Step::Kind::run: {
        constexpr const char* CODES[] = {"P", "O", "X", "F", "FO", "FX", "LC", "LP"};
        c = CODES[static_cast<int>(st.run)];
        break;
      }
      case Step::Kind::damage: c = "D" + std::to_string(st.index + 1); break;
      case Step::Kind::edit: c = "E"; break;
      case Step::Kind::repair: c = "R" + std::to_string(st.index + 1); break;
    }
    out += (out.empty() ? "" : "_") + c;
  }
  return out;
}

Shape fixed_shape(Kinds before, Kinds during, size_t damages) {
  Shape s{std::move(before), std::move(during), {}, std::nullopt, {}, {}};
  for (size_t d = 0; d < damages; ++d) s.repairs.push_back(d);
  for (size_t d = 1; d < damages; ++d) {
    s.damage_at.push_back(0);
    s.between.push_back(Run::plain);
  }
  return s;
}

Scenario make_scenario(const FixtureHome& home, std::vector<Damaged> damages, std::optional<Edit> edit,
                       const Shape& shape, std::string label) {
  Scenario sc;
  sc.home = &home;
  sc.steps = steps_of(shape, damages.size(), edit.has_value());
  if (label.empty())
    label = damages.empty() ? "edit_" + std::string(edit_name(edit->kind))
                            : std::string(damage_name(damages.front().damage)) +
                                  (damages.front().variant ? "_" + std::to_string(damages.front().variant) : "");
  sc.name = home.name + "__" + label + "__" + code_of(sc.steps);
  for (const Damaged& d : damages)
    sc.name += "__" + (damages.size() > 1 ? std::string(damage_name(d.damage)) + "_" : "") + slug(d.target.path);
  if (edit) sc.name += "__" + (damages.empty() ? "" : std::string(edit_name(edit->kind)) + "_") + slug(edit->paths.front());
  sc.damages = std::move(damages);
  if (edit) sc.edits.push_back(std::move(*edit));
  return sc;
}

// ---- Metadata outages ----

// What comes between the repair of an outage and the run while a source the
// file names is hidden: the parse cache lost, kept, or that run --full.
enum class Follow { lost_cache, kept_cache, full };
constexpr Follow FOLLOWS[] = {Follow::lost_cache, Follow::kept_cache, Follow::full};

// An outage: the file unreadable, or, where it is JSON, not JSON.
std::vector<Damage> outage_forms(const Target& t) {
  std::vector<Damage> out{Damage::unreadable};
  if (applies(Damage::not_json, t.flavor)) out.push_back(Damage::not_json);
  return out;
}

// What hides a named source: mode 0, or, for a store, a writer throughout the run.
std::vector<Damage> hidings(const Target& t) {
  std::vector<Damage> out{Damage::unreadable};
  if (t.flavor == Flavor::sqlite) out.push_back(Damage::busy);
  return out;
}

// A run, the outage and a run while it stands, its repair, the follow-up,
// the named source hidden and a run, its repair.
Scenario outage_scenario(const FixtureHome& home, const Target& file, Damage form, Follow follow, const Target& named,
                         Damage hiding) {
  Scenario sc;
  sc.home = &home;
  sc.steps = {{Step::Kind::run, Run::plain, 0},
              {Step::Kind::damage, Run::plain, 0},
              {Step::Kind::run, Run::plain, 0},
              {Step::Kind::repair, Run::plain, 0}};
  if (follow == Follow::lost_cache) sc.steps.push_back({Step::Kind::run, Run::lost_cache, 0});
  sc.steps.push_back({Step::Kind::damage, Run::plain, 1});
  sc.steps.push_back({Step::Kind::run, follow == Follow::full ? Run::full : Run::plain, 0});
  sc.steps.push_back({Step::Kind::repair, Run::plain, 1});
  sc.damages = {{file, form}, {named, hiding}};
  sc.name = home.name + "__outage__" + code_of(sc.steps);
  for (const Damaged& d : sc.damages) sc.name += "__" + std::string(damage_name(d.damage)) + "_" + slug(d.target.path);
  return sc;
}

// Every outage of a home's metadata files: (file, form, follow-up, named source, what hides it).
void for_each_outage(const std::vector<Target>& targets,
                     const std::function<void(const Target&, Damage, Follow, const Target&, Damage)>& f) {
  for (const Target& file : targets) {
    if (file.unread) continue;
    for (const std::string& rel : file.names) {
      auto named = std::ranges::find_if(targets, [&](const Target& t) { return t.path == rel; });
      if (named == targets.end()) continue;
      for (Damage form : outage_forms(file))
        for (Follow follow : FOLLOWS)
          for (Damage hiding : hidings(*named)) f(file, form, follow, *named, hiding);
    }
  }
}

// A source of a group: a file of one agent, never a project list (damaged,
// it hides the stores it lists, whose own damage then goes unseen) nor a
// cursor workspace's file (read only to place the conversations of the
// global store: with a link or a directory in that store's place, it is not
// read).
std::vector<const Target*> group_files(const std::vector<Target>& targets) {
  std::vector<const Target*> files;
  for (const Target& t : targets)
    if (t.flavor != Flavor::directory && t.agents.size() == 1 && fs::path(t.path).filename() != "projects.json" &&
        !t.path.starts_with(CURSOR_STORAGE))
      files.push_back(&t);
  return files;
}

// Each source of a group is unusable in its own way.
std::vector<Damage> unusable(const Target& t) {
  std::vector<Damage> out;
  for (Damage d : damages_for(t))
    if (!shrinks(d, t.flavor) && !harmless(d) && d != Damage::locked && d != Damage::busy &&
        d != Damage::busy_after_read && d != Damage::replaced_always)
      out.push_back(d);
  return out;
}

// Groups of several sources: of one agent or of different ones, two and
// three; claude and codex never both (one of them takes the new session
// every sequence adds).
std::vector<std::vector<const Target*>> groups_of(const std::vector<Target>& targets, bool whole) {
  std::map<std::string, std::vector<const Target*>> by_agent;
  for (const Target* t : group_files(targets)) by_agent[t->agents.front()].push_back(t);
  std::vector<std::vector<const Target*>> groups;
  for (const size_t n : {2u, 3u}) {
    for (const auto& [agent, list] : by_agent)
      if (list.size() >= n) {
        groups.emplace_back(list.begin(), list.begin() + n);
        if (!whole) break;
      }
    std::vector<const Target*> spread;
    for (const auto& [agent, list] : by_agent) {
      if (agent == "codex") continue;
      spread.push_back(list.front());
      if (spread.size() == n) {
        groups.push_back(spread);
        spread.clear();
        if (!whole) break;
      }
    }
  }
  return groups;
}

std::vector<const Target*> random_group(Rng& rng, const std::vector<Target>& targets) {
  std::vector<const Target*> files = group_files(targets);
  const size_t n = 2 + pick(rng, 2);
  std::vector<const Target*> out;
  for (int tries = 0; out.size() < n && tries < 100; ++tries) {
    const Target* t = files[pick(rng, files.size())];
    const bool taken = std::ranges::find(out, t) != out.end();
    const bool both = std::ranges::any_of(out, [&](const Target* o) {
      return (o->agents.front() == "claude" && t->agents.front() == "codex") ||
             (o->agents.front() == "codex" && t->agents.front() == "claude");
    });
    if (!taken && !both) out.push_back(t);
  }
  return out;
}

std::string group_label(const std::vector<const Target*>& group) {
  const bool same = std::ranges::all_of(group, [&](const Target* t) { return t->agents == group.front()->agents; });
  return "several" + std::to_string(group.size()) + (same ? "_one_agent" : "");
}

std::vector<Damaged> damaged_group(const std::vector<const Target*>& group, size_t& turn) {
  std::vector<Damaged> out;
  for (const Target* t : group) {
    const std::vector<Damage> ds = unusable(*t);
    out.push_back({*t, ds[turn++ % ds.size()]});
  }
  return out;
}

// The edits of `agent` that leave `t` alone.
std::vector<const Edit*> edits_beside(const std::vector<Edit>& edits, const Target& t) {
  std::vector<const Edit*> out;
  for (const Edit& e : edits)
    if (std::ranges::find(t.agents, e.agent) != t.agents.end() && !touches(e, t) && !copies_from(e, t))
      out.push_back(&e);
  return out;
}

// What the scenarios cover of the whole space.
struct Coverage {
  std::set<std::string> pairs, damage_kinds, edits, edit_kinds;
  void add(const Scenario& s) {
    std::set<size_t> standing;
    bool edited = false;
    for (const Step& st : s.steps) {
      if (st.kind == Step::Kind::damage) {
        standing.insert(st.index);
        const Damaged& d = s.damages[st.index];
        pairs.insert(d.target.home->name + " " + d.target.path + " " + std::string(damage_name(d.damage)));
      } else if (st.kind == Step::Kind::repair) {
        standing.erase(st.index);
      } else if (st.kind == Step::Kind::edit) {
        edited = true;
        edits.insert(s.home->name + " " + std::string(edit_name(s.edits[0].kind)) + " " + s.edits[0].paths[0]);
      } else {
        for (size_t i : standing)
          damage_kinds.insert(std::string(damage_name(s.damages[i].damage)) + " " + std::string(run_name(st.run)));
        if (edited) edit_kinds.insert(std::string(edit_name(s.edits[0].kind)) + " " + std::string(run_name(st.run)));
      }
    }
  }
};

}  // namespace

bool edit_touches(const Edit& e, const Target& t) { return touches(e, t); }

// Scenarios every run of the sweep holds: (home, path, damage, before,
// while it stands), each a fault the sweep found once.
struct Pinned {
  std::string_view home, path, damage;
  Kinds before, during;
  // An edit of the damaged store itself, before the last run while it stands.
  std::optional<EditKind> edit = std::nullopt;
  // Which form of the damage (damage_variants).
  size_t variant = 0;
};

std::vector<Pinned> pinned() {
  using enum Run;
  return {
      {"layouts", ".crush", "unreadable", {plain, other}, {plain, lost_cache, plain}},
      {"layouts", ".config", "dangling_link", {plain}, {plain, plain}},
      {"layouts", ".config", "dangling_link", {plain}, {other, full}},
      // A cline task whose history is not JSON from before the first run.
      {"layouts", ".cline/data/tasks/1765450900000/api_conversation_history.json", "not_json", {}, {plain, other, full}},
      // A cursor workspace's store that no reader takes.
      {"layouts", ".config/Cursor/User/workspaceStorage/5f2c8e41a7b9d3e06c14f7a2b8d9e013/state.vscdb", "random_bytes",
       {plain}, {plain}},
      // A cut cline history read by its agent alone without the cache.
      {"layouts", ".cline/data/tasks/1765450800000/api_conversation_history.json", "cut_short", {plain},
       {lost_cache, own}},
      // A store busy only when observed after the read, whose run published
      // the new session but listed it nowhere; the cache lost, a run dropped it.
      {"layouts", ".crush/crush.db", "busy_after_read", {plain}, {plain, lost_cache, plain}},
      {"layouts", ".config/Cursor/User/globalStorage/state.vscdb", "busy_after_read", {plain}, {own, plain}},
      // An emptied transcript keeps its rows on a run that reads it warm.
      {"layouts", ".claude/projects/-Users-demo-blog/0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f.jsonl", "emptied", {plain},
       {plain, other, plain}},
      // A store read in part, then in a smaller part: what the first read
      // published stays until a whole read.
      {"layouts", ".local/share/opencode/opencode.db", "one_part", {plain}, {plain, plain},
       EditKind::session_deleted},
      // Journals SQLite would not roll back, which the subset otherwise
      // leaves to the whole sweep: one a Stat store's first run reads, one
      // beside the store a token census reads every run.
      {"layouts", ".local/share/opencode/opencode.db", "empty_journal", {}, {plain, own}},
      {"layouts", ".config/Cursor/User/globalStorage/state.vscdb", "zeroed_journal", {plain}, {plain, lost_cache, full}},
      // A cursor workspace's conversation list that is a list of strings.
      {"layouts", ".config/Cursor/User/workspaceStorage/5f2c8e41a7b9d3e06c14f7a2b8d9e013/state.vscdb", "wrong_types",
       {plain}, {plain, lost_cache, plain}, std::nullopt, 2},
      // Many transcripts that are not JSON beside a project's own, read
      // twice: each run costs in proportion to them and says what a cold
      // index says.
      {"layouts", ".claude/projects/-Users-demo-notes-app", "many_broken", {plain}, {plain, plain}},
      // Files replaced while they are opened: a cline task a directory stands
      // in for at the first attempt of each look, which is read as it is; a
      // kimi context a link stands in for at every look, held and named once.
      {"layouts", ".cline/data/tasks/1765450800000/api_conversation_history.json", "replaced_once", {plain},
       {plain, full}, std::nullopt, 2},
      {"layouts", ".kimi/sessions/bf4d1727a5dfb5ee633313dc26b7b074/4f6c2a90-3b1e-4d7a-9c55-0e8f1a2b3c4d/context.jsonl",
       "replaced_always", {plain}, {plain, other}, std::nullopt, 1},
  };
}

// Metadata outages the CI subset holds: (home, file, form, follow-up, named
// source, what hides it). A crush project list's outage drops the store it
// names from the inventory while its rows stay published; without the parse
// cache, the store hidden, a run then drops them.
struct PinnedOutage {
  std::string_view home, file, form;
  Follow follow;
  std::string_view named, hiding;
};
constexpr PinnedOutage PINNED_OUTAGES[] = {
    {"layouts", ".local/share/crush/projects.json", "unreadable", Follow::lost_cache, "projects/p1/.crush/crush.db",
     "unreadable"},
    {"layouts", ".local/share/crush/projects.json", "not_json", Follow::lost_cache, "projects/p1/.crush/crush.db",
     "busy"},
    {"layouts", ".local/share/crush/projects.json", "unreadable", Follow::kept_cache, "projects/p1/.crush/crush.db",
     "busy"},
    {"layouts", ".local/share/crush/projects.json", "not_json", Follow::full, "projects/p1/.crush/crush.db",
     "unreadable"},
    {"layouts", ".cline/data/state/taskHistory.json", "unreadable", Follow::lost_cache,
     ".cline/data/tasks/1765450800000/api_conversation_history.json", "unreadable"},
    {"layouts", ".config/Cursor/User/workspaceStorage/5f2c8e41a7b9d3e06c14f7a2b8d9e013/workspace.json", "not_json",
     Follow::lost_cache, ".config/Cursor/User/globalStorage/state.vscdb", "busy"},
};

// Edits every run holds: (home, edit, path), each alone between plain runs.
constexpr std::tuple<std::string_view, EditKind, std::string_view> PINNED_EDITS[] = {
    // A crush session's only user turn deleted, with a second store and with one.
    {"layouts", EditKind::only_user_turn_deleted, ".crush/crush.db"},
    {"sample", EditKind::only_user_turn_deleted, ".crush/crush.db"},
};

Generated generate(bool whole, uint64_t seed, size_t samples) {
  Generated g;
  std::set<std::string> names;
  Coverage covered;
  auto keep = [&](Scenario s) {
    std::string name = s.name;
    for (int n = 2; names.contains(name); ++n) name = s.name + "_" + std::to_string(n);
    names.insert(name);
    s.name = name;
    for (Damaged& d : s.damages)
      if (d.damage == Damage::many_broken) d.count = whole ? MANY_BROKEN_WHOLE : MANY_BROKEN_CI;
    covered.add(s);
    g.scenarios.push_back(std::move(s));
  };
  struct Home {
    const FixtureHome* home;
    std::vector<Target> targets;
    std::vector<std::pair<const Target*, Damage>> pairs;
    std::vector<Edit> edits;
  };
  // The sample home holds no path the layouts home lacks: it serves the
  // pinned edits only.
  auto swept = [&](const FixtureHome& h) { return h.name != "sample" && (whole || h.name == "layouts"); };
  std::vector<Home> homes;
  for (const FixtureHome& home : fixture_homes()) {
    const bool pinned_edit =
        std::ranges::any_of(PINNED_EDITS, [&](const auto& p) { return std::get<0>(p) == home.name; });
    if (!swept(home) && !pinned_edit) continue;
    Home h{&home, targets_of(home), {}, {}};
    h.edits = edits_of(home, h.targets);
    for (const Target& t : h.targets)
      for (Damage d : damages_for(t)) h.pairs.emplace_back(&t, d);
    homes.push_back(std::move(h));
  }

  Rng rng(1);
  size_t turn = 0;
  for (const Home& h : homes) {
    if (!swept(*h.home)) continue;
    if (whole) {
      // Every (path, damage) once; every edit alone and beside a damage of
      // its agent's other sources.
      for (const auto& [t, d] : h.pairs)
        for (size_t v = 0; v <= damage_variants(*t, d); ++v)
          keep(make_scenario(*h.home, {{*t, d, v}}, std::nullopt, random_shape(rng, 1, false), ""));
      for (const Edit& e : h.edits) {
        keep(make_scenario(*h.home, {}, e, random_shape(rng, 0, true), ""));
        std::vector<std::pair<const Target*, Damage>> beside;
        for (const auto& [t, d] : h.pairs)
          if (std::ranges::find(t->agents, e.agent) != t->agents.end() && !touches(e, *t) && !copies_from(e, *t))
            beside.emplace_back(t, d);
        if (!beside.empty()) {
          const auto& [t, d] = beside[pick(rng, beside.size())];
          keep(make_scenario(*h.home, {{*t, d}}, e, random_shape(rng, 1, true), ""));
        }
      }
    } else {
      // Every path once, under a damage and three kinds chosen so that every
      // damage meets every kind while it stands; then the pairs of a damage
      // and a kind still missing; then every edit, beside a damage of its
      // agent where one is free, else alone.
      std::map<Damage, std::set<Run>> met;
      std::map<Damage, size_t> used;
      std::vector<size_t> plain_scenarios;
      auto during_for = [&](Damage d) {
        Kinds k;
        for (int i = 0; i < 6 && k.size() < 3; ++i) {
          const Run r = static_cast<Run>((turn + i) % 6);
          if (!met[d].contains(r)) k.push_back(r);
        }
        // A loss, missing, goes before a run.
        for (Run loss : {Run::lost_cache, Run::lost_proof})
          if (!met[d].contains(loss) && k.size() < 3) k.insert(k.begin(), loss);
        while (k.size() < 3 || !runs_engine(k.back())) k.push_back(static_cast<Run>(turn++ % 6));
        while (k.size() > 3) k.erase(k.begin());
        if (!runs_engine(k.back())) k.back() = Run::plain;
        for (Run r : k) met[d].insert(r);
        return k;
      };
      const std::vector<Kinds> befores = {{}, {Run::plain}, {Run::plain, Run::other}, {Run::plain, Run::own},
                                          {Run::full}, {Run::plain, Run::lost_cache}};
      // Journals that are no damage, and many broken sessions, which cost
      // every run in proportion to their count, get a pinned case or two
      // (below), not one per path and run kind.
      for (const Target& t : h.targets) {
        std::vector<Damage> ds = damages_for(t);
        std::erase_if(ds, one_case_in_ci);
        const Damage d = *std::ranges::min_element(ds, {}, [&](Damage x) { return std::pair(used[x], met[x].size()); });
        ++used[d];
        plain_scenarios.push_back(g.scenarios.size());
        keep(make_scenario(*h.home, {{t, d}}, std::nullopt, fixed_shape(befores[turn++ % befores.size()], during_for(d), 1), ""));
      }
      for (const auto& [t, d] : h.pairs)
        if (!one_case_in_ci(d) && met[d].size() < RUN_KINDS) {
          plain_scenarios.push_back(g.scenarios.size());
          keep(make_scenario(*h.home, {{*t, d}}, std::nullopt, fixed_shape(befores[turn++ % befores.size()], during_for(d), 1), ""));
        }
      for (const Edit& e : h.edits) {
        std::optional<size_t> host;
        for (size_t i : plain_scenarios) {
          Scenario& s = g.scenarios[i];
          if (s.edits.empty() && std::ranges::find(s.damages[0].target.agents, e.agent) != s.damages[0].target.agents.end() &&
              !touches(e, s.damages[0].target)) {
            host = i;
            break;
          }
        }
        if (host) {
          // While the damage stands, after its first run.
          Scenario& s = g.scenarios[*host];
          auto at = std::ranges::find_if(s.steps, [](const Step& st) { return st.kind == Step::Kind::damage; });
          s.steps.insert(at + 2, Step{Step::Kind::edit, Run::plain, 0});
          s.edits.push_back(e);
          names.erase(s.name);
          s.name += "__" + std::string(edit_name(e.kind)) + "_" + slug(e.paths.front());
          names.insert(s.name);
          covered.add(s);
        } else {
          keep(make_scenario(*h.home, {}, e, fixed_shape({Run::plain}, {Run::plain, static_cast<Run>(turn++ % 6)}, 0), ""));
        }
      }
    }
    // Groups of several sources, damaged between runs and repaired in any order.
    for (const auto& group : groups_of(h.targets, whole))
      keep(make_scenario(*h.home, damaged_group(group, turn), std::nullopt, random_shape(rng, group.size(), false),
                         group_label(group)));
  }
  for (const Pinned& p : pinned())
    for (const Home& h : homes)
      if (h.home->name == p.home && swept(*h.home))
        for (const auto& [t, d] : h.pairs)
          if (t->path == p.path && damage_name(d) == p.damage) {
            Shape shape = fixed_shape(p.before, p.during, 1);
            std::optional<Edit> edit;
            if (p.edit)
              for (const Edit& e : h.edits)
                if (e.kind == *p.edit && e.paths.front() == p.path) edit = e;
            if (edit) shape.edit_at = p.before.size() + p.during.size() - 1;
            keep(make_scenario(*h.home, {{*t, d, p.variant}}, edit, shape, ""));
          }
  // Metadata outages: all in the whole sweep, the pinned ones in CI.
  size_t all_outages = 0, outages = 0;
  for (const Home& h : homes) {
    if (!swept(*h.home)) continue;
    for_each_outage(h.targets, [&](const Target& file, Damage form, Follow follow, const Target& named, Damage hiding) {
      ++all_outages;
      const bool pinned = std::ranges::any_of(PINNED_OUTAGES, [&](const PinnedOutage& p) {
        return p.home == h.home->name && p.file == file.path && p.form == damage_name(form) && p.follow == follow &&
               p.named == named.path && p.hiding == damage_name(hiding);
      });
      if (!whole && !pinned) return;
      ++outages;
      keep(outage_scenario(*h.home, file, form, follow, named, hiding));
    });
  }
  for (const auto& [home, kind, path] : PINNED_EDITS)
    for (const Home& h : homes)
      if (h.home->name == home)
        for (const Edit& e : h.edits)
          if (e.kind == kind && e.paths.front() == path)
            keep(make_scenario(*h.home, {}, e, fixed_shape({Run::plain}, {Run::plain, Run::plain}, 0), ""));

  // Samples of the whole space.
  double space = 0;
  size_t all_pairs = 0, all_edits = 0;
  std::vector<const Home*> sampled;
  for (const Home& h : homes) {
    if (!swept(*h.home)) continue;
    sampled.push_back(&h);
    all_pairs += h.pairs.size();
    all_edits += h.edits.size();
    // One damage, with no edit or one in any gap; an edit alone.
    space += h.pairs.size() * BEFORE_SEQUENCES * DURING_SEQUENCES * (1 + h.edits.size() * 5.0) +
             h.edits.size() * (BEFORE_SEQUENCES - 1) * DURING_SEQUENCES;
  }
  size_t swept_edits = 0;
  for (const std::string& e : covered.edits)
    swept_edits += std::ranges::any_of(sampled, [&](const Home* h) { return e.starts_with(h->home->name + " "); });
  Rng draw(seed);
  for (size_t i = 0; whole && i < samples && !sampled.empty(); ++i) {
    const Home& h = *sampled[pick(draw, sampled.size())];
    const size_t what = pick(draw, 20);
    if (what < 3 && !h.edits.empty()) {
      keep(make_scenario(*h.home, {}, h.edits[pick(draw, h.edits.size())], random_shape(draw, 0, true), ""));
    } else if (what < 6) {
      const auto group = random_group(draw, h.targets);
      std::vector<Damaged> ds;
      for (const Target* t : group) {
        const auto u = unusable(*t);
        ds.push_back({*t, u[pick(draw, u.size())]});
      }
      keep(make_scenario(*h.home, ds, std::nullopt, random_shape(draw, ds.size(), false), group_label(group)));
    } else {
      const auto& [t, d] = h.pairs[pick(draw, h.pairs.size())];
      const size_t variants = damage_variants(*t, d);
      const size_t v = variants ? pick(draw, variants + 1) : 0;
      std::optional<Edit> e;
      if (pick(draw, 4) == 0)
        if (auto beside = edits_beside(h.edits, *t); !beside.empty()) e = *beside[pick(draw, beside.size())];
      keep(make_scenario(*h.home, {{*t, d, v}}, e, random_shape(draw, 1, e.has_value()), ""));
    }
  }
  char text[640];
  std::snprintf(text, sizeof text,
                "%zu scenarios (%zu drawn with seed %llu) of a space of more than %.3g sequences; they cover %zu of "
                "%zu (path, damage) pairs, %zu of %d (damage, run kind while it stands), %zu of %zu edits, %zu of "
                "%d (edit, run kind after it), %zu of %zu metadata outages (file, form, follow-up, named source, "
                "what hides it)",
                g.scenarios.size(), whole ? samples : size_t{0}, static_cast<unsigned long long>(seed), space,
                covered.pairs.size(), all_pairs, covered.damage_kinds.size(),
                DAMAGE_KINDS * RUN_KINDS, swept_edits, all_edits,
                covered.edit_kinds.size(), EDIT_KINDS * RUN_KINDS, outages, all_outages);
  g.coverage = text;
  return g;
}

}  // namespace quorl::testing::sweep
