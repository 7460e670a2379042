// A source that failed to read and was then put back as it was, through the
// built engine on copies of the sample home. A restore with `cp -a` gives the
// source back its bytes, mode and modification time in the same file, so the
// parse cache and the published source snapshot may find it unchanged since
// its last good read. The first run after the repair must still leave every
// record of the failure (the intake statistics, the health record, what
// `stores` says) as a cold index of the home writes it, and the run after it
// finds nothing changed. No run changes the home.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine_run.h"
#include "home_fingerprint.h"
#include "json/reader.h"
#include "publication_compare.h"
#include "sample_home.h"
#include "store_damage.h"
#include "support/sqlite_fixture.h"
#include "support/temp_tree.h"
#include "support/unprivileged.h"

namespace quorl::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* TRANSCRIPT = ".claude/projects/-Users-demo-blog/0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f.jsonl";

// A file as `cp -a` saved it: bytes, mode and times.
struct Saved {
  std::string bytes;
  struct stat st {};
};

Saved save(const fs::path& at) {
  Saved s{read_file(at), {}};
  EXPECT_EQ(::stat(at.c_str(), &s.st), 0) << at;
  return s;
}

// As `cp -a saved at` puts it back over the damaged file: into the same file,
// then its mode and times.
void put_back(const fs::path& at, const Saved& s) {
  ASSERT_EQ(::chmod(at.c_str(), (s.st.st_mode & 07777) | S_IRUSR | S_IWUSR), 0) << at;
  write_bytes(at, s.bytes);
  ASSERT_EQ(::chmod(at.c_str(), s.st.st_mode & 07777), 0) << at;
  const timespec times[2] = {s.st.st_atim, s.st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, at.c_str(), times, 0), 0) << at;
}

struct Row {
  std::string name;
  std::string path;  // below the home
  std::function<void(const fs::path&)> damage;
  bool needs_permissions = false;  // binds only an unprivileged user
  // Once the source is back, a run killed after it staged its preflight
  // leaves the published snapshot staged: the next run's source check finds
  // nothing changed.
  bool killed_after_staging = false;
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

void noisy(const fs::path& at) { write_bytes(at, noise(8192)); }

const std::vector<Row> ROWS = {
    {"opencode_random_bytes", ".local/share/opencode/opencode.db", noisy},
    {"opencode_random_bytes_after_a_killed_run", ".local/share/opencode/opencode.db", noisy, false, true},
    {"crush_messages_of_wrong_types", ".crush/crush.db",
     [](const fs::path& at) { run_sql(at, "UPDATE messages SET parts = 1;"); }},
    {"cursor_conversation_not_json", ".config/Cursor/User/globalStorage/state.vscdb",
     [](const fs::path& at) { run_sql(at, "UPDATE cursorDiskKV SET value = 'x' WHERE key LIKE 'bubbleId:%';"); }},
    {"claude_transcript_cut_short", TRANSCRIPT,
     [](const fs::path& at) { write_bytes(at, read_file(at).substr(0, read_file(at).size() / 2)); }},
    {"claude_transcript_unreadable", TRANSCRIPT, [](const fs::path& at) { ASSERT_EQ(::chmod(at.c_str(), 0), 0); },
     true},
    {"cline_task_history_not_json", ".cline/data/state/taskHistory.json",
     [](const fs::path& at) { write_bytes(at, "{not json"); }},
};

class RepairedSource : public FreshHomeTest, public ::testing::WithParamInterface<Row> {
 protected:
  // The engine on the home, which it must leave as it found it.
  EngineRun index(const std::vector<std::string>& args, const fs::path& data) const {
    const std::string before = store_fingerprint(home());
    EngineRun r = run(args, data);
    EXPECT_EQ(store_fingerprint(home()), before) << "the engine changed the home: " << args.front();
    return r;
  }
};

std::string record(const fs::path& file) { return fs::exists(file) ? read_file(file) : "(none)"; }

// The sources whose intake records differ between two intake_stats.json
// files, each with both records: "{id}: {ours} / cold: {theirs}".
std::vector<std::string> intake_differences(const fs::path& ours, const fs::path& cold) {
  const std::string our_text = record(ours), cold_text = record(cold);
  json::Parser a, b;
  auto mine = a.parse(our_text);
  auto theirs = b.parse(cold_text);
  if (!mine || !theirs) return {"not JSON: " + our_text + " / cold: " + cold_text};
  std::map<std::string, std::pair<std::string, std::string>> records;
  for (auto [doc, side] : {std::pair{*mine, 0}, std::pair{*theirs, 1}}) {
    auto files = doc.find("files");
    if (!files || !files->is_object()) return {"no files: " + our_text + " / cold: " + cold_text};
    for (const json::Member& m : files->members())
      (side == 0 ? records[std::string(m.name())].first : records[std::string(m.name())].second) = m.value.raw();
  }
  std::vector<std::string> out;
  for (const auto& [id, pair] : records)
    if (pair.first != pair.second) out.push_back(id + ": " + pair.first + " / cold: " + pair.second);
  if (out.empty() && our_text != cold_text) out.push_back("the same records, written otherwise");
  return out;
}

TEST_P(RepairedSource, RecordsAsAColdIndexThenUnchanged) {
  const Row& row = GetParam();
  std::optional<Unprivileged> as_nobody;
  if (row.needs_permissions) {
    home_.reset();
    as_nobody.emplace();
    if (!as_nobody->ready()) return;
    fresh_home();
  }
  TempDir data;
  ASSERT_EQ(index({"index"}, data.path()).status, 0);
  const fs::path at = home() / row.path;
  const Saved saved = save(at);
  row.damage(at);
  EngineRun damaged = index({"index"}, data.path());
  ASSERT_EQ(damaged.status, 0) << damaged.err;
  ASSERT_TRUE(fs::exists(data / ".source-health.json")) << "the failure is not on record: " << damaged.err;

  put_back(at, saved);
  if (row.killed_after_staging)
    fs::copy_file(data / ".source_snapshot.bin", data / ".ingest_pending.bin", fs::copy_options::overwrite_existing);
  EngineRun repaired = index({"index"}, data.path());
  ASSERT_EQ(repaired.status, 0) << repaired.err;
  TempDir cold;
  ASSERT_EQ(index({"index"}, cold.path()).status, 0);
  EXPECT_EQ(publication_differences(data.path(), cold.path()), std::vector<std::string>{});
  EXPECT_EQ(intake_differences(data / "intake_stats.json", cold / "intake_stats.json"), std::vector<std::string>{});
  EXPECT_EQ(record(data / ".source-health.json"), record(cold / ".source-health.json"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"stores"}, std::vector<std::string>{"stores", "--paths"}})
    EXPECT_EQ(index(args, data.path()).out, index(args, cold.path()).out) << args.back() << " differs";

  EngineRun again = index({"index"}, data.path());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("unchanged since last index"), std::string::npos) << again.out << again.err;
}

INSTANTIATE_TEST_SUITE_P(SourceHealth, RepairedSource, ::testing::ValuesIn(ROWS),
                         [](const auto& info) { return info.param.name; });

// The fast path stays where no failure of a source that reads again is on
// record: on a clean home, and beside a source that is still passed over.
TEST_F(RepairedSource, UnchangedRunsTakeTheShortcut) {
  TempDir data;
  ASSERT_EQ(index({"index"}, data.path()).status, 0);
  EngineRun clean = index({"index"}, data.path());
  ASSERT_EQ(clean.status, 0) << clean.err;
  EXPECT_NE(clean.out.find("unchanged since last index"), std::string::npos) << clean.out;
  EXPECT_NE(clean.out.find("  phases: source-check "), std::string::npos) << clean.out;
  EXPECT_EQ(clean.out.find(" · "), std::string::npos) << "more than the source check ran: " << clean.out;

  // A transcript replaced by a link is skipped by every run and stays on
  // record, which changes nothing the next run would read.
  TempDir elsewhere;
  const fs::path at = home() / TRANSCRIPT;
  fs::rename(at, elsewhere / "moved.jsonl");
  fs::create_symlink(elsewhere / "moved.jsonl", at);
  ASSERT_EQ(index({"index"}, data.path()).status, 0);
  const std::string on_record = record(data / ".source-health.json");
  ASSERT_NE(on_record.find("unsupported-link"), std::string::npos) << on_record;
  EngineRun standing = index({"index"}, data.path());
  ASSERT_EQ(standing.status, 0) << standing.err;
  EXPECT_NE(standing.out.find("unchanged since last index"), std::string::npos) << standing.out << standing.err;
  EXPECT_EQ(record(data / ".source-health.json"), on_record);
}

// Without a parse cache and an event proof, a deletion counts once two
// observations agree on it. The refused run before the repair saw the
// transcript gone; the first run after the repair sees it gone too, and
// publishes as a cold index, though the two observations differ where the
// link was.
TEST_F(RepairedSource, DeletionSeenBeforeTheRepairCountsAfterIt) {
  TempDir data, elsewhere;
  ASSERT_EQ(index({"index"}, data.path()).status, 0);
  fs::remove(data / ".ingest_cache.bin");
  fs::remove(data / ".ingest_cache.bin.journal");
  const fs::path dir = home() / ".claude/projects/-Users-demo-notes-app/b21e6d70-93c4-4f1a-8e55-2a7c9d0b4e12";
  fs::rename(dir, elsewhere / "saved");
  fs::create_symlink(elsewhere / "nowhere", dir);
  EXPECT_EQ(index({"index", "--full", "--agent", "claude"}, data.path()).status, 1);
  fs::remove(home() / TRANSCRIPT);
  fs::remove(data / ".events_complete.claude.json");
  EXPECT_EQ(index({"index", "--agent", "claude"}, data.path()).status, 1);

  fs::remove(dir);
  fs::rename(elsewhere / "saved", dir);
  EngineRun repaired = index({"index"}, data.path());
  ASSERT_EQ(repaired.status, 0) << repaired.err;
  TempDir cold;
  ASSERT_EQ(index({"index"}, cold.path()).status, 0);
  EXPECT_EQ(publication_differences(data.path(), cold.path()), std::vector<std::string>{});
  EngineRun again = index({"index"}, data.path());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("unchanged since last index"), std::string::npos) << again.out << again.err;
}

}  // namespace
}  // namespace quorl::testing
