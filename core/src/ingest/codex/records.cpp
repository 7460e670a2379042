/*
 * Turns parsed JSON values into the optional-filled records that the rollout reader works from.
 * Each record pairs a field table with a callback: the shared reader matches a member to its table
 * entry and hands the callback that entry's index, and the callback decodes the value into the
 * matching struct field. Nested records go through the same steps one level down, and the first
 * failing status is passed up unchanged to the caller. Two entry points take a value that is
 * already parsed, while two others parse a raw text first and reduce every failure to an empty
 * result.
 */
#include "ingest/codex/records.h"

#include <array>

namespace quorl::ingest::codex {
namespace {

using json::FieldSpec;
using json::ParseStatus;
using json::RecordShape;
using json::View;

constexpr std::array<FieldSpec, 2> BLOCK_FIELDS{{{"type"}, {"text"}}};
constexpr RecordShape BLOCK_SHAPE{"Block", BLOCK_FIELDS};

constexpr std::array<FieldSpec, 1> META_FIELDS{{{"turn_id"}}};
constexpr RecordShape META_SHAPE{"ChatMessageMeta", META_FIELDS};

// The position in this table is the index read_payload switches on, and also the element position
// when the record comes as an array. Inserting or moving a name means renumbering the cases there.
constexpr std::array<FieldSpec, 21> PAYLOAD_FIELDS{{
    {"type"},
    {"role"},
    {"content"},
    {"id"},
    {"cwd"},
    {"thread_source"},
    {"parent_thread_id"},
    {"agent_path"},
    {"source"},
    {"author"},
    {"recipient"},
    {"turn_id"},
    {"internal_chat_message_metadata_passthrough"},
    {"model"},
    {"name"},
    {"arguments"},
    {"call_id"},
    {"output"},
    {"input"},
    {"status"},
    {"action"},
}};
constexpr RecordShape PAYLOAD_SHAPE{"Payload", PAYLOAD_FIELDS};

constexpr std::array<FieldSpec, 3> LINE_FIELDS{{{"timestamp"}, {"type"}, {"payload"}}};
constexpr RecordShape LINE_SHAPE{"Line", LINE_FIELDS};

// Lists only what a submission needs, so an oddly typed member such as "role" cannot make a
// submission unreadable here, though it would fail the full payload.
constexpr std::array<FieldSpec, 2> SUBMISSION_PAYLOAD_FIELDS{{{"type"}, {"message"}}};
constexpr RecordShape SUBMISSION_PAYLOAD_SHAPE{"SubmissionPayload", SUBMISSION_PAYLOAD_FIELDS};

constexpr std::array<FieldSpec, 2> SUBMISSION_LINE_FIELDS{{{"type"}, {"payload"}}};
constexpr RecordShape SUBMISSION_LINE_SHAPE{"SubmissionLine", SUBMISSION_LINE_FIELDS};

constexpr std::array<FieldSpec, 1> THREAD_SPAWN_FIELDS{{{"agent_path"}}};
constexpr RecordShape THREAD_SPAWN_SHAPE{"ThreadSpawn", THREAD_SPAWN_FIELDS};

constexpr std::array<FieldSpec, 2> SUBAGENT_SOURCE_FIELDS{{{"thread_spawn"}, {"other"}}};
constexpr RecordShape SUBAGENT_SOURCE_SHAPE{"SubagentSource", SUBAGENT_SOURCE_FIELDS};

constexpr std::array<FieldSpec, 1> SESSION_SOURCE_FIELDS{{{"subagent"}}};
constexpr RecordShape SESSION_SOURCE_SHAPE{"SessionSource", SESSION_SOURCE_FIELDS};

// A raw field: the value's source text; null reads as absent.
ParseStatus decode_raw(View v, std::optional<std::string_view>& out) {
  if (v.is_null())
    out.reset();
  else
    out = v.raw();
  return {};
}

// A nested record: null reads as absent, anything else must read as T.
template <class T, class Read>
ParseStatus decode_nested(View v, std::optional<T>& out, Read&& read) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // Filled apart from the target, so a failed read leaves out as it was instead of half set.
  T t{};
  if (auto st = read(v, t); !st) return st;
  out = std::move(t);
  return {};
}

ParseStatus read_block(View v, Block& b) {
  return json::read_record(v, BLOCK_SHAPE, [&](size_t i, View f) -> ParseStatus {
    return i == 0 ? json::decode(f, b.type) : json::decode(f, b.text);
  });
}

ParseStatus read_meta(View v, ChatMessageMeta& m) {
  return json::read_record(v, META_SHAPE, [&](size_t, View f) -> ParseStatus { return json::decode(f, m.turn_id); });
}

// An empty array gives a present but empty list, while null gives an absent one; callers can tell
// the two apart.
ParseStatus read_blocks(View v, std::optional<std::vector<Block>>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_array()) return std::unexpected(v.invalid_type("a sequence"));
  // Blocks are built directly in the target, unlike decode_nested. When a later block fails, the
  // earlier ones remain in out, so the result counts only if the returned status is good.
  std::vector<Block>& blocks = out.emplace();
  blocks.reserve(v.size());
  for (View e : v.elements()) {
    if (auto st = read_block(e, blocks.emplace_back()); !st) return st;
  }
  return {};
}

ParseStatus read_payload(View v, Payload& p) {
  // Indexes follow PAYLOAD_FIELDS from zero: index 12 is the long metadata name and lands in
  // p.meta, and the default case is index 20, "action".
  return json::read_record(v, PAYLOAD_SHAPE, [&](size_t i, View f) -> ParseStatus {
    switch (i) {
      case 0: return json::decode(f, p.type);
      case 1: return json::decode(f, p.role);
      case 2: return read_blocks(f, p.content);
      case 3: return json::decode(f, p.id);
      case 4: return json::decode(f, p.cwd);
      case 5: return json::decode(f, p.thread_source);
      case 6: return json::decode(f, p.parent_thread_id);
      case 7: return json::decode(f, p.agent_path);
      case 8: return decode_raw(f, p.source);
      case 9: return json::decode(f, p.author);
      case 10: return json::decode(f, p.recipient);
      case 11: return json::decode(f, p.turn_id);
      case 12: return decode_nested(f, p.meta, read_meta);
      case 13: return json::decode(f, p.model);
      case 14: return json::decode(f, p.name);
      case 15: return decode_raw(f, p.arguments);
      case 16: return json::decode(f, p.call_id);
      case 17: return decode_raw(f, p.output);
      case 18: return json::decode(f, p.input);
      case 19: return json::decode(f, p.status);
      default: return decode_raw(f, p.action);
    }
  });
}

ParseStatus read_submission_payload(View v, SubmissionPayload& p) {
  return json::read_record(v, SUBMISSION_PAYLOAD_SHAPE, [&](size_t i, View f) -> ParseStatus {
    return i == 0 ? json::decode(f, p.type) : json::decode(f, p.message);
  });
}

ParseStatus read_thread_spawn(View v, ThreadSpawn& t) {
  return json::read_record(v, THREAD_SPAWN_SHAPE,
                           [&](size_t, View f) -> ParseStatus { return json::decode(f, t.agent_path); });
}

ParseStatus read_subagent_source(View v, SubagentSource& s) {
  return json::read_record(v, SUBAGENT_SOURCE_SHAPE, [&](size_t i, View f) -> ParseStatus {
    return i == 0 ? decode_nested(f, s.thread_spawn, read_thread_spawn) : json::decode(f, s.other);
  });
}

ParseStatus read_session_source(View v, SessionSource& s) {
  return json::read_record(v, SESSION_SOURCE_SHAPE, [&](size_t, View f) -> ParseStatus {
    return decode_nested(f, s.subagent, read_subagent_source);
  });
}

// The result holds views into the parser's storage, and parsing replaces what that parser held
// before. Pass a parser other than the one whose record supplied raw if that record is still in
// use.
template <class T, class Read>
std::optional<T> read_whole(json::Parser& parser, std::string_view raw, Read&& read) {
  auto doc = parser.parse(raw);
  if (!doc) return std::nullopt;
  T t{};
  if (!read(*doc, t)) return std::nullopt;
  return t;
}

}  // namespace

// A payload that does not read fails the whole line, and out may then hold fields decoded before
// the failure.
ParseStatus read_line(View v, Line& out) {
  return json::read_record(v, LINE_SHAPE, [&](size_t i, View f) -> ParseStatus {
    switch (i) {
      case 0: return json::decode(f, out.timestamp);
      case 1: return json::decode(f, out.type);
      default: return decode_nested(f, out.payload, read_payload);
    }
  });
}

ParseStatus read_submission_line(View v, SubmissionLine& out) {
  return json::read_record(v, SUBMISSION_LINE_SHAPE, [&](size_t i, View f) -> ParseStatus {
    return i == 0 ? json::decode(f, out.type) : decode_nested(f, out.payload, read_submission_payload);
  });
}

// For {"subagent":{"other":"guardian"}} the result has subagent set, other as guardian and
// thread_spawn absent. A source that is a plain JSON string gives nothing, since a string is no
// record, whereas {"subagent":null} gives a result whose subagent is absent.
std::optional<SessionSource> codex_session_source(json::Parser& parser, std::string_view raw) {
  return read_whole<SessionSource>(parser, raw, read_session_source);
}

std::optional<ChatMessageMeta> parse_chat_message_meta(json::Parser& parser, std::string_view raw) {
  return read_whole<ChatMessageMeta>(parser, raw, read_meta);
}

}  // namespace quorl::ingest::codex
