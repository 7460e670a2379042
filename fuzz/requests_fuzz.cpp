// Fuzz targets of the JSON requests the front end sends: boundary-rank
// requests and the fallback event scan's request document, each taken as far
// as its command takes it, the reply included, which must be valid JSON.

#include <filesystem>
#include <string>
#include <string_view>

#include "boundary_rank/protocol.h"
#include "fallback_scan/reply.h"
#include "fallback_scan/request.h"
#include "fallback_scan/scan_driver.h"
#include "fallback_scan/validate.h"
#include "json/reader.h"
#include "support.h"
#include "targets.h"

namespace quorl::fuzz {
namespace {

void check_json_reply(std::string_view target, std::string_view reply, std::string_view input) {
  json::Parser parser;
  if (!parser.parse(reply)) fail(target, "the reply is not JSON", input);
}

}  // namespace

// One request line, scored and answered as `boundary-rank --serve` does.
void fuzz_boundary_rank(std::string_view input) {
  namespace br = boundary_rank;
  static json::Parser parser;
  std::string reply;
  auto request = br::read_batch_request(parser, input);
  if (!request) {
    br::append_error_reply(reply, request.error().to_string());
  } else if (auto response = br::score_boundary_batch(std::move(*request)); !response) {
    br::append_error_reply(reply, response.error().message);
  } else {
    br::append_batch_response(reply, *response);
  }
  check_json_reply("boundary-rank", reply, input);
}

// The request document, validated, and served over a data directory that
// holds nothing published.
void fuzz_fallback_scan(std::string_view input) {
  namespace fbs = fallback_scan;
  auto request = fbs::read_scan_request(input);
  if (!request) return;
  (void)fbs::validate_scan_request(*request);
  (void)fbs::query_prefilter_anchors(fbs::tokenize_scan_query(request->query));
  static const std::filesystem::path data_dir = fresh_dir("fallback-scan");
  std::string reply;
  fbs::append_scan_reply(reply, fbs::scan_fallback_events(data_dir, *request));
  check_json_reply("fallback-scan", reply, input);
}

}  // namespace quorl::fuzz
