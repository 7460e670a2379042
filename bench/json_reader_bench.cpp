// Throughput of the JSON reader on generated JSON Lines transcripts shaped like
// a coding agent's conversation log: short queue markers, user and assistant
// messages with nested content blocks and usage counters, and tool results from
// a few hundred bytes to several megabytes of escaped source text and output.
// Every benchmark runs on one thread, so bytes per second is per core. When the
// simdjson DOM parser is installed it is measured on the same bytes as the
// reference.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"

#if QUORL_BENCH_SIMDJSON
#include <simdjson.h>
#endif

namespace {

using namespace quorl::json;

// One sequence feeds everything in a corpus, so the same seed gives the same lines again, while
// one added draw changes all the content after it.
struct Rng {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return size_t(next() % n); }
  // Log-uniform in [lo, hi).
  size_t size(size_t lo, size_t hi) {
    // The top 53 bits divided by 2^53 fit a double exactly, so u can be 0 but never 1.
    double u = double(next() >> 11) / double(uint64_t{1} << 53);
    // Equal steps of u multiply the size by equal factors, which favours small sizes: for
    // size(64'000, 4'000'000), u = 0.5 gives about 506,000, not the midpoint of 2,032,000. lo must
    // be above 0 for its logarithm.
    return size_t(std::exp(std::log(double(lo)) + u * (std::log(double(hi)) - std::log(double(lo)))));
  }
};

constexpr std::string_view WORDS[] = {
    "the", "file", "function", "returns", "error", "when", "config", "value", "should", "update", "test",
    "build", "path", "module", "render", "state", "because", "user", "request", "handler", "we", "can",
    "check", "this", "component", "dashboard", "layout", "widget", "query", "cache", "index", "caf\xc3\xa9",
    "na\xc3\xafve", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "\xf0\x9f\x99\x82", "r\xc3\xa9sum\xc3\xa9",
};

constexpr std::string_view CODE[] = {
    "import { useState } from \"react\";",
    "export function Panel({ title, items }) {",
    "  const [open, setOpen] = useState(false);",
    "\tif (items.length === 0) return null; // nothing to show",
    "  const path = \"C:\\\\Users\\\\dev\\\\project\\\\src\\\\index.ts\";",
    "  console.log(`rendering ${title}`, { open });",
    "    return <div className=\"panel\">{items.map((x) => <Row key={x.id} {...x} />)}</div>;",
    "}",
    "drwxr-xr-x  5 dev dev  4096 Mar  4 13:47 node_modules",
    "-rw-r--r--  1 dev dev  1842 Mar  4 13:47 package.json",
    "error TS2345: Argument of type 'string' is not assignable to parameter of type 'number'.",
    "  \"scripts\": { \"build\": \"vite build\", \"test\": \"vitest run\" },",
};

std::string prose(Rng& rng, size_t n) {
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) {
    s += WORDS[rng.below(std::size(WORDS))];
    // One separator in 40 is a full stop with two newlines, two in 40 are commas and the rest are
    // spaces, so longer prose usually holds some newline escapes too.
    size_t r = rng.below(40);
    s += r == 0 ? ".\n\n" : r < 3 ? ", " : " ";
  }
  return s;
}

// Adds whole lines, so the result passes n by at most one line, and the 128 spare bytes of the
// reserve hold the longest entry of CODE with its newline.
std::string code(Rng& rng, size_t n) {
  std::string s;
  s.reserve(n + 128);
  while (s.size() < n) {
    s += CODE[rng.below(std::size(CODE))];
    s += '\n';
  }
  return s;
}

std::string hex_id(Rng& rng, size_t n) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += HEX[rng.below(16)];
  return s;
}

// Has the 8-4-4-4-12 shape only; no version or variant digit is set.
std::string uuid(Rng& rng) {
  return hex_id(rng, 8) + "-" + hex_id(rng, 4) + "-" + hex_id(rng, 4) + "-" + hex_id(rng, 4) + "-" + hex_id(rng, 12);
}

// rng must stay declared before session: members are initialised in that order, and session
// already draws from rng. parent carries the uuid of the last line closed by finish() into the
// next envelope().
struct Generator {
  Rng rng{42};
  std::string session = uuid(rng);
  std::string parent;

  // Expects the line's object to be open and leaves it open for the caller's own keys. The first
  // line to come here gets a null parentUuid; each later one names the uuid that finish() gave its
  // predecessor in the chain.
  void envelope(Writer& w, std::string_view type) {
    w.key("parentUuid");
    if (parent.empty()) w.null(); else w.string(parent);
    w.key("isSidechain").boolean(false);
    w.key("userType").string("external");
    w.key("cwd").string("c:\\Users\\dev\\dashboard");
    w.key("sessionId").string(session);
    w.key("version").string("2.1.68");
    w.key("gitBranch").string("main");
    w.key("type").string(type);
  }

  // Must follow envelope(), as it overwrites the parent that envelope() writes, and must come
  // last, as it closes the line's object. Queue markers and snapshots never call it, so they stay
  // out of the parent chain.
  void finish(Writer& w) {
    parent = uuid(rng);
    w.key("uuid").string(parent);
    w.key("timestamp").string("2026-03-04T13:47:40.039Z");
    w.end_object();
  }

  void usage(Writer& w) {
    w.key("usage").begin_object();
    w.key("input_tokens").u64(rng.below(5000));
    w.key("cache_creation_input_tokens").u64(rng.below(50000));
    w.key("cache_read_input_tokens").u64(rng.below(500000));
    w.key("cache_creation").begin_object();
    w.key("ephemeral_5m_input_tokens").u64(0);
    w.key("ephemeral_1h_input_tokens").u64(rng.below(9000));
    w.end_object();
    w.key("output_tokens").u64(rng.below(4000));
    w.key("service_tier").string("standard");
    w.end_object();
  }

  std::string line(bool short_only) {
    std::string out;
    Writer w(out);
    // One draw picks the line kind: 0 to 7 a queue marker, 8 to 29 a user message, 30 to 69 an
    // assistant message, 70 to 94 a tool result, 95 to 99 a file snapshot. A draw of 55, for
    // example, is an assistant line with a tool call.
    size_t kind = rng.below(100);
    w.begin_object();
    if (kind < 8) {
      w.key("type").string("queue-operation");
      w.key("operation").string(rng.below(2) ? "enqueue" : "dequeue");
      w.key("timestamp").string("2026-03-04T13:47:39.944Z");
      w.key("sessionId").string(session);
      w.end_object();
      return out;
    }
    if (kind < 30) {
      envelope(w, "user");
      w.key("message").begin_object().key("role").string("user").key("content");
      if (rng.below(2)) {
        w.string(prose(rng, rng.size(20, 3000)));
      } else {
        w.begin_array();
        w.begin_object().key("type").string("text").key("text").string(prose(rng, rng.size(20, 400))).end_object();
        w.begin_object().key("type").string("text").key("text").string(prose(rng, rng.size(20, 2000))).end_object();
        w.end_array();
      }
      w.end_object();
      finish(w);
      return out;
    }
    if (kind < 70) {
      envelope(w, "assistant");
      w.key("message").begin_object();
      w.key("model").string("model-large-4-6");
      w.key("id").string("msg_" + hex_id(rng, 24));
      w.key("type").string("message");
      w.key("role").string("assistant");
      w.key("content").begin_array();
      if (kind < 50) {
        w.begin_object().key("type").string("text").key("text").string(prose(rng, rng.size(30, 6000))).end_object();
      } else {
        w.begin_object().key("type").string("tool_use").key("id").string("toolu_" + hex_id(rng, 24));
        w.key("name").string(rng.below(2) ? "Bash" : "Edit");
        w.key("input").begin_object();
        w.key("file_path").string("c:\\Users\\dev\\dashboard\\src\\components\\Panel.tsx");
        w.key("old_string").string(code(rng, rng.size(40, 3000)));
        w.key("new_string").string(code(rng, rng.size(40, 3000)));
        w.end_object().end_object();
      }
      w.end_array();
      w.key("stop_reason").null();
      w.key("stop_sequence").null();
      usage(w);
      w.end_object();
      w.key("requestId").string("req_" + hex_id(rng, 24));
      finish(w);
      return out;
    }
    if (kind < 95) {
      envelope(w, "user");
      // Mostly command output and file reads; now and then a whole build log.
      size_t n = short_only ? rng.size(100, 4000) : rng.below(40) ? rng.size(200, 64'000) : rng.size(64'000, 4'000'000);
      // The same text is written twice, as the block's content and as stdout, so a draw near
      // 4,000,000 makes a line of over 8 MB. Without short_only that range comes up in 1 of 40
      // tool results, about 6 lines in 1,000.
      std::string result = code(rng, n);
      std::string id = "toolu_" + hex_id(rng, 24);
      w.key("message").begin_object().key("role").string("user").key("content").begin_array();
      w.begin_object().key("tool_use_id").string(id).key("type").string("tool_result");
      w.key("content").string(result).key("is_error").boolean(false).end_object();
      w.end_array().end_object();
      w.key("toolUseResult").begin_object();
      w.key("stdout").string(result).key("stderr").string("").key("interrupted").boolean(false);
      w.key("isImage").boolean(false).end_object();
      finish(w);
      return out;
    }
    w.key("type").string("file-history-snapshot");
    w.key("messageId").string(uuid(rng));
    w.key("snapshot").begin_object().key("messageId").string(uuid(rng));
    w.key("trackedFileBackups").begin_object();
    // A draw of 3 writes file3, file2 and file1; a draw of 0 leaves the object empty.
    for (size_t i = rng.below(6); i > 0; --i) {
      w.key("src/file" + std::to_string(i) + ".ts").begin_object();
      w.key("backupFileName").string(hex_id(rng, 16) + "@v2").key("version").u64(i);
      w.key("backupTime").string("2026-03-04T13:47:40.041Z").end_object();
    }
    w.end_object().key("timestamp").string("2026-03-04T13:47:40.041Z").end_object();
    w.key("isSnapshotUpdate").boolean(false);
    w.end_object();
    return out;
  }
};

// The corpus as one buffer of lines (with zero padding after the last one,
// which the reference parser needs) and the lines as views into it.
struct Corpus {
  // The lines point into this buffer, so it must not change, and the struct must not be copied,
  // once they are filled in.
  std::string bytes;
  std::vector<std::string_view> lines;
  size_t line_bytes = 0;
};

const Corpus& corpus(bool short_only) {
  static Corpus built[2];
  Corpus& c = built[short_only];
  // Filled lines mark a corpus that is already built, one for each value of short_only. The check
  // takes no lock and relies on the benchmarks running on one thread.
  if (!c.lines.empty()) return c;
  Generator g;
  // Offsets are kept here because the buffer reallocates as it grows, which would leave string
  // views dangling.
  std::vector<std::pair<size_t, size_t>> spans;
  const size_t target = short_only ? 16u << 20 : 64u << 20;
  while (c.bytes.size() < target) {
    std::string l = g.line(short_only);
    spans.emplace_back(c.bytes.size(), l.size());
    c.line_bytes += l.size();
    c.bytes += l;
    c.bytes += '\n';
  }
  // The padding goes in before the views are made, since this append may move the buffer too.
  c.bytes.append(256, '\0');
  for (auto [at, n] : spans) c.lines.emplace_back(c.bytes.data() + at, n);
  return c;
}

void report(benchmark::State& state, const Corpus& c) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.line_bytes));
  state.counters["lines"] = double(c.lines.size());
}

void BM_Parse(benchmark::State& state) {
  // The argument turns into the flag: 0 gives the mix with long results, 1 the short lines. The
  // first use of each builds it here, before the timed loop.
  const Corpus& c = corpus(state.range(0));
  Parser parser;
  for (auto _ : state) {
    for (std::string_view line : c.lines) {
      auto doc = parser.parse(line);
      if (!doc) state.SkipWithError(doc.error().to_string().c_str());
      benchmark::DoNotOptimize(doc);
    }
  }
  report(state, c);
}
BENCHMARK(BM_Parse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Parse, then read what a transcript adapter reads: the line type, the role and
// the text of every content block (decoding its escapes).
void BM_ParseAndRead(benchmark::State& state) {
  const Corpus& c = corpus(state.range(0));
  Parser parser;
  for (auto _ : state) {
    size_t text_bytes = 0;
    for (std::string_view line : c.lines) {
      auto doc = parser.parse(line);
      if (!doc) continue;
      auto type = doc->find("type");
      auto message = doc->find("message");
      // Queue markers and snapshots have no message and stop here, so for about 13 lines in 100
      // only the parse and two look-ups are timed.
      if (!type || !message) continue;
      if (auto role = message->find("role")) text_bytes += role->raw().size();
      auto content = message->find("content");
      if (!content) continue;
      if (auto s = content->get_string()) text_bytes += s->size();
      for (View block : content->elements()) {
        // Text blocks hold their string under text and tool results under content. Tool calls have
        // neither key, so their input is parsed but not decoded.
        for (std::string_view key : {"text", "content"}) {
          if (auto t = block.find(key)) {
            if (auto s = t->get_string()) text_bytes += s->size();
          }
        }
      }
    }
    benchmark::DoNotOptimize(text_bytes);
  }
  report(state, c);
}
BENCHMARK(BM_ParseAndRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

#if QUORL_BENCH_SIMDJSON
void BM_SimdjsonDom(benchmark::State& state) {
  const Corpus& c = corpus(state.range(0));
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (std::string_view line : c.lines) {
      // The bytes after each line (the next line, or the final zeros) serve as padding.
      simdjson::dom::element doc;
      // The false tells simdjson not to copy the line into a padded buffer first, which would add
      // to its time.
      auto error = parser.parse(reinterpret_cast<const uint8_t*>(line.data()), line.size(), false).get(doc);
      if (error) state.SkipWithError(simdjson::error_message(error));
      benchmark::DoNotOptimize(doc);
    }
  }
  report(state, c);
}
BENCHMARK(BM_SimdjsonDom)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

// Stands outside the unnamed namespace because it defines main, which has to be global.
BENCHMARK_MAIN();
