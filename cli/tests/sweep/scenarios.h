#pragma once
// The damage sweep: every path the engine reads in a sample home, each
// damaged in every way that applies to it, under every kind of run sequence.
// The scenarios are generated from the homes themselves (what a good run's
// discovery records, and every directory from each file up to its store),
// never chosen by hand. The whole sweep runs under QUORL_DAMAGE_SWEEP=full
// (scripts/damage-sweep.sh); otherwise a fixed subset covers every path of
// the layouts home (and so of the sample home) and every damage under every
// sequence at least once.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quorl::testing::sweep {

// A home of agent stores the sweep is generated from, made into an empty
// directory. Some hold absolute paths, so each copy is made, not copied.
struct FixtureHome {
  std::string name;
  std::function<void(const std::filesystem::path& home)> make;
  std::string shell;  // the same as shell commands, with the home in "$H"
};
// The homes this checkout can make: the sample home, the sample with the
// layouts it lacks ("layouts": crush stores of projects that its project
// list names, a cline task its history does not list) and, where the real
// store samples lie beside the checkout, a home made of them.
const std::vector<FixtureHome>& fixture_homes();

enum class Flavor { jsonl, json, gzip, sqlite, other_file, directory };

// One path the engine reads, below a home.
struct Target {
  const FixtureHome* home = nullptr;
  std::string path;                 // below the home
  Flavor flavor = Flavor::other_file;
  std::vector<std::string> agents;  // whose sources lie there, sorted
};

enum class Damage {
  unreadable,     // mode 0, for a user whom permissions bind
  directory,      // a file replaced by an empty directory
  dangling_link,  // replaced by a symbolic link to nothing
  live_link,      // replaced by a symbolic link to a copy of itself
  cut_short,      // the first half of its bytes
  not_json,       // "{not json"
  random_bytes,   // bytes no reader takes
  emptied,        // zero bytes
  wrong_types,    // a SQLite store whose values have the wrong types
  one_page,       // a SQLite store cut to its first page
  locked,         // a SQLite store a writer holds locked
};
std::string_view damage_name(Damage d);
bool applies(Damage d, Flavor f);
// Content a live agent may leave (a store or transcript emptied, a
// transcript cut short): its rows may go with it. Any other damage makes a
// source unusable, which never removes a published row.
bool shrinks(Damage d, Flavor f);

// lost_cache and lost_other lose the parse cache first, event_repair the
// damaged agent's event proof.
enum class Run { plain, own, other, full, full_own, full_other, lost_cache, lost_other, event_repair };
std::string_view run_name(Run r);

// Runs before the damage (after a good first run where `before` starts with
// one) and while it stands.
struct Sequence {
  std::string name;
  std::vector<Run> before;
  std::vector<Run> after;
};
const std::vector<Sequence>& sequences();

struct Damaged {
  Target target;
  Damage damage;
};

struct Scenario {
  std::string name;
  const Sequence* sequence = nullptr;
  std::vector<Damaged> damages;  // repaired in the reverse order
};

// Every target of a home, generated from a good observation of it.
std::vector<Target> targets_of(const FixtureHome& home);
// The whole sweep, or the subset CI runs.
std::vector<Scenario> generate(bool whole);

}  // namespace quorl::testing::sweep
