#include "stores_command.h"

#include <string>

#include "console.h"
#include "ingest/sqlite_snapshot.h"
#include "ingest/stores/documents.h"
#include "ingest/stores/audit.h"
#include "printable.h"

namespace quorl::cli {

namespace {

Status write_document(const std::string& text) {
  if (auto written = write_stdout(text); !written) {
    return fail(std::move(written).error().context("cannot write the stores output"));
  }
  return {};
}

}  // namespace

Status run_stores(bool paths, bool tokens, bool audit, std::string_view agent) {
  // An adapter looks at its stores to find its roots, and the walk of the
  // roots looks again: each source is named once, as `index` names it, and a
  // store found busy is so for each look.
  const SourceWarningsOnce once_per_source;
  const BusyStoresOnce busy_once_per_run;
  if (audit) {
    auto out = store_audit_output(agent);
    if (!out) return fail(std::move(out).error());
    return write_document(*out);
  }
  // The command line admits --agent only with --audit: the other modes see every adapter.
  if (tokens) return write_document(stores_tokens_output());
  if (paths) return write_document(stores_paths_output());
  return write_document(stores_summary_output());
}

}  // namespace quorl::cli
