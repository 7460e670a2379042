/*
 * Turns one conversation's mail records into subagent result events. The messages directory is
 * probed and listed first, then each listed file is read, parsed and decoded in turn, and only
 * mail whose sender names a task yields an event. Problems from all of these steps go into the
 * caller's issue list, and the final answer is whether this call added any. Timestamp decoding is
 * shared with callers outside through json_timestamp_ms.
 */
#include "ingest/antigravity/mail.h"

#include <sys/stat.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "fs/path_components.h"
#include "fs/source_text.h"
#include "ingest/antigravity/transcript.h"
#include "ingest/helpers.h"
#include "ingest/tree_walk.h"
#include "intake.h"
#include "json/reader.h"
#include "printable.h"
#include "text.h"

namespace quorl::ingest::antigravity {
namespace {

using json::FieldSpec;
using json::ParseStatus;
using json::RecordShape;
using json::View;

// A mail record: one JSON object per file. Every field may be missing or
// null; a field given twice or of another type makes the record undecodable.
//   id             string   the event's call id
//   sender         string   "{conversation}/task-{n}" for a subagent task
//   content        string   the mail text
//   timestamp      any      RFC 3339 text, or seconds or milliseconds
//   renderDetails  object   {messageTitle: string}, the title shown
constexpr std::array<FieldSpec, 5> MAIL_FIELDS{{{"id"}, {"sender"}, {"content"}, {"timestamp"}, {"renderDetails"}}};
constexpr RecordShape MAIL_SHAPE{.name = "Mail", .fields = MAIL_FIELDS, .array_form = false};
constexpr std::array<FieldSpec, 1> RENDER_DETAILS_FIELDS{{{"messageTitle"}}};
constexpr RecordShape RENDER_DETAILS_SHAPE{.name = "RenderDetails", .fields = RENDER_DETAILS_FIELDS,
                                           .array_form = false};

constexpr uint64_t TITLE_CHARS = 200;

// The string views own nothing: they borrow from the file's text or the parser's memory, so a Mail
// is used up before the next file is parsed.
struct Mail {
  std::optional<std::string_view> id, sender, content, title;
  std::optional<View> timestamp;
};

// The index follows the order of MAIL_FIELDS, so reordering that table means reordering these
// cases; the default case is renderDetails. A null timestamp or renderDetails is left unset, as if
// missing.
ParseStatus read_mail(View v, Mail& mail) {
  return json::read_record(v, MAIL_SHAPE, [&](size_t i, View f) -> ParseStatus {
    switch (i) {
      case 0: return json::decode(f, mail.id);
      case 1: return json::decode(f, mail.sender);
      case 2: return json::decode(f, mail.content);
      case 3:
        if (!f.is_null()) mail.timestamp = f;
        return {};
      default:
        if (f.is_null()) return {};
        return json::read_record(f, RENDER_DETAILS_SHAPE,
                                 [&](size_t, View title) -> ParseStatus { return json::decode(title, mail.title); });
    }
  });
}

// The listing of a messages directory: its regular ".json" files, nothing
// below it. Whatever could not be looked at, and anything else named like a
// record (a link, a directory), is reported and makes the read incomplete;
// the directory vanishing before it is listed does not.
class MailWalk final : public TreeVisitor {
 public:
  std::vector<std::filesystem::path> files;
  std::vector<SourceReadIssue> issues;

  // Only the messages directory itself is entered. A subdirectory named like "a.json" sits where a
  // record should be and is reported; others are passed over silently.
  bool enter(const TreeEntry& dir) override {
    if (dir.depth == 0) return true;
    if (record_name(dir.path)) issues.push_back(misplaced_source_issue(AGENT, dir.path, dir.metadata.mode, MAIL));
    return false;
  }

  void leaf(TreeEntry& entry) override {
    if (entry.depth != 1 || !record_name(entry.path)) return;
    if (S_ISREG(entry.metadata.mode)) {
      files.emplace_back(std::move(entry.path));
    } else {
      issues.push_back(misplaced_source_issue(AGENT, entry.path, entry.metadata.mode, MAIL));
    }
  }

  void problem(const std::string& path, uint32_t depth, const Error& error) override {
    if (depth == 0 && error.kind() == ErrorKind::not_found) return;
    issues.push_back(unreadable_source_issue(AGENT, path, "source-read-failed", error));
  }

 private:
  static constexpr std::string_view MAIL = "the mail record";

  static bool record_name(const std::string& path) {
    auto name = final_name_of(path);
    return name && name_extension(*name) == "json";
  }
};

// Expects a sender holding "/task-", which the caller has checked. The event keeps a shortened
// preview of the content, while output_chars and output_bytes measure the whole of it.
Event result_event(const Mail& mail, std::string_view sender, const std::filesystem::path& file,
                   std::string_view session) {
  // What follows the last slash: "abc/task-7" gives "task-7", which also serves as the name when
  // the title is missing or empty.
  const std::string_view child = sender.substr(sender.rfind('/') + 1);
  Event e;
  e.agent = AGENT;
  e.session = std::string(session);
  e.ts = mail.timestamp ? json_timestamp_ms(*mail.timestamp) : 0;
  e.kind = "subagent_result";
  e.name = mail.title && !mail.title->empty() ? truncate_chars(*mail.title, TITLE_CHARS) : std::string(child);
  e.input = std::string(child);
  e.input_chars = char_count(child);
  if (mail.content) {
    e.output = truncate_chars(*mail.content, PREVIEW_CHARS);
    e.output_chars = char_count(*mail.content);
    e.output_bytes = mail.content->size();
  }
  // Without an id the file's stem stands in, so "m1.json" gives "m1"; an id that is present but
  // empty is kept.
  if (mail.id)
    e.call_id = std::string(*mail.id);
  else
    e.call_id = lossy_utf8(name_stem(final_name(file).value_or("")));
  return e;
}

// Casting a double outside the int64_t range is undefined, so such values are clamped first. The
// upper test is >= because 2^63 itself is already one past the largest int64_t.
int64_t saturating_ms(double x) {
  if (std::isnan(x)) return 0;
  constexpr double LIMIT = 9223372036854775808.0;  // 2^63
  if (x >= LIMIT) return std::numeric_limits<int64_t>::max();
  if (x <= -LIMIT) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

// The whole text must be a number: "12abc" and empty text give nothing. from_chars refuses a
// leading plus, so one is dropped, but "+-5" keeps its plus and is refused. It does accept "inf"
// and "nan", which saturating_ms handles later.
std::optional<double> parse_decimal(std::string_view text) {
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  double x = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), x);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return x;
}

}  // namespace

// Text is tried as RFC 3339 first; a result of 0 counts as no match and falls through to the
// decimal reading. Whatever cannot be read gives 0.
int64_t json_timestamp_ms(View value) {
  double x = 0;
  if (auto s = value.get_string()) {
    if (int64_t ms = rfc3339_to_ms(*s); ms != 0) return ms;
    auto parsed = parse_decimal(trim_white_space(*s));
    if (!parsed) return 0;
    x = *parsed;
  } else if (auto n = value.get_f64()) {
    x = *n;
  } else {
    return 0;
  }
  // Positive values below 1e11 are taken as seconds: 1700000000 becomes 1700000000000, while
  // 1700000000000 is already milliseconds and stays. Zero and negative values are not scaled.
  if (x > 0 && x < 1e11) x *= 1000;
  return saturating_ms(x);
}

// Returns true when nothing went wrong, including when there is no messages directory. On false,
// events may still hold rows from the records that did decode, so the caller must decide whether
// to use them.
bool read_antigravity_mail(const std::filesystem::path& dir, std::string_view session, std::vector<Event>& events,
                           std::vector<SourceReadIssue>& issues) {
  DirChain messages = probe_dir_chain(dir, ".system_generated", "messages");
  if (messages.issue) {
    issues.push_back(std::move(*messages.issue));
    return false;
  }
  if (!messages.dir) return true;

  MailWalk walk;
  walk_tree(*messages.dir, walk);
  // Counted before the walk's issues are added, so that a listing problem also makes the read
  // incomplete, while issues the caller already held do not.
  const size_t issues_before = issues.size();
  issues.insert(issues.end(), std::make_move_iterator(walk.issues.begin()), std::make_move_iterator(walk.issues.end()));

  json::Parser parser;
  for (const std::filesystem::path& file : walk.files) {
    // Registered and counted as seen before the read, so a file that cannot be read still shows in
    // the tally.
    IntakeTallyRef tally = intake_register(AGENT, lossy_utf8(file.native()), file_stamp(file));
    IntakeTally::add(tally->seen);
    auto read = read_source_file(file);
    if (!read) {
      intake_note(*tally, "cannot read: " + read.error().to_string());
      issues.push_back(unreadable_source_issue(AGENT, file, "source-read-failed", read.error()));
      continue;
    }
    const std::string_view text = read->text();
    // A fresh Mail for each file, or a field missing here would keep the previous record's value.
    Mail mail;
    auto doc = parser.parse(text);
    ParseStatus st = doc ? read_mail(*doc, mail) : ParseStatus(std::unexpected(doc.error()));
    if (!st) {
      // A record that does not decode is no mail: what it said is unknown,
      // and the conversation's last good rows stand in for it.
      intake_note(*tally, st.error().to_string() + ": " + std::string(utf8_head(text, 80)));
      issues.push_back(unusable_source_issue(AGENT, file, st.error().to_string()));
      continue;
    }
    const std::string_view sender = mail.sender.value_or("");
    // Mail from any other sender, or with none, is valid but yields no event: it is tallied as
    // meta and leaves the read complete.
    if (sender.find("/task-") == std::string_view::npos) {
      IntakeTally::add(tally->meta);
      continue;
    }
    events.push_back(result_event(mail, sender, file, session));
    IntakeTally::add(tally->agent_rows);
    IntakeTally::add(tally->events);
  }
  return issues.size() == issues_before;
}

}  // namespace quorl::ingest::antigravity
