#include "sweep/runner.h"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <tuple>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine_run.h"
#include "home_fingerprint.h"
#include "ingest/source_snapshot.h"
#include "ingest_cache/load.h"
#include "ingest_cache/source_keys.h"
#include "ingest_cache/writer_identity.h"
#include "json/reader.h"
#include "json_issues.h"
#include "publication_compare.h"
#include "published_rows.h"
#include "sample_home.h"
#include "support/temp_tree.h"
#include "support/unprivileged.h"
#include "sweep/damages.h"

namespace quorl::testing::sweep {

namespace fs = std::filesystem;

namespace {

using Ids = std::map<std::string, std::set<std::string>>;

// A new session of one turn for the agent that changes while the damage
// stands: claude's, or codex's where claude is damaged.
struct NewTurn {
  std::string agent;
  std::string session;
  std::string path;  // below the home
  std::string content;
  std::string shell;
};

constexpr const char* CLAUDE_SESSION = "5d1e2f30-7a8b-4c9d-8e0f-112233445566";
constexpr const char* CODEX_ROLLOUT =
    ".codex/sessions/2025/06/02/rollout-2025-06-02T09-14-03-019a3c1e-8d2f-7b40-9a61-3e5f0c7d2b18.jsonl";
constexpr const char* CODEX_OLD_SESSION = "019a3c1e-8d2f-7b40-9a61-3e5f0c7d2b18";
constexpr const char* CODEX_SESSION = "019a3c99-0000-7000-8000-00000000c0de";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

NewTurn new_turn(const std::set<std::string>& damaged) {
  if (!damaged.contains("claude")) {
    std::string content =
        std::string(R"({"parentUuid":null,"isSidechain":false,"userType":"external","cwd":"/Users/demo/sweep","sessionId":")") +
        CLAUDE_SESSION +
        R"(","version":"2.1.0","type":"user","message":{"role":"user","content":"Which port does the dev server use?"},"uuid":"u0000001-5e1f-4c2a-9b7d-0000000a11ce","timestamp":"2025-05-15T08:40:05.000Z"})"
        "\n"
        R"({"parentUuid":"u0000001-5e1f-4c2a-9b7d-0000000a11ce","isSidechain":false,"userType":"external","cwd":"/Users/demo/sweep","sessionId":")" +
        CLAUDE_SESSION +
        R"(","version":"2.1.0","type":"assistant","message":{"model":"claude-sonnet-demo","id":"msg_u1","type":"message","role":"assistant","content":[{"type":"text","text":"Port 5173."}],"stop_reason":"end_turn"},"uuid":"u0000002-5e1f-4c2a-9b7d-0000000a11ce","timestamp":"2025-05-15T08:40:07.000Z"})"
        "\n";
    const std::string path = std::string(".claude/projects/-Users-demo-sweep/") + CLAUDE_SESSION + ".jsonl";
    return {"claude", CLAUDE_SESSION, path, content,
            "mkdir -p \"$H/.claude/projects/-Users-demo-sweep\" && cat > \"$H/" + path + "\" <<'EOF'\n" + content +
                "EOF\n"};
  }
  const fs::path sample = fs::path(testdata_dir()).parent_path() / "examples" / "home" / CODEX_ROLLOUT;
  const std::string path =
      std::string(".codex/sessions/2025/06/03/rollout-2025-06-03T10-00-00-") + CODEX_SESSION + ".jsonl";
  return {"codex", CODEX_SESSION, path, replace_all(read_file(sample), CODEX_OLD_SESSION, CODEX_SESSION),
          "mkdir -p \"$H/.codex/sessions/2025/06/03\" && sed 's/" + std::string(CODEX_OLD_SESSION) + "/" +
              CODEX_SESSION + "/g' \"$SRC/examples/home/" + CODEX_ROLLOUT + "\" > \"$H/" + path + "\"\n"};
}

// Each agent's published items: its message rows by id, and its event
// streams ("event {name}") by their digest and count.
using Items = std::map<std::string, std::map<std::string, std::string>>;

Items items_of(const fs::path& data) {
  Items out;
  std::istringstream lines(read_file(data / "messages.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    const auto agent = count_member(line, "agent");
    const auto id = count_member(line, "id");
    if (!agent.empty() && !id.empty()) out[agent.begin()->first][id.begin()->first] = line;
  }
  std::string error;
  if (!fs::exists(data / "events" / ".store.sqlite3")) return out;
  for (const std::string& row :
       store_rows(data, "SELECT agent, name, hex(digest), n_events FROM event_sessions", &error)) {
    std::vector<std::string> cols;
    for (size_t at = 0; at < row.size();) {
      const size_t end = row.find('|', at);
      cols.push_back(row.substr(row.find(':', at) + 1, end - row.find(':', at) - 1));
      at = end + 1;
    }
    if (cols.size() == 4) out[cols[0]]["event " + cols[1]] = cols[2] + " " + cols[3];
  }
  return out;
}

// One issue as `.source-health.json` or `stores` gives it.
struct Issue {
  std::string agent, path, reason;
  auto operator<=>(const Issue&) const = default;
};

// The issues of a JSON document: objects with a "path" and a "reason".
std::vector<Issue> issues_of(const std::string& document) {
  std::vector<Issue> out;
  if (document.empty()) return out;
  if (!for_each_issue(document, [&](const json::View& v) {
        out.push_back({issue_agent(v), string_member(v, "path"), string_member(v, "reason")});
      }))
    ADD_FAILURE() << "not JSON: " << document.substr(0, 400);
  return out;
}

std::string health_of(const fs::path& data) {
  return fs::exists(data / ".source-health.json") ? read_file(data / ".source-health.json") : std::string();
}

// `text` with the home's path as "$H", so that two copies of a home compare.
std::string in_home(std::string text, const fs::path& home) {
  const std::string h = home.string();
  for (size_t at = text.find(h); at != std::string::npos; at = text.find(h, at + 2)) text.replace(at, h.size(), "$H");
  return text;
}

std::vector<Issue> in_home(std::vector<Issue> issues, const fs::path& home) {
  for (Issue& i : issues) {
    i.path = in_home(i.path, home);
    i.reason = in_home(i.reason, home);
  }
  return issues;
}

// The engine's environment while the damages stand: the stores being
// written, one line each.
template <typename Damages, typename Get>
std::map<std::string, std::string> env_while(const Damages& damages, Get get) {
  std::map<std::string, std::string> env;
  for (const auto& d : damages)
    for (const auto& [k, v] : get(d).env()) env[k] += v;
  return env;
}

// The rows each source gives, by its path below `home`, as a cold index of
// it into `data` records them. Its parse cache holds each source file's
// messages, and each conversation of a store by token, whose store and
// session its intake statistics name. An agent cached whole (one that reads
// its conversations from folders) has per file only its intake statistics:
// a file that gave rows gives those of the session its folder is named for,
// the nearest one above it named as a session of the agent's.
using Given = std::map<std::string, std::set<std::string>>;

Given sources_of(const fs::path& home, const fs::path& data, const Items& items) {
  if (!fs::exists(data / "intake_stats.json") || !fs::exists(data / ".ingest_cache.bin")) return {};
  // The published rows of each session, and the stores of each session a
  // store holds, by "{agent}\n{session}".
  std::map<std::string, std::set<std::string>> sessions, stores;
  for (const auto& [agent, rows] : items)
    for (const auto& [id, content] : rows)
      if (!id.starts_with("event "))
        sessions[agent + "\n" + id.substr(agent.size() + 1, id.rfind(':') - agent.size() - 1)].insert(id);
  struct File {
    std::string agent;
    fs::path path;
  };
  std::vector<File> files;
  const std::string stats = read_file(data / "intake_stats.json");
  json::Parser parser;
  auto doc = parser.parse(stats);
  auto records = doc ? doc->find("files") : std::nullopt;
  if (!records) {
    ADD_FAILURE() << "the intake statistics of a cold index hold no files";
    return {};
  }
  for (auto [key, value] : records->members()) {
    const std::string_view k = key.get_string().value_or("");
    const std::string agent = string_member(value, "agent");
    if (!k.starts_with('\0')) {
      const auto rows = value.find("rows");
      if (rows && rows->get_u64().value_or(0) > 0) files.push_back({agent, fs::path(k).lexically_relative(home)});
      continue;
    }
    if (k.find('[') == std::string_view::npos) continue;
    json::Parser inner;
    auto pair = inner.parse(k.substr(k.find('[')));
    if (!pair || !pair->is_array() || pair->size() != 2) continue;
    std::vector<std::string> texts;
    for (json::View e : pair->elements()) texts.emplace_back(e.get_string().value_or(""));
    stores[agent + "\n" + texts[1]].insert(fs::path(texts[0]).lexically_relative(home).string());
  }
  // Whichever build wrote it: run_on_home gives the engine an identity of its own.
  auto cache = ingest_cache::decode_cache_owned(data / ".ingest_cache.bin",
                                                *ingest_cache::WriterBuildId::parse("0123456789abcdef0123"), true);
  if (!cache) {
    ADD_FAILURE() << "the parse cache of a cold index does not decode";
    return {};
  }
  Given out;
  std::set<std::string> whole;
  for (const auto& [key, entry] : cache->entries) {
    const auto path = ingest_cache::source_path_from_key(key.view());
    if (const auto agent = ingest_cache::agent_from_key(key.view());
        agent && key.view() == ingest_cache::snapshot_source_key(*agent)) {
      whole.insert(std::string(*agent));
      continue;
    }
    for (const ingest_cache::CMsg& m : entry.msgs) {
      const std::string id = m.agent + ":" + m.session.str() + ":" + std::to_string(m.turn);
      if (!items.contains(m.agent) || !items.at(m.agent).contains(id)) continue;
      if (path) {
        out[path->lexically_relative(home).string()].insert(id);
      } else if (auto it = stores.find(m.agent + "\n" + m.session.str()); it != stores.end()) {
        for (const std::string& store : it->second) out[store].insert(id);
      }
    }
  }
  for (const File& f : files) {
    if (!whole.contains(f.agent)) continue;
    for (fs::path dir = f.path.parent_path(); !dir.empty(); dir = dir.parent_path())
      if (auto it = sessions.find(f.agent + "\n" + dir.filename().string()); it != sessions.end()) {
        out[f.path.string()].insert(it->second.begin(), it->second.end());
        break;
      }
  }
  return out;
}

// What a cold index of a home in some state says and publishes, and its
// listings when asked for: the oracle of every run in that state. Kept per
// process by the state's description, with the copy of the home it indexed.
struct Cold {
  int status = 0;
  std::string said;
  Items items;
  std::vector<std::string> lines;
  std::vector<Issue> health;

  // The issues of `stores` and of `stores --paths` on the cold index.
  const std::vector<Issue>& stores() const { return list().first; }
  const std::vector<Issue>& paths() const { return list().second; }
  // The rows each source gives (sources_of).
  const Given& sources() const {
    if (!sources_) sources_ = sources_of(*scratch / "home", *scratch / "data", items);
    return *sources_;
  }

  std::unique_ptr<TempDir> scratch;
  std::vector<std::unique_ptr<AppliedDamage>> held;  // the damages, standing while it is kept

 private:
  const std::pair<std::vector<Issue>, std::vector<Issue>>& list() const {
    if (!listed_) {
      const fs::path home = *scratch / "home", data = *scratch / "data";
      const auto env = env_while(held, [](const auto& d) -> const AppliedDamage& { return *d; });
      listed_ = {in_home(issues_of(run_on_home({"stores"}, home, data, env).out), home),
                 in_home(issues_of(run_on_home({"stores", "--paths"}, home, data, env).out), home)};
    }
    return *listed_;
  }
  mutable std::optional<std::pair<std::vector<Issue>, std::vector<Issue>>> listed_;
  mutable std::optional<Given> sources_;
};

using Held = std::vector<std::unique_ptr<AppliedDamage>>;
using MakeState = std::function<Held(const fs::path& home, const fs::path& work)>;

const Cold& cold_of(const std::string& key, const MakeState& make) {
  static std::map<std::string, std::unique_ptr<Cold>> cache;
  const std::string k = key + "\nuser " + std::to_string(::geteuid());
  if (auto it = cache.find(k); it != cache.end()) return *it->second;
  auto cold = std::make_unique<Cold>();
  cold->scratch = std::make_unique<TempDir>();
  const fs::path home = *cold->scratch / "home", data = *cold->scratch / "data";
  fs::create_directories(*cold->scratch / "work");
  fs::create_directory(home);
  cold->held = make(home, *cold->scratch / "work");
  const EngineRun r = run_on_home({"index"}, home, data,
                                  env_while(cold->held, [](const auto& d) -> const AppliedDamage& { return *d; }));
  cold->status = r.status;
  cold->said = r.out + r.err;
  cold->items = items_of(data);
  for (const std::string& l : warning_lines(r.out + r.err)) cold->lines.push_back(in_home(l, home));
  cold->health = in_home(issues_of(health_of(data)), home);
  return *(cache[k] = std::move(cold));
}

// The key of a home's pristine state.
std::string pristine_key(const FixtureHome& home) { return home.name + "\nturn -"; }

const Cold& pristine(const FixtureHome& home) {
  return cold_of(pristine_key(home), [&](const fs::path& h, const fs::path&) {
    home.make(h);
    return Held{};
  });
}

// The ids of a home's pristine items that the sources at `path` give or
// shape: a cold index of the home without it lacks them or publishes them
// otherwise (a store's list of projects names no row of its own, but what
// the rows say). Indexed once per process.
class Witness {
 public:
  static std::set<std::string> rows_of(const FixtureHome& home, const std::string& path) {
    return of(home, path).first;
  }
  // Of those, the ones the sources there give: without them there is no
  // such item at all (a list of projects or of tasks only shapes rows).
  static std::set<std::string> given_by(const FixtureHome& home, const std::string& path) {
    return of(home, path).second;
  }

 private:
  using Sets = std::pair<std::set<std::string>, std::set<std::string>>;
  static const Sets& of(const FixtureHome& home, const std::string& path) {
    const std::string key = home.name + "\n" + path;
    auto it = paths().find(key);
    if (it != paths().end()) return it->second;
    const Items& all = pristine(home).items;
    const Items without = index_of(home, path);
    Sets sets;
    for (const auto& [agent, items] : all)
      for (const auto& [id, content] : items) {
        auto other = without.find(agent);
        const bool gone = other == without.end() || !other->second.contains(id);
        if (gone || other->second.at(id) != content) sets.first.insert(id);
        if (gone) sets.second.insert(id);
      }
    return paths()[key] = std::move(sets);
  }
  static std::map<std::string, Sets>& paths() {
    static std::map<std::string, Sets> m;
    return m;
  }
  static Items index_of(const FixtureHome& home, const std::string& without) {
    TempDir scratch;
    fs::create_directory(scratch / "home");
    home.make(scratch / "home");
    if (!without.empty()) fs::remove_all(scratch / "home" / without);
    EXPECT_EQ(run_on_home({"index"}, scratch / "home", scratch / "data").status, 0);
    return items_of(scratch / "data");
  }
};

// A warning line of `index`: "  ! {agent}: {skipping|cannot read|cannot
// open} {path}: {cause}", the path split from the cause at the first ": "
// after it that `within` accepts.
struct Line {
  std::string agent, verb, path, cause, text;
};

bool within_path(const std::string& path, const std::string& root) {
  return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

std::optional<Line> parse_line(const std::string& text, const std::string& root) {
  if (!text.starts_with("  ! ")) return std::nullopt;
  const size_t colon = text.find(": ", 4);
  if (colon == std::string::npos) return std::nullopt;
  Line line{text.substr(4, colon - 4), "", "", "", text};
  std::string rest = text.substr(colon + 2);
  for (const char* verb : {"skipping ", "cannot read ", "cannot open "})
    if (rest.starts_with(verb)) {
      line.verb = std::string(verb, std::char_traits<char>::length(verb) - 1);
      rest = rest.substr(line.verb.size() + 1);
      break;
    }
  if (line.verb.empty()) return line;  // another form: kept, with no path
  for (size_t at = rest.find(": "); at != std::string::npos; at = rest.find(": ", at + 1)) {
    const std::string path = rest.substr(0, at);
    if (within_path(path, root)) {
      line.path = path;
      line.cause = rest.substr(at + 2);
      return line;
    }
  }
  return line;
}

std::vector<std::string> args_of(Run run, const std::string& own, const std::string& other) {
  switch (run) {
    case Run::own: return {"index", "--agent", own};
    case Run::other: return {"index", "--agent", other};
    case Run::full: return {"index", "--full"};
    case Run::full_own: return {"index", "--full", "--agent", own};
    case Run::full_other: return {"index", "--full", "--agent", other};
    default: return {"index"};
  }
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

const std::vector<std::string> AGENTS = {"claude", "codex", "opencode", "antigravity", "kimi",
                                         "cline",  "gemini", "crush",   "cursor",      "pi"};

// What a source's rows are published as part of: an antigravity
// conversation's files (its transcript, its mail, what of its mail was read)
// are one record, published or not as a whole; other sources stand alone.
std::string conversation_of(const std::string& path) {
  const std::string brain = ".gemini/antigravity-cli/brain/";
  if (!path.starts_with(brain)) return path;
  const size_t end = path.find('/', brain.size());
  return end == std::string::npos ? path : path.substr(0, end);
}

// One damage as it stands.
struct Standing {
  size_t index = 0;
  Damaged damaged;
  std::unique_ptr<AppliedDamage> applied;
  bool shrinks = false;
  bool quiet = false;      // a run that reads its agent need not name it
  bool published = false;  // its rows were published before the damage
  // The last publication's inventory lists it: a run that read its agent
  // published before the damage, and none since.
  bool listed = false;
  bool observed = false;   // a run read its agent since the damage
};

bool names_agent(const std::string& line, const std::set<std::string>& agents) {
  if (!line.starts_with("  ! ")) return true;
  const size_t colon = line.find(": ", 4);
  return colon == std::string::npos || agents.contains(line.substr(4, colon - 4));
}

// An event proof without the seal of the store it vouches for: a run that
// verifies a proof re-seals it where another's publication moved the store
// and the proof's content still holds, which changes nothing it vouches for.
std::string unsealed(std::string proof) {
  static const std::regex seal(R"re("(store|wal|generation)":(null|\{[^}]*\}),?|"generation_value":\[[^\]]*\],?)re");
  return std::regex_replace(proof, seal, "");
}

// Every published file of a data directory: what a run that refused must
// leave byte for byte, but for the seals of its event proofs.
std::string all_published(const fs::path& data) {
  std::string out = published_bytes(data);
  std::error_code ec;
  std::vector<std::string> proofs;
  for (const auto& e : fs::directory_iterator(data, ec))
    if (e.path().filename().string().starts_with(".events_complete.")) proofs.push_back(e.path().filename().string());
  std::ranges::sort(proofs);
  for (const std::string& p : proofs) out += p + "\n" + unsealed(read_file(data / p)) + "\n";
  if (fs::exists(data / "events" / ".store.sqlite3")) {
    std::string error;
    for (const auto& [table, rows] : event_store_tables(data, &error)) {
      out += "table " + table + "\n";
      for (const std::string& r : rows) out += r + "\n";
    }
  }
  return out;
}

std::string proof_of(const fs::path& data, const std::string& agent) {
  const fs::path p = data / (".events_complete." + agent + ".json");
  return fs::exists(p) ? read_file(p) : "-";
}

class Play {
 public:
  explicit Play(const Scenario& s) : s_(s) {}

  void run() {
    const FixtureHome& fixture = *s_.home;
    fs::create_directory(home());
    fixture.make(home());
    script_ = "# from the checkout, with the engine at $E\nSRC=$PWD E=${E:-build/rel/cli/quorl-engine}\n"
              "W=$(mktemp -d) && H=$W/home D=$W/data && mkdir \"$H\"\n" +
              fixture.shell +
              "\nexport QUORL_HOME=\"$H\" QUORL_DATA_DIR=\"$D\" QUORL_RUNTIME_BUILD_ID=0123456789abcdef0123\n";
    std::set<std::string> changed;
    for (const Damaged& d : s_.damages) changed.insert(d.target.agents.begin(), d.target.agents.end());
    for (const Edit& e : s_.edits) changed.insert(e.agent);
    turn_ = new_turn(changed);
    own_ = s_.damages.empty() ? s_.edits.front().agent : s_.damages.front().target.agents.front();

    for (size_t i = 0; i < s_.steps.size(); ++i) {
      const Step& step = s_.steps[i];
      switch (step.kind) {
        case Step::Kind::run: {
          if (!runs_engine(step.run)) {
            lose(step.run);
            break;
          }
          // The listings are looked at once the home changed: after the
          // last run before it changes again.
          bool last = true;
          for (size_t j = i + 1; j < s_.steps.size() && last; ++j) {
            if (s_.steps[j].kind != Step::Kind::run) break;
            last = !runs_engine(s_.steps[j].run);
          }
          if (!run_step(step.run, last && (!standing_.empty() || !edited_.empty())) || stop()) return;
          break;
        }
        case Step::Kind::damage: damage(step.index); break;
        case Step::Kind::edit:
          s_.edits[step.index].apply(home());
          script_ += s_.edits[step.index].shell;
          edited_.push_back(step.index);
          // A conversation read empty where it gave rows, or a store that
          // lists none where it did, is held by the guard, its store named,
          // until a run reads the agent cold.
          if (s_.edits[step.index].kind == EditKind::only_user_turn_deleted || s_.edits[step.index].empties)
            held_.emplace_back(s_.edits[step.index].agent, s_.edits[step.index].paths[0]);
          write_turn();
          break;
        case Step::Kind::repair: {
          auto it = std::ranges::find_if(standing_, [&](const Standing& st) { return st.index == step.index; });
          it->applied->repair();
          script_ += it->applied->repair_shell();
          // The saved store is the one before the damage: an edit made of it
          // since is made again.
          for (size_t e : edited_)
            if (edit_touches(s_.edits[e], it->damaged.target)) {
              s_.edits[e].apply(home());
              script_ += s_.edits[e].shell;
            }
          standing_.erase(it);
          break;
        }
      }
    }
    expect_as_cold();
    stop();
  }

 private:
  fs::path home() const { return scratch_ / "home"; }
  fs::path data() const { return scratch_ / "data"; }

  // After a failure: the shell commands that reproduce it, and the kind of
  // step it failed at (for the whole sweep's table), once.
  bool stop() {
    if (!::testing::Test::HasFailure()) return false;
    if (!said_) std::cout << "REPRODUCE " << s_.name << "\n" << script_ << "END REPRODUCE\nFAILED AT " << failed_at_ << "\n";
    said_ = true;
    return true;
  }

  void write_turn() {
    if (turn_written_) return;
    turn_written_ = true;
    write_file(home() / turn_.path, turn_.content);
    script_ += turn_.shell;
  }

  void damage(size_t index) {
    Standing st;
    st.index = index;
    st.damaged = s_.damages[index];
    st.shrinks = shrinks(st.damaged.damage, st.damaged.target.flavor);
    // A lock changes nothing a run looks at before it opens a store; a
    // dangling link above a store that was never published leaves nothing
    // there to name; what the engine never reads it cannot name.
    bool any = false;
    for (const auto& [agent, items] : last_) any |= !items.empty();
    // An opencode store is read only once it changed: a run may not see
    // that it is busy. So is a transcript of an agent whose sources are not
    // read whole at every run: a run may not open it.
    const bool read_on_change = st.damaged.target.agents == std::vector<std::string>{"opencode"};
    const bool file_read_on_change = std::ranges::any_of(st.damaged.target.agents, [](const std::string& a) {
      return a == "claude" || a == "codex" || a == "gemini" || a == "pi";
    });
    st.quiet = st.damaged.damage == Damage::locked || st.damaged.damage == Damage::busy_after_read ||
               (st.damaged.damage == Damage::busy && read_on_change) ||
               (st.damaged.damage == Damage::replaced_always && file_read_on_change) ||
               (st.damaged.damage == Damage::dangling_link && st.damaged.target.flavor == Flavor::directory && !any) ||
               st.damaged.target.unread;
    st.listed = std::ranges::any_of(st.damaged.target.agents, [&](const std::string& a) { return read_.contains(a); });
    if (any)
      for (const std::string& id : Witness::rows_of(*s_.home, conversation_of(st.damaged.target.path)))
        for (const auto& [agent, items] : last_)
          if (items.contains(id)) st.published = true;
    fs::create_directories(scratch_ / "work");
    st.applied = std::make_unique<AppliedDamage>(st.damaged, home(), scratch_ / "work", index);
    script_ += st.applied->shell();
    standing_.push_back(std::move(st));
    write_turn();
  }

  void lose(Run r) {
    if (r == Run::lost_cache) {
      fs::remove(data() / ".ingest_cache.bin");
      fs::remove(data() / ".ingest_cache.bin.journal");
      script_ += "rm -f \"$D/.ingest_cache.bin\" \"$D/.ingest_cache.bin.journal\"   # lost_cache\n";
    } else {
      fs::remove(data() / (".events_complete." + own_ + ".json"));
      script_ += "rm -f \"$D/.events_complete." + own_ + ".json\"   # lost_proof\n";
    }
  }

  EngineRun engine(const std::vector<std::string>& args, const fs::path& data) {
    const std::string before = store_fingerprint(home());
    EngineRun r = run_on_home(args, home(), data,
                              env_while(standing_, [](const Standing& st) -> const AppliedDamage& { return *st.applied; }));
    EXPECT_EQ(store_fingerprint(home()), before) << "the engine changed the home: " << joined(args);
    return r;
  }

  std::set<std::string> included(Run r) const {
    switch (r) {
      case Run::own:
      case Run::full_own: return {own_};
      case Run::other:
      case Run::full_other: return {turn_.agent};
      default: return {AGENTS.begin(), AGENTS.end()};
    }
  }

  // The home as it stands, described, and a cold index of a copy of it.
  const Cold& witness() {
    std::string key = s_.home->name + "\nturn " + (turn_written_ ? turn_.agent : "-");
    for (size_t e : edited_) key += "\nedit " + std::string(edit_name(s_.edits[e].kind)) + " " + s_.edits[e].paths[0];
    // What is no damage, a cold index of the home without it says.
    std::vector<const Standing*> standing;
    for (const Standing& st : standing_)
      if (!harmless(st.damaged.damage)) standing.push_back(&st);
    std::ranges::sort(standing, {}, [](const Standing* st) { return st->index; });
    for (const Standing* st : standing)
      key += "\ndamage " + std::string(damage_name(st->damaged.damage)) + " " + std::to_string(st->damaged.variant) + " " +
             std::to_string(st->damaged.count) + " " + st->damaged.target.path;
    return cold_of(key, [&](const fs::path& h, const fs::path& work) {
      s_.home->make(h);
      for (size_t e : edited_) s_.edits[e].apply(h);
      if (turn_written_) write_file(h / turn_.path, turn_.content);
      Held held;
      for (const Standing* st : standing)
        held.push_back(std::make_unique<AppliedDamage>(st->damaged, h, work, st->index));
      return held;
    });
  }

  bool within_damage(const std::string& text) const {
    return std::ranges::any_of(standing_,
                               [&](const Standing& st) {
                                 return !harmless(st.damaged.damage) &&
                                        text.find("$H/" + st.damaged.target.path) != std::string::npos;
                               }) ||
           std::ranges::any_of(held_, [&](const auto& h) { return text.find("$H/" + h.second) != std::string::npos; });
  }

  // Whether a run may keep item `id` of `agent` that a cold index of the
  // home drops: the guard holds the conversation of an edited store.
  bool retained(const std::string& agent, const std::string& id) {
    for (const auto& [a, path] : held_)
      if (a == agent && Witness::rows_of(*s_.home, path).contains(id)) return true;
    return false;
  }

  // The standing damages whose source gives or shapes item `id`.
  std::vector<const Standing*> holding(const std::string& id) {
    std::vector<const Standing*> out;
    for (const Standing& st : standing_)
      // Sessions added beside a folder's own leave those readable.
      if (!harmless(st.damaged.damage) && st.damaged.damage != Damage::many_broken &&
          Witness::rows_of(*s_.home, conversation_of(st.damaged.target.path)).contains(id))
        out.push_back(&st);
    return out;
  }

  // A run that read `agent`, set beside a cold index of the home as it
  // stands: it publishes what the cold index does, but for what a damaged
  // source held before.
  void expect_items(const std::string& agent, const Items& before, const Items& now, const Cold& cold, bool cold_run,
                    const std::string& said) {
    static const std::map<std::string, std::string> none;
    auto of = [&](const Items& items) -> const std::map<std::string, std::string>& {
      auto it = items.find(agent);
      return it == items.end() ? none : it->second;
    };
    const auto &was = of(before), &is = of(now), &want = of(cold.items);
    for (const auto& [id, content] : was) {
      if (is.contains(id)) continue;
      if (want.contains(id)) {
        ADD_FAILURE() << agent << " lost " << id << ", which a cold index of the home publishes\n" << said;
        continue;
      }
      // What the guard held of an edited store goes with a run that reads
      // it cold, whatever damage elsewhere shaped its rows.
      if (cold_run && retained(agent, id)) continue;
      for (const Standing* st : holding(id)) {
        if (!st->shrinks)
          ADD_FAILURE() << agent << " lost " << id << " of a source that cannot be read ("
                        << damage_name(st->damaged.damage) << " " << st->damaged.target.path << ")\n"
                        << said;
        else if (st->damaged.damage == Damage::emptied && !cold_run)
          ADD_FAILURE() << agent << " lost " << id << " of an emptied source on a run that reads it warm ("
                        << st->damaged.target.path << ")\n"
                        << said;
      }
    }
    for (const auto& [id, content] : is) {
      auto w = want.find(id);
      const bool kept = was.contains(id) && was.at(id) == content && (!holding(id).empty() || retained(agent, id));
      if (w == want.end() && !kept)
        ADD_FAILURE() << agent << " publishes " << id << ", which a cold index of the home does not: "
                      << content.substr(0, 300) << "\n"
                      << said;
      else if (w != want.end() && w->second != content && !kept)
        ADD_FAILURE() << agent << " publishes " << id << " otherwise than a cold index of the home:\n  " << content.substr(0, 300)
                      << "\n  " << w->second.substr(0, 300) << "\n"
                      << said;
    }
    for (const auto& [id, content] : want)
      if (!is.contains(id) && holding(id).empty())
        ADD_FAILURE() << agent << " lacks " << id << ", which a cold index of the home publishes\n" << said;
  }

  // A session folder given many sessions no reader takes: a run that reads
  // its agent names each of them as a cold index of the home does, and its
  // record and listings hold of the folder what a cold index's do; one that
  // does not read the agent names none.
  void expect_folder_as_cold(const Standing& st, const std::string& agent, const std::vector<Line>& named,
                             bool published, const std::vector<Issue>& health, bool list,
                             const std::vector<Issue>& listed, const std::vector<Issue>& rows, const Cold& cold,
                             const std::string& said) {
    const std::string folder = "$H/" + st.damaged.target.path;
    if (named.empty() && !published) return;
    std::vector<std::string> lines, cold_lines;
    for (const Line& l : named) lines.push_back(in_home(l.text, home()));
    for (const std::string& l : cold.lines)
      if (l.starts_with("  ! " + agent + ": ") && l.find(folder + "/") != std::string::npos) cold_lines.push_back(l);
    std::ranges::sort(lines);
    std::ranges::sort(cold_lines);
    if (!published) {
      EXPECT_TRUE(lines.empty()) << "a run that does not read " << agent << " names its sessions:\n" << said;
      return;
    }
    EXPECT_EQ(lines.size(), st.damaged.count) << "not every broken session is named once:\n" << said.substr(0, 2000);
    EXPECT_TRUE(lines == cold_lines) << "the run says otherwise of the folder than a cold index of the home ("
                                     << lines.size() << " lines, " << cold_lines.size() << ")";
    auto in_folder = [&](const std::vector<Issue>& issues) {
      std::vector<Issue> out;
      for (const Issue& i : issues)
        if (i.agent == agent && within_path(i.path, folder)) out.push_back(i);
      std::ranges::sort(out);
      return out;
    };
    EXPECT_TRUE(in_folder(in_home(health, home())) == in_folder(cold.health))
        << "the health record holds otherwise of the folder than a cold index's";
    if (!list) return;
    EXPECT_TRUE(in_folder(in_home(listed, home())) == in_folder(cold.stores()))
        << "stores lists otherwise of the folder than on a cold index";
    EXPECT_TRUE(in_folder(in_home(rows, home())) == in_folder(cold.paths()))
        << "stores --paths lists otherwise of the folder than on a cold index";
  }

  // One run: checked against the rule for unreadable sources and, for all
  // it says of other paths, against a cold index of the home as it stands.
  bool run_step(Run r, bool list) {
    const std::vector<std::string> args = args_of(r, own_, turn_.agent);
    const std::string line = "\"$E\" " + joined(args);
    script_ += line + "   # " + std::string(run_name(r)) + "\n";
    failed_at_ = std::string(run_name(r));
    SCOPED_TRACE(line);
    const bool cache_absent = !fs::exists(data() / ".ingest_cache.bin");
    const bool full = r == Run::full || r == Run::full_own || r == Run::full_other;
    const std::string published = all_published(data());
    // A scoped run publishes its own agents' rows only: each agent's items
    // are those of the last run that read it; the events of others stay.
    const Items before = last_;
    const Items events_before = fs::exists(data()) ? items_of(data()) : Items{};
    const std::vector<Issue> health_before = issues_of(health_of(data()));
    std::map<std::string, std::string> proofs_before;
    for (const std::string& a : AGENTS) proofs_before[a] = proof_of(data(), a);
    const std::set<std::string> read = included(r);
    EngineRun res = engine(args, data());
    script_ += "# exit " + std::to_string(res.status) + "\n";
    const std::string said = res.out + res.err;
    const Cold& cold = witness();
    EXPECT_EQ(cold.status, 0) << "a cold index of the home as it stands fails:\n" << cold.said;
    // Every row a run publishes was given by a source in some state the
    // home was in at a run: what each state's cold index records of them.
    for (const auto& [source, ids] : cold.sources()) sources_[source].insert(ids.begin(), ids.end());

    if (res.status == 1) {
      bool may = false;
      for (const Standing& st : standing_) {
        // Sessions that never gave rows cost no published row its source.
        if (st.damaged.damage == Damage::many_broken) continue;
        bool cold_read = false;
        for (const std::string& a : st.damaged.target.agents) cold_read |= read.contains(a) && (full || cache_absent);
        const bool skip = st.damaged.damage == Damage::dangling_link || st.damaged.damage == Damage::live_link ||
                          (st.damaged.damage == Damage::unreadable && st.damaged.target.flavor == Flavor::directory);
        // An emptied store is one that may well have lost its conversations;
        // without the cache a run can keep its rows only by refusing. Nor,
        // without the cache (lost, or set aside by --full), can it tell a
        // listed source whose rows no other source gives from one whose rows
        // another gives too, or that gave none.
        if ((!st.shrinks || cache_absent) && cold_read && (st.published || ((cache_absent || full) && st.listed)) &&
            !(skip && !cache_absent) && !harmless(st.damaged.damage))
          may = true;
      }
      EXPECT_TRUE(may) << "refused where the rule says publish:\n" << said;
      if (const std::string after = all_published(data()); after != published)
        ADD_FAILURE() << "a refusal changed the publication " << detail::where_they_part(after, published);
      bool named = false;
      for (const Standing& st : standing_)
        named |= res.err.find((home() / st.damaged.target.path).string()) != std::string::npos;
      EXPECT_TRUE(named) << "the refusal names no damaged source:\n" << res.err;
    } else if (res.status == 0) {
      read_.insert(read.begin(), read.end());
      // Published past, a source is no longer listed, or its rows were; a
      // store read in part stays listed with the rows it still gives.
      for (Standing& st : standing_)
        if (std::ranges::any_of(st.damaged.target.agents, [&](const std::string& a) { return read.contains(a); }))
          st.listed = st.damaged.damage == Damage::one_part;
      const Items now = items_of(data());
      // A full run past a source it passes over by rule or finds busy reads
      // the others from the last publication's cache, warm.
      const bool past_unread = std::ranges::any_of(standing_, [&](const Standing& st) {
        const Damage d = st.damaged.damage;
        return (d == Damage::dangling_link || d == Damage::live_link || d == Damage::unreadable || d == Damage::locked ||
                d == Damage::busy || d == Damage::busy_after_read) &&
               std::ranges::any_of(st.damaged.target.agents, [&](const std::string& a) { return read.contains(a); });
      });
      auto events = [](const Items& items, const std::string& agent) {
        std::map<std::string, std::string> out;
        if (auto it = items.find(agent); it != items.end())
          for (const auto& [id, content] : it->second)
            if (id.starts_with("event ")) out.insert({id, content});
        return out;
      };
      for (const std::string& agent : AGENTS) {
        if (!read.contains(agent)) {
          // A scoped run touches only its agents' events and proofs.
          EXPECT_TRUE(events(events_before, agent) == events(now, agent))
              << "a run that does not read " << agent << " changed its events\n" << said;
          if (proofs_before[agent] != "-") {
            EXPECT_EQ(proof_of(data(), agent), proofs_before[agent])
                << "a run that does not read " << agent << " changed its event proof";
          }
          continue;
        }
        // Without its event proof a run reparses the agent's sources to
        // rebuild its events: it reads them cold.
        expect_items(agent, before, now, cold, full || cache_absent || proofs_before[agent] == "-", said);
        if (cache_absent || (full && !past_unread)) std::erase_if(held_, [&](const auto& h) { return h.first == agent; });
        if (now.contains(agent))
          last_[agent] = now.at(agent);
        else
          last_.erase(agent);
      }
      if (turn_written_ && read.contains(turn_.agent)) {
        EXPECT_NE(read_file(data() / "sessions.jsonl").find("\"session\":\"" + turn_.session + "\""),
                  std::string::npos)
            << "the new " << turn_.agent << " session was not published\n" << said;
      }
      // What it says of other paths is what a cold index says.
      std::vector<std::string> lines, cold_lines;
      for (const std::string& l : warning_lines(said))
        if (const std::string h = in_home(l, home()); names_agent(h, read) && !within_damage(h)) lines.push_back(h);
      for (const std::string& l : cold.lines)
        if (names_agent(l, read) && !within_damage(l)) cold_lines.push_back(l);
      std::ranges::sort(lines);
      std::ranges::sort(cold_lines);
      EXPECT_EQ(lines, cold_lines) << "the run says otherwise of other paths than a cold index of the home\n" << said;
    } else {
      ADD_FAILURE() << "exit status " << res.status << "\n" << said;
    }

    // The health record: an agent the run did not read keeps its issues;
    // one it read, cleanly, has the issues of a cold index for other paths.
    const std::vector<Issue> health = issues_of(health_of(data()));
    {
      auto other_paths = [&](const std::vector<Issue>& issues, const std::string& agent, const fs::path& h) {
        std::set<Issue> out;
        for (const Issue& i : in_home(issues, h))
          if (i.agent == agent && !within_damage(i.path)) out.insert(i);
        return out;
      };
      auto of_agent = [&](const std::vector<Issue>& issues, const std::string& agent) {
        std::set<Issue> out;
        for (const Issue& i : issues)
          if (i.agent == agent) out.insert(i);
        return out;
      };
      for (const std::string& agent : AGENTS) {
        if (!read.contains(agent)) {
          EXPECT_EQ(of_agent(health, agent), of_agent(health_before, agent))
              << "a run that does not read " << agent << " changed its health issues";
        } else if (res.status == 0) {
          EXPECT_EQ(other_paths(health, agent, home()), other_paths(cold.health, agent, "$H"))
              << "the health record holds otherwise of " << agent << "'s other paths than a cold index's";
        }
      }
    }
    // The listings, of other paths: what the walk of a cold index's finds and
    // what the health record holds.
    std::vector<Issue> listed, rows;
    if (list) {
      EngineRun stores = engine({"stores"}, data());
      EngineRun paths = engine({"stores", "--paths"}, data());
      EXPECT_EQ(stores.status, 0) << stores.err;
      EXPECT_EQ(paths.status, 0) << paths.err;
      listed = issues_of(stores.out);
      rows = issues_of(paths.out);
      for (const auto& [where, ours, theirs] :
           {std::tuple{"stores", &listed, &cold.stores()}, std::tuple{"stores --paths", &rows, &cold.paths()}}) {
        std::set<Issue> got, walk, recorded;
        for (const Issue& i : in_home(*ours, home()))
          if (!within_damage(i.path)) got.insert(i);
        for (const Issue& i : in_home(health, home())) recorded.insert(i);
        for (const Issue& i : *theirs)
          if (!within_damage(i.path) && std::ranges::find(cold.health, i) == cold.health.end()) walk.insert(i);
        for (const Issue& i : walk)
          EXPECT_TRUE(got.contains(i)) << where << " lacks an issue a cold index's lists: " << i.agent << " "
                                       << i.path << ": " << i.reason;
        for (const Issue& i : got)
          EXPECT_TRUE(walk.contains(i) || recorded.contains(i) || std::ranges::find(*theirs, i) != theirs->end())
              << where << " lists an issue neither a cold index's walk nor the health record holds: " << i.agent
              << " " << i.path << ": " << i.reason;
      }
    }

    // Each damaged source: one line, one health issue, one issue in each
    // listing, in one form with one cause.
    std::vector<std::string> warnings = warning_lines(res.out);
    for (const std::string& w : warning_lines(res.err)) warnings.push_back(w);
    for (Standing& st : standing_) {
      const std::string root = (home() / st.damaged.target.path).string();
      for (const std::string& agent : st.damaged.target.agents) {
        SCOPED_TRACE(agent + ", " + std::string(damage_name(st.damaged.damage)) + " " + root);
        std::vector<Line> named;
        for (const std::string& w : warnings)
          if (w.find(root) != std::string::npos)
            if (auto l = parse_line(w, root); l && l->agent == agent) named.push_back(*l);
        const bool reads = read.contains(agent);
        if (reads) st.observed = true;
        if (st.damaged.damage == Damage::many_broken) {
          expect_folder_as_cold(st, agent, named, reads && res.status == 0, health, list, listed, rows, cold, said);
          continue;
        }
        if (!reads || harmless(st.damaged.damage)) {
          EXPECT_EQ(named.size(), 0u) << "a run names a source " << (reads ? "it read whole" : "of an agent it does not read")
                                      << ":\n" << said;
        } else if (!st.shrinks && !st.quiet) {
          EXPECT_EQ(named.size(), 1u) << "the damaged source is not named once:\n" << said;
        } else {
          EXPECT_LE(named.size(), 1u) << said;
        }
        for (const Line& l : named) {
          EXPECT_FALSE(l.path.empty()) << "not in a form \"  ! {agent}: {skipping|cannot read|cannot open} {path}: "
                                          "{cause}\": "
                                       << l.text;
        }
        auto naming = [&](const std::vector<Issue>& issues) {
          std::vector<Issue> out;
          for (const Issue& i : issues)
            if (i.agent == agent && within_path(i.path, root)) out.push_back(i);
          return out;
        };
        const std::string expected = named.empty() ? std::string() : named.front().path;
        const std::string cause = named.empty() ? std::string() : named.front().cause;
        std::vector<std::pair<std::string, std::vector<Issue>>> records = {{".source-health.json", naming(health)}};
        if (list) {
          records.emplace_back("stores", naming(listed));
          records.emplace_back("stores --paths", naming(rows));
        }
        for (const auto& [where, found] : records) {
          if (harmless(st.damaged.damage)) {
            EXPECT_EQ(found.size(), 0u) << where << " holds an issue for a source read whole";
          } else if (st.observed && !st.shrinks && !st.quiet) {
            EXPECT_EQ(found.size(), 1u) << where << " does not hold one issue for the source";
          } else {
            EXPECT_LE(found.size(), 1u) << where;
          }
          for (const Issue& i : found) {
            if (expected.empty()) continue;
            EXPECT_EQ(i.path, expected) << where << " names another path than the line";
            EXPECT_EQ(i.reason, cause) << where << " gives another cause than the line";
          }
        }
      }
    }
    expect_inventory_lists_publication(said);
    return true;
  }

  // Whatever the publication holds, its inventory lists: the new session's
  // transcript, every source of the home whose rows it holds, however the
  // run found it or did not, and every damaged source whose rows it holds. A run without the parse cache takes
  // from it which sources that cannot be read hold published rows; one it
  // does not list would lose them.
  void expect_inventory_lists_publication(const std::string& said) {
    if (!fs::exists(data() / "messages.jsonl")) return;
    const fs::path inventory = data() / ".source_snapshot.bin";
    ASSERT_TRUE(fs::exists(inventory)) << "a publication without an inventory\n" << said;
    const SnapshotAgentsAndPaths listed = snapshot_agents_and_paths(read_file(inventory));
    ASSERT_TRUE(listed.decoded) << "an inventory that does not decode";
    auto lists = [&](const std::string& path) {
      const std::string root = (home() / path).string();
      return std::ranges::any_of(listed.paths, [&](const std::string& p) { return within_path(p, root); });
    };
    const Items now = items_of(data());
    auto holds_any = [&](const std::set<std::string>& ids) {
      for (const auto& [agent, items] : now)
        for (const auto& [id, content] : items)
          if (!id.starts_with("event ") && ids.contains(id)) return true;
      return false;
    };
    if (turn_written_ && read_file(data() / "sessions.jsonl").find("\"session\":\"" + turn_.session + "\"") !=
                             std::string::npos) {
      EXPECT_TRUE(lists(turn_.path)) << "the inventory does not list the new session's " << turn_.path
                                     << ", whose rows are published\n"
                                     << said;
    }
    // Every source that gave a published row and still lies in the home;
    // one a damage hides is the damage's, below.
    std::set<std::string> ids;
    for (const auto& [agent, items] : now)
      for (const auto& [id, content] : items)
        if (!id.starts_with("event ")) ids.insert(id);
    for (const auto& [source, given] : sources_) {
      const bool hidden = std::ranges::any_of(standing_, [&](const Standing& st) {
        return !harmless(st.damaged.damage) && within_path(source, st.damaged.target.path);
      });
      std::error_code ec;
      if (hidden || !fs::exists(fs::symlink_status(home() / source, ec)) || lists(source)) continue;
      auto row = std::ranges::find_if(given, [&](const std::string& id) { return ids.contains(id); });
      EXPECT_TRUE(row == given.end()) << "the inventory does not list " << source << ", whose row " << *row
                                      << " is published\n"
                                      << said;
    }
    for (const Standing& st : standing_) {
      if (st.damaged.target.unread) continue;
      const std::string source = conversation_of(st.damaged.target.path);
      if (holds_any(Witness::given_by(*s_.home, source))) {
        EXPECT_TRUE(lists(source)) << "the inventory does not list " << source << " ("
                                   << damage_name(st.damaged.damage) << "), whose rows are published\n"
                                   << said;
      }
    }
  }

  // Repaired, the next run publishes what a cold index of the home does,
  // says and records the same, and the run after it finds nothing changed.
  void expect_as_cold() {
    // What the guard holds goes with a run that reads its agent cold.
    const std::vector<std::string> args =
        held_.empty() ? std::vector<std::string>{"index"} : std::vector<std::string>{"index", "--full"};
    script_ += "\"$E\" " + joined(args) + "   # repaired\n";
    failed_at_ = "repaired";
    SCOPED_TRACE("the first run after the repair");
    const bool cache_absent = !fs::exists(data() / ".ingest_cache.bin");
    EngineRun repaired = engine(args, data());
    // Without a parse cache, a run that retries a refused one proves a
    // deletion by two observations alike, as does one that follows runs
    // that all refused. Where the refused run could not
    // list the store whose conversations went (a link held its listing
    // back), only the run after the repair saw them gone: their absence
    // counts once a second run agrees.
    if (repaired.status == 1 && cache_absent &&
        (repaired.err.ends_with("and will retry\n") ||
         repaired.err.find("Error: ingest recovery needs a valid parse cache") != std::string::npos)) {
      script_ += "# exit 1\n\"$E\" " + joined(args) + "   # agrees\n";
      repaired = engine(args, data());
    }
    ASSERT_EQ(repaired.status, 0) << repaired.out << repaired.err;
    TempDir cold;
    EngineRun fresh = engine({"index"}, cold.path());
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    std::vector<std::string> said = warning_lines(repaired.out + repaired.err);
    std::vector<std::string> cold_said = warning_lines(fresh.out + fresh.err);
    std::ranges::sort(said);
    std::ranges::sort(cold_said);
    EXPECT_EQ(said, cold_said) << repaired.out << repaired.err;
    EXPECT_EQ(publication_differences(data(), cold.path()), std::vector<std::string>{});
    // The intake statistics keep the records of deleted sources, such as the
    // sessions many_broken added and its repair took away.
    const bool deleted = std::ranges::any_of(s_.edits, [](const Edit& e) {
      return e.kind != EditKind::turn_added && e.kind != EditKind::store_added;
    }) || std::ranges::any_of(s_.damages, [](const Damaged& d) { return d.damage == Damage::many_broken; });
    for (const char* record : {".source-health.json", "intake_stats.json"}) {
      if (deleted && std::string_view(record) == "intake_stats.json") continue;
      EXPECT_EQ(fs::exists(data() / record) ? read_file(data() / record) : "-",
                fs::exists(cold / record) ? read_file(cold / record) : "-")
          << record << " differs from a cold index's";
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"stores"}, std::vector<std::string>{"stores", "--paths"}})
      EXPECT_EQ(engine(args, data()).out, engine(args, cold.path()).out) << joined(args) << " differs";
    if (stop()) return;
    script_ += "\"$E\" index   # unchanged\n";
    failed_at_ = "unchanged";
    EngineRun again = engine({"index"}, data());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("unchanged since last index"), std::string::npos) << again.out << again.err;
    stop();
  }

  const Scenario& s_;
  TempDir scratch_;
  std::string script_;
  std::string failed_at_;
  bool said_ = false;
  NewTurn turn_;
  bool turn_written_ = false;
  std::string own_;
  std::vector<Standing> standing_;
  std::vector<size_t> edited_;
  std::vector<std::pair<std::string, std::string>> held_;  // agent, store
  Items last_;  // each agent's items as the last run that read it published them
  Given sources_;  // the rows each source gave in the states the runs saw
  std::set<std::string> read_;  // the agents a run that published read
};

}  // namespace

void ScenarioTest::TestBody() {
  // Permissions bind only an unprivileged user: the whole scenario runs as
  // one, its home copied by it.
  std::optional<Unprivileged> as_nobody;
  if (std::ranges::any_of(scenario_.damages, [](const Damaged& d) { return d.damage == Damage::unreadable; })) {
    as_nobody.emplace();
    if (!as_nobody->ready()) return;
  }
  Play(scenario_).run();
}

}  // namespace quorl::testing::sweep
