// Random series of changes to every agent's store in a copy of the sample
// home, each change followed by a plain, scoped (--agent), full or scoped full
// `index`. After every run, .changed_sessions must name each session whose
// published rows the run changed (appeared and vanished ones included); after
// the last run, a plain one, the data directory must publish what a cold
// index of the same home publishes (publication_compare.h). A seed replays
// its series on any machine: the generator is the test's own and every
// listing is sorted.
//
// Meanwhile a series damages stores (bytes no reader takes, values of the
// wrong types, documents cut short, and, where permissions bind, directories
// and files it may not read) and the data directory (an event proof or the
// parse cache removed). What cannot be read never removes a published row: a
// run exits 0 unless it is a full run, or one without the parse cache, over a
// damaged store, and then it names the store and changes nothing published.
// The damage is undone before the closing run.
//
// One test case per seed. QUORL_RANDOM_SERIES=N runs seeds 1..N in place of
// the default ones; QUORL_RANDOM_SEED=S runs seed S alone, to replay a
// failure. The seeds are read when the tests are listed, and ctest lists them
// when they are built, so other seeds than the default ones are run with
// cli_tests itself.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "claude_turns.h"
#include "engine_run.h"
#include "home_fingerprint.h"
#include "json/reader.h"
#include "publication_compare.h"
#include "published_rows.h"
#include "sqlite.h"
#include "store_damage.h"
#include "support/gzip.h"
#include "support/sqlite_fixture.h"
#include "support/temp_tree.h"
#include "support/unprivileged.h"
#include "test_paths.h"

namespace quorl::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* OWN = "0123456789abcdef0123";
constexpr std::array<uint64_t, 8> DEFAULT_SEEDS = {1, 2, 3, 4, 5, 6, 7, 8};
constexpr int STEPS = 7;  // runs of a series before its closing plain run
constexpr std::array<const char*, 10> AGENTS = {"claude", "codex",  "opencode", "antigravity", "kimi",
                                                "cline",  "gemini", "crush",    "cursor",      "pi"};

// splitmix64: the same numbers for a seed on every machine and library.
class Prng {
 public:
  explicit Prng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  std::string uuid() {
    const uint64_t a = next(), b = next();
    char id[40];
    std::snprintf(id, sizeof id, "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>(a >> 16) & 0xffffu, static_cast<unsigned>(a) & 0xfffu,
                  static_cast<unsigned>(b >> 48) & 0xfffu, static_cast<unsigned long long>(b & 0xffffffffffffULL));
    return id;
  }

 private:
  uint64_t state_;
};

// The home a series changes, the series' generator, and a serial number that
// names every turn, row and file the mutations write.
struct Home {
  fs::path root;
  Prng& rng;
  int serial = 0;

  int next_serial() { return ++serial; }
  std::string rel(const fs::path& path) const { return fs::relative(path, root).string(); }
  template <class T>
  std::optional<T> pick(const std::vector<T>& of) {
    if (of.empty()) return std::nullopt;
    return of[rng.below(of.size())];
  }
  // The regular files below `dir` whose name ends with `suffix` (or with it
  // and ".gz"), sorted.
  std::vector<fs::path> files(std::string_view dir, std::string_view suffix) const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root / dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (it->is_regular_file() && (name.ends_with(suffix) || name.ends_with(std::string(suffix) + ".gz")))
        out.push_back(it->path());
    }
    std::ranges::sort(out);
    return out;
  }
};

// A transcript's text, gzip-compressed on disk or not.
std::string read_text(const fs::path& path) {
  const std::string bytes = read_file(path);
  return path.extension() == ".gz" ? gunzip(bytes) : bytes;
}

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  write_bytes(path, path.extension() == ".gz" ? gzip(text) : std::string(text));
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The lower-case UUIDs of `text`, in order.
std::vector<std::string> uuids_in(std::string_view text) {
  constexpr std::string_view SHAPE = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  std::vector<std::string> out;
  for (size_t at = 0; at + SHAPE.size() <= text.size(); ++at) {
    bool fits = true;
    for (size_t i = 0; fits && i < SHAPE.size(); ++i) {
      const char c = text[at + i];
      fits = SHAPE[i] == '-' ? c == '-' : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }
    if (!fits) continue;
    out.emplace_back(text.substr(at, SHAPE.size()));
    at += SHAPE.size() - 1;
  }
  return out;
}

// The id a transcript goes by: the last UUID of its path below the home,
// else the first of its content.
std::optional<std::string> transcript_id(const std::string& rel, const std::string& text) {
  if (const std::vector<std::string> in_path = uuids_in(rel); !in_path.empty()) return in_path.back();
  if (const std::vector<std::string> in_text = uuids_in(text); !in_text.empty()) return in_text.front();
  return std::nullopt;
}

// `rel` with the id `old_id` replaced by `new_id`, or, where the path holds
// only the id's first eight digits (a gemini chat's name), those.
std::optional<std::string> renamed(const std::string& rel, const std::string& old_id, const std::string& new_id) {
  if (rel.find(old_id) != std::string::npos) return replace_all(rel, old_id, new_id);
  if (rel.find(old_id.substr(0, 8)) != std::string::npos) return replace_all(rel, old_id.substr(0, 8), new_id.substr(0, 8));
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& words, const char* between = " ") {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : between) + word;
  return out;
}

// "hh:mm:ss" of the n-th second of a day.
std::string clock_of(int n) {
  char out[16];
  std::snprintf(out, sizeof out, "%02d:%02d:%02d", n / 3600 % 24, n / 60 % 60, n % 60);
  return out;
}

// `doc` with the elements of its array `member` (the document itself when
// empty) replaced by what `edit` makes of their texts; nothing when the
// document does not parse or holds no such array.
std::optional<std::string> edit_array(const std::string& doc, std::string_view member,
                                      const std::function<void(std::vector<std::string>&)>& edit) {
  json::Parser parser;
  auto root = parser.parse(doc);
  if (!root) return std::nullopt;
  std::optional<json::View> array = member.empty() ? std::optional<json::View>(*root) : root->find(member);
  if (!array || !array->is_array()) return std::nullopt;
  std::vector<std::string> items;
  for (json::View item : array->elements()) items.emplace_back(item.raw());
  edit(items);
  std::string inner;
  for (const std::string& item : items) inner += (inner.empty() ? "\n    " : ",\n    ") + item;
  if (!items.empty()) inner += "\n  ";
  return doc.substr(0, array->start_offset() + 1) + inner + doc.substr(array->end_offset() - 1);
}

// ---------------------------------------------------------------------------
// One more human turn with its reply, in each agent's own shape; an odd turn
// calls a tool. Documents take the lines as array elements.

struct TurnPlace {
  fs::path file;
  std::string text;  // the file's text before the turn
  std::string id;    // the transcript's id (transcript_id)
};

std::string claude_turn(const TurnPlace& at, int n) { return turn_of(at.id, n % 50, n / 50 * 2 + n % 2); }

std::string codex_turn(const TurnPlace&, int n) {
  const std::string head = R"({"timestamp":"2025-06-03T)" + clock_of(n) + R"(.000Z",)";
  const std::string q = "codex question " + std::to_string(n);
  std::string out = head + R"("type":"event_msg","payload":{"type":"user_message","message":")" + q +
                    R"(","images":[],"local_images":[],"text_elements":[]}})" + "\n" + head +
                    R"("type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":")" +
                    q + R"("}]}})" + "\n";
  if (n % 2)
    out += head + R"("type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"command\":[\"ls\"]}","call_id":"call_g)" +
           std::to_string(n) + R"("}})" + "\n" + head +
           R"("type":"response_item","payload":{"type":"function_call_output","call_id":"call_g)" + std::to_string(n) +
           R"(","output":"{\"output\":\"a.txt\\n\",\"metadata\":{\"exit_code\":0}}"}})" + "\n";
  return out + head + R"("type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"codex answer )" +
         std::to_string(n) + R"("}]}})" + "\n";
}

// A pi turn continues the branch of the file's last entry.
std::string pi_turn(const TurnPlace& at, int n) {
  const size_t last = at.text.rfind(R"(,"id":")");
  std::string parent = "null";
  if (last != std::string::npos) {
    const size_t start = last + 7;
    parent = "\"" + at.text.substr(start, at.text.find('"', start) - start) + "\"";
  }
  const std::string g = "g" + std::to_string(n), stamp = R"(,"timestamp":"2025-06-04T)" + clock_of(n) + R"(.000Z",)";
  std::string out = R"({"type":"message","id":")" + g + R"(u","parentId":)" + parent + stamp +
                    R"("message":{"role":"user","content":[{"type":"text","text":"pi question )" + std::to_string(n) +
                    R"("}]}})" + "\n";
  out += R"({"type":"message","id":")" + g + R"(a","parentId":")" + g + "u\"" + stamp +
         R"("message":{"role":"assistant","model":"pi-demo-1","content":[{"type":"text","text":"pi answer )" +
         std::to_string(n) + "\"}" +
         (n % 2 ? R"(,{"type":"toolCall","id":"call_)" + g + R"(","name":"read","arguments":{"path":"f.txt"}})" : "") +
         "]}}\n";
  if (n % 2)
    out += R"({"type":"message","id":")" + g + R"(r","parentId":")" + g + "a\"" + stamp +
           R"("message":{"role":"toolResult","toolCallId":"call_)" + g +
           R"(","isError":false,"content":[{"type":"text","text":"contents"}]}})" + "\n";
  return out;
}

// kimi keeps a turn twice: in the context and on the timeline (wire.jsonl).
std::string kimi_turn(const TurnPlace& at, int n) {
  const std::string q = "kimi question " + std::to_string(n), call = "tool_g" + std::to_string(n);
  if (at.file.filename() == "wire.jsonl") {
    const std::string t = R"({"timestamp": )" + std::to_string(1765448000 + n * 10);
    std::string out = t + R"(.5, "message": {"type": "TurnBegin", "payload": {"user_input": ")" + q + "\"}}}\n";
    if (n % 2)
      out += t + R"(.6, "message": {"type": "ToolCall", "payload": {"type": "function", "id": ")" + call +
             R"(", "function": {"name": "ReadFile", "arguments": "{}"}}}})" + "\n" + t +
             R"(.7, "message": {"type": "ToolResult", "payload": {"tool_call_id": ")" + call +
             R"(", "return_value": {"is_error": true, "output": "no such file"}}}})" + "\n";
    return out + t + R"(.9, "message": {"type": "TurnEnd", "payload": {}}})" + "\n";
  }
  std::string out = R"({"role":"user","content":")" + q + "\"}\n";
  if (n % 2)
    out += R"({"role":"assistant","content":"reading","tool_calls":[{"type":"function","id":")" + call +
           R"(","function":{"name":"ReadFile","arguments":"{}"}}]})" + "\n" + R"({"role":"tool","content":"no such file","tool_call_id":")" +
           call + "\"}\n";
  return out + R"({"role":"assistant","content":"kimi answer )" + std::to_string(n) + "\"}\n";
}

std::string antigravity_turn(const TurnPlace&, int n) {
  const int step = 1000 + 3 * n;
  const std::string at = R"(","status":"DONE","created_at":"2026-05-05T)" + clock_of(n) + R"(Z",)";
  std::string out = R"({"step_index":)" + std::to_string(step) + R"(,"source":"USER_EXPLICIT","type":"USER_INPUT)" + at +
                    R"("content":"<USER_REQUEST>\nantigravity question )" + std::to_string(n) + R"(\n</USER_REQUEST>"})" + "\n";
  out += R"({"step_index":)" + std::to_string(step + 1) + R"(,"source":"MODEL","type":"PLANNER_RESPONSE)" + at +
         R"("content":"antigravity answer )" + std::to_string(n) + "\"" +
         (n % 2 ? R"(,"tool_calls":[{"name":"view_file","args":{"AbsolutePath":"\"/tmp/f.txt\""}}])" : "") + "}\n";
  if (n % 2)
    out += R"({"step_index":)" + std::to_string(step + 2) + R"(,"source":"MODEL","type":"VIEW_FILE)" + at +
           R"("content":"contents"})" + "\n";
  return out;
}

std::string gemini_turn(const TurnPlace&, int n) {
  const std::string g = "g" + std::to_string(n), stamp = R"(","timestamp":"2025-09-13T)" + clock_of(n) + R"(.000Z",)";
  return R"({"id":")" + g + "u" + stamp + R"("type":"user","content":"gemini question )" + std::to_string(n) + "\"}\n" +
         R"({"id":")" + g + "a" + stamp + R"("type":"gemini","content":"gemini answer )" + std::to_string(n) +
         R"(","model":"gemini-2.5-pro")" +
         (n % 2 ? R"(,"toolCalls":[{"id":"read_file-)" + g +
                      R"(","name":"read_file","args":{"absolute_path":"/tmp/f.txt"},"status":"error","result":[]}])"
                : "") +
         "}\n";
}

std::string cline_turn(const TurnPlace&, int n) {
  const std::string ts = std::to_string(1765450900000 + n * 1000LL);
  return R"({"role": "user", "ts": )" + ts + R"(, "content": [{"type": "text", "text": "cline question )" +
         std::to_string(n) + "\"}]}\n" + R"({"role": "assistant", "ts": )" + ts +
         R"(, "modelInfo": {"modelId": "demo-model-1", "providerId": "demo"}, "content": [{"type": "text", "text": "cline answer )" +
         std::to_string(n) + "\"}" +
         (n % 2 ? R"(, {"type": "tool_use", "id": "", "name": "read_file", "input": {"path": "f.txt"}})" : "") + "]}\n";
}

// ---------------------------------------------------------------------------
// The transcript forms and what can happen to a transcript of each.

// The engine keeps the last rows of a source that reads empty after it gave
// rows (a transcript cut to nothing, a store read whole that lists nothing),
// of a transcript whose read skips a cut line and no longer gives its session,
// and, for one run, of a store root left without transcripts: it cannot tell
// those from a passing failure, and a cold index cannot know of the rows. So
// the changes keep one answered turn of a transcript's own in every
// transcript they cut or drop turns from, every store root keeps a
// transcript, and a store read whole keeps a transcript with turns.
struct Form {
  const char* agent;
  const char* dir;     // below the home
  const char* suffix;  // a transcript's name ends with it (or with it and ".gz")
  const char* array;   // a document's array of turns ("" the document itself); null for JSON Lines
  // What a line answering a human turn holds (either; the rows come from
  // transcripts with the first).
  std::array<const char*, 2> replies;
  bool whole_store;  // the agent reads its whole store on every run
  std::string (*turn)(const TurnPlace&, int n);
  // Where a transcript's own turns begin when it holds this: the lines
  // before it replay another transcript's and give no rows.
  const char* own_part = nullptr;
};

const Form FORMS[] = {
    {"claude", ".claude/projects", ".jsonl", nullptr, {R"("type":"assistant")"}, false, claude_turn},
    // a subagent's rollout replays its parent's turns up to the task it got
    {"codex", ".codex/sessions", ".jsonl", nullptr, {R"("role":"assistant")"}, false, codex_turn, "Message Type: NEW_TASK"},
    {"pi", ".pi/agent/sessions", ".jsonl", nullptr, {R"("role":"assistant")"}, false, pi_turn},
    // gzip-compressed ones among them
    {"pi", ".omp/agent/sessions", ".jsonl", nullptr, {R"("role":"assistant")"}, false, pi_turn},
    // context.jsonl and the timeline wire.jsonl
    {"kimi", ".kimi/sessions", ".jsonl", nullptr, {R"("role":"assistant")", "TurnEnd"}, true, kimi_turn},
    {"antigravity", ".gemini/antigravity-cli/brain", "transcript.jsonl", nullptr, {"PLANNER_RESPONSE"}, true,
     antigravity_turn},
    {"gemini", ".gemini/tmp", ".json", "messages", {R"("type": "gemini")"}, false, gemini_turn},
    {"cline", ".cline/data/tasks", "api_conversation_history.json", "", {R"("role": "assistant")"}, true, cline_turn},
};

// Where the first line answering a human turn ends in `text`; npos when none does.
size_t first_turn_end(const Form& form, const std::string& text) {
  const size_t own = form.own_part ? text.find(form.own_part) : std::string::npos;
  size_t first = std::string::npos;
  for (const char* marker : form.replies)
    if (marker) first = std::min(first, text.find(marker, own == std::string::npos ? 0 : own));
  if (first == std::string::npos) return first;
  const size_t end = text.find('\n', first);
  return end == std::string::npos ? text.size() : end + 1;
}

// The transcripts of `form` that the rows come from and that answer a human turn.
std::vector<fs::path> answered(const Home& home, const Form& form) {
  std::vector<fs::path> out;
  for (const fs::path& file : home.files(form.dir, form.suffix))
    if (read_text(file).find(form.replies[0]) != std::string::npos) out.push_back(file);
  return out;
}

using Change = std::optional<std::string>;  // what was done, or nothing when there was nothing to do it to

Change append_turn(Home& home, const Form& form) {
  const auto file = home.pick(home.files(form.dir, form.suffix));
  if (!file) return std::nullopt;
  TurnPlace at{*file, read_text(*file), ""};
  at.id = transcript_id(home.rel(*file), at.text).value_or(home.rng.uuid());
  const std::string turn = form.turn(at, home.next_serial());
  if (!form.array) {
    // On a line of its own after a cut line: the turn reads whole.
    write_text(*file, at.text + (at.text.empty() || at.text.ends_with('\n') ? "" : "\n") + turn);
  } else {
    auto doc = edit_array(at.text, form.array, [&](std::vector<std::string>& items) {
      for (const std::string& item : lines_of(turn)) items.push_back(item);
    });
    if (!doc) return std::nullopt;
    write_text(*file, *doc);
  }
  return "appended a turn to " + home.rel(*file);
}

Change drop_last_turn(Home& home, const Form& form) {
  const auto file = home.pick(home.files(form.dir, form.suffix));
  if (!file || !form.array) return std::nullopt;
  bool dropped = false;
  auto doc = edit_array(read_text(*file), form.array, [&](std::vector<std::string>& items) {
    if ((dropped = items.size() > 2)) items.pop_back();
  });
  if (!doc || !dropped) return std::nullopt;
  write_text(*file, *doc);
  return "dropped the last element of " + home.rel(*file);
}

// JSON Lines only: a document cut short cannot be read, and the rows it gave
// last stay published until it can, which a cold index cannot know of. A cut
// keeps the first answered turn.
Change cut_at_line(Home& home, const Form& form) {
  const auto file = home.pick(home.files(form.dir, form.suffix));
  if (!file || form.array) return std::nullopt;
  const std::string text = read_text(*file);
  std::vector<size_t> ends;  // where each line begins, from the end of the first answered turn on
  for (size_t at = first_turn_end(form, text); at < text.size(); at = text.find('\n', at) + 1) {
    ends.push_back(at);
    if (text.find('\n', at) == std::string::npos) break;
  }
  const auto keep = home.pick(ends);
  if (!keep) return std::nullopt;
  write_text(*file, text.substr(0, *keep));
  return "cut " + home.rel(*file) + " to its first " + std::to_string(*keep) + " bytes (a line boundary)";
}

Change cut_mid_line(Home& home, const Form& form) {
  const auto file = home.pick(home.files(form.dir, form.suffix));
  if (!file || form.array) return std::nullopt;
  const std::string text = read_text(*file);
  std::vector<size_t> inside;  // places within a line after the first answered turn
  const size_t start = first_turn_end(form, text);
  for (size_t at = start + 1; start != std::string::npos && at < text.size(); ++at)
    if (text[at - 1] != '\n' && text[at] != '\n') inside.push_back(at);
  const auto keep = home.pick(inside);
  if (!keep) return std::nullopt;
  write_text(*file, text.substr(0, *keep));
  return "cut " + home.rel(*file) + " to its first " + std::to_string(*keep) + " bytes (mid-line)";
}

// A store root keeps a transcript (see Form).
Change delete_transcript(Home& home, const Form& form) {
  const std::vector<fs::path> all = home.files(form.dir, form.suffix);
  const auto file = home.pick(all);
  if (!file || all.size() < 2) return std::nullopt;
  const std::vector<fs::path> rest = answered(home, form);
  if (form.whole_store && rest.size() - std::ranges::count(rest, *file) == 0) return std::nullopt;
  fs::remove(*file);
  return "deleted " + home.rel(*file);
}

Change rename_transcript(Home& home, const Form& form) {
  const auto file = home.pick(home.files(form.dir, form.suffix));
  if (!file) return std::nullopt;
  const auto id = transcript_id(home.rel(*file), read_text(*file));
  const auto to = id ? renamed(home.rel(*file), *id, home.rng.uuid()) : std::nullopt;
  if (!to) return std::nullopt;
  fs::create_directories((home.root / *to).parent_path());
  fs::rename(*file, home.root / *to);
  return "renamed " + home.rel(*file) + " to " + *to;
}

// A copy of a transcript under a new id, in its path and its content.
Change add_transcript(Home& home, const Form& form) {
  const auto file = home.pick(home.files(form.dir, form.suffix));
  if (!file) return std::nullopt;
  const std::string text = read_text(*file);
  const auto id = transcript_id(home.rel(*file), text);
  const std::string fresh = home.rng.uuid();
  const auto to = id ? renamed(home.rel(*file), *id, fresh) : std::nullopt;
  if (!to) return std::nullopt;
  write_text(home.root / *to, replace_all(text, *id, fresh));
  return "added " + *to + " as a copy of " + home.rel(*file);
}

struct FormChange {
  const char* name;
  Change (*apply)(Home&, const Form&);
};

const FormChange FORM_CHANGES[] = {
    {"append a turn", append_turn},     {"drop the last turn", drop_last_turn},
    {"cut at a line", cut_at_line},     {"cut mid-line", cut_mid_line},
    {"delete", delete_transcript},      {"rename", rename_transcript},
    {"add a transcript", add_transcript},
};

// ---------------------------------------------------------------------------
// The stores that are not a file per transcript.

fs::path cline_history(const Home& home) { return home.root / ".cline/data/state/taskHistory.json"; }

Change add_cline_task(Home& home) {
  const int n = home.next_serial();
  const std::string id = std::to_string(1765451000000 + n * 1000LL), task = "Generated task " + std::to_string(n);
  write_text(home.root / ".cline/data/tasks" / id / "api_conversation_history.json",
             "[\n  " + joined(lines_of(cline_turn({}, n)), ",\n  ") + "\n]\n");
  const std::string entry = R"({"id": ")" + id + R"(", "ts": )" + id + R"(, "task": ")" + task +
                            R"(", "cwdOnTaskInitialization": "/Users/demo/blog", "modelId": "demo-model-1"})";
  std::string history = read_file(cline_history(home));
  auto doc = edit_array(history.empty() ? "[]" : history, "", [&](auto& items) { items.push_back(entry); });
  if (doc) write_text(cline_history(home), *doc);
  return "added cline task " + id;
}

// One task stays: the store is read whole.
Change delete_cline_task(Home& home) {
  std::vector<fs::path> tasks;
  for (const std::string& name : dir_entries(home.root / ".cline/data/tasks")) tasks.push_back(home.root / ".cline/data/tasks" / name);
  const auto task = home.pick(tasks);
  if (!task || tasks.size() < 2) return std::nullopt;
  fs::remove_all(*task);
  const std::string id = task->filename().string();
  auto doc = edit_array(read_file(cline_history(home)), "", [&](std::vector<std::string>& items) {
    std::erase_if(items, [&](const std::string& item) { return item.find("\"" + id + "\"") != std::string::npos; });
  });
  if (doc) write_text(cline_history(home), *doc);
  return "deleted cline task " + id + " with its history entry";
}

Change drop_cline_history_entry(Home& home) {
  auto doc = edit_array(read_file(cline_history(home)), "", [](std::vector<std::string>& items) {
    if (!items.empty()) items.pop_back();
  });
  if (!doc) return std::nullopt;
  write_text(cline_history(home), *doc);
  return "dropped the last entry of the cline task history";
}

Change rewrite_kimi_settings(Home& home) {
  const fs::path file = home.root / ".kimi/kimi.json";
  const std::string known = R"({"path": "/Users/demo/notes-app", "kaos": "local", "last_session_id": null})";
  const std::array<std::string, 4> forms = {
      "", "{\n  \"work_dirs\": []\n}\n", "{\n  \"work_dirs\": [\n    " + known + "\n  ]\n}\n",
      "{\n  \"work_dirs\": [\n    " + known + ",\n    {\"path\": \"/Users/demo/other\", \"kaos\": \"local\"}\n  ]\n}\n"};
  const std::string& to = forms[home.rng.below(forms.size())];
  if (to.empty()) {
    fs::remove(file);
    return "deleted .kimi/kimi.json";
  }
  write_text(file, to);
  return "rewrote .kimi/kimi.json: " + replace_all(to, "\n", " ");
}

std::vector<fs::path> antigravity_conversations(const Home& home) {
  std::vector<fs::path> out;
  for (const std::string& name : dir_entries(home.root / ".gemini/antigravity-cli/brain"))
    out.push_back(home.root / ".gemini/antigravity-cli/brain" / name);
  return out;
}

Change add_antigravity_mail(Home& home) {
  const auto conversation = home.pick(antigravity_conversations(home));
  if (!conversation) return std::nullopt;
  const std::string id = home.rng.uuid(), owner = conversation->filename().string();
  const int n = home.next_serial();
  const fs::path file = *conversation / ".system_generated/messages" / (id + ".json");
  write_text(file, R"({"id": ")" + id + R"(", "recipient": ")" + owner + R"(", "sender": ")" + owner + "/task-" +
                       std::to_string(n) + R"(", "priority": "MESSAGE_PRIORITY_HIGH", "timestamp": "2026-05-05T)" +
                       clock_of(n) + R"(Z", "content": "Task finished with exit code 1."})" + "\n");
  return "added antigravity mail " + home.rel(file);
}

Change delete_antigravity_mail(Home& home) {
  std::vector<fs::path> mail;
  for (const fs::path& file : home.files(".gemini/antigravity-cli/brain", ".json"))
    if (file.parent_path().filename() == "messages" && file.filename() != "read.json") mail.push_back(file);
  const auto file = home.pick(mail);
  if (!file) return std::nullopt;
  fs::remove(*file);
  return "deleted antigravity mail " + home.rel(*file);
}

Change rewrite_antigravity_read_marks(Home& home) {
  const auto conversation = home.pick(antigravity_conversations(home));
  if (!conversation) return std::nullopt;
  std::string marks;
  for (const fs::path& file : home.files(home.rel(*conversation / ".system_generated/messages"), ".json"))
    if (file.filename() != "read.json" && home.rng.below(2)) marks += (marks.empty() ? "\"" : ", \"") + file.stem().string() + "\": true";
  const fs::path file = *conversation / ".system_generated/messages/read.json";
  write_text(file, "{" + marks + "}");
  return "rewrote " + home.rel(file) + " to {" + marks + "}";
}

// The SQLite stores: rows in the shape the sample databases hold, written as
// the agents write them (a conversation's own time stamps move with it). A
// deletion leaves every conversation a human turn, and every store a
// conversation (opencode's one with a human turn, or a subagent's, which
// gives an event): a conversation or store that reads empty keeps its last
// rows (see Form).

fs::path opencode_db(const Home& home) { return home.root / ".local/share/opencode/opencode.db"; }
fs::path crush_db(const Home& home) { return home.root / ".crush/crush.db"; }
fs::path cursor_db(const Home& home) { return home.root / ".config/Cursor/User/globalStorage/state.vscdb"; }
// The editor lists a workspace's conversations in the workspace's own store.
fs::path cursor_workspace_db(const Home& home) {
  return home.files(".config/Cursor/User/workspaceStorage", "state.vscdb").front();
}


// The first column of every row of `query`, as text.
std::vector<std::string> column_of(const fs::path& db, const std::string& query) {
  std::vector<std::string> out;
  auto conn = SqliteConnection::open(db.string(), SQLITE_OPEN_READONLY);
  if (!conn) return out;
  auto stmt = conn->prepare(query);
  if (!stmt) {
    ADD_FAILURE() << query << ": " << stmt.error().message;
    return out;
  }
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    out.emplace_back(stmt->column_text(0));
  }
  return out;
}

std::string opencode_turn_sql(const std::string& session, int n) {
  const std::string s = sql_quote(session);
  const std::string t = std::to_string(1746100000000 + n * 10000LL), t2 = std::to_string(1746100002000 + n * 10000LL);
  const auto id = [&](const char* kind) { return sql_quote(std::string(kind) + "_g" + std::to_string(n)); };
  std::string sql =
      "INSERT INTO message VALUES(" + id("msgu") + "," + s + "," + t + "," + t + R"(,'{"role":"user","time":{"created":)" + t +
      R"(},"agent":"build"}');)" + "INSERT INTO part VALUES(" + id("prtu") + "," + id("msgu") + "," + s + "," + t + "," + t +
      R"(,'{"type":"text","text":"opencode question )" + std::to_string(n) + R"("}');)" + "INSERT INTO message VALUES(" +
      id("msga") + "," + s + "," + t + "," + t2 + R"(,'{"role":"assistant","modelID":"demo-model-large","providerID":"demo"}');)" +
      "INSERT INTO part VALUES(" + id("prta") + "," + id("msga") + "," + s + "," + t + "," + t2 +
      R"(,'{"type":"text","text":"opencode answer )" + std::to_string(n) + R"("}');)";
  if (n % 2)
    sql += "INSERT INTO part VALUES(" + id("prtt") + "," + id("msga") + "," + s + "," + t + "," + t2 +
           R"(,'{"type":"tool","tool":"grep","callID":"call_g)" + std::to_string(n) +
           R"(","state":{"status":"completed","input":{"pattern":"x"},"output":"none"}}');)";
  return sql + "UPDATE session SET time_updated = " + t2 + " WHERE id = " + s + ";";
}

Change opencode_add_turn(Home& home) {
  const auto session = home.pick(column_of(opencode_db(home), "SELECT id FROM session ORDER BY id"));
  if (!session) return std::nullopt;
  run_sql(opencode_db(home), opencode_turn_sql(*session, home.next_serial()));
  return "opencode: a turn in session " + *session;
}

Change opencode_add_session(Home& home) {
  const int n = home.next_serial();
  const std::string id = "ses_g" + std::to_string(n), t = std::to_string(1746100000000 + n * 10000LL);
  run_sql(opencode_db(home), "INSERT INTO session VALUES(" + sql_quote(id) + ",'prj_weather',NULL,'gen','/Users/demo/weather-cli'," +
                                 sql_quote("Generated " + std::to_string(n)) + ",'1.0.0'," + t + "," + t + ");" +
                                 opencode_turn_sql(id, home.next_serial()));
  return "opencode: new session " + id;
}

Change opencode_delete_message(Home& home) {
  const auto message = home.pick(column_of(
      opencode_db(home),
      "SELECT id FROM message m WHERE json_extract(data, '$.role') <> 'user' OR (SELECT count(*) FROM message o "
      "WHERE o.session_id = m.session_id AND json_extract(o.data, '$.role') = 'user') > 1 ORDER BY id"));
  if (!message) return std::nullopt;
  run_sql(opencode_db(home), "DELETE FROM part WHERE message_id = " + sql_quote(*message) +
                                 "; DELETE FROM message WHERE id = " + sql_quote(*message) + ";");
  return "opencode: deleted message " + *message;
}

// Whether the database, one source, keeps a human turn or a subagent session
// (which gives an event) outside `session`.
bool opencode_keeps_material(const Home& home, const std::string& session) {
  const std::string s = sql_quote(session);
  return column_of(opencode_db(home),
                   "SELECT (SELECT count(*) FROM message WHERE session_id <> " + s +
                       " AND json_extract(data, '$.role') = 'user') + (SELECT count(*) FROM session WHERE parent_id <> '' "
                       "AND id <> " + s + ")") != std::vector<std::string>{"0"};
}

Change opencode_delete_session(Home& home) {
  const auto session = home.pick(column_of(opencode_db(home), "SELECT id FROM session ORDER BY id"));
  if (!session || !opencode_keeps_material(home, *session)) return std::nullopt;
  const std::string s = sql_quote(*session);
  run_sql(opencode_db(home), "DELETE FROM part WHERE session_id = " + s + "; DELETE FROM message WHERE session_id = " + s +
                                 "; DELETE FROM session WHERE id = " + s + ";");
  return "opencode: deleted session " + *session;
}

// Only while a subagent session keeps the store from reading empty.
Change opencode_delete_every_message(Home& home) {
  if (column_of(opencode_db(home), "SELECT count(*) FROM session WHERE parent_id <> ''") == std::vector<std::string>{"0"})
    return std::nullopt;
  run_sql(opencode_db(home), "DELETE FROM part; DELETE FROM message;");
  return "opencode: deleted every message";
}

std::string crush_turn_sql(const std::string& session, int n) {
  const std::string s = sql_quote(session), t = std::to_string(1765700500 + n * 10);
  const std::string id = "g" + std::to_string(n) + "-";
  std::string sql = "INSERT INTO messages(id,session_id,role,parts,model,created_at,updated_at,finished_at,provider) VALUES(" +
                    sql_quote(id + "u") + "," + s + R"(,'user','[{"type":"text","data":{"text":"crush question )" +
                    std::to_string(n) + R"("}}]',NULL,)" + t + "," + t + ",NULL,NULL),(" + sql_quote(id + "a") + "," + s +
                    R"(,'assistant','[{"type":"text","data":{"text":"crush answer )" + std::to_string(n) + "\"}}" +
                    (n % 2 ? R"(,{"type":"tool_call","data":{"id":"call_)" + id +
                                 R"(","name":"bash","input":"{}","type":"function","finished":true}})"
                           : "") +
                    R"(,{"type":"finish","data":{"reason":"stop","time":)" + t + R"(}}]','gpt-5',)" + t + "," + t + "," + t +
                    ",'openai');";
  return sql + "UPDATE sessions SET message_count = message_count + 2, updated_at = " + t + " WHERE id = " + s + ";";
}

Change crush_add_turn(Home& home) {
  const auto session = home.pick(column_of(crush_db(home), "SELECT id FROM sessions ORDER BY id"));
  if (!session) return std::nullopt;
  run_sql(crush_db(home), crush_turn_sql(*session, home.next_serial()));
  return "crush: a turn in session " + *session;
}

Change crush_add_session(Home& home) {
  const std::string id = home.rng.uuid(), t = std::to_string(1765700500 + home.next_serial() * 10);
  run_sql(crush_db(home), "INSERT INTO sessions(id,parent_session_id,title,message_count,updated_at,created_at) VALUES(" +
                              sql_quote(id) + ",NULL,'Generated',0," + t + "," + t + ");" +
                              crush_turn_sql(id, home.next_serial()));
  return "crush: new session " + id;
}

Change crush_delete_message(Home& home) {
  const auto message = home.pick(column_of(crush_db(home),
                                           "SELECT id FROM messages m WHERE role <> 'user' OR (SELECT count(*) FROM "
                                           "messages o WHERE o.session_id = m.session_id AND o.role = 'user') > 1 "
                                           "ORDER BY id"));
  if (!message) return std::nullopt;
  const std::string m = sql_quote(*message), t = std::to_string(1765700500 + home.next_serial() * 10);
  run_sql(crush_db(home), "UPDATE sessions SET message_count = message_count - 1, updated_at = " + t +
                              " WHERE id = (SELECT session_id FROM messages WHERE id = " + m +
                              "); DELETE FROM messages WHERE id = " + m + ";");
  return "crush: deleted message " + *message;
}

Change crush_delete_session(Home& home) {
  const std::vector<std::string> sessions = column_of(crush_db(home), "SELECT id FROM sessions ORDER BY id");
  const auto session = home.pick(sessions);
  if (!session || sessions.size() < 2) return std::nullopt;
  const std::string s = sql_quote(*session);
  run_sql(crush_db(home), "DELETE FROM messages WHERE session_id = " + s + "; DELETE FROM sessions WHERE id = " + s + ";");
  return "crush: deleted session " + *session;
}

std::vector<std::string> cursor_composers(const Home& home) {
  return column_of(cursor_db(home),
                   "SELECT substr(key, 14) FROM cursorDiskKV WHERE key >= 'composerData:' AND key < 'composerData;' ORDER BY key");
}

// A human bubble and the assistant's answer, listed in the conversation's headers.
std::string cursor_turn_sql(const std::string& composer, int n) {
  const std::string g = "gb" + std::to_string(n), c = composer, at = "2025-12-14T" + clock_of(n) + ".000Z";
  const std::string human = R"({"_v":2,"type":1,"bubbleId":")" + g + R"(u","text":"cursor question )" + std::to_string(n) +
                            R"(","createdAt":")" + at + "\"}";
  const std::string answer = R"({"_v":2,"type":2,"bubbleId":")" + g + R"(a","text":"cursor answer )" + std::to_string(n) +
                             R"(","createdAt":")" + at + "\"" +
                             (n % 2 ? R"(,"toolFormerData":{"tool":3,"name":"grep_search","toolCallId":"toolu_)" + g +
                                          R"(","status":"completed","rawArgs":"{}","params":"{}","result":"none"})"
                                    : "") +
                             "}";
  return "INSERT INTO cursorDiskKV VALUES(" + sql_quote("bubbleId:" + c + ":" + g + "u") + "," + sql_quote(human) +
         "); INSERT INTO cursorDiskKV VALUES(" + sql_quote("bubbleId:" + c + ":" + g + "a") + "," + sql_quote(answer) +
         "); UPDATE cursorDiskKV SET value = json_insert(json_insert(value, '$.fullConversationHeadersOnly[#]', json(" +
         sql_quote(R"({"bubbleId":")" + g + R"(u","type":1})") + ")), '$.fullConversationHeadersOnly[#]', json(" +
         sql_quote(R"({"bubbleId":")" + g + R"(a","type":2})") + ")) WHERE key = " + sql_quote("composerData:" + c) + ";";
}

Change cursor_add_turn(Home& home) {
  const auto composer = home.pick(cursor_composers(home));
  if (!composer) return std::nullopt;
  run_sql(cursor_db(home), cursor_turn_sql(*composer, home.next_serial()));
  return "cursor: a turn in conversation " + *composer;
}

Change cursor_add_conversation(Home& home) {
  const std::string id = home.rng.uuid();
  const int n = home.next_serial();
  run_sql(cursor_db(home), "INSERT INTO cursorDiskKV VALUES(" + sql_quote("composerData:" + id) + "," +
                               sql_quote(R"({"_v":3,"composerId":")" + id + R"(","name":"Generated","createdAt":)" +
                                         std::to_string(1765700000000 + n * 1000LL) +
                                         R"(,"modelConfig":{"modelName":"claude-4-sonnet","maxMode":false},"fullConversationHeadersOnly":[]})") +
                               ");" + cursor_turn_sql(id, home.next_serial()));
  run_sql(cursor_workspace_db(home),
          "UPDATE ItemTable SET value = json_insert(value, '$.allComposers[#]', json(" +
              sql_quote(R"({"type":"head","composerId":")" + id + R"(","name":"Generated","lastUpdatedAt":)" +
                        std::to_string(1765700000000 + n * 1000LL) + "}") +
              ")) WHERE key = 'composer.composerData';");
  return "cursor: new conversation " + id;
}

Change cursor_delete_conversation(Home& home) {
  const std::vector<std::string> composers = cursor_composers(home);
  const auto composer = home.pick(composers);
  if (!composer || composers.size() < 2) return std::nullopt;
  run_sql(cursor_db(home), "DELETE FROM cursorDiskKV WHERE key = " + sql_quote("composerData:" + *composer) +
                               " OR (key >= " + sql_quote("bubbleId:" + *composer + ":") +
                               " AND key < " + sql_quote("bubbleId:" + *composer + ";") + ");");
  run_sql(cursor_workspace_db(home),
          "UPDATE ItemTable SET value = json_set(value, '$.allComposers', (SELECT json_group_array(json(e.value)) FROM "
          "json_each(ItemTable.value, '$.allComposers') e WHERE json_extract(e.value, '$.composerId') <> " +
              sql_quote(*composer) + ")) WHERE key = 'composer.composerData';");
  return "cursor: deleted conversation " + *composer;
}

Change cursor_delete_bubble(Home& home) {
  const auto bubble = home.pick(column_of(
      cursor_db(home),
      "SELECT key FROM cursorDiskKV b WHERE key >= 'bubbleId:' AND key < 'bubbleId;' AND (json_extract(value, "
      "'$.type') <> 1 OR (SELECT count(*) FROM cursorDiskKV o WHERE o.key >= 'bubbleId:' AND o.key < 'bubbleId;' AND "
      "substr(o.key, 10, 36) = substr(b.key, 10, 36) AND json_extract(o.value, '$.type') = 1) > 1) ORDER BY key"));
  if (!bubble) return std::nullopt;
  run_sql(cursor_db(home), "DELETE FROM cursorDiskKV WHERE key = " + sql_quote(*bubble) + ";");
  return "cursor: deleted " + *bubble;
}

struct StoreChange {
  const char* agent;
  const char* name;
  Change (*apply)(Home&);
};

const StoreChange STORE_CHANGES[] = {
    {"cline", "add a task", add_cline_task},
    {"cline", "delete a task", delete_cline_task},
    {"cline", "drop a history entry", drop_cline_history_entry},
    {"kimi", "rewrite kimi.json", rewrite_kimi_settings},
    {"antigravity", "add a mail", add_antigravity_mail},
    {"antigravity", "delete a mail", delete_antigravity_mail},
    {"antigravity", "rewrite read marks", rewrite_antigravity_read_marks},
    {"opencode", "add a turn", opencode_add_turn},
    {"opencode", "add a session", opencode_add_session},
    {"opencode", "delete a message", opencode_delete_message},
    {"opencode", "delete a session", opencode_delete_session},
    {"opencode", "delete every message", opencode_delete_every_message},
    {"crush", "add a turn", crush_add_turn},
    {"crush", "add a session", crush_add_session},
    {"crush", "delete a message", crush_delete_message},
    {"crush", "delete a session", crush_delete_session},
    {"cursor", "add a turn", cursor_add_turn},
    {"cursor", "add a conversation", cursor_add_conversation},
    {"cursor", "delete a conversation", cursor_delete_conversation},
    {"cursor", "delete a bubble", cursor_delete_bubble},
};

// Every mutation of the series: each change of every transcript form, then
// the changes of the other stores.
struct Mutation {
  std::string name;
  std::function<Change(Home&)> apply;
};

std::vector<Mutation> all_mutations() {
  std::vector<Mutation> out;
  for (const Form& form : FORMS)
    for (const FormChange& change : FORM_CHANGES)
      out.push_back({std::string(form.agent) + ": " + change.name,
                     [&form, &change](Home& home) { return change.apply(home, form); }});
  for (const StoreChange& change : STORE_CHANGES)
    out.push_back({std::string(change.agent) + ": " + change.name, change.apply});
  return out;
}

// ---------------------------------------------------------------------------
// Damage: the source a damage makes unusable, or none when it found nothing
// to act on.

using Damaged = std::optional<fs::path>;

struct StoreDamage {
  const char* agent;
  const char* name;
  Damaged (*apply)(Home&);
  bool needs_permissions;  // binds only an unprivileged user
};

Damaged noise_over(const fs::path& db) {
  if (!fs::is_regular_file(db)) return std::nullopt;
  write_bytes(db, noise(8192));
  return db;
}

Damaged cut_in_half(const std::optional<fs::path>& file) {
  if (!file || !fs::is_regular_file(*file)) return std::nullopt;
  const std::string bytes = read_file(*file);
  write_bytes(*file, bytes.substr(0, bytes.size() / 2));
  return file;
}

Damaged no_permissions(const std::optional<fs::path>& path) {
  if (!path || ::chmod(path->c_str(), 0) != 0) return std::nullopt;
  return path;
}

// The directories right below `dir`, sorted.
std::vector<fs::path> dirs_below(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.is_directory()) out.push_back(entry.path());
  std::ranges::sort(out);
  return out;
}

const StoreDamage STORE_DAMAGES[] = {
    {"opencode", "random bytes", [](Home& home) { return noise_over(opencode_db(home)); }, false},
    {"opencode", "values of the wrong types",
     [](Home& home) -> Damaged {
       run_sql(opencode_db(home),
               "UPDATE part SET data = 'x', time_created = 'x'; UPDATE message SET data = 'x', time_created = 'x';"
               "UPDATE session SET time_created = 'x';");
       return opencode_db(home);
     },
     false},
    {"crush", "cut to its first page",
     [](Home& home) -> Damaged {
       const fs::path db = crush_db(home);
       write_bytes(db, read_file(db).substr(0, 4096));
       return db;
     },
     false},
    {"cursor", "random bytes", [](Home& home) { return noise_over(cursor_db(home)); }, false},
    {"kimi", "kimi.json cut short", [](Home& home) { return cut_in_half(home.root / ".kimi/kimi.json"); }, false},
    {"cline", "a task cut short",
     [](Home& home) { return cut_in_half(home.pick(home.files(".cline/data/tasks", "api_conversation_history.json"))); },
     false},
    {"gemini", "a chat cut short", [](Home& home) { return cut_in_half(home.pick(home.files(".gemini/tmp", ".json"))); },
     false},
    {"claude", "a project unlisted",
     [](Home& home) { return no_permissions(home.pick(dirs_below(home.root / ".claude/projects"))); }, true},
    {"codex", "a transcript unreadable",
     [](Home& home) { return no_permissions(home.pick(home.files(".codex/sessions", ".jsonl"))); }, true},
    {"pi", "a session directory unlisted",
     [](Home& home) { return no_permissions(home.pick(dirs_below(home.root / ".pi/agent/sessions"))); }, true},
};

// ---------------------------------------------------------------------------
// The series.

// A JSON string member of a row (its first occurrence; ids hold no escapes).
std::string member(const std::string& row, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const size_t at = row.find(key);
  if (at == std::string::npos) return "";
  const size_t start = at + key.size();
  return row.substr(start, row.find('"', start) - start);
}

// Each published session's rows: its message and reply rows and its row in
// sessions.jsonl, sorted.
std::map<std::string, std::vector<std::string>> rows_by_session(const fs::path& data) {
  std::map<std::string, std::vector<std::string>> out;
  std::map<std::string, std::string> session_of;  // message id -> session
  for (const std::string& row : lines_of(read_file(data / "messages.jsonl"))) {
    session_of[row_id(row)] = member(row, "session");
    out[member(row, "session")].push_back(row);
  }
  for (const std::string& row : lines_of(read_file(data / "replies.jsonl"))) {
    const auto owner = session_of.find(row_id(row));
    out[owner == session_of.end() ? "(reply without message) " + row_id(row) : owner->second].push_back(row);
  }
  for (const std::string& row : lines_of(read_file(data / "sessions.jsonl"))) out[member(row, "session")].push_back(row);
  for (auto& [session, rows] : out) std::ranges::sort(rows);
  return out;
}

// The sessions whose rows differ between two publications, or that only one has.
std::set<std::string> changed_sessions(const std::map<std::string, std::vector<std::string>>& before,
                                       const std::map<std::string, std::vector<std::string>>& after) {
  std::set<std::string> out;
  for (const auto& [session, rows] : before)
    if (!after.contains(session) || after.at(session) != rows) out.insert(session);
  for (const auto& [session, rows] : after)
    if (!before.contains(session)) out.insert(session);
  return out;
}

std::vector<std::string> run_args(Prng& rng) {
  const std::string agent = AGENTS[rng.below(AGENTS.size())];
  switch (rng.below(4)) {
    case 0: return {"index"};
    case 1: return {"index", "--agent", agent};
    case 2: return {"index", "--full"};
    default: return {"index", "--full", "--agent", agent};
  }
}

class Series {
 public:
  // The damage draws from a generator of its own, so that a seed's changes
  // and runs are those of the series without damage.
  explicit Series(uint64_t seed)
      : seed_(seed), rng_(seed), damage_rng_(seed ^ 0x5eed0fda3a6eULL), home_{home_dir_.path(), rng_} {
    fs::copy(fs::path(testdata_dir()) / ".." / "examples" / "home", home_dir_.path(), fs::copy_options::recursive);
  }

  // Runs the series and fails the test with the seed, the steps and every
  // fault found: a hidden changed session is noted and the series goes on;
  // a failed run ends it.
  void run(const std::vector<Mutation>& mutations) {
    for (int step = 1; step <= STEPS + 1; ++step) {
      std::vector<std::string> did;
      for (size_t k = rng_.below(3); step <= STEPS && k > 0; --k) did.push_back(mutate(mutations));
      if (step <= STEPS)
        damage(did);
      else if (!damaged_.empty())
        did.push_back(repair());
      const std::vector<std::string> args = step <= STEPS ? run_args(rng_) : std::vector<std::string>{"index"};
      steps_.push_back("step " + std::to_string(step) + ": " + (did.empty() ? "" : joined(did, "; ") + "; then ") +
                       joined(args));
      if (!run_step(step, args)) return report();
    }
    // A closing run that waited for a second observation is followed by one.
    if (waited_) {
      steps_.push_back("step " + std::to_string(STEPS + 2) + ": index");
      if (!run_step(STEPS + 2, {"index"})) return report();
    }
    TempDir cold;
    const EngineRun cold_run = index({"index"}, cold.path());
    if (cold_run.status != 0) {
      faults_.push_back("the cold index failed: " + cold_run.out + cold_run.err);
      return report();
    }
    const std::vector<std::string> differences = publication_differences(data_.path(), cold.path());
    if (!differences.empty())
      faults_.push_back("after the last step the publication differs from a cold index's:\n  " + joined(differences, "\n  "));
    report();
  }

 private:
  std::string mutate(const std::vector<Mutation>& mutations) {
    // A mutation with nothing to act on (no transcript of the form left), or
    // of a damaged store, gives way to another.
    for (int tries = 0; tries < 20; ++tries) {
      const Mutation& mutation = mutations[rng_.below(mutations.size())];
      if (damaged_agents_.contains(mutation.name.substr(0, mutation.name.find(':')))) continue;
      if (Change done = mutation.apply(home_)) {
        changed_.insert(mutation.name.substr(0, mutation.name.find(':')));
        return mutation.name + " (" + *done + ")";
      }
    }
    return "nothing";
  }

  struct Saved {
    fs::path at;
    std::optional<std::string> bytes;  // a file's; none for a directory
    fs::perms perms;
  };

  // Now and then a store is damaged, the damage undone, or the data
  // directory loses an event proof or its parse cache.
  void damage(std::vector<std::string>& did) {
    if (!damaged_.empty() && damage_rng_.below(4) == 0) did.push_back(repair());
    if (damage_rng_.below(3) == 0) {
      const StoreDamage& d = STORE_DAMAGES[damage_rng_.below(std::size(STORE_DAMAGES))];
      if (!damaged_agents_.contains(d.agent) && (!d.needs_permissions || ::geteuid() != 0)) {
        Prng pick(damage_rng_.next());
        Home where{home_.root, pick};
        // Saved first, so that the repair puts back its bytes and mode.
        const std::vector<Saved> before = save_all();
        if (Damaged at = d.apply(where)) {
          auto saved = std::ranges::find_if(before, [&](const Saved& s) { return s.at == *at; });
          if (saved != before.end()) damaged_.push_back(*saved);
          damaged_agents_.insert(d.agent);
          did.push_back(std::string("damage ") + d.agent + ": " + d.name + " (" + home_.rel(*at) + ")");
        }
      }
    }
    // Never both at once: an event repair without a parse cache waits, by
    // design, for two stable observations of the sources.
    if (damage_rng_.below(6) == 0 && !cache_lost_) {
      const std::string proof = std::string(".events_complete.") + AGENTS[damage_rng_.below(AGENTS.size())] + ".json";
      if (fs::remove(data_ / proof)) did.push_back("remove " + proof);
    }
    if (damage_rng_.below(8) == 0 && !proof_lost() && fs::remove(data_ / ".ingest_cache.bin")) {
      fs::remove(data_ / ".ingest_cache.bin.journal");
      cache_lost_ = true;
      did.push_back("remove the parse cache");
    }
  }

  bool proof_lost() const {
    return std::ranges::any_of(AGENTS, [&](const char* agent) {
      return !fs::exists(data_ / (std::string(".events_complete.") + agent + ".json"));
    });
  }

  // Every file and directory below the home, with its bytes and mode.
  std::vector<Saved> save_all() const {
    std::vector<Saved> out;
    std::error_code ec;
    // Past a directory the series took away: what lies below it is not
    // changed by the damage, and the rest must still be saved.
    for (auto it = fs::recursive_directory_iterator(home_.root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::perms perms = it->symlink_status().permissions();
      if (it->is_regular_file())
        out.push_back({it->path(), read_file(it->path()), perms});
      else if (it->is_directory())
        out.push_back({it->path(), std::nullopt, perms});
    }
    return out;
  }

  std::string repair() {
    std::string names;
    for (const Saved& s : damaged_) {
      fs::permissions(s.at, s.perms);
      if (s.bytes) write_bytes(s.at, *s.bytes);
      names += (names.empty() ? "" : ", ") + home_.rel(s.at);
    }
    damaged_.clear();
    damaged_agents_.clear();
    return "repair " + names;
  }

  // A refusal the rule allows: a full run, or one without the parse cache,
  // over a damaged store, which it names, with nothing published changed;
  // or, once, a run without the parse cache that waits for a second
  // observation of a source that went (rebuilding the events, or reading a
  // source the last publication listed).
  bool allowed_refusal(const std::vector<std::string>& args, const EngineRun& r, const std::string& published) {
    const bool waits = r.err.find("ingest recovery needs a valid parse cache") != std::string::npos ||
                       r.err.find("(source-vanished: source vanished before stat)); retained the old generation and "
                                  "will retry") != std::string::npos;
    if (cache_lost_ && !waited_ && waits && published_bytes(data_.path()) == published) return waited_ = true;
    if (std::ranges::find(args, "--full") == args.end() && !cache_lost_) return false;
    const bool names = std::ranges::any_of(damaged_, [&](const Saved& s) {
      return r.err.find(s.at.string()) != std::string::npos;
    });
    return names && published_bytes(data_.path()) == published;
  }

  EngineRun index(const std::vector<std::string>& args, const fs::path& data) const {
    return run_engine(args, {.env = {{"QUORL_HOME", home_dir_.path().string()},
                                     {"QUORL_DATA_DIR", data.string()},
                                     {"QUORL_RUNTIME_BUILD_ID", OWN}}});
  }

  // One run; false when it failed.
  bool run_step(int step, const std::vector<std::string>& args) {
    // The front end took the marker.
    if (fs::exists(data_ / ".changed_sessions")) write_bytes(data_ / ".changed_sessions", "");
    const auto before = rows_by_session(data_.path());
    const std::string home_before = store_fingerprint(home_dir_.path());
    const std::string published = published_bytes(data_.path());
    const EngineRun r = index(args, data_.path());
    const std::string at = "step " + std::to_string(step) + ": ";
    if (r.status == 1 && allowed_refusal(args, r, published)) {
      steps_.back() += " (refused, as it may)";
      return true;
    }
    if (r.status != 0) {
      faults_.push_back(at + "exit status " + std::to_string(r.status) + ":\n" + r.out + r.err);
      return false;
    }
    // A scoped run that found no parse cache saves none.
    cache_lost_ = !fs::exists(data_ / ".ingest_cache.bin");
    waited_ = false;
    if (store_fingerprint(home_dir_.path()) != home_before) faults_.push_back(at + "the run changed the home");
    check_rows(at, args);
    const std::string marker = read_file(data_ / ".changed_sessions");
    if (marker == "*\n") return true;
    const std::vector<std::string> named = lines_of(marker);
    std::vector<std::string> hidden;
    for (const std::string& session : changed_sessions(before, rows_by_session(data_.path())))
      if (std::ranges::find(named, session) == named.end()) hidden.push_back(session);
    if (!hidden.empty())
      faults_.push_back(at + ".changed_sessions hides " + std::to_string(hidden.size()) +
                        " changed session(s): " + joined(hidden) + " (it names: " + joined(named) + ")");
    return true;
  }

  // While a store is damaged: the damaged agents keep every row they had
  // (unless the series changed them since), and the others publish what a
  // cold index of the home has of them (a deletion may wait for a second
  // observation, so no less). A scoped run publishes its own agent's rows
  // only: each agent's rows are those of the last run that read it.
  void check_rows(const std::string& at, const std::vector<std::string>& args) {
    std::set<std::string> read;
    if (auto agent = std::ranges::find(args, "--agent"); agent != args.end())
      read.insert(*std::next(agent));
    else
      read.insert(AGENTS.begin(), AGENTS.end());
    const auto now = ids_by_agent(data_.path());
    std::map<std::string, std::set<std::string>> cold;
    if (!damaged_.empty()) {
      TempDir scratch;
      if (index({"index"}, scratch.path()).status == 0) cold = ids_by_agent(scratch.path());
    }
    for (const std::string& agent : read) {
      const std::set<std::string> have = now.contains(agent) ? now.at(agent) : std::set<std::string>{};
      if (damaged_agents_.contains(agent)) {
        // Rows of sources deleted or renamed since that run may go.
        if (!changed_.contains(agent))
          for (const std::string& id : last_[agent])
            if (!have.contains(id)) faults_.push_back(at + "the damaged agent " + agent + " lost the row " + id);
      } else if (!damaged_.empty()) {
        for (const std::string& id : cold[agent])
          if (!have.contains(id)) faults_.push_back(at + agent + " did not publish the row " + id);
      }
      last_[agent] = have;
      changed_.erase(agent);
    }
  }

  void report() {
    if (faults_.empty()) return;
    ADD_FAILURE() << "seed " << seed_ << " (replay: QUORL_RANDOM_SEED=" << seed_
                  << " cli_tests --gtest_filter='*RandomSeries.*')\n"
                  << joined(steps_, "\n") << "\n" << joined(faults_, "\n");
  }

  uint64_t seed_;
  Prng rng_;
  Prng damage_rng_;
  std::vector<Saved> damaged_;
  std::set<std::string, std::less<>> damaged_agents_;
  bool cache_lost_ = false;  // until a run saves one: a refused or scoped one may not
  bool waited_ = false;      // the last run refused to rebuild the events without a cache
  std::map<std::string, std::set<std::string>> last_;  // each agent's rows, by the last run that read it
  std::set<std::string, std::less<>> changed_;           // agents changed since the last run that read them
  TempDir home_dir_;
  TempDir data_;
  Home home_;
  std::vector<std::string> steps_;
  std::vector<std::string> faults_;
};

std::vector<uint64_t> seeds() {
  if (const char* one = std::getenv("QUORL_RANDOM_SEED"); one && *one) return {std::strtoull(one, nullptr, 10)};
  const char* many = std::getenv("QUORL_RANDOM_SERIES");
  if (!many || !*many) return {DEFAULT_SEEDS.begin(), DEFAULT_SEEDS.end()};
  std::vector<uint64_t> out;
  for (uint64_t seed = 1; seed <= std::strtoull(many, nullptr, 10); ++seed) out.push_back(seed);
  return out;
}

class RandomSeries : public ::testing::TestWithParam<uint64_t> {};

// As a user whom permissions bind, so that what the series may not read
// stays unread.
TEST_P(RandomSeries, PublishWhatAColdIndexPublishesAndNameEveryChangedSession) {
  QUORL_RUN_UNPRIVILEGED();
  Series(GetParam()).run(all_mutations());
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomSeries, ::testing::ValuesIn(seeds()),
                         [](const auto& info) { return "seed_" + std::to_string(info.param); });

}  // namespace
}  // namespace quorl::testing
