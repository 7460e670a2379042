/*
 * Parses a session file into entries, chooses one branch of them and replays it root first into
 * messages and tool events. SessionReader carries the current model and the next turn number from
 * entry to entry, so entries must reach it in branch order. Its finish then moves the gathered
 * messages out and stamps the file-wide project, session and parent on them. Entries off the
 * branch are tallied and otherwise ignored.
 */
#include "ingest/pi/session.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fs/path_components.h"
#include "fs/source_text.h"
#include "ingest/helpers.h"
#include "ingest/pi/entries.h"
#include "ingest/pi/events.h"
#include "ingest/source_names.h"
#include "model.h"
#include "text.h"

namespace quorl::ingest::pi {
namespace {

constexpr std::string_view AGENT = "pi";

using IdIndex = std::unordered_map<std::string_view, uint32_t>;

// The session's id and its project label, from the first "session" entry,
// else from the file's name and its directory.
struct SessionIdentity {
  std::string session;
  std::string project;
};

// A project directory's name encodes the working directory with "-" for
// "/": "--home-me-work--" is home/me/work.
std::string project_from_dir_name(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.parent_path();
  const std::string name = lossy_utf8(final_name(dir).value_or(""));
  const size_t first = name.find_first_not_of('-');
  // An empty name or one of dashes alone has no project in it; identify then falls back to the
  // agent's name.
  if (first == std::string::npos) return {};
  // In "--home-me-work--" the first other character is at 2 and the last at 13, so 13 + 1 - 2 = 12
  // characters are kept.
  std::string project = name.substr(first, name.find_last_not_of('-') + 1 - first);
  std::replace(project.begin(), project.end(), '-', '/');
  return project;
}

SessionIdentity identify(const PiEntries& entries, const std::filesystem::path& path) {
  SessionIdentity out;
  auto header = std::find_if(entries.entries.begin(), entries.entries.end(),
                             [](const Entry& e) { return e.type == EntryType::session; });
  const Entry* session = header == entries.entries.end() ? nullptr : &*header;
  // Id and working directory fall back separately: a header with an id but no cwd still names the
  // session, while the project comes from the directory.
  if (session && session->id) {
    out.session = std::string(*session->id);
  } else {
    out.session = lossy_utf8(name_stem(final_name(path).value_or("")));
  }
  // A cwd of white space alone counts as absent; any other is stored as written, untrimmed.
  if (session && session->cwd && !trim_white_space(*session->cwd).empty()) {
    out.project = std::string(*session->cwd);
  } else {
    out.project = project_from_dir_name(path);
    if (out.project.empty()) out.project = std::string(AGENT);
  }
  return out;
}

// The branch that ends at the last entry with an id, root first: positions
// in `entries`. Without such an entry, every entry in file order.
std::vector<uint32_t> choose_branch(const std::vector<Entry>& entries, const IdIndex& index) {
  const auto n = static_cast<uint32_t>(entries.size());
  std::vector<uint32_t> branch;
  // The value n stands for "no leaf found", as no position reaches it.
  uint32_t leaf = n;
  for (uint32_t i = n; i-- > 0;) {
    const Entry& e = entries[i];
    // The header's id must not make it the leaf: in a file where nothing else has an id, the
    // branch would otherwise end at the header and lose every message.
    if (e.id && e.type != EntryType::session) {
      leaf = i;
      break;
    }
  }
  if (leaf == n) {
    branch.resize(n);
    for (uint32_t i = 0; i < n; ++i) branch[i] = i;
    return branch;
  }
  // Marks entries already taken, so that a parent chain running in a circle ends instead of
  // looping. With a at 0, and b at 1 and c at 2 both children of a, the walk takes 2, then 0, and
  // the reversal gives {0, 2}; b stays off the branch.
  std::vector<bool> visited(n);
  for (uint32_t at = leaf; !visited[at];) {
    visited[at] = true;
    branch.push_back(at);
    const Entry& e = entries[at];
    if (!e.parent_id) break;
    auto parent = index.find(*e.parent_id);
    if (parent == index.end()) break;
    at = parent->second;
  }
  std::reverse(branch.begin(), branch.end());
  return branch;
}

// Replays the branch: call entry for each of its entries, then finish and take_events once, since
// both move the results out. The references passed in, and the identity's session text that tools_
// views, must outlive the reader.
class SessionReader {
 public:
  SessionReader(const PiEntries& entries, const SessionIdentity& identity, std::span<const uint32_t> branch,
                const std::optional<std::string>& root_chat, json::Parser& parser, IntakeTally& tally)
      : entries_(entries),
        root_chat_(root_chat),
        parser_(parser),
        tally_(tally),
        tools_(entries, branch, identity.session, parser) {}

  void entry(const Entry& e) {
    IntakeTally::add(tally_.seen);
    switch (e.type) {
      case EntryType::model_change:
        // Changes only the running model: messages already built keep the one they have.
        if (e.sets_model) model_ = std::string(*e.sets_model);
        IntakeTally::add(tally_.meta);
        return;
      case EntryType::compaction: {
        std::string_view summary = decode_text(entries_.pieces, e.summary, parser_, scratch_);
        // A recap without text makes no message and takes no turn number.
        if (trim_white_space(summary).empty()) return IntakeTally::add(tally_.empty_text);
        IntakeTally::add(tally_.rows);
        build(std::string(summary), e.ts, true);
        return;
      }
      case EntryType::message: return message(e);
      default: IntakeTally::add(tally_.meta); return;
    }
  }

  std::vector<Message> finish(const SessionIdentity& identity) {
    // One text of each for the whole file, shared instead of copied.
    const SharedStr project(identity.project);
    const SharedStr session(identity.session);
    const SharedStr parent(root_chat_.value_or(std::string()));
    const SharedStr recap("recap");
    std::vector<Message> out;
    out.reserve(messages_.size());
    for (size_t i = 0; i < messages_.size(); ++i) {
      // Freezing consumes the raw message, so a second finish would find only moved-from ones.
      Message m = std::move(messages_[i]).freeze();
      m.project = project;
      m.session = session;
      m.parent = parent;
      if (recaps_[i]) {
        m.who = recap;
        m.model_source = recap;
      }
      out.push_back(std::move(m));
    }
    return out;
  }

  std::vector<Event> take_events() { return std::move(tools_.events); }

 private:
  void message(const Entry& e) {
    // A message entry without a message object is treated as having no role and lands in the
    // default case as non_human.
    switch (e.message ? e.role : Role::none) {
      case Role::user: {
        std::string_view text = decode_text(entries_.pieces, e.content, parser_, scratch_);
        // Each test returns with its own heading, blank text before injected text, so that no
        // entry is counted under two.
        if (trim_white_space(text).empty()) return IntakeTally::add(tally_.empty_text);
        if (is_injected_text(text)) return IntakeTally::add(tally_.wrapper);
        IntakeTally::add(tally_.rows);
        build(std::string(text), e.message_ts, false);
        return;
      }
      case Role::assistant:
        // Set before the reply is attached, because the message may take its model from here.
        if (e.model) model_ = std::string(*e.model);
        // A reply goes to the latest message, recap or not; before the first
        // there is nothing to attach it to.
        if (!messages_.empty()) {
          RawMessage& last = messages_.back();
          // Several assistant entries may follow one message; their texts gather in one reply and
          // the returned counts add up.
          last.reply_chars +=
              append_capped_text(last.reply, decode_text(entries_.pieces, e.content, parser_, scratch_));
          // Fills the model only for a message built before one was known. Later messages got
          // theirs in build, and a reply from another model does not replace it.
          if (last.model.empty()) last.model = model_;
        }
        // Tool events need no message to attach to, so calls made before the first message are
        // kept as well.
        tools_.tool_calls(e, tally_);
        IntakeTally::add(tally_.agent_rows);
        return;
      case Role::bash_execution:
        tools_.bash_execution(e, tally_);
        IntakeTally::add(tally_.agent_rows);
        return;
      // Tool results end here too; their content is not lost, as the constructor of tools_ has
      // already indexed them for their calls.
      default: IntakeTally::add(tally_.non_human); return;
    }
  }

  void build(std::string text, int64_t ts, bool recap) {
    RawMessage& m = messages_.emplace_back();
    m.agent = AGENT;
    m.ts = ts;
    // Turns count from 0 in branch order, and recaps take numbers like human messages do.
    m.turn = turn_++;
    m.text = std::move(text);
    m.model = model_;
    m.side = root_chat_.has_value();
    // Must grow in step with messages_, because finish pairs the two by position.
    recaps_.push_back(recap);
  }

  const PiEntries& entries_;
  const std::optional<std::string>& root_chat_;
  json::Parser& parser_;
  IntakeTally& tally_;
  PiToolEvents tools_;
  std::string model_;
  uint32_t turn_ = 0;
  std::vector<RawMessage> messages_;
  std::vector<bool> recaps_;
  std::string scratch_;
};

}  // namespace

ingest_cache::ParsedRead parse_pi_session(const std::filesystem::path& path,
                                          const std::optional<std::string>& root_chat, IntakeTally& tally) {
  ingest_cache::ParsedRead out;
  const auto name = utf8_final_name(path);
  // A path for which utf8_final_name gives nothing is read as plain text, whatever its ending.
  auto read = name && name->ends_with(".jsonl.gz") ? read_gzip_source_file(path) : read_source_file(path);
  if (!read) {
    out.cause = note_unreadable_source(tally, AGENT, path, read.error());
    out.outcome = ReadOutcome::Skipped;
    return out;
  }

  // Kept from file to file on each worker, like the read buffer: parsing
  // allocates only for a file larger than all before it.
  thread_local json::Parser parser;
  thread_local PiEntries entries;
  read_pi_entries(read->text(), parser, tally, entries);
  // Not one line is an entry: the file is no session, and its last good
  // rows stand in for it.
  if (entries.entries.empty() && entries.first_error) {
    out.outcome = ReadOutcome::Invalid;
    out.cause = unusable_source(AGENT, path, std::move(*entries.first_error));
    return out;
  }
  const SessionIdentity identity = identify(entries, path);

  IdIndex index;
  index.reserve(entries.entries.size());
  for (uint32_t i = 0; i < entries.entries.size(); ++i) {
    // Of entries sharing an id the last wins, so a parentId leads to the latest of them. The keys
    // are views, so the entries must stay unchanged while the index is in use.
    if (const auto& id = entries.entries[i].id) index.insert_or_assign(*id, i);
  }
  const std::vector<uint32_t> branch = choose_branch(entries.entries, index);
  // A branch holds no entry twice, so this cannot wrap. Of 10 entries with 7 on the branch, 3 are
  // counted here as seen and the reader counts the other 7.
  const uint64_t off_branch = entries.entries.size() - branch.size();
  IntakeTally::add(tally.seen, off_branch);
  IntakeTally::add(tally.unreferenced, off_branch);

  SessionReader reader(entries, identity, branch, root_chat, parser, tally);
  for (uint32_t at : branch) reader.entry(entries.entries[at]);
  out.messages = reader.finish(identity);
  out.events = reader.take_events();
  out.outcome = ReadOutcome::Complete;
  return out;
}

// Uses a parser and buffers of its own, so it does not disturb the ones parse_pi_session keeps on
// the thread. The text is copied out before those locals go away.
std::string pi_content_text(std::optional<json::View> content) {
  if (!content) return {};
  std::vector<std::string_view> pieces;
  const TextRef text = content_text_ref(*content, pieces);
  json::Parser parser;
  std::string scratch;
  return std::string(decode_text(pieces, text, parser, scratch));
}

}  // namespace quorl::ingest::pi
