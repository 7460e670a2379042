// The opencode database reader on a generated database of 10,000 sessions and
// 200,000 parts (text, tool, step and reasoning parts, as opencode writes
// them), beside its floor: the sqlite3 shell running the same row statement
// with its output to /dev/null. Each iteration runs the floor and then the
// reader, so both see the same machine load:
//
//   rows/s     rows of the row statement the reader turned into turns and events
//   floor_s    seconds of one sqlite3 run of the statement
//   read_s     seconds of one read (snapshot, statements, decoding, turns, events)
//   of_floor   read_s / floor_s
//
// The sqlite3 shell comes with the Debian package sqlite3 (scripts/setup.sh).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_rng.h"
#include "ingest/opencode/reader.h"
#include "intake.h"
#include "sqlite.h"

namespace {

namespace fs = std::filesystem;
using quorl::bench::Rng;

constexpr int SESSIONS = 10'000;
constexpr int TURNS = 2;           // per session
constexpr int ASSISTANT_PARTS = 9;  // per turn, besides the user's text part
// 10,000 sessions x 2 turns x (1 + 9) parts = 200,000 parts.

constexpr const char* WORDS[] = {"src/units.ts", "return", "const", "function", "error:", "expected", "received",
                                 "npm",          "test",   "42:17", "=>",       "{",      "}",        "PASS"};

std::string words(Rng& rng, size_t bytes) {
  std::string out;
  while (out.size() < bytes) {
    out += WORDS[rng.below(std::size(WORDS))];
    out += rng.below(8) == 0 ? '\n' : ' ';
  }
  return out;
}

class Database {
 public:
  Database() {
    std::string pattern = (fs::temp_directory_path() / "quorl-opencode-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    generate();
    statement_ = dir_ / "rows.sql";
    // This is the reader's own statement, ended with a semicolon for the shell. The temporary
    // stream closes at the end of this line, so the text is in the file before the shell reads it.
    std::ofstream(statement_) << quorl::ingest::OPENCODE_PART_ROWS << ";\n";
  }
  ~Database() {
    // The error_code form does not throw on a file system error, which inside a destructor would
    // end the program.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& db() const { return db_; }
  const fs::path& statement() const { return statement_; }

 private:
  void generate() {
    db_ = dir_ / "opencode.db";
    auto c = quorl::SqliteConnection::open(db_.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!c) std::abort();
    ok(c->execute(
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE session(id TEXT PRIMARY KEY, project_id TEXT NOT NULL, parent_id TEXT, directory TEXT NOT NULL,"
        " title TEXT NOT NULL, time_created INTEGER NOT NULL);"
        "CREATE TABLE message(id TEXT PRIMARY KEY, session_id TEXT NOT NULL, time_created INTEGER NOT NULL,"
        " data TEXT NOT NULL);"
        "CREATE TABLE part(id TEXT PRIMARY KEY, message_id TEXT NOT NULL, session_id TEXT NOT NULL,"
        " time_created INTEGER NOT NULL, data TEXT NOT NULL);"
        "CREATE INDEX message_session_time_created_id_idx ON message(session_id, time_created, id);"
        "CREATE INDEX part_message_id_id_idx ON part(message_id, id);"
        "BEGIN"));
    auto session = c->prepare("INSERT INTO session VALUES(?1,'prj',?2,?3,?4,?5)");
    auto message = c->prepare("INSERT INTO message VALUES(?1,?2,?3,json_object('role',?4,'modelID',?5))");
    auto part = c->prepare("INSERT INTO part VALUES(?1,?2,?3,?4,?5)");
    if (!session || !message || !part) std::abort();
    Rng rng;
    int64_t t = 1'746'000'000'000;
    auto run = [](quorl::SqliteStatement& s) {
      ok(s.step());
      ok(s.reset());
    };
    for (int s = 0; s < SESSIONS; ++s) {
      const std::string sid = "ses_" + std::to_string(s);
      ok(session->bind_text(1, sid));
      // Every tenth session is a child of the one before it: ses_9 has ses_8 as its parent. The
      // others bind null explicitly, since SQLite keeps bound values over a reset and an earlier
      // parent could carry over.
      if (s % 10 == 9) {
        ok(session->bind_text(2, "ses_" + std::to_string(s - 1)));
      } else {
        ok(session->bind_null(2));
      }
      ok(session->bind_text(3, "/home/dev/project-" + std::to_string(s % 50)));
      ok(session->bind_text(4, "Session " + std::to_string(s)));
      ok(session->bind_int64(5, t));
      run(*session);
      int p = 0;
      for (int turn = 0; turn < TURNS; ++turn) {
        for (const char* role : {"user", "assistant"}) {
          const std::string mid = sid + "_m" + std::to_string(turn) + role[0];
          ok(message->bind_text(1, mid));
          ok(message->bind_text(2, sid));
          // The time moves on by 1000 for each message and is not reset between sessions; the
          // parts at t + k, with k at most 8, therefore fall before the next message.
          ok(message->bind_int64(3, t += 1000));
          ok(message->bind_text(4, role));
          ok(message->bind_text(5, "demo-model"));
          run(*message);
          const int parts = role[0] == 'u' ? 1 : ASSISTANT_PARTS;
          for (int k = 0; k < parts; ++k, ++p) {
            // p runs from 0 to 19 through the session, which keeps the ids unique. Within an
            // assistant message the numbers have equally many digits, p1 to p9 or p11 to p19, so
            // sorting the ids as text keeps the order of writing. With ten assistant parts, p10
            // would sort before p2.
            ok(part->bind_text(1, sid + "_p" + std::to_string(p)));
            ok(part->bind_text(2, mid));
            ok(part->bind_text(3, sid));
            ok(part->bind_int64(4, t + k));
            ok(part->bind_text(5, part_data(rng, role[0] == 'u', k, p)));
            run(*part);
          }
        }
      }
    }
    // A checkpoint cannot run inside the transaction, so COMMIT comes first. It moves the WAL's
    // content into the database file and empties the WAL.
    ok(c->execute("COMMIT; PRAGMA wal_checkpoint(TRUNCATE)"));
  }

  // Covers what words() can produce, where the newline is the only character that needs an escape.
  // A tab or other control character added to WORDS would need its own case, as JSON forbids it
  // raw.
  static std::string json(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
      if (ch == '\n') {
        out += "\\n";
      } else if (ch == '"' || ch == '\\') {
        out += '\\';
        out += ch;
      } else {
        out += ch;
      }
    }
    return out + "\"";
  }

  // An assistant message: step start, reasoning, text, four tool calls, text,
  // step finish; a user message: its text.
  static std::string part_data(Rng& rng, bool user, int k, int p) {
    if (user) return R"({"type":"text","text":)" + json(words(rng, 80 + rng.below(300))) + "}";
    switch (k) {
      case 0: return R"({"type":"step-start"})";
      case 1: return R"({"type":"reasoning","text":)" + json(words(rng, 200)) + "}";
      case 2:
      case 7: return R"({"type":"text","text":)" + json(words(rng, 100 + rng.below(600))) + "}";
      case 8: return R"({"type":"step-finish","reason":"stop","tokens":{"input":1200,"output":300}})";
      default:
        // The raw literals are cut inside the JSON: the first stops within the callID string and
        // the next opens with the quote that closes it. For k = 3 in a session's first answer p is
        // 4, which gives call_4.
        return R"({"type":"tool","tool":"bash","callID":"call_)" + std::to_string(p) +
               R"(","state":{"status":"completed","input":{"command":"npm test","description":"Run the tests"},)" +
               R"("output":)" + json(words(rng, 100 + rng.below(2000))) + R"(,"title":"npm test"}})";
    }
  }

  static void ok(const auto& r) {
    if (!r) std::abort();
  }

  fs::path dir_, db_, statement_;
};

const Database& database() {
  // Generated on the first call; as a static it is destroyed at normal exit, which removes the
  // directory.
  static Database db;
  return db;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_OpencodeRead(benchmark::State& state) {
  const Database& db = database();
  const std::string floor_command =
      "sqlite3 -readonly '" + db.db().string() + "' < '" + db.statement().string() + "' > /dev/null";
  double floor_total = 0, read_total = 0;
  uint64_t rows = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // The floor includes starting the shell and sqlite3, not just the query.
    if (std::system(floor_command.c_str()) != 0) {
      state.SkipWithError("the sqlite3 shell failed (is the Debian package sqlite3 installed?)");
      return;
    }
    floor_total += seconds_since(start);
    start = std::chrono::steady_clock::now();
    quorl::IntakeTally tally;
    quorl::ParsedSource read = quorl::ingest::read_opencode_db(db.db(), tally);
    // Taken before the result goes out of scope, so freeing the messages is not counted.
    const double took = seconds_since(start);
    read_total += took;
    // With UseManualTime this is the time of the pass, so the floor run stays out of the reported
    // time.
    state.SetIterationTime(took);
    if (read.outcome != quorl::ReadOutcome::Complete) {
      state.SkipWithError("the read was not complete");
      return;
    }
    rows = tally.seen.load();
    benchmark::DoNotOptimize(read.messages.data());
  }
  const double n = static_cast<double>(state.iterations());
  // rows is the count of one read, hence the factor n: 200,000 rows in each of 5 passes taking 2 s
  // in all make 500,000 rows/s.
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows) * n / read_total);
  state.counters["floor_s"] = floor_total / n;
  state.counters["read_s"] = read_total / n;
  // A ratio of totals, not a mean of ratios; 1.5 means the reader took half as long again as the
  // shell.
  state.counters["of_floor"] = read_total / floor_total;
}
BENCHMARK(BM_OpencodeRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
