#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <map>
#include <cctype>
#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "engine_run.h"
#include "home_fingerprint.h"
#include "support/temp_tree.h"
#include "traced_calls.h"

namespace quorl::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* OWN = "0123456789abcdef0123";
constexpr const char* BLOG_SESSION = "0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f";
constexpr std::array<const char*, 7> DERIVED = {"messages.jsonl",      "replies.jsonl",       "sessions.jsonl",
                                                "session_family.meta.json", "boundary_stats.json", ".boundary_stats.bin",
                                                "event_stats.json"};

// One more human turn with its reply in the sample blog session.
constexpr const char* APPENDED_TURN =
    R"({"parentUuid":"x1","isSidechain":false,"userType":"external","cwd":"/Users/demo/blog","sessionId":"0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f","version":"2.1.0","type":"user","message":{"role":"user","content":"And a subtitle for it?"},"uuid":"t0000001-5e1f-4c2a-9b7d-0000000a11ce","timestamp":"2025-05-14T08:40:05.000Z"})"
    "\n"
    R"({"parentUuid":"t0000001-5e1f-4c2a-9b7d-0000000a11ce","isSidechain":false,"userType":"external","cwd":"/Users/demo/blog","sessionId":"0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f","version":"2.1.0","type":"assistant","message":{"model":"claude-sonnet-demo","id":"msg_t1","type":"message","role":"assistant","content":[{"type":"text","text":"Sync when you can."}],"stop_reason":"end_turn"},"uuid":"t0000002-5e1f-4c2a-9b7d-0000000a11ce","timestamp":"2025-05-14T08:40:07.000Z"})"
    "\n";

struct Stamp {
  ino_t inode = 0;
  int64_t mtime = 0;
  int64_t ctime = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

size_t line_count(const fs::path& p) {
  const std::string s = read_file(p);
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

class IndexRunProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(fs::path(testdata_dir()) / ".." / "examples" / "home", home_.path(), fs::copy_options::recursive);
  }

  EngineRun index(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {}) {
    EngineOptions options;
    options.env = std::move(env);
    options.env.emplace("QUORL_HOME", home_.path().string());
    options.env.emplace("QUORL_DATA_DIR", data_.path().string());
    options.env.emplace("QUORL_RUNTIME_BUILD_ID", OWN);
    args.insert(args.begin(), "index");
    return run_engine(args, options);
  }

  // The number after `prefix` at the start of a line of `out`.
  static std::optional<size_t> number_after(const std::string& out, const std::string& prefix) {
    const size_t at = out.find(prefix);
    if (at == std::string::npos || (at != 0 && out[at - 1] != '\n')) return std::nullopt;
    size_t end = at + prefix.size();
    while (end < out.size() && std::isdigit(static_cast<unsigned char>(out[end]))) ++end;
    if (end == at + prefix.size()) return std::nullopt;
    return std::stoul(out.substr(at + prefix.size(), end - at - prefix.size()));
  }

  // The published message count, from the summary line of a full publication.
  static std::optional<size_t> indexed_count(const std::string& out) { return number_after(out, "  indexed "); }

  // Exactly the unchanged line and the single-phase line.
  void expect_unchanged(const EngineRun& r, size_t messages) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(number_after(r.out, "  unchanged since last index ("), messages) << r.out;
    const std::string second = r.out.substr(r.out.find('\n') + 1);
    EXPECT_NE(r.out.find(" messages); skipped ingest + writes ("), std::string::npos) << r.out;
    EXPECT_TRUE(second.starts_with("  phases: source-check ") && second.ends_with("ms\n") &&
                std::count(r.out.begin(), r.out.end(), '\n') == 2)
        << r.out;
  }

  fs::path blog_transcript() const {
    return home_ / ".claude" / "projects" / "-Users-demo-blog" / (std::string(BLOG_SESSION) + ".jsonl");
  }

  TempDir home_;
  TempDir data_;
};

TEST_F(IndexRunProcess, PublishesRowsThenAnswersUnchangedWithoutTouchingAnything) {
  const std::string home_before = store_fingerprint(home_.path());
  EngineRun first = index();
  ASSERT_EQ(first.status, 0) << first.err;
  const auto count = indexed_count(first.out);
  ASSERT_TRUE(count) << first.out;
  EXPECT_GT(*count, 10u);
  EXPECT_EQ(line_count(data_ / "messages.jsonl"), *count);
  EXPECT_NE(first.out.find("  [claude] "), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("  phases: source-check "), std::string::npos);
  EXPECT_NE(first.out.find("publish-markers "), std::string::npos);
  EXPECT_NE(first.out.find("  next: `quorl setup`"), std::string::npos);
  EXPECT_EQ(read_file(data_ / ".ingest.sig"), std::to_string(*count) + ":" +
                                                  read_file(data_ / ".ingest.sig").substr(std::to_string(*count).size() + 1));
  EXPECT_EQ(read_file(data_ / ".changed_sessions"), "*\n");  // the first publication names everything

  std::map<std::string, Stamp> stamps;
  for (const char* name : DERIVED) {
    ASSERT_TRUE(fs::exists(data_ / name)) << name;
    stamps[name] = stamp_of(data_ / name);
  }
  expect_unchanged(index(), *count);
  for (const char* name : DERIVED) EXPECT_EQ(stamp_of(data_ / name), stamps[name]) << name;
  EXPECT_EQ(store_fingerprint(home_.path()), home_before);
}

TEST_F(IndexRunProcess, EditedHarnessCommentRefreshesOnlyTheEvents) {
  EngineRun first = index();
  ASSERT_EQ(first.status, 0) << first.err;
  const size_t count = *indexed_count(first.out);
  write_bytes(data_ / ".changed_sessions", "");  // the front end took the marker
  const Stamp messages = stamp_of(data_ / "messages.jsonl");
  write_bytes(data_ / "harness_prefixes.txt", "# nothing is a harness yet\n");

  EngineRun r = index();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  unchanged message set (" + std::to_string(count) + " messages); skipped message writes"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("write-events "), std::string::npos);
  EXPECT_EQ(stamp_of(data_ / "messages.jsonl"), messages);
  EXPECT_EQ(read_file(data_ / ".changed_sessions"), "*\n");
  expect_unchanged(index(), count);
}

TEST_F(IndexRunProcess, OneAppendedTurnIsReadAloneAndNamed) {
  EngineRun first = index();
  ASSERT_EQ(first.status, 0) << first.err;
  const size_t count = *indexed_count(first.out);
  write_bytes(data_ / ".changed_sessions", "");
  append_bytes(blog_transcript(), APPENDED_TURN);
  const std::string home_before = store_fingerprint(home_.path());

  EngineRun r = index();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(indexed_count(r.out), count + 1) << r.out;
  // Only the changed transcript is parsed among the per-file agents.
  EXPECT_NE(r.out.find("  [claude] 1 parsed files: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("  [codex] "), std::string::npos) << r.out;
  EXPECT_NE(read_file(data_ / "messages.jsonl").find("And a subtitle for it?"), std::string::npos);
  const std::string changed = read_file(data_ / ".changed_sessions");
  EXPECT_NE(changed.find(std::string(BLOG_SESSION) + "\n"), std::string::npos) << changed;
  EXPECT_EQ(changed.find("*"), std::string::npos) << changed;
  expect_unchanged(index(), count + 1);
  EXPECT_EQ(store_fingerprint(home_.path()), home_before);
}

TEST_F(IndexRunProcess, AFailureAfterTheCacheCommitKeepsTheChangeNotification) {
  ASSERT_EQ(index().status, 0);
  write_bytes(data_ / ".changed_sessions", "");
  append_bytes(blog_transcript(), APPENDED_TURN);
  const std::string sig = read_file(data_ / ".ingest.sig");
  // The statistics cannot replace a directory: the run fails after its cache commit.
  fs::remove(data_ / "boundary_stats.json");
  fs::create_directory(data_ / "boundary_stats.json");

  EngineRun failed = index();
  EXPECT_EQ(failed.status, 1) << failed.out;
  EXPECT_EQ(read_file(data_ / ".ingest.sig"), sig);
  EXPECT_NE(read_file(data_ / ".changed_sessions").find(BLOG_SESSION), std::string::npos);

  fs::remove(data_ / "boundary_stats.json");
  EngineRun healed = index();
  ASSERT_EQ(healed.status, 0) << healed.err;
  EXPECT_NE(read_file(data_ / "messages.jsonl").find("And a subtitle for it?"), std::string::npos);
  EXPECT_NE(read_file(data_ / ".changed_sessions").find(BLOG_SESSION), std::string::npos);
}

TEST_F(IndexRunProcess, EmitRowsStreamsTheRowsAndPublishes) {
  EngineRun r = index({"--emit-rows", "--agent", "claude"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string messages = read_file(data_ / "messages.jsonl");
  ASSERT_FALSE(messages.empty());
  EXPECT_NE(r.out.find("Suggest a shorter title"), std::string::npos) << r.out;
  // The next run without the stream publishes the same rows.
  EngineRun again = index({"--agent", "claude"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(read_file(data_ / "messages.jsonl"), messages);
}

TEST_F(IndexRunProcess, AgentAndFullSelectAndRepublish) {
  EngineRun one = index({"--agent", "claude"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_NE(one.out.find("  [claude] "), std::string::npos) << one.out;
  EXPECT_EQ(one.out.find("  [codex] "), std::string::npos) << one.out;
  for (const std::string& line : {std::string("\"agent\":\"codex\"")})
    EXPECT_EQ(read_file(data_ / "messages.jsonl").find(line), std::string::npos);

  EngineRun full = index({"--full"});
  ASSERT_EQ(full.status, 0) << full.err;
  ASSERT_TRUE(indexed_count(full.out)) << full.out;
  EXPECT_NE(read_file(data_ / "messages.jsonl").find("\"agent\":\"codex\""), std::string::npos);
  // --full never takes the shortcut, even with nothing changed.
  EngineRun again = index({"--full"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(indexed_count(again.out), indexed_count(full.out)) << again.out;
  expect_unchanged(index(), *indexed_count(full.out));

  EngineRun unknown = index({"--agent", "nobody"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("unknown agent `nobody`"), std::string::npos) << unknown.err;
}

// Kills the engine at chosen renames of a publication (strace's fault
// injection makes the point exact); every time the next run completes, the
// one after is unchanged, nothing published is lost and the change stays named.
TEST_F(IndexRunProcess, AKillAtAnyRenameLeavesARecoverableDirectory) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  EngineRun first = index();
  ASSERT_EQ(first.status, 0) << first.err;
  const size_t count = *indexed_count(first.out);
  write_bytes(data_ / ".changed_sessions", "");
  append_bytes(blog_transcript(), APPENDED_TURN);
  TempDir baseline;
  fs::copy(data_.path(), baseline.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);

  const auto run_traced = [&](const std::string& inject) {
    EngineOptions options;
    options.env = {{"QUORL_HOME", home_.path().string()},
                   {"QUORL_DATA_DIR", data_.path().string()},
                   {"QUORL_RUNTIME_BUILD_ID", OWN},
                   {"ASAN_OPTIONS", "detect_leaks=0"}};  // the leak checker cannot run under a tracer
    return run_engine_under(
        {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e", inject}, {"index"},
        options);
  };
  // Renames of this publication: 5 follows the cache commit, 13 replaces the
  // signature once the row files are in place.
  for (int when : {5, 13}) {
    SCOPED_TRACE("killed at rename " + std::to_string(when));
    fs::remove_all(data_.path());
    fs::copy(baseline.path(), data_.path(), fs::copy_options::recursive);
    EngineRun killed = run_traced("inject=rename,renameat,renameat2:signal=KILL:when=" + std::to_string(when));
    if (killed.status == 0) break;  // past the last rename: nothing left to interrupt
    for (const char* name : {"messages.jsonl", "replies.jsonl", "sessions.jsonl"}) {
      const std::string bytes = read_file(data_ / name);
      EXPECT_TRUE(bytes.empty() || bytes.back() == '\n') << name;  // replaced whole or not at all
    }
    const size_t published = line_count(data_ / "messages.jsonl");
    EXPECT_TRUE(published == count || published == count + 1) << published;

    EngineRun next = index();
    ASSERT_EQ(next.status, 0) << next.out << next.err;
    expect_unchanged(index(), count + 1);
    EXPECT_EQ(line_count(data_ / "messages.jsonl"), count + 1);
    const std::string changed = read_file(data_ / ".changed_sessions");
    EXPECT_TRUE(changed == "*\n" || changed.find(BLOG_SESSION) != std::string::npos) << changed;
  }
}

// A link in place of `events` is refused by name and nothing behind it
// changes, whether the run is full or incremental.
TEST_F(IndexRunProcess, ALinkedEventsDirectoryIsRefusedAndLeftByteIdentical) {
  ASSERT_EQ(index().status, 0);
  TempDir outside;
  fs::rename(data_ / "events", outside / "events");
  fs::create_symlink(outside / "events", data_ / "events");
  const std::string before = tree_fingerprint(outside.path());
  const std::string home_before = store_fingerprint(home_.path());
  const std::string refusal = "Error: cannot update event store " + (data_ / "events" / ".store.sqlite3").string() +
                              ": " + (data_ / "events").string() +
                              " is a symbolic link; links inside the data directory are not followed\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--full"}, std::vector<std::string>{}}) {
    EngineRun r = index(args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
    EXPECT_EQ(tree_fingerprint(outside.path()), before);
  }
  EXPECT_EQ(store_fingerprint(home_.path()), home_before);
}

// Fails, in turn, a write, sync or rename of each file that a full
// publication replaces (strace's fault injection: ENOSPC for writes and
// syncs, EIO for renames). Each time the run must end with status 1 and an
// error that names a path of the data directory, leave no temporary file
// behind, and leave every published file as it was: the sources do not
// change, so the publication writes the same bytes again and a file replaced
// before the failure still holds them.
//
// The engine runs on one processor, so that its writes come from one thread
// in a fixed order and strace's count of that thread's calls finds the same
// call again; the proofs are removed first, so that the check of the event
// proofs, which runs beside the walk, has nothing to rewrite. Lock files are
// not part of the publication and are left out. Every file is failed at its
// first write and sync; renames, which all but two go through one commit, are
// sampled. The runs are spread over up to four processors, on a home without
// the SQLite stores, whose private snapshots beside them would show one run
// to another.
TEST_F(IndexRunProcess, EveryFailedWriteOrRenameOfAPublicationNamesItsFile) {
  if (std::system("strace -V >/dev/null 2>&1") != 0 || std::system("taskset -V >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace or taskset is not installed";
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 4; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);

  for (const char* sqlite_store : {".crush", ".config/Cursor", ".local/share/opencode"})
    fs::remove_all(home_ / sqlite_store);
  ASSERT_EQ(index().status, 0);
  for (const auto& e : fs::directory_iterator(data_.path()))
    if (e.path().filename().string().starts_with(".events_complete.")) fs::remove(e.path());
  TempDir baseline;
  fs::copy(data_.path(), baseline.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const std::vector<std::string> published = {
      "messages.jsonl",    "replies.jsonl",      "sessions.jsonl",       "session_family.meta.json",
      "boundary_stats.json", ".boundary_stats.bin", "event_stats.json",  "events/.generation",
      ".ingest.sig",       ".source_snapshot.bin", "intake_stats.json",  ".changed_sessions"};

  // One traced `index --full` from the baseline, in a data directory and on a
  // processor of its own.
  struct Lane {
    TempDir data, logs;
    int cpu = 0;
  };
  const auto run_traced = [&](Lane& lane, std::vector<std::string> inject) {
    fs::remove_all(lane.data.path());
    fs::copy(baseline.path(), lane.data.path(), fs::copy_options::recursive);
    EngineOptions options;
    options.env = {{"QUORL_HOME", home_.path().string()},
                   {"QUORL_DATA_DIR", lane.data.path().string()},
                   {"QUORL_RUNTIME_BUILD_ID", OWN},
                   {"ASAN_OPTIONS", "detect_leaks=0"}};  // the leak checker cannot run under a tracer
    const fs::path log = lane.logs / "trace";
    std::vector<std::string> prefix = {"taskset", "-c", std::to_string(lane.cpu), "strace", "-f", "-qq", "-y",
                                       "-o", log.string(), "-e", "trace=write,writev,pwrite64,fsync,fdatasync,rename,renameat"};
    prefix.insert(prefix.end(), inject.begin(), inject.end());
    EngineRun r = run_engine_under(prefix, {"index", "--full"}, options);
    return std::pair(std::move(r), parse_trace(read_file(log), lane.data.path()));
  };
  std::vector<Lane> lanes(cpus.size());
  for (size_t i = 0; i < cpus.size(); ++i) lanes[i].cpu = cpus[i];

  auto [clean, plan] = run_traced(lanes[0], {});
  ASSERT_EQ(clean.status, 0) << clean.err;
  // SQLite's sync of the events directory is left out too: SQLite tolerates its failure.
  std::vector<TracedCall> points;
  std::set<std::pair<std::string, std::string>> chosen;
  int renames = 0;
  for (const TracedCall& call : plan.calls) {
    ASSERT_EQ(call.thread, plan.calls.front().thread) << "the data directory is written by one thread";
    if (call.file.find(".lock") != std::string::npos || call.file == "events") continue;
    const std::string file = call.file.starts_with(".events_complete.") ? ".events_complete.*" : call.file;
    const std::string kind = call.name.starts_with("rename") ? "rename" : call.name.ends_with("sync") ? "sync" : "write";
    if (!chosen.insert({kind, file}).second) continue;
    if (call.name == "renameat" && renames++ % 3 != 0) continue;
    points.push_back(call);
  }
  std::set<std::string> files;
  for (const TracedCall& p : points) files.insert(p.file);
  EXPECT_GE(files.size(), 18u);  // every file the publication writes, the events store's three included

  // What one failed call left: the run, its last error line, the temporary
  // files it left and the published files that changed.
  struct Outcome {
    bool hit = false;
    EngineRun run;
    std::vector<std::string> leftovers, changed;
  };
  std::vector<Outcome> outcomes(points.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (Lane& each : lanes) {
    workers.emplace_back([&, &lane = each] {
      for (size_t i; (i = next++) < points.size();) {
        const TracedCall& point = points[i];
        const std::string error = point.name.starts_with("rename") ? "EIO" : "ENOSPC";
        // The sanitizers' own writes (probes of memory through a pipe, made
        // by whichever thread meets a type first) shift the count a little
        // when the two threads of the source check interleave otherwise: a
        // run that failed another call is tried again on the calls nearby.
        for (int offset : {0, 1, -1, 2, -2, 3, -3}) {
          if (outcomes[i].hit || point.nth + offset < 1) continue;
          auto [r, trace] = run_traced(
              lane, {"-e", "inject=" + point.name + ":error=" + error + ":when=" + std::to_string(point.nth + offset)});
          if (!trace.injected || trace.injected->file != point.file) continue;
          Outcome& o = outcomes[i];
          o.hit = true;
          o.run = std::move(r);
          for (const auto& e : fs::recursive_directory_iterator(lane.data.path()))
            if (e.path().filename().string().find(".tmp.") != std::string::npos) o.leftovers.push_back(e.path());
          for (const std::string& name : published)
            if (read_file(lane.data / name) != read_file(baseline / name)) o.changed.push_back(name);
        }
      }
    });
  }
  for (std::thread& w : workers) w.join();

  for (size_t i = 0; i < points.size(); ++i) {
    const Outcome& o = outcomes[i];
    SCOPED_TRACE(points[i].name + " #" + std::to_string(points[i].nth) + " of " + points[i].file);
    ASSERT_TRUE(o.hit) << "the chosen call was never the one failed";
    EXPECT_EQ(o.run.status, 1) << o.run.out << o.run.err;
    const size_t at = o.run.err.rfind("Error: ");
    ASSERT_NE(at, std::string::npos) << o.run.err;
    // Each lane's data directory is a scratch directory of the same parent.
    const std::string line = o.run.err.substr(at);
    EXPECT_TRUE(std::ranges::any_of(lanes, [&](const Lane& l) { return line.find(l.data.path().string()) != std::string::npos; }))
        << line;
    EXPECT_TRUE(o.leftovers.empty()) << o.leftovers.front();
    EXPECT_TRUE(o.changed.empty()) << o.changed.front();
  }
}

// The front end's search update: `index-lock-contract hold` under this
// build's "corpusdb:" label, holding `.index.lock` until its input closes.
class FrontEndHold {
 public:
  FrontEndHold(const fs::path& data_dir, const std::map<std::string, std::string>& env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string lock = (data_dir / ".index.lock").string();
    pid_ = spawn({"index-lock-contract", "hold", "--path", lock, "--label", std::string("corpusdb:") + OWN,
                  "--timeout-ms", "0"},
                 env, in[0], out[1], -1);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    std::string ready;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') ready += c;
    ::close(out[0]);
    ready_ = ready.find("\"ready\":true") != std::string::npos;
  }
  ~FrontEndHold() { release(); }

  bool ready() const { return ready_; }
  int release() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    int status = -1;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return status;
  }

  // Spawns the engine with `args`; a descriptor of -1 leaves that stream to /dev/null.
  static pid_t spawn(std::vector<std::string> args, const std::map<std::string, std::string>& env, int in_fd,
                     int out_fd, int err_fd) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (!env.contains(entry.substr(0, entry.find('=')))) env_strings.push_back(entry);
    }
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), QUORL_ENGINE_BIN);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int fds[3] = {in_fd, out_fd, err_fd};
    for (int target = 0; target < 3; ++target) {
      if (fds[target] >= 0)
        posix_spawn_file_actions_adddup2(&actions, fds[target], target);
      else
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  bool ready_ = false;
};

// How `index` answered while the front end held the lock.
struct HeldAnswer {
  bool without_lock = false;  // finished while the hold lasted
  EngineRun run;              // its status and output, whichever way it ended
};

// Each test of the lock-free freshness probe flipped once, from a fresh
// publication, while the front end holds the lock. Flipped, `index` must not
// answer from the probe: it waits for the lock (its waiting notice shows it),
// and once the hold ends it runs under the lock itself.
struct ProbeCase {
  const char* name;
  std::function<void(const fs::path& home, const fs::path& data)> flip;
  bool fresh;
  bool settles = true;  // the locked run publishes, and the probe then finds it fresh
};
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class FreshnessProbe : public IndexRunProcess, public ::testing::WithParamInterface<ProbeCase> {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"QUORL_HOME", home_.path().string()},
            {"QUORL_DATA_DIR", data_.path().string()},
            {"QUORL_RUNTIME_BUILD_ID", OWN}};
  }

  HeldAnswer index_while_held(FrontEndHold& hold) {
    TempDir streams;
    const fs::path out_path = streams / "out", err_path = streams / "err";
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const pid_t pid = FrontEndHold::spawn({"index"}, env(), -1, out, err);
    ::close(out);
    ::close(err);
    HeldAnswer answer;
    int status = 0;
    // Either it ends on its own, or it says that it waits for the lock.
    while (true) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        answer.without_lock = true;
        break;
      }
      if (fs::file_size(err_path) > 0) {
        hold.release();
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    answer.run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    answer.run.out = read_file(out_path);
    answer.run.err = read_file(err_path);
    return answer;
  }
};

TEST_P(FreshnessProbe, AnswersUnchangedWithoutTheLockOnlyWhenEveryTestHolds) {
  const ProbeCase& c = GetParam();
  EngineRun first = index();
  ASSERT_EQ(first.status, 0) << first.err;
  const size_t count = *indexed_count(first.out);
  c.flip(home_.path(), data_.path());
  const std::string home_before = store_fingerprint(home_.path());
  const Stamp sig = stamp_of(data_ / ".ingest.sig");

  FrontEndHold hold(data_.path(), env());
  ASSERT_TRUE(hold.ready());
  const HeldAnswer answer = index_while_held(hold);
  EXPECT_EQ(answer.without_lock, c.fresh) << answer.run.out << answer.run.err;
  if (c.fresh) {
    expect_unchanged(answer.run, count);
    EXPECT_EQ(stamp_of(data_ / ".ingest.sig"), sig);  // the probe writes nothing
    EXPECT_EQ(hold.release(), 0);
  } else {
    // The locked run met the change and settled it: the next answer is the
    // probe's again.
    if (!c.settles) return;
    EXPECT_EQ(answer.run.status, 0) << answer.run.err;
    FrontEndHold again(data_.path(), env());
    ASSERT_TRUE(again.ready());
    EXPECT_TRUE(index_while_held(again).without_lock);
  }
  EXPECT_EQ(store_fingerprint(home_.path()), home_before);
}

const fs::path BLOG = fs::path(".claude") / "projects" / "-Users-demo-blog" / (std::string(BLOG_SESSION) + ".jsonl");

INSTANTIATE_TEST_SUITE_P(
    EachTestFlippedOnce, FreshnessProbe,
    ::testing::Values(
        ProbeCase{"NothingChanged", [](const fs::path&, const fs::path&) {}, true},
        ProbeCase{"StagedSnapshot",
                  [](const fs::path&, const fs::path& d) {
                    fs::copy_file(d / ".source_snapshot.bin", d / ".ingest_pending.bin");
                  },
                  false},
        ProbeCase{"SourceAbsenceMarker",
                  [](const fs::path&, const fs::path& d) {
                    write_bytes(d / ".source_absence_pending", "quorl-source-absence-v1\n");
                  },
                  false},
        ProbeCase{"SourceHealthRecord", [](const fs::path&, const fs::path& d) { write_bytes(d / ".source-health.json", "{}"); },
                  false},
        ProbeCase{"SourceIssue",
                  [](const fs::path& h, const fs::path&) {
                    fs::create_symlink(h / BLOG, h / ".claude" / "projects" / "-Users-demo-blog" / "link.jsonl");
                  },
                  false, false},
        ProbeCase{"SignatureCountNotDecimal",
                  [](const fs::path&, const fs::path& d) {
                    const std::string sig = read_file(d / ".ingest.sig");
                    write_bytes(d / ".ingest.sig", "x" + sig);
                  },
                  false},
        ProbeCase{"DerivedFileReplaced",
                  [](const fs::path&, const fs::path& d) {
                    const std::string rows = read_file(d / "replies.jsonl");
                    fs::remove(d / "replies.jsonl");
                    write_bytes(d / "replies.jsonl", rows);
                  },
                  false},
        ProbeCase{"SourceAppended", [](const fs::path& h, const fs::path&) { append_bytes(h / BLOG, APPENDED_TURN); },
                  false},
        ProbeCase{"HarnessPolicyEdited",
                  [](const fs::path&, const fs::path& d) { write_bytes(d / "harness_prefixes.txt", "# edited\n"); },
                  false},
        ProbeCase{"EventStoreMoved",
                  [](const fs::path&, const fs::path& d) {
                    const std::string generation = read_file(d / "events" / ".generation");
                    fs::remove(d / "events" / ".generation");
                    write_bytes(d / "events" / ".generation", generation);
                  },
                  false}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorl::testing
