#include "sweep/scenarios.h"

#include <algorithm>
#include <map>
#include <set>

#include "ingest/discovery.h"
#include "ingest/registry.h"
#include "sample_home.h"
#include "support/scoped_env.h"
#include "support/temp_tree.h"

namespace quorl::testing::sweep {

namespace fs = std::filesystem;

namespace {

fs::path checkout() { return fs::path(testdata_dir()).parent_path(); }
fs::path real_stores() { return checkout().parent_path() / "shared" / "realstores"; }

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
// SQL it keeps beside the stores.
void make_real_home(const fs::path& home) {
  for (const auto& agent : fs::directory_iterator(real_stores())) {
    // Samples of agents this engine does not read are left out.
    if (!agent.is_directory() || agent.path().filename() == "copilot" || agent.path().filename() == "qwen") continue;
    for (const auto& entry : fs::directory_iterator(agent.path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".") || name == "projects")
        fs::copy(entry.path(), home / name, fs::copy_options::recursive | fs::copy_options::skip_existing);
    }
  }
  write_project_list(home, {"projects/conecta4"});
}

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
                   },
                   "cp -a \"$SRC/examples/home/.\" \"$H\" && cp -a \"$SRC/testdata/layouts_home/.\" \"$H\" && " +
                       project_list_shell({"projects/p1"})});
  std::error_code ec;
  if (fs::is_directory(real_stores(), ec))
    homes.push_back({"real", make_real_home,
                     "for a in \"$SRC\"/../shared/realstores/*/; do case \"$a\" in */copilot/|*/qwen/) continue;; esac; for e in \"$a\".[!.]* \"$a\"projects; do "
                     "[ -e \"$e\" ] && cp -an \"$e\" \"$H\"/; done; done && " +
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
    case Damage::locked: return f == Flavor::sqlite;
  }
  return false;
}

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
    case Run::lost_other: return "lost_other";
    case Run::event_repair: return "event_repair";
  }
  return "?";
}

const std::vector<Sequence>& sequences() {
  using enum Run;
  static const std::vector<Sequence> all = {
      {"first", {}, {plain, plain}},
      {"first_full", {}, {plain, full, full_own}},
      {"first_lost", {}, {plain, lost_cache, event_repair}},
      {"first_lost_full", {}, {plain, lost_cache, full}},
      {"plain", {plain}, {plain, plain}},
      {"own_before", {plain, own}, {plain, full}},
      {"other_before", {plain, other}, {full, plain}},
      {"other_before_lost", {plain, other}, {plain, lost_cache}},
      {"full_other_before", {plain, full_other}, {lost_cache, full}},
      {"lost_other_before", {plain, lost_other}, {plain, full}},
      {"own_after", {plain}, {own, plain}},
      {"other_after", {plain}, {other, full}},
      {"full", {plain}, {full, plain}},
      {"full_own", {plain}, {full_own, plain}},
      {"full_other", {plain}, {full_other, plain}},
      {"lost_cache", {plain}, {lost_cache, plain}},
      {"event_repair", {plain}, {event_repair, plain}},
  };
  return all;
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
    }
  }
  // Project lists are read to find stores, not as sources.
  if (fs::exists(home / ".local/share/crush/projects.json"))
    add(home / ".local/share/crush/projects.json", Flavor::json, "crush");

  std::vector<Target> out;
  for (auto& [rel, t] : found) {
    std::ranges::sort(t.agents);
    out.push_back(std::move(t));
  }
  return out;
}

namespace {

std::vector<Damage> damages_for(const Target& t) {
  // A named location (the configuration and data directories) that is a live
  // link is the user's own arrangement, followed as given: no damage.
  const bool named_location = t.path == ".config" || t.path == ".local" || t.path == ".local/share";
  std::vector<Damage> out;
  for (int i = 0; i <= static_cast<int>(Damage::locked); ++i) {
    const Damage d = static_cast<Damage>(i);
    if (applies(d, t.flavor) && !(named_location && d == Damage::live_link)) out.push_back(d);
  }
  return out;
}

Scenario single(const Target& t, Damage d, const Sequence& s) {
  return Scenario{t.home->name + "__" + std::string(damage_name(d)) + "__" + s.name + "__" + slug(t.path), &s,
                  {{t, d}}};
}

// Damages of several sources at once: of different agents or of one, two
// and three, each source unusable in its own way. Claude and codex are never
// both damaged: one of them takes the new turns every sequence adds.
std::vector<Scenario> several(const std::vector<Target>& targets, bool whole) {
  std::vector<const Target*> files;
  // A project list is left out: damaged, it hides the stores it lists, whose
  // own damage then goes unseen.
  for (const Target& t : targets)
    if (t.flavor != Flavor::directory && t.agents.size() == 1 && fs::path(t.path).filename() != "projects.json")
      files.push_back(&t);
  std::map<std::string, std::vector<const Target*>> by_agent;
  for (const Target* t : files) by_agent[t->agents.front()].push_back(t);

  std::vector<std::vector<const Target*>> groups;
  for (const size_t n : {2u, 3u}) {
    // Of one agent: the first agent with n sources, and (whole) every one.
    for (const auto& [agent, list] : by_agent)
      if (list.size() >= n) {
        groups.emplace_back(list.begin(), list.begin() + n);
        if (!whole) break;
      }
    // Of different agents, never claude beside codex.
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

  std::vector<Scenario> out;
  size_t turn = 0;
  for (const auto& group : groups) {
    const bool same = group.front()->agents == group.back()->agents;
    for (const Sequence& s : sequences()) {
      Scenario sc;
      sc.sequence = &s;
      sc.name = group.front()->home->name + "__several" + std::to_string(group.size()) + (same ? "_one_agent" : "") +
                "__" + s.name;
      for (const Target* t : group) {
        std::vector<Damage> usable;
        for (Damage d : damages_for(*t))
          if (!shrinks(d, t->flavor) && d != Damage::locked) usable.push_back(d);
        const Damage d = usable[turn++ % usable.size()];
        sc.name += "__" + std::string(damage_name(d)) + "_" + slug(t->path);
        sc.damages.push_back({*t, d});
      }
      out.push_back(std::move(sc));
    }
  }
  if (whole) return out;
  // The subset: each group once, under sequences in turn.
  std::vector<Scenario> some;
  const size_t per_group = sequences().size();
  for (size_t g = 0; g * per_group < out.size(); ++g) some.push_back(out[g * per_group + (g * 5) % per_group]);
  return some;
}

}  // namespace

// Scenarios the covering subset runs besides its turns: (path, damage,
// sequence), each a fault the whole sweep found once.
constexpr std::tuple<std::string_view, std::string_view, std::string_view> PINNED[] = {
    {".crush", "unreadable", "other_before_lost"},
    {".config", "dangling_link", "plain"},
    {".config", "dangling_link", "other_after"},
};

std::vector<Scenario> generate(bool whole) {
  std::vector<Scenario> out;
  std::set<std::string> names;
  auto keep = [&](Scenario s) {
    std::string name = s.name;
    for (int n = 2; names.contains(name); ++n) name = s.name + "_" + std::to_string(n);
    names.insert(name);
    s.name = name;
    out.push_back(std::move(s));
  };
  for (const FixtureHome& home : fixture_homes()) {
    // The layouts home holds every path of the sample home and more; the
    // sample home adds nothing to the sweep.
    if (home.name == "sample" || (!whole && home.name != "layouts")) continue;
    const std::vector<Target> targets = targets_of(home);
    if (whole) {
      // The real stores' many paths under the sequences that tell their
      // readers apart: a first run, after a good one, beside a scoped one,
      // and without the parse cache.
      const bool real = home.name == "real";
      for (const Target& t : targets)
        for (Damage d : damages_for(t))
          for (const Sequence& s : sequences())
            if (!real || s.name == "first" || s.name == "first_full" || s.name == "plain" ||
                s.name == "other_before" || s.name == "full" || s.name == "lost_cache")
              keep(single(t, d, s));
    } else {
      // Every damage under every sequence once, on sources taken in turn so
      // that as many as possible are covered; then every source not covered
      // yet, under a damage and a sequence taken in turn.
      std::set<std::string> covered;
      size_t turn = 0;
      for (const Sequence& s : sequences())
        for (int i = 0; i <= static_cast<int>(Damage::locked); ++i) {
          const Damage d = static_cast<Damage>(i);
          std::vector<const Target*> can;
          for (const Target& t : targets)
            if (applies(d, t.flavor)) can.push_back(&t);
          if (can.empty()) continue;
          const Target* pick = nullptr;
          for (size_t k = 0; k < can.size() && !pick; ++k) {
            const Target* t = can[(turn + k) % can.size()];
            if (!covered.contains(t->path)) pick = t;
          }
          if (!pick) pick = can[turn % can.size()];
          ++turn;
          covered.insert(pick->path);
          keep(single(*pick, d, s));
        }
      // Pairs that once failed where the turns above do not reach them.
      for (const auto& [path, damage, sequence] : PINNED)
        for (const Target& t : targets)
          for (Damage d : damages_for(t))
            for (const Sequence& s : sequences())
              if (t.path == path && damage_name(d) == damage && s.name == sequence) keep(single(t, d, s));
      for (const Target& t : targets) {
        if (covered.contains(t.path)) continue;
        const std::vector<Damage> ds = damages_for(t);
        keep(single(t, ds[turn % ds.size()], sequences()[turn % sequences().size()]));
        ++turn;
      }
    }
    for (Scenario& s : several(targets, whole)) keep(std::move(s));
  }
  return out;
}

}  // namespace quorl::testing::sweep
