/*
 * Collects the non-zero probe counts in table order and writes them as one JSON line, adding
 * context to a write error.
 */
#include "detect.h"

#include "console.h"
#include "json/writer.h"

namespace quorl::cli {

Status run_detect() {
  json::Value stores = json::Value::array();
  for (const DetectProbe& p : DETECT_PROBES) {
    const size_t count = p.probe();
    if (count == 0) continue;
    json::Value entry = json::Value::object();
    entry["count"] = static_cast<uint64_t>(count);
    entry["name"] = p.name;
    stores.push_back(std::move(entry));
  }
  // If every probe counts 0, an empty array is still printed.
  std::string doc = stores.dump();
  doc += '\n';
  if (auto written = write_stdout(doc); !written)
    return fail(std::move(written.error()).context("cannot write the detect output"));
  return {};
}

}  // namespace quorl::cli
