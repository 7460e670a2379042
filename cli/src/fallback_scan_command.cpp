#include "fallback_scan_command.h"

#include <cstdint>
#include <filesystem>
#include <string>

#include "fallback_scan/reply.h"
#include "fallback_scan/request.h"
#include "fallback_scan/validate.h"
#include "fs/data_dir.h"
#include "fs/source_read.h"

namespace quorl::cli {
namespace {

namespace fbs = fallback_scan;

// One byte past the largest request tells an oversized input without reading
// the rest of it.
constexpr uint64_t REQUEST_LIMIT = 16 * 1024 * 1024;

// The scan of a parsed request. Until the event scan is in place only
// requests that the checks refuse are answered.
Result<fbs::ScanOutcome> scan_request(const std::filesystem::path& /*data_dir*/, const fbs::ScanRequest& request) {
  if (auto refusal = fbs::validate_scan_request(request)) return fbs::unsupported_outcome(request, *refusal);
  return fail("__fallback-event-scan is not implemented yet");
}

}  // namespace

Status run_fallback_event_scan() {
  std::string input(REQUEST_LIMIT + 1, '\0');
  auto n = read_up_to(0, input.data(), input.size());
  if (!n) return fail(std::move(n).error());
  if (*n > REQUEST_LIMIT) return fail("fallback event-scan request is too large");
  input.resize(*n);

  auto request = fbs::read_scan_request(input);
  if (!request) return fail(request.error().to_error());
  input = std::string();

  auto data_dir = fs::resolve_data_dir();
  if (!data_dir) return fail(std::move(data_dir).error());

  auto outcome = scan_request(*data_dir, *request);
  if (!outcome) return fail(std::move(outcome).error());
  return fbs::write_scan_reply(*outcome);
}

}  // namespace quorl::cli
