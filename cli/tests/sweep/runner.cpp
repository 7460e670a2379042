#include "sweep/runner.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine_run.h"
#include "home_fingerprint.h"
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

// What a cold index of a home's pristine copy publishes, and of the copy
// without one path: the rows that path holds. Indexed once per process.
class Witness {
 public:
  static Ids pristine(const FixtureHome& home) {
    std::lock_guard lock(mutex());
    return pristine_locked(home);
  }
  // The ids of the rows the sources at `path` give or shape: a cold index of
  // the home without it lacks them or publishes them otherwise (a store's
  // list of projects names no row of its own, but what the rows say).
  static std::set<std::string> rows_of(const FixtureHome& home, const std::string& path) {
    std::lock_guard lock(mutex());
    const std::string key = home.name + "\n" + path;
    auto it = paths().find(key);
    if (it != paths().end()) return it->second;
    pristine_locked(home);
    const std::map<std::string, std::string>& all = pristine_rows()[home.name];
    TempDir scratch;
    fs::create_directory(scratch / "home");
    home.make(scratch / "home");
    fs::remove_all(scratch / "home" / path);
    EXPECT_EQ(run_on_home({"index"}, scratch / "home", scratch / "data").status, 0);
    const std::map<std::string, std::string> without = rows_by_id(scratch / "data");
    std::set<std::string> held;
    for (const auto& [id, row] : all)
      if (auto other = without.find(id); other == without.end() || other->second != row) held.insert(id);
    return paths()[key] = held;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::map<std::string, std::set<std::string>>& paths() {
    static std::map<std::string, std::set<std::string>> m;
    return m;
  }
  static Ids pristine_locked(const FixtureHome& home) {
    static std::map<std::string, Ids> cold;
    auto it = cold.find(home.name);
    if (it != cold.end()) return it->second;
    TempDir scratch;
    fs::create_directory(scratch / "home");
    home.make(scratch / "home");
    EXPECT_EQ(run_on_home({"index"}, scratch / "home", scratch / "data").status, 0);
    pristine_rows()[home.name] = rows_by_id(scratch / "data");
    return cold[home.name] = ids_by_agent(scratch / "data");
  }
  static std::map<std::string, std::map<std::string, std::string>>& pristine_rows() {
    static std::map<std::string, std::map<std::string, std::string>> m;
    return m;
  }
  // Each published message row by its id.
  static std::map<std::string, std::string> rows_by_id(const fs::path& data) {
    std::map<std::string, std::string> out;
    std::istringstream lines(read_file(data / "messages.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      const auto id = count_member(line, "id");
      if (!id.empty()) out[id.begin()->first] = line;
    }
    return out;
  }
};

// One issue as `.source-health.json` or `stores` gives it.
struct Issue {
  std::string agent, path, reason;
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
    case Run::other:
    case Run::lost_other: return {"index", "--agent", other};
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
  Damaged damaged;
  std::unique_ptr<AppliedDamage> applied;
  bool shrinks = false;
  bool quiet = false;  // a run that reads its agent need not name it
  bool published = false;   // its rows were published before the damage
  bool observed = false;    // a run read its agent since the damage
};

class Play {
 public:
  explicit Play(const Scenario& s) : s_(s) {}

  void run() {
    const FixtureHome& fixture = *s_.damages.front().target.home;
    fs::create_directory(home());
    try {
      fixture.make(home());
    } catch (const fs::filesystem_error& e) {
      // The real samples are readable by their owner alone here: what needs
      // an unprivileged user cannot be built from them.
      if (e.code() == std::errc::permission_denied && fixture.name == "real")
        GTEST_SKIP() << "the real store samples cannot be read as an unprivileged user: " << e.what();
      throw;
    }
    script_ = "# from the checkout, with the engine at $E\nSRC=$PWD E=${E:-build/rel/cli/quorl-engine}\n"
              "W=$(mktemp -d) && H=$W/home D=$W/data && mkdir \"$H\"\n" +
              fixture.shell +
              "\nexport QUORL_HOME=\"$H\" QUORL_DATA_DIR=\"$D\" QUORL_RUNTIME_BUILD_ID=0123456789abcdef0123\n";
    std::set<std::string> damaged;
    for (const Damaged& d : s_.damages) damaged.insert(d.target.agents.begin(), d.target.agents.end());
    damaged_ = damaged;
    turn_ = new_turn(damaged);
    own_ = s_.damages.front().target.agents.front();

    for (Run r : s_.sequence->before)
      if (!step(r) || stop()) return;
    const Ids& before = last_;
    for (size_t i = 0; i < s_.damages.size(); ++i) {
      Standing st;
      st.damaged = s_.damages[i];
      st.shrinks = shrinks(st.damaged.damage, st.damaged.target.flavor);
      // A lock changes nothing a run looks at before it opens a store; a
      // dangling link above a store that was never published leaves nothing
      // there to name.
      st.quiet = st.damaged.damage == Damage::locked ||
                 (st.damaged.damage == Damage::dangling_link && st.damaged.target.flavor == Flavor::directory &&
                  before.empty());
      if (!before.empty()) {
        for (const std::string& id : Witness::rows_of(fixture, conversation_of(st.damaged.target.path)))
          for (const auto& [agent, ids] : before)
            if (ids.contains(id)) st.published = true;
      }
      fs::create_directories(scratch_ / "work");
      st.applied = std::make_unique<AppliedDamage>(st.damaged, home(), scratch_ / "work", i);
      script_ += st.applied->shell();
      standing_.push_back(std::move(st));
    }
    write_file(home() / turn_.path, turn_.content);
    script_ += turn_.shell;

    for (Run r : s_.sequence->after)
      if (!step(r) || stop()) return;
    // Repaired one by one, the last damaged first; a plain run after each
    // but the last, while the others still stand.
    while (!standing_.empty()) {
      standing_.back().applied->repair();
      script_ += standing_.back().applied->repair_shell();
      standing_.pop_back();
      if (standing_.empty()) break;
      if (!step(Run::plain) || stop()) return;
    }
    expect_as_cold();
  }

 private:
  fs::path home() const { return scratch_ / "home"; }
  fs::path data() const { return scratch_ / "data"; }

  bool stop() {
    if (!::testing::Test::HasFailure()) return false;
    std::cout << "REPRODUCE " << s_.name << "\n" << script_ << "END REPRODUCE\n";
    return true;
  }

  EngineRun engine(const std::vector<std::string>& args, const fs::path& data) {
    const std::string before = store_fingerprint(home());
    EngineRun r = run_on_home(args, home(), data);
    EXPECT_EQ(store_fingerprint(home()), before) << "the engine changed the home: " << joined(args);
    return r;
  }

  std::set<std::string> included(Run r) const {
    switch (r) {
      case Run::own:
      case Run::full_own: return {own_};
      case Run::other:
      case Run::lost_other:
      case Run::full_other: return {turn_.agent};
      default: return {AGENTS.begin(), AGENTS.end()};
    }
  }

  // One run; before the damage it must simply succeed.
  bool step(Run r) {
    const std::vector<std::string> args = args_of(r, own_, turn_.agent);
    std::string line = "\"$E\" " + joined(args);
    if (r == Run::lost_cache || r == Run::lost_other) {
      fs::remove(data() / ".ingest_cache.bin");
      fs::remove(data() / ".ingest_cache.bin.journal");
      line = "rm -f \"$D/.ingest_cache.bin\" \"$D/.ingest_cache.bin.journal\" && " + line;
    }
    if (r == Run::event_repair) {
      fs::remove(data() / (".events_complete." + own_ + ".json"));
      line = "rm -f \"$D/.events_complete." + own_ + ".json\" && " + line;
    }
    script_ += line + "   # " + std::string(run_name(r)) + "\n";
    SCOPED_TRACE(line);
    const bool cache_absent = !fs::exists(data() / ".ingest_cache.bin");
    const bool full = r == Run::full || r == Run::full_own || r == Run::full_other;
    const std::string published = published_bytes(data());
    // A scoped run publishes its own agents' rows only: each agent's rows
    // are those of the last run that read it.
    const Ids ids_before = last_;
    const std::set<std::string> read = included(r);
    EngineRun res = engine(args, data());
    script_ += "# exit " + std::to_string(res.status) + "\n";
    if (res.status == 0) {
      const Ids now = ids_by_agent(data());
      for (const std::string& agent : read) {
        if (now.contains(agent))
          last_[agent] = now.at(agent);
        else
          last_.erase(agent);
      }
    }
    if (standing_.empty()) {
      EXPECT_EQ(res.status, 0) << res.out << res.err;
      return res.status == 0;
    }

    const std::string said = res.out + res.err;
    if (res.status == 1) {
      bool may = false;
      for (const Standing& st : standing_) {
        bool cold = false;
        for (const std::string& a : st.damaged.target.agents) cold |= read.contains(a) && (full || cache_absent);
        const bool skip = st.damaged.damage == Damage::dangling_link || st.damaged.damage == Damage::live_link ||
                          (st.damaged.damage == Damage::unreadable && st.damaged.target.flavor == Flavor::directory);
        // An emptied store is one that may well have lost its conversations;
        // without the cache a run can keep its rows only by refusing.
        if ((!st.shrinks || cache_absent) && cold && st.published && !(skip && !cache_absent)) may = true;
      }
      EXPECT_TRUE(may) << "refused where the rule says publish:\n" << said;
      EXPECT_EQ(published_bytes(data()), published) << "a refusal changed the publication";
      bool named = false;
      for (const Standing& st : standing_)
        named |= res.err.find((home() / st.damaged.target.path).string()) != std::string::npos;
      EXPECT_TRUE(named) << "the refusal names no damaged source:\n" << res.err;
    } else if (res.status == 0) {
      const Ids after = ids_by_agent(data());
      for (const auto& [agent, ids] : ids_before) {
        if (!read.contains(agent)) continue;
        std::set<std::string> allowed;
        for (const Standing& st : standing_)
          if (st.shrinks && std::ranges::find(st.damaged.target.agents, agent) != st.damaged.target.agents.end()) {
            const auto held = Witness::rows_of(*st.damaged.target.home, st.damaged.target.path);
            allowed.insert(held.begin(), held.end());
          }
        for (const std::string& id : ids) {
          if (!allowed.contains(id) && !(after.contains(agent) && after.at(agent).contains(id)))
            ADD_FAILURE() << agent << " lost the published row " << id << "\n" << said;
        }
      }
      if (read.contains(turn_.agent)) {
        EXPECT_NE(read_file(data() / "sessions.jsonl").find("\"session\":\"" + turn_.session + "\""),
                  std::string::npos)
            << "the new " << turn_.agent << " session was not published\n" << said;
      }
      const Ids all = Witness::pristine(*s_.damages.front().target.home);
      for (const auto& [agent, ids] : all) {
        if (damaged_.contains(agent) || !read.contains(agent)) continue;
        for (const std::string& id : ids) {
          if (!after.contains(agent) || !after.at(agent).contains(id))
            ADD_FAILURE() << agent << ", which is not damaged, lacks the row " << id << "\n" << said;
        }
      }
    } else {
      ADD_FAILURE() << "exit status " << res.status << "\n" << said;
    }

    // Each damaged source: one line, one health issue, one issue in each
    // listing, in one form with one cause.
    std::vector<std::string> warnings = warning_lines(res.out);
    for (const std::string& w : warning_lines(res.err)) warnings.push_back(w);
    const std::vector<Issue> health = issues_of(fs::exists(data() / ".source-health.json")
                                                    ? read_file(data() / ".source-health.json")
                                                    : std::string());
    EngineRun stores = engine({"stores"}, data());
    EngineRun paths = engine({"stores", "--paths"}, data());
    EXPECT_EQ(stores.status, 0) << stores.err;
    EXPECT_EQ(paths.status, 0) << paths.err;
    const std::vector<Issue> listed = issues_of(stores.out);
    const std::vector<Issue> rows = issues_of(paths.out);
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
        if (!reads) {
          EXPECT_EQ(named.size(), 0u) << "a run that does not read " << agent << " names its source:\n" << said;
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
        for (const auto& [where, found] : {std::pair{".source-health.json", naming(health)},
                                           std::pair{"stores", naming(listed)},
                                           std::pair{"stores --paths", naming(rows)}}) {
          if (st.observed && !st.shrinks && !st.quiet) {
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
    return true;
  }

  // Repaired, the next run publishes what a cold index of the home does,
  // says and records the same, and the run after it finds nothing changed.
  void expect_as_cold() {
    script_ += "\"$E\" index   # repaired\n";
    SCOPED_TRACE("the first run after the repair");
    EngineRun repaired = engine({"index"}, data());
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
    for (const char* record : {".source-health.json", "intake_stats.json"})
      EXPECT_EQ(fs::exists(data() / record) ? read_file(data() / record) : "-",
                fs::exists(cold / record) ? read_file(cold / record) : "-")
          << record << " differs from a cold index's";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"stores"}, std::vector<std::string>{"stores", "--paths"}})
      EXPECT_EQ(engine(args, data()).out, engine(args, cold.path()).out) << joined(args) << " differs";
    if (stop()) return;
    script_ += "\"$E\" index   # unchanged\n";
    EngineRun again = engine({"index"}, data());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("unchanged since last index"), std::string::npos) << again.out << again.err;
    stop();
  }

  const Scenario& s_;
  TempDir scratch_;
  std::string script_;
  std::set<std::string> damaged_;
  NewTurn turn_;
  std::string own_;
  std::vector<Standing> standing_;
  Ids last_;  // each agent's rows as the last run that read it published them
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
