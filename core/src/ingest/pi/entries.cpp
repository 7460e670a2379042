/*
 * Reads a JSON Lines session in one pass and decodes its longer texts only on request. Each parsed
 * line fills one entry with the fields its type and message role call for; texts go undecoded into
 * a shared list and are referred to by index ranges, and tool calls go into a list of their own.
 * Short strings stay views of the file's text where possible and are otherwise copied into
 * `owned`. The parser is reused from line to line, so an entry takes what it needs before the next
 * line is parsed.
 */
#include "ingest/pi/entries.h"

#include <cstring>
#include <functional>

#include "fs/source_text.h"
#include "text.h"

namespace quorl::ingest::pi {
namespace {

// Whether `inner` lies within `outer`'s bytes.
bool within(std::string_view inner, std::string_view outer) {
  // The two views may belong to different buffers, where the built-in `<=` on pointers gives no
  // specified result; std::less_equal guarantees a total order.
  std::less_equal<const char*> le;
  return le(outer.data(), inner.data()) && le(inner.data() + inner.size(), outer.data() + outer.size());
}

bool is_blank(std::string_view line) {
  if (line.empty()) return true;
  // A shortcut for the usual line: one that starts with a brace cannot be blank, so it is not
  // trimmed.
  if (line.front() == '{') return false;
  return trim_white_space(line).empty();
}

std::optional<std::string_view> string_of(const std::optional<json::View>& v) {
  return v ? v->get_string() : std::nullopt;
}

// The literal must still have both quotes, so at least 2 bytes: `"ab"` has size 4 and gives the 2
// bytes from offset 1.
std::string_view text_of_literal(std::string_view literal) { return literal.substr(1, literal.size() - 2); }

bool has_escape(std::string_view literal) { return std::memchr(literal.data(), '\\', literal.size()) != nullptr; }

void append_literal(std::string& out, std::string_view literal, json::Parser& parser) {
  if (!has_escape(literal)) {
    out += text_of_literal(literal);
    return;
  }
  // The literal was read once already: it parses, and alone it is a document.
  if (auto doc = parser.parse(literal)) {
    if (auto s = doc->get_string()) out += *s;
  }
}

EntryType entry_type(std::string_view type) {
  if (type == "message") return EntryType::message;
  if (type == "session") return EntryType::session;
  if (type == "model_change") return EntryType::model_change;
  if (type == "compaction") return EntryType::compaction;
  return EntryType::other;
}

Role role_of(std::string_view role) {
  if (role == "assistant") return Role::assistant;
  if (role == "toolResult") return Role::tool_result;
  if (role == "user") return Role::user;
  if (role == "bashExecution") return Role::bash_execution;
  return Role::other;
}

// The text literals of a content value, appended to `pieces`; on_call(index,
// block) for each {"type":"toolCall"} block, `index` counting every element.
template <class OnCall>
TextRef scan_content(json::View content, std::vector<std::string_view>& pieces, OnCall&& on_call) {
  // The range starts at the current end of `pieces` and must stay contiguous, so `on_call` must
  // not append to `pieces` itself.
  TextRef t{static_cast<uint32_t>(pieces.size()), 0};
  if (content.is_string()) {
    pieces.push_back(content.raw());
    t.count = 1;
    return t;
  }
  if (!content.is_array()) return t;
  uint32_t index = 0;
  for (json::View block : content.elements()) {
    // Taken before any element is skipped, so in an array of a text, a number and a tool call the
    // call gets position 2.
    const uint32_t at = index++;
    if (!block.is_object()) continue;
    auto type = string_of(block.find("type"));
    if (type == "text") {
      // Empty texts are left out, and so is the line feed that would join them.
      auto text = block.find("text");
      if (text && text->is_string() && text->raw().size() > 2) {
        pieces.push_back(text->raw());
        ++t.count;
      }
    } else if (type == "toolCall") {
      on_call(at, block);
    }
  }
  return t;
}

void no_calls(uint32_t, json::View) {}

class EntryReader {
 public:
  EntryReader(std::string_view text, PiEntries& out) : text_(text), out_(out) {}

  void entry(json::View v, uint64_t line) {
    // Added before the value is checked, so a line holding a number or an array still has its
    // entry, with `object` false.
    Entry& e = out_.entries.emplace_back();
    e.line = line;
    if (!v.is_object()) return;
    e.object = true;
    // Keys may come in any order, so the values are gathered first and interpreted once the type
    // is known; a repeated key overwrites the earlier value.
    std::optional<json::View> type, id, parent, ts, cwd, model_id, model, summary, message;
    for (json::Member m : v.members()) {
      const std::string_view k = m.name();
      if (k == "type") type = m.value;
      else if (k == "id") id = m.value;
      else if (k == "parentId") parent = m.value;
      else if (k == "timestamp") ts = m.value;
      else if (k == "message") message = m.value;
      else if (k == "cwd") cwd = m.value;
      else if (k == "modelId") model_id = m.value;
      else if (k == "model") model = m.value;
      else if (k == "summary") summary = m.value;
    }
    if (auto t = string_of(type)) e.type = entry_type(*t);
    e.id = keep(string_of(id));
    e.parent_id = keep(string_of(parent));
    if (auto t = string_of(ts)) e.ts = rfc3339_to_ms(*t);
    switch (e.type) {
      case EntryType::session: e.cwd = keep(string_of(cwd)); break;
      // A "modelId" that is there decides, whatever its value.
      case EntryType::model_change: e.sets_model = keep(string_of(model_id ? model_id : model)); break;
      case EntryType::compaction:
        if (summary && summary->is_string()) e.summary = literal(*summary);
        break;
      default: break;
    }
    // Tool results are gathered from entries of any type.
    if (message && message->is_object()) read_message(*message, e);
  }

 private:
  void read_message(json::View v, Entry& e) {
    e.message = true;
    std::optional<json::View> role, content, ts, model, call_id, is_error, command, output, exit_code, cancelled;
    for (json::Member m : v.members()) {
      const std::string_view k = m.name();
      if (k == "role") role = m.value;
      else if (k == "content") content = m.value;
      else if (k == "timestamp") ts = m.value;
      else if (k == "model") model = m.value;
      else if (k == "toolCallId") call_id = m.value;
      else if (k == "isError") is_error = m.value;
      else if (k == "command") command = m.value;
      else if (k == "output") output = m.value;
      else if (k == "exitCode") exit_code = m.value;
      else if (k == "cancelled") cancelled = m.value;
    }
    if (auto r = string_of(role)) e.role = role_of(*r);
    // A string time decides even when it does not parse; any other value
    // leaves the entry's.
    auto message_ts = string_of(ts);
    e.message_ts = message_ts ? rfc3339_to_ms(*message_ts) : e.ts;
    switch (e.role) {
      case Role::user:
        if (content) e.content = scan_content(*content, out_.pieces, no_calls);
        break;
      case Role::assistant: {
        if (auto m = string_of(model); m && !m->empty()) e.model = keep(m);
        // The calls of one message form a run in `calls`: with 4 calls stored before and 2 blocks
        // found here, first_call is 4 and call_count is 2.
        e.first_call = static_cast<uint32_t>(out_.calls.size());
        if (content) e.content = scan_content(*content, out_.pieces, [&](uint32_t at, json::View b) { call(at, b); });
        e.call_count = static_cast<uint32_t>(out_.calls.size()) - e.first_call;
        break;
      }
      case Role::tool_result:
        e.tool_call_id = keep(string_of(call_id));
        if (is_error) {
          // An "isError" that is not a boolean leaves `ok` unset, which differs from a success.
          if (auto b = is_error->get_bool()) e.ok = !*b;
        }
        if (content) e.content = scan_content(*content, out_.pieces, no_calls);
        break;
      case Role::bash_execution: {
        if (command && command->is_string()) e.command = literal(*command);
        if (output && output->is_string()) e.output = literal(*output);
        // Only a literal true counts as cancelled. Exit code 0 then gives false, exit code 0
        // without the key gives true, and without a usable exit code `ok` stays unset even for a
        // cancelled command.
        const bool not_cancelled = !(cancelled && cancelled->get_bool() == true);
        // Only an integer literal within the signed 64-bit range is an exit code.
        if (exit_code && exit_code->is_integer()) {
          if (auto code = exit_code->get_i64()) e.ok = *code == 0 && not_cancelled;
        }
        break;
      }
      default: break;
    }
  }

  void call(uint32_t at, json::View b) {
    ToolCallBlock& call = out_.calls.emplace_back();
    call.block = at;
    // A blank id is no id: the call gets a generated one.
    if (auto id = string_of(b.find("id")); id && !trim_white_space(*id).empty()) call.id = keep(id);
    call.name = keep(string_of(b.find("name")));
    if (auto args = b.find("arguments")) call.input = tool_input_summary(*args);
  }

  TextRef literal(json::View s) {
    out_.pieces.push_back(s.raw());
    return TextRef{static_cast<uint32_t>(out_.pieces.size() - 1), 1};
  }

  // A decoded string outlives the parser's next document only when it is a
  // view of the file's text; one that held escapes is copied.
  std::optional<std::string_view> keep(std::optional<std::string_view> s) {
    if (!s || within(*s, text_)) return s;
    // `owned` is a deque because appending to it never moves the strings already there; in a
    // vector, growth could move a short string's bytes and leave earlier views dangling.
    return std::string_view(out_.owned.emplace_back(*s));
  }

  std::string_view text_;
  PiEntries& out_;
};

}  // namespace

void read_pi_entries(std::string_view text, json::Parser& parser, IntakeTally& tally, PiEntries& out) {
  // Clearing also drops the strings that earlier entries may view, so nothing taken from the
  // previous file's result may be used after this.
  out.entries.clear();
  out.pieces.clear();
  out.calls.clear();
  out.owned.clear();
  out.first_error.reset();
  EntryReader reader(text, out);
  for_each_source_line(text, [&](std::string_view line, uint64_t index) {
    if (is_blank(line)) return;
    auto doc = parser.parse(line, json::Input::valid_utf8);
    if (!doc) {
      IntakeTally::add(tally.seen);
      std::string error = doc.error().to_string();
      intake_note(tally, error + ": " + std::string(utf8_head(line, 80)));
      // Moved only after the note above has used it; the other way round the note would lose its
      // message.
      if (!out.first_error) out.first_error = std::move(error);
      return;
    }
    reader.entry(*doc, index);
  });
}

TextRef content_text_ref(json::View content, std::vector<std::string_view>& pieces) {
  return scan_content(content, pieces, no_calls);
}

// A result that views `scratch` holds only until `scratch` is next changed, so a caller that needs
// two texts at once uses two buffers or copies the first. The literals `"a"` and `"b"` give a, a
// line feed and b.
std::string_view decode_text(std::span<const std::string_view> pieces, TextRef text, json::Parser& parser,
                             std::string& scratch) {
  if (text.count == 0) return {};
  if (text.count == 1 && !has_escape(pieces[text.first])) return text_of_literal(pieces[text.first]);
  scratch.clear();
  for (uint32_t i = 0; i < text.count; ++i) {
    if (i > 0) scratch += '\n';
    append_literal(scratch, pieces[text.first + i], parser);
  }
  return scratch;
}

}  // namespace quorl::ingest::pi
