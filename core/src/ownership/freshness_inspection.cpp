/*
 * Decides whether this process may write the derived files of a data directory, judging by the
 * lock files found there. Candidates are read one by one, claims of vanished processes are reaped
 * on the way, this process's own claim is then taken out, and what is left yields silence or a
 * refusal text. Claim lines are parsed strictly because a file may be removed on the strength of
 * them, while daemon records are split loosely into fields. A file can disappear between the
 * listing and a read, so both kinds of read allow for its absence.
 */
#include "ownership/freshness_inspection.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>
#include <vector>

#include "fs/dir_listing.h"
#include "fs/state_files.h"
#include "ingest_cache/writer_identity.h"
#include "ownership/adoption_claim.h"
#include "ownership/owner_record.h"
#include "printable.h"
#include "text.h"

namespace quorl::ownership {

namespace {

constexpr std::string_view CLAIM_STATE = "derived-adoption";
constexpr std::string_view LEGACY_PREFIX = "legacy or ambiguous freshness-daemon ownership is present (";

// The owner token of the daemon that started this engine, when usable.
std::optional<std::string> owner_token() {
  // An unset variable and a value that is not a well-formed token give the same result, and a
  // versioned daemon record is then refused as not authorized.
  const char* value = std::getenv(OWNER_TOKEN_ENV);
  if (!value || !check_lock_token(value)) return std::nullopt;
  return std::string(value);
}

// What a claim writer killed before its record was whole may have left under
// a claim name (earlier versions wrote the record into the new file in
// place): nothing, or the beginning of a record line.
bool cut_short_claim(std::string_view name, std::string_view bytes) {
  // The comparison runs both ways: "state=der" is a beginning of HEAD, and "state=derived-adoption
  // pid=12" begins with it. An empty file matches too, because every text starts with the empty
  // one. A line feed means that the line was finished, so such a file is not cut short.
  constexpr std::string_view HEAD = "state=derived-adoption pid=";
  return (name == LEGACY_CLAIM_FILE || name == V2_CLAIM_FILE) && bytes.find('\n') == std::string_view::npos &&
         (HEAD.starts_with(bytes) || bytes.starts_with(HEAD));
}

struct Counted {
  std::string name;
  std::filesystem::path path;
  bool cut_short = false;
};

}  // namespace

bool is_writer_build_id(std::string_view text) {
  return text.size() == 20 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_freshness_candidate_name(std::string_view name) {
  if (name == LEGACY_CLAIM_FILE) return true;
  constexpr std::string_view head = ".indexd.v", tail = ".lock";
  // The size test demands at least one digit. ".indexd.v.lock" is head and tail alone, 9 + 5
  // characters, and without the test all_of would accept its empty run of digits.
  if (!name.starts_with(head) || !name.ends_with(tail) || name.size() <= head.size() + tail.size()) return false;
  std::string_view digits = name.substr(head.size(), name.size() - head.size() - tail.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Stricter than parse_lock_owner: the five keys must each occur once with a value, and no other
// word may appear. inspect_freshness_ownership reaps a file only after this parser has accepted
// it, so loosening it widens what can be removed.
std::optional<ParsedLockOwner> parse_adoption_claim_record(std::string_view bytes) {
  auto line = record_line(bytes);
  if (!line) return std::nullopt;

  constexpr std::array<std::string_view, 5> KEYS{"state", "pid", "start", "writer", "token"};
  std::array<std::optional<std::string_view>, 5> values;
  bool bad = false;
  for_each_ascii_word(*line, [&](std::string_view field) {
    size_t eq = field.find('=');
    // `!(bad = true)` sets the flag and yields false, which ends the walk over the words.
    if (eq == std::string_view::npos || eq + 1 == field.size()) return !(bad = true);
    auto key = std::find(KEYS.begin(), KEYS.end(), field.substr(0, eq));
    if (key == KEYS.end()) return !(bad = true);
    auto& slot = values[static_cast<size_t>(key - KEYS.begin())];
    if (slot) return !(bad = true);
    slot = field.substr(eq + 1);
    return true;
  });
  if (bad || std::any_of(values.begin(), values.end(), [](const auto& v) { return !v; })) return std::nullopt;
  if (*values[0] != CLAIM_STATE || !is_writer_build_id(*values[3]) || !check_lock_token(*values[4]))
    return std::nullopt;
  // The lock parser reads the same bytes again to check the pid range and turn the pid into a
  // number.
  auto owner = parse_lock_owner(bytes);
  if (!owner || !owner->start) return std::nullopt;
  return owner;
}

std::expected<FreshnessDaemonRecord, std::string> read_freshness_daemon_record(const std::filesystem::path& path,
                                                                              std::string_view name) {
  const std::string prefix = "freshness-daemon owner " + std::string(name);
  auto bytes = read_file_guarded(path, OWNERSHIP_READ_LIMIT);
  if (!bytes) return std::unexpected(prefix + " is unreadable: " + cannot_read_error(path, bytes.error()).message());
  if (!*bytes) return std::unexpected(prefix + " disappeared during legacy adoption");
  std::string_view text = **bytes;
  // Unlike a claim, a daemon record may spread its fields over several lines; only the last byte
  // has to be a line feed.
  if (text.empty() || text.back() != '\n' || !is_valid_utf8(text)) return std::unexpected(prefix + " is malformed");
  FreshnessDaemonRecord fields;
  std::optional<std::string> problem;
  for_each_ascii_word(text, [&](std::string_view field) {
    size_t eq = field.find('=');
    if (eq == std::string_view::npos) {
      problem = prefix + " is malformed";
      return false;
    }
    // The split is at the first '=', so "a=b=c" gives the key "a" and the value "b=c". A repeated
    // key is an error even when both values agree.
    if (!fields.emplace(std::string(field.substr(0, eq)), std::string(field.substr(eq + 1))).second) {
      problem = prefix + " has duplicate fields";
      return false;
    }
    return true;
  });
  if (problem) return std::unexpected(std::move(*problem));
  return fields;
}

std::optional<std::string> inspect_freshness_ownership(const std::filesystem::path& data_dir) {
  auto names = list_directory_names(data_dir);
  if (!names) {
    if (names.error().kind() == ErrorKind::not_found) return std::nullopt;
    return "cannot inspect freshness-daemon ownership in " + display_path(data_dir) + ": " + names.error().to_string();
  }

  std::vector<Counted> counted;
  for (std::string& name : *names) {
    if (!is_freshness_candidate_name(name)) continue;
    std::filesystem::path path = data_dir / name;
    auto snap = read_lock_file(path);
    if (!snap) {
      // A file that vanished since the listing no longer counts. Other failures, such as a
      // symbolic link under a candidate name, refuse instead of being passed over.
      if (snap.error().kind() == ErrorKind::not_found) continue;
      return "cannot inspect freshness-daemon owner " + display_path(path) + ": " + snap.error().to_string();
    }
    if (auto claim = parse_adoption_claim_record(snap->bytes); claim && lock_owner_gone(*claim)) {
      // When the reap does not succeed, the file is counted and judged like that of a live owner.
      if (reap_lock_file(path, *snap)) continue;
    }
    // Worked out before `name` is moved into the list.
    const bool cut_short = cut_short_claim(name, snap->bytes);
    counted.push_back({std::move(name), std::move(path), cut_short});
  }
  if (counted.empty()) return std::nullopt;
  // Gives the names in the refusal a fixed order, whatever order the directory listing had.
  std::sort(counted.begin(), counted.end(), [](const Counted& a, const Counted& b) { return a.name < b.name; });

  const std::string own = ingest_cache::current_cache_writer_build_id();
  if (auto token = own_claim_token()) {
    // State, writer and token must all match, so a claim by another engine of the same build stays
    // counted because its token differs. A file that cannot be read again stays as well, which
    // leans towards refusing.
    std::erase_if(counted, [&](const Counted& c) {
      if (c.name != LEGACY_CLAIM_FILE && c.name != V2_CLAIM_FILE) return false;
      auto record = read_freshness_daemon_record(c.path, c.name);
      if (!record) return false;
      auto field = [&](std::string_view key) {
        auto it = record->find(key);
        return it == record->end() ? std::optional<std::string_view>() : std::optional<std::string_view>(it->second);
      };
      return field("state") == CLAIM_STATE && field("writer") == std::string_view(own) &&
             field("token") == std::string_view(*token);
    });
  }

  if (counted.empty()) return std::nullopt;
  // Such a file names no process, so it is never reaped: say which file it is
  // and when it may go.
  if (counted.size() == 1 && counted.front().cut_short)
    return "freshness-daemon owner " + counted.front().name +
           " is empty or cut short; remove it if no freshness daemon is running";
  // A lone legacy file refuses whatever record it holds; only a single versioned record goes on to
  // be compared by writer and token.
  if (counted.size() >= 2 || counted.front().name == LEGACY_CLAIM_FILE) {
    std::string out(LEGACY_PREFIX);
    for (size_t i = 0; i < counted.size(); ++i) {
      if (i) out += ", ";
      out += counted[i].name;
    }
    out += ')';
    return out;
  }
  const Counted& only = counted.front();
  const std::string prefix = "freshness-daemon owner " + only.name;
  auto record = read_freshness_daemon_record(only.path, only.name);
  if (!record) return std::move(record).error();
  auto writer = record->find("writer");
  if (writer == record->end() || writer->second != own) return prefix + " belongs to a different writing build";
  auto authorised = owner_token();
  if (!authorised) return prefix + " is not authorized for this derived write";
  auto token = record->find("token");
  if (token == record->end() || token->second != *authorised) return prefix + " belongs to a different writing generation";
  return std::nullopt;
}

}  // namespace quorl::ownership
