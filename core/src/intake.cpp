#include "intake.h"

#include "console.h"
#include "fs/state_files.h"
#include "json/reader.h"
#include "json/writer.h"
#include "printable.h"
#include "text.h"

namespace quorl {

namespace {

struct IntakeEntry {
  std::string id;
  std::string key;
  std::optional<std::string> legacy_id;
  std::string agent;
  IntakeTallyRef tally;
};

struct IntakeList {
  std::mutex lock;
  std::vector<IntakeEntry> entries;
};

IntakeList& intake_list() {
  static IntakeList list;
  return list;
}

IntakeTallyRef append(IntakeEntry entry) {
  auto tally = std::make_shared<IntakeTally>();
  entry.tally = tally;
  auto& list = intake_list();
  std::lock_guard guard(list.lock);
  list.entries.push_back(std::move(entry));
  return tally;
}

constexpr size_t FIRST_ERROR_CHARS = 160;

// State files are read through the guarded read like every other; this one
// grows by one small record per source, so the cap is generous.
constexpr uint64_t INTAKE_STATS_LIMIT = uint64_t{256} << 20;

// One record of intake_stats.json, members in this order when written:
// "agent", "key", "seen", "rows", "agent_rows", "events", "skips" (reason ->
// count, ascending names), "errors", and "first_error" only when present.
struct FileEntry {
  std::string agent;
  std::string key;
  uint64_t seen = 0, rows = 0, agent_rows = 0, events = 0;
  std::map<std::string, uint64_t> skips;
  uint64_t errors = 0;
  std::optional<std::string> first_error;
};

using RecordSet = std::map<std::string, FileEntry>;

constexpr json::FieldSpec ENTRY_FIELDS[] = {
    {"agent", json::Presence::required},  {"key", json::Presence::required},
    {"seen", json::Presence::required},   {"rows", json::Presence::required},
    {"agent_rows", json::Presence::required}, {"events", json::Presence::required},
    {"skips", json::Presence::required},  {"errors", json::Presence::required},
    {"first_error", json::Presence::optional}};
constexpr json::RecordShape ENTRY_SHAPE{"FileEntry", ENTRY_FIELDS};

constexpr json::FieldSpec BOOK_FIELDS[] = {{"version", json::Presence::required},
                                           {"files", json::Presence::required}};
constexpr json::RecordShape BOOK_SHAPE{"Book", BOOK_FIELDS};

json::ParseStatus decode_entry(json::View v, FileEntry& e) {
  return json::read_record(v, ENTRY_SHAPE, [&](size_t i, json::View f) -> json::ParseStatus {
    switch (i) {
      case 0: return json::decode(f, e.agent);
      case 1: return json::decode(f, e.key);
      case 2: return json::decode(f, e.seen);
      case 3: return json::decode(f, e.rows);
      case 4: return json::decode(f, e.agent_rows);
      case 5: return json::decode(f, e.events);
      case 6: {
        if (!f.is_object()) return std::unexpected(f.invalid_type("a map"));
        e.skips.clear();
        for (json::Member m : f.members()) {
          uint64_t n = 0;
          if (auto st = json::decode(m.value, n); !st) return st;
          e.skips[std::string(m.name())] = n;  // a repeated name: the last counts
        }
        return {};
      }
      case 7: return json::decode(f, e.errors);
      default: return json::decode(f, e.first_error);
    }
  });
}

// The earlier records, or an empty set when the file is missing, unreadable,
// malformed or of another version: the next write replaces it either way.
RecordSet read_earlier_records(const std::filesystem::path& path) {
  auto bytes = read_file_guarded(path, INTAKE_STATS_LIMIT);
  if (!bytes || !*bytes) return {};
  json::Parser parser;
  auto root = parser.parse(**bytes);
  if (!root) return {};
  uint32_t version = 0;
  RecordSet files;
  auto st = json::read_record(*root, BOOK_SHAPE, [&](size_t i, json::View f) -> json::ParseStatus {
    if (i == 0) return json::decode(f, version);
    if (!f.is_object()) return std::unexpected(f.invalid_type("a map"));
    files.clear();
    for (json::Member m : f.members()) {
      FileEntry e;
      if (auto est = decode_entry(m.value, e); !est) return est;
      files[std::string(m.name())] = std::move(e);  // a repeated name: the last counts
    }
    return {};
  });
  if (!st || version != 1) return {};
  return files;
}

void write_entry(json::Writer& w, const FileEntry& e) {
  w.begin_object();
  w.key("agent").string(e.agent);
  w.key("key").string(e.key);
  w.key("seen").u64(e.seen);
  w.key("rows").u64(e.rows);
  w.key("agent_rows").u64(e.agent_rows);
  w.key("events").u64(e.events);
  w.key("skips").begin_object();
  for (const auto& [name, n] : e.skips) w.key(name).u64(n);
  w.end_object();
  w.key("errors").u64(e.errors);
  if (e.first_error) w.key("first_error").string(*e.first_error);
  w.end_object();
}

uint64_t load(const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); }

}  // namespace

std::optional<std::string> IntakeTally::first_error() const {
  std::lock_guard guard(lock_);
  return first_error_;
}

IntakeTallyRef intake_register(std::string_view agent, std::string_view id, std::string key) {
  return append(IntakeEntry{std::string(id), std::move(key), std::nullopt, std::string(agent), nullptr});
}

IntakeTallyRef intake_register_token(std::string_view agent, const std::filesystem::path& store_path,
                                     std::string_view session, std::string key) {
  std::string legacy = lossy_utf8(store_path.native());
  legacy += '#';
  legacy += session;
  return append(
      IntakeEntry{token_id(store_path, session), std::move(key), std::move(legacy), std::string(agent), nullptr});
}

IntakeTallyRef source_token_id(std::string_view agent, const std::filesystem::path& path, int64_t mtime_ns,
                               uint64_t size) {
  int64_t ms = (mtime_ns > 0 ? mtime_ns : 0) / 1'000'000;
  std::string key = "s:" + std::to_string(ms) + ":" + std::to_string(size);
  return intake_register(agent, lossy_utf8(path.native()), std::move(key));
}

void intake_note(IntakeTally& tally, std::string_view text) {
  IntakeTally::add(tally.errors);
  std::lock_guard guard(tally.lock_);
  if (!tally.first_error_) tally.first_error_ = std::string(text.substr(0, prefix_bytes_for_chars(text, FIRST_ERROR_CHARS)));
}

void note_unreadable_source(IntakeTally& tally, std::string_view agent, const std::filesystem::path& path,
                            const Error& error) {
  write_stderr("  ! " + std::string(agent) + ": cannot read " + printable(path) + ": " + printable(error) + "\n");
  IntakeTally::add(tally.seen);
  intake_note(tally, "cannot read: " + error.to_string());
}

std::string token_id(const std::filesystem::path& path, std::string_view session) {
  std::string out(INTAKE_TOKEN_PREFIX);
  out += '[';
  json::append_string(out, lossy_utf8(path.native()));
  out += ',';
  json::append_string(out, session);
  out += ']';
  return out;
}

std::optional<std::pair<std::string, std::string>> parse_token_id(std::string_view id) {
  if (id.size() < INTAKE_TOKEN_PREFIX.size() || id.substr(0, INTAKE_TOKEN_PREFIX.size()) != INTAKE_TOKEN_PREFIX)
    return std::nullopt;
  json::Parser parser;
  auto root = parser.parse(id.substr(INTAKE_TOKEN_PREFIX.size()));
  if (!root || !root->is_array() || root->size() != 2) return std::nullopt;
  std::string parts[2];
  int i = 0;
  for (json::View e : root->elements()) {
    auto s = e.get_string();
    if (!s || s->empty()) return std::nullopt;
    parts[i++] = std::string(*s);
  }
  return std::pair{std::move(parts[0]), std::move(parts[1])};
}

Result<std::map<std::string, AgentIntakeTotals>> flush_intake_stats(const std::filesystem::path& path) {
  RecordSet records = read_earlier_records(path);

  std::vector<IntakeEntry> drained;
  {
    auto& list = intake_list();
    std::lock_guard guard(list.lock);
    drained.swap(list.entries);
  }

  std::map<std::string, AgentIntakeTotals> totals;
  for (IntakeEntry& entry : drained) {
    const IntakeTally& t = *entry.tally;
    FileEntry rec;
    rec.agent = entry.agent;
    rec.key = std::move(entry.key);
    rec.seen = load(t.seen);
    rec.rows = load(t.rows);
    rec.agent_rows = load(t.agent_rows);
    rec.events = load(t.events);
    rec.errors = load(t.errors);
    uint64_t skipped = 0;
    const std::pair<const char*, const std::atomic<uint64_t>*> skip_counters[] = {
        {"wrapper", &t.wrapper},         {"meta", &t.meta},           {"sidechain", &t.sidechain},
        {"non_message", &t.non_message}, {"non_human", &t.non_human}, {"empty_text", &t.empty_text},
        {"replay", &t.replay},           {"unreferenced", &t.unreferenced}, {"throwaway", &t.throwaway}};
    for (const auto& [name, counter] : skip_counters) {
      uint64_t n = load(*counter);
      skipped += n;
      if (n) rec.skips[name] = n;
    }
    rec.first_error = t.first_error();

    AgentIntakeTotals& sum = totals[entry.agent];
    sum.files += 1;
    sum.seen += rec.seen;
    sum.rows += rec.rows;
    sum.agent_rows += rec.agent_rows;
    sum.events += rec.events;
    sum.skipped += skipped;
    sum.errors += rec.errors;

    if (entry.legacy_id) records.erase(*entry.legacy_id);
    records[entry.id] = std::move(rec);  // replaced whole: counts never add up across runs
    entry.tally.reset();
  }

  std::string out;
  json::Writer w(out);
  w.begin_object().key("version").u64(1).key("files").begin_object();
  for (const auto& [id, rec] : records) {
    w.key(id);
    write_entry(w, rec);
  }
  w.end_object().end_object();
  if (auto st = write_file_atomically(path, out); !st) return std::unexpected(std::move(st.error()));
  return totals;
}

}  // namespace quorl
