/*
 * Answers scoring requests from descriptor 0, taking either the whole input as one request or one
 * request per line. Both paths parse the text, move the request into a scorer and build the reply
 * with its newline in a string before writing it. They differ on failure: the single run returns a
 * bad request or failed scoring as the command's error, while the serve loop turns it into an
 * error reply and reads on.
 */
#include "boundary_rank_command.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "boundary_rank/protocol.h"
#include "json/reader.h"
#include "text.h"

namespace quorl::cli {
namespace {

namespace br = boundary_rank;
using Clock = std::chrono::steady_clock;

constexpr std::string_view INVALID_UTF8 = "stream did not contain valid UTF-8";

// Zero or negative durations give 0. Whole seconds and the remainder are converted separately:
// 1,500,000,000 ns splits into 1 and 500,000,000, giving (1 + 0.5) * 1000 = 1500.
double millis(Clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns <= 0) return 0;
  const auto secs = ns / 1'000'000'000;
  const auto nanos = ns % 1'000'000'000;
  return (static_cast<double>(secs) + static_cast<double>(nanos) / 1e9) * 1000;
}

Status run_once() {
  const Clock::time_point start = Clock::now();
  InputReader in(0);
  std::string input;
  if (auto st = in.read_to_end(input); !st) return st;
  const Clock::time_point read_mark = Clock::now();

  json::Parser parser;
  auto request = br::read_batch_request(parser, input);
  if (!request) return fail(request.error().to_error());
  // Presence alone turns timing on, even with an empty value.
  const bool timing = std::getenv("QUORL_BOUNDARY_TIMING") != nullptr;
  const Clock::time_point parse_mark = Clock::now();

  // Counted now because the next line moves the request away.
  const size_t items = request->items.size();
  auto response = br::score_boundary_batch(std::move(*request));
  if (!response) return fail(std::string(response.error().message));
  const Clock::time_point evaluate_mark = Clock::now();

  std::string reply;
  reply.reserve(128);
  br::append_batch_response(reply, *response);
  reply.push_back('\n');
  const Clock::time_point serialize_mark = Clock::now();

  if (auto st = write_stdout(reply); !st) return st;
  // Goes to standard error after the reply, so standard output holds only the reply; total also
  // covers that write, which no stage includes.
  if (timing) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "boundary-rank read=%.3fms parse=%.3fms evaluate=%.3fms serialize=%.3fms total=%.3fms "
                  "input=%zu output=%zu items=%zu\n",
                  millis(read_mark - start), millis(parse_mark - read_mark), millis(evaluate_mark - parse_mark),
                  millis(serialize_mark - evaluate_mark), millis(Clock::now() - start), input.size(), reply.size(),
                  items);
    write_stderr(line);
  }
  return {};
}

}  // namespace

Status serve_boundary_rank(InputReader& in, std::FILE* out, const BatchScorer& score) {
  json::Parser parser;
  std::string line;
  std::string reply;
  for (;;) {
    if (auto st = in.read_line(line); !st) return st;
    // Unlike a malformed request, invalid UTF-8 ends the loop without a reply.
    if (!is_valid_utf8(line)) return fail(Error(ErrorKind::invalid_data, std::string(INVALID_UTF8)));
    if (line.empty()) return {};
    reply.clear();
    // Only reading and scoring are guarded: a fault there answers this
    // request and the loop serves the next one.
    try {
      auto request = br::read_batch_request(parser, line);
      if (!request) {
        br::append_error_reply(reply, request.error().to_string());
      } else if (auto response = score(std::move(*request)); !response) {
        br::append_error_reply(reply, response.error().message);
      } else {
        br::append_batch_response(reply, *response);
      }
    } catch (...) {
      // Assigning, not appending, discards any partial reply built before the throw.
      reply.assign(br::PANIC_REPLY);
    }
    reply.push_back('\n');
    if (auto st = write_and_flush(out, reply); !st) return st;
  }
}

Status run_boundary_rank(bool serve) {
  if (!serve) return run_once();
  InputReader in(0);
  // Replies are the only output while serving.
  std::lock_guard lock(stdout_lock());
  return serve_boundary_rank(in, stdout, [](br::BatchRequest request) {
    return br::score_boundary_batch(std::move(request));
  });
}

}  // namespace quorl::cli
