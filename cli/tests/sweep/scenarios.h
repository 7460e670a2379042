#pragma once
// The damage sweep: every path the engine reads in a sample home, each
// damaged in every way that applies to it, and every edit an agent makes to
// its stores, as steps of run sequences that are generated, not chosen. A
// sequence is up to three run kinds before the first damage (none: the
// damage stands before the first run) and up to three while it stands,
// further damages between runs, an edit anywhere, the repairs in any order
// with a run between each. The targets and edits come from the homes
// themselves (what a good run's discovery records, every directory from
// each file up to its store, the rows of each SQLite store).
//
// A metadata outage is a sequence of its own: a file through which stores
// are found or rows shaped is unreadable or not JSON for a run, then
// repaired; the parse cache is lost (or kept, or the next run is --full)
// and a source the file names is unreadable or busy for a run, then
// repaired. What the first run still published, the second must not drop.
//
// QUORL_DAMAGE_SWEEP=ci gives the subset CI runs: every path once, every
// damage under every run kind (the journals that are no damage in a case or
// two, many broken sessions, which cost every run in proportion to their
// count, in one case of a few hundred), every edit, the groups of several
// sources, a few metadata outages and the faults the sweep once found. QUORL_DAMAGE_SWEEP=full
// (scripts/damage-sweep.sh) gives every (path, damage) pair and every edit
// under sequences taken in turn, and QUORL_SWEEP_SAMPLES more drawn from the
// whole space with the seed QUORL_SWEEP_SEED.

#include <cstdint>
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
// The homes this checkout can make: the sample home; the sample with the
// layouts it lacks and a second store of every SQLite agent ("layouts": crush
// stores of a project its project list names and of its global directory, a
// second opencode database, a second cursor workspace, a cline task its
// history does not list); and, where the real store samples lie beside the
// checkout, a home made of them.
const std::vector<FixtureHome>& fixture_homes();

enum class Flavor { jsonl, json, gzip, sqlite, other_file, directory };

// One path the engine reads, below a home.
struct Target {
  const FixtureHome* home = nullptr;
  std::string path;                 // below the home
  Flavor flavor = Flavor::other_file;
  std::vector<std::string> agents;  // whose sources lie there, sorted
  // The engine never reads it in this home: a cursor workspace beside no
  // global store, which holds the conversations a workspace attributes.
  bool unread = false;
  // A directory where its agent keeps one file per session (a claude
  // project, a codex day, gemini's chats, a pi project).
  bool session_folder = false;
  // A file through which its agent finds or shapes other sources (a crush
  // project list, cline's task history, kimi.json, a cursor workspace's
  // folder or the global store whose conversations workspaces place, what of
  // an antigravity conversation's mail was read): those sources, below the
  // home.
  std::vector<std::string> names = {};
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
  // A SQLite store being written throughout each run, or only from the
  // second observation after the read: its generation moved by the engine's
  // test seam, not by a writer, so that the look that finds it busy is the
  // same every time.
  busy,
  busy_after_read,
  // A SQLite store that moves during the first snapshot of each read of it
  // and stands still for the next: no damage, once read again.
  moving,
  // An opencode store one part of whose largest session is not JSON: the
  // store reads in part.
  one_part,
  // What a writer whose journal mode keeps its rollback journal leaves beside
  // its SQLite store after each commit, from which SQLite rolls nothing back:
  // no damage.
  empty_journal,   // an empty "-journal" (TRUNCATE mode)
  zeroed_journal,  // a "-journal" whose header is zeroed (PERSIST mode)
  // A session folder given many more sessions no reader takes.
  many_broken,
  // A source file read whole that something replaces while it is opened
  // (by the engine's test seam, not by a writer): by variant a renamed copy,
  // a link, a directory or a pipe. In the first attempt of each look only,
  // it settles: no damage. At every look, it is held and named once.
  replaced_once,
  replaced_always,
};
inline constexpr int DAMAGE_KINDS = static_cast<int>(Damage::replaced_always) + 1;
// It leaves the source as readable as it was: a run reads it as a cold
// index of the undamaged home does, and names it nowhere.
bool harmless(Damage d);
// A journal left beside the store (empty_journal, zeroed_journal): the CI
// subset has a case of each, not every run kind.
bool kept_journal(Damage d);
std::string_view damage_name(Damage d);
bool applies(Damage d, Flavor f);
// Content a live agent may leave (a store or transcript emptied, a
// transcript cut short): a cold index drops its rows (the turns after a
// cut), and so may a run, an emptied source's only where the run reads it
// cold. Any other damage makes a source unusable, which never removes a
// published row.
bool shrinks(Damage d, Flavor f);

// The kinds of step a sequence is made of besides damages, edits and
// repairs. "own" is the first damaged (or edited) source's agent, "other"
// the agent that takes a new session meanwhile. The two losses run nothing:
// the next run finds the parse cache, or own's event proof, gone.
enum class Run { plain, own, other, full, full_own, full_other, lost_cache, lost_proof };
inline constexpr int RUN_KINDS = 8;
std::string_view run_name(Run r);
bool runs_engine(Run r);

// A change an agent makes to its own stores.
// The last: a store removed while another of its agent's stores has come to
// lie behind a link, which no run follows.
enum class EditKind {
  turn_added,
  message_deleted,
  only_user_turn_deleted,
  session_deleted,
  store_added,
  store_removed,
  store_removed_beside_link,
};
inline constexpr int EDIT_KINDS = static_cast<int>(EditKind::store_removed_beside_link) + 1;
std::string_view edit_name(EditKind e);

struct Edit {
  const FixtureHome* home = nullptr;
  EditKind kind = EditKind::turn_added;
  std::string agent;
  std::vector<std::string> paths;  // what it changes, below the home: the store or file first
  std::function<void(const std::filesystem::path& home)> apply;
  std::string shell;  // the same, on "$H"
  // It leaves its store, which gave rows, listing no conversation.
  bool empties = false;
  std::vector<std::string> reads = {};  // what it copies from, below the home
};
struct Damaged {
  Target target;
  Damage damage;
  // Which of its forms, where it has several (damage_variants).
  size_t variant = 0;
  // The sessions many_broken adds: a few hundred in CI, thousands in the whole sweep.
  size_t count = 0;
};

struct Step {
  enum class Kind { run, damage, edit, repair };
  Kind kind = Kind::run;
  Run run = Run::plain;
  size_t index = 0;  // of the damage or edit
};

struct Scenario {
  std::string name;
  const FixtureHome* home = nullptr;
  std::vector<Damaged> damages;
  std::vector<Edit> edits;
  std::vector<Step> steps;  // then a plain run that must equal a cold index, and one that finds nothing changed
};

// The edit changes the target or what lies below or above it.
bool edit_touches(const Edit& e, const Target& t);

// The rows of a query on a store, each column as text; none where it
// does not open.
std::vector<std::vector<std::string>> query_store(const std::filesystem::path& db, const std::string& sql);

// Every target of a home, generated from a good observation of it.
std::vector<Target> targets_of(const FixtureHome& home);

struct Generated {
  std::vector<Scenario> scenarios;
  std::string coverage;  // how much of the whole space they cover, in words
};
// The whole sweep (with `samples` drawn from the whole space by `seed`), or
// the subset CI runs.
Generated generate(bool whole, uint64_t seed, size_t samples);

}  // namespace quorl::testing::sweep
