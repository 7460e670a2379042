/*
 * Takes one scan request from standard input to a reply on standard output, checking its size
 * before it is parsed; the first step that fails ends the command with its error.
 */
#include "fallback_scan_command.h"

#include <cstdint>
#include <filesystem>
#include <string>

#include "fallback_scan/reply.h"
#include "fallback_scan/request.h"
#include "fallback_scan/scan_driver.h"
#include "fs/data_dir.h"
#include "fs/source_read.h"

namespace quorl::cli {
namespace {

namespace fbs = fallback_scan;

// One byte past the largest request tells an oversized input without reading
// the rest of it.
constexpr uint64_t REQUEST_LIMIT = 16 * 1024 * 1024;

}  // namespace

Status run_fallback_event_scan() {
  std::string input(REQUEST_LIMIT + 1, '\0');
  auto n = read_up_to(0, input.data(), input.size());
  if (!n) return fail(std::move(n).error());
  // The buffer holds 16777217 bytes: a request of 16777216 passes, one byte more is refused.
  if (*n > REQUEST_LIMIT) return fail("fallback event-scan request is too large");
  input.resize(*n);

  auto request = fbs::read_scan_request(input);
  if (!request) return fail(request.error().to_error());
  // The request is still used after the text is cleared, so it must not hold views into it.
  input = std::string();

  auto data_dir = fs::resolve_data_dir();
  if (!data_dir) return fail(std::move(data_dir).error());

  return fbs::write_scan_reply(fbs::scan_fallback_events(*data_dir, *request));
}

}  // namespace quorl::cli
