#include "intake.h"

#include <algorithm>
#include <span>

#include "fs/atomic_writer.h"
#include "fs/moving_sources.h"
#include "fs/source_text.h"

#include "console.h"
#include "fs/state_files.h"
#include "ingest/discovery.h"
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

// One record of intake_stats.json, its texts borrowed from the earlier file
// or from this run's entries. Written members in this order: "agent", "key",
// "seen", "rows", "agent_rows", "events", "skips" (reason -> count, ascending
// names), "errors", and "first_error" only when present.
struct RecordView {
  std::string_view agent;
  std::string_view key;
  uint64_t seen = 0, rows = 0, agent_rows = 0, events = 0;
  std::vector<std::pair<std::string_view, uint64_t>> skips;  // ascending names, each once
  uint64_t errors = 0;
  std::optional<std::string_view> first_error;
};

// A repeated reason: the last one counts.
void set_skip(RecordView& r, std::string_view name, uint64_t n) {
  auto at = std::lower_bound(r.skips.begin(), r.skips.end(), name,
                             [](const auto& skip, std::string_view v) { return skip.first < v; });
  if (at != r.skips.end() && at->first == name)
    at->second = n;
  else
    r.skips.insert(at, {name, n});
}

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

// Decodes into `e`, reusing its storage; the texts stay views into the
// parser's value.
json::ParseStatus decode_entry(json::View v, RecordView& e) {
  e.skips.clear();
  e.first_error.reset();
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
          set_skip(e, m.name(), n);
        }
        return {};
      }
      case 7: return json::decode(f, e.errors);
      default: return json::decode(f, e.first_error);
    }
  });
}

// `"name":{record}`, compact, as the book holds it.
void append_record(std::string& out, std::string_view name, const RecordView& e) {
  json::append_string(out, name);
  out += ":{\"agent\":";
  json::append_string(out, e.agent);
  out += ",\"key\":";
  json::append_string(out, e.key);
  out += ",\"seen\":";
  json::append_u64(out, e.seen);
  out += ",\"rows\":";
  json::append_u64(out, e.rows);
  out += ",\"agent_rows\":";
  json::append_u64(out, e.agent_rows);
  out += ",\"events\":";
  json::append_u64(out, e.events);
  out += ",\"skips\":{";
  for (size_t i = 0; i < e.skips.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::append_string(out, e.skips[i].first);
    out.push_back(':');
    json::append_u64(out, e.skips[i].second);
  }
  out += "},\"errors\":";
  json::append_u64(out, e.errors);
  if (e.first_error) {
    out += ",\"first_error\":";
    json::append_string(out, *e.first_error);
  }
  out.push_back('}');
}

// This run's record of a source, or the removal of an earlier record whose
// name a token source used before (a tombstone).
struct FreshRecord {
  std::string id;
  std::string agent;
  std::string key;
  std::optional<std::string> first_error;
  RecordView counts;  // counters and skips; its texts are set when written
  bool tombstone = false;
};

constexpr std::string_view BOOK_HEAD = R"({"version":1,"files":{)";
constexpr std::string_view BOOK_TAIL = "}}";
constexpr size_t BOOK_BLOCK = 256 * 1024;

// Writes the book: the earlier records, handed over in ascending name order
// and each name once, merged with this run's (ascending ids, each once). A
// fresh record replaces an earlier one of its name whole; a tombstone removes
// it. Rendered into one block at a time.
class BookWriter {
 public:
  BookWriter(AtomicFileWriter writer, std::span<const FreshRecord> fresh) : writer_(std::move(writer)), fresh_(fresh) {
    block_.reserve(BOOK_BLOCK + 4096);
    block_ = BOOK_HEAD;
  }

  Status earlier(std::string_view name, const RecordView& record) {
    while (next_ < fresh_.size() && fresh_[next_].id < name)
      if (auto st = fresh(fresh_[next_++]); !st) return st;
    if (next_ < fresh_.size() && fresh_[next_].id == name) return fresh(fresh_[next_++]);
    return put(name, record);
  }

  Status finish() {
    while (next_ < fresh_.size())
      if (auto st = fresh(fresh_[next_++]); !st) return st;
    block_ += BOOK_TAIL;
    if (auto st = writer_.write(block_); !st) return st;
    return writer_.commit();
  }

 private:
  Status fresh(const FreshRecord& f) {
    if (f.tombstone) return {};
    scratch_ = f.counts;
    scratch_.agent = f.agent;
    scratch_.key = f.key;
    if (f.first_error) scratch_.first_error = *f.first_error;
    return put(f.id, scratch_);
  }

  Status put(std::string_view name, const RecordView& record) {
    if (!first_) block_.push_back(',');
    first_ = false;
    append_record(block_, name, record);
    if (block_.size() < BOOK_BLOCK) return {};
    Status st = writer_.write(block_);
    block_.clear();
    return st;
  }

  AtomicFileWriter writer_;
  std::span<const FreshRecord> fresh_;
  size_t next_ = 0;
  std::string block_;
  RecordView scratch_;
  bool first_ = true;
};

enum class Walk { done, invalid, other_layout };

// The earlier book as this writer leaves it: the head, the records with
// strictly ascending names and nothing between the tokens, the tail. Each
// record is checked and handed on as it is read, so no record set is held.
// Anything else is `other_layout`, for the full reading; a record that breaks
// the reading rules makes the whole book `invalid`, as it would there.
template <class Emit>
Walk walk_own_layout(std::string_view bytes, Emit&& emit) {
  if (!bytes.starts_with(BOOK_HEAD)) return Walk::other_layout;
  json::Parser names, values;
  std::string previous;
  RecordView record;
  size_t at = BOOK_HEAD.size();
  for (bool first = true;; first = false) {
    if (at < bytes.size() && bytes[at] == '}') return bytes.substr(at) == BOOK_TAIL ? Walk::done : Walk::other_layout;
    if (!first) {
      if (at >= bytes.size() || bytes[at] != ',') return Walk::other_layout;
      ++at;
    }
    auto name = names.parse_prefix(bytes, at);
    if (!name || name->start_offset() != at || !name->is_string()) return Walk::other_layout;
    const std::string_view text = *name->get_string();
    if (!first && text <= previous) return Walk::other_layout;
    at = name->end_offset();
    if (at >= bytes.size() || bytes[at] != ':') return Walk::other_layout;
    ++at;
    // A record sits in the book's "files" object, two levels deep.
    auto value = values.parse_prefix(bytes, at, json::MAX_DEPTH - 2);
    if (!value) return Walk::invalid;
    if (value->start_offset() != at) return Walk::other_layout;
    if (!decode_entry(*value, record)) return Walk::invalid;
    if (!emit(text, record)) return Walk::done;
    previous.assign(text);
    at = value->end_offset();
  }
}

// The earlier book by the reading rules in full: any layout, the array forms,
// names in any order (a repeated name: the last counts). Every record is
// checked before the first is handed on; false when the book is invalid.
template <class Emit>
bool walk_any_layout(std::string_view bytes, Emit&& emit) {
  json::Parser parser;
  auto root = parser.parse(bytes);
  if (!root) return false;
  uint32_t version = 0;
  std::vector<std::pair<std::string_view, json::View>> files;
  auto st = json::read_record(*root, BOOK_SHAPE, [&](size_t i, json::View f) -> json::ParseStatus {
    if (i == 0) return json::decode(f, version);
    if (!f.is_object()) return std::unexpected(f.invalid_type("a map"));
    files.clear();
    for (json::Member m : f.members()) files.emplace_back(m.name(), m.value);
    return {};
  });
  if (!st || version != 1) return false;
  RecordView record;
  for (const auto& [name, value] : files)
    if (!decode_entry(value, record)) return false;
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < files.size(); ++i) {
    if (i + 1 < files.size() && files[i + 1].first == files[i].first) continue;  // the last of a name counts
    (void)decode_entry(files[i].second, record);
    if (!emit(files[i].first, record)) return true;
  }
  return true;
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

void intake_add(IntakeTally& into, const IntakeTally& from) {
  for (auto member : {&IntakeTally::seen, &IntakeTally::rows, &IntakeTally::agent_rows, &IntakeTally::events,
                      &IntakeTally::wrapper, &IntakeTally::meta, &IntakeTally::sidechain, &IntakeTally::non_message,
                      &IntakeTally::non_human, &IntakeTally::empty_text, &IntakeTally::replay,
                      &IntakeTally::unreferenced, &IntakeTally::throwaway, &IntakeTally::errors}) {
    IntakeTally::add(into.*member, (from.*member).load(std::memory_order_relaxed));
  }
  std::optional<std::string> first = from.first_error();
  std::lock_guard guard(into.lock_);
  if (!into.first_error_) into.first_error_ = std::move(first);
}

ReadCause note_unreadable_source(IntakeTally& tally, std::string_view agent, const std::filesystem::path& path,
                                 const Error& error) {
  SourceIssue issue = io_error_code(agent, path, error);
  // A source held for moving is skipped, as one the walk found in that form.
  if (displacement_of(error))
    warn_source_skip(agent, path, issue.reason);
  else
    warn_source(agent, path, "cannot read " + display_path(path) + ": " + issue.reason);
  IntakeTally::add(tally.seen);
  intake_note(tally, "cannot read: " + error.to_string());
  return ReadCause{std::move(issue.kind), std::move(issue.reason)};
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
  // A missing, unreadable or over-long file counts as empty, like a malformed one.
  std::optional<std::string> earlier;
  if (auto bytes = read_file_guarded(path, INTAKE_STATS_LIMIT); bytes && *bytes) earlier = std::move(**bytes);

  std::vector<IntakeEntry> drained;
  {
    auto& list = intake_list();
    std::lock_guard guard(list.lock);
    drained.swap(list.entries);
  }

  std::map<std::string, AgentIntakeTotals> totals;
  std::vector<FreshRecord> fresh;
  fresh.reserve(drained.size());
  for (IntakeEntry& entry : drained) {
    const IntakeTally& t = *entry.tally;
    FreshRecord rec;
    rec.agent = entry.agent;
    rec.key = std::move(entry.key);
    rec.counts.seen = load(t.seen);
    rec.counts.rows = load(t.rows);
    rec.counts.agent_rows = load(t.agent_rows);
    rec.counts.events = load(t.events);
    rec.counts.errors = load(t.errors);
    uint64_t skipped = 0;
    // In ascending order of the names, as the record lists them.
    const std::pair<std::string_view, const std::atomic<uint64_t>*> skip_counters[] = {
        {"empty_text", &t.empty_text},   {"meta", &t.meta},     {"non_human", &t.non_human},
        {"non_message", &t.non_message}, {"replay", &t.replay}, {"sidechain", &t.sidechain},
        {"throwaway", &t.throwaway},     {"unreferenced", &t.unreferenced}, {"wrapper", &t.wrapper}};
    for (const auto& [name, counter] : skip_counters) {
      uint64_t n = load(*counter);
      skipped += n;
      if (n) rec.counts.skips.emplace_back(name, n);
    }
    rec.first_error = t.first_error();

    AgentIntakeTotals& sum = totals[entry.agent];
    sum.files += 1;
    sum.seen += rec.counts.seen;
    sum.rows += rec.counts.rows;
    sum.agent_rows += rec.counts.agent_rows;
    sum.events += rec.counts.events;
    sum.skipped += skipped;
    sum.errors += rec.counts.errors;

    if (entry.legacy_id) {
      FreshRecord gone;
      gone.id = std::move(*entry.legacy_id);
      gone.tombstone = true;
      fresh.push_back(std::move(gone));
    }
    rec.id = std::move(entry.id);
    fresh.push_back(std::move(rec));
    entry.tally.reset();
  }
  // Within a name in registration order, and the last one counts: a later
  // read replaces an earlier one whole (counts never add up across runs), and
  // a removal under a legacy name removes what came before it.
  std::stable_sort(fresh.begin(), fresh.end(), [](const FreshRecord& a, const FreshRecord& b) { return a.id < b.id; });
  size_t kept = 0;
  for (size_t i = 0; i < fresh.size(); ++i) {
    if (i + 1 < fresh.size() && fresh[i + 1].id == fresh[i].id) continue;
    if (kept != i) fresh[kept] = std::move(fresh[i]);
    ++kept;
  }
  fresh.resize(kept);

  // The earlier records are merged in while they are read, not gathered
  // first. Should the book turn out to break the reading rules part way, the
  // write starts again without them; in another layout than this writer's it
  // starts again with the full reading.
  enum class Source { own_layout, any_layout, none };
  for (Source source = earlier ? Source::own_layout : Source::none;;) {
    auto writer = AtomicFileWriter::create(path, 0);
    if (!writer) return std::unexpected(std::move(writer).error());
    BookWriter book(std::move(*writer), fresh);
    Status status;
    auto emit = [&](std::string_view name, const RecordView& record) {
      status = book.earlier(name, record);
      return status.has_value();
    };
    if (source == Source::own_layout) {
      const Walk walk = walk_own_layout(*earlier, emit);
      if (walk != Walk::done) {
        source = walk == Walk::other_layout ? Source::any_layout : Source::none;
        continue;
      }
    } else if (source == Source::any_layout && !walk_any_layout(*earlier, emit)) {
      source = Source::none;
      continue;
    }
    if (!status) return std::unexpected(std::move(status).error());
    if (auto st = book.finish(); !st) return std::unexpected(std::move(st).error());
    return totals;
  }
}

}  // namespace quorl
