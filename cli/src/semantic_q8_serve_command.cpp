/*
 * Loads one target, announces it on standard output, then answers framed requests from standard
 * input one at a time, in order. A failure to load, read or write ends the command, while the
 * status of an answered request travels in its reply and the loop goes on.
 */
#include "semantic_q8_serve_command.h"

#include <unistd.h>

#include "console.h"
#include "semantic_q8/arena.h"
#include "semantic_q8/protocol.h"

namespace quorl::cli {
namespace {

namespace q8 = quorl::semantic_q8;

Result<q8::Q8Target> load_target(const std::optional<std::filesystem::path>& artifact_path,
                                 const std::optional<std::filesystem::path>& groups_path,
                                 const std::optional<std::filesystem::path>& set_path) {
  // The caller has checked the options: without a set the artifact path is present, so it is
  // dereferenced below without a test.
  if (set_path) {
    auto set = q8::load_segment_set(*set_path);
    if (!set) return fail(std::move(set).error().context("q8 segment set open"));
    return q8::Q8Target(std::move(*set));
  }
  auto artifact = q8::open_q8_artifact(*artifact_path);
  if (!artifact) return fail(std::move(artifact).error().context("q8 artifact open"));
  q8::Q8SingleTarget single{std::move(*artifact), std::nullopt};
  if (groups_path) {
    auto groups = q8::open_q8_group_map(*groups_path);
    if (!groups) return fail(std::move(groups).error().context("q8 group map open"));
    // Both row count and identity must agree: a map of 1000 rows is refused for a matrix of 1001.
    if (groups->rows != single.artifact.rows || groups->identity != single.artifact.identity)
      return fail("q8 group map does not match the matrix");
    single.groups = std::move(*groups);
  }
  return q8::Q8Target(std::move(single));
}

}  // namespace

Status serve_semantic_q8(const std::optional<std::filesystem::path>& artifact,
                         const std::optional<std::filesystem::path>& groups,
                         const std::optional<std::filesystem::path>& set) {
  // Equal has_value() means both or neither were given. The second test refuses groups beside a
  // set, which load_target would otherwise ignore.
  if (artifact.has_value() == set.has_value() || (groups && !artifact))
    return fail("exactly one of --artifact or --set is required");
  auto target = load_target(artifact, groups, set);
  if (!target) return fail(std::move(target).error());
  if (auto st = write_stdout(q8::encode_q8_ready(*target)); !st) return st;

  const uint64_t rows = q8::target_rows(*target);
  const q8::Q8Identity& identity = q8::target_identity(*target);
  q8::BufferedFdReader in(STDIN_FILENO);
  q8::Q8Request request;
  q8::Q8QueryResult result;
  std::string reply;
  for (;;) {
    auto head = in.fill(4);
    if (!head) return fail(std::move(head).error());
    if (head->size() < 4) return {};  // the input ended between requests
    auto kind = q8::q8_request_kind(head->substr(0, 4));
    // Without a known kind there is no telling where the next request starts, so the loop cannot
    // skip this one.
    if (!kind) return fail("q8 request has unknown magic");
    in.consume(4);
    if (auto st = q8::read_q8_request(in, *kind, rows, request); !st) return st;
    const uint32_t status = q8::answer_q8_request(request, *target, result);
    // The reply is appended to, so without this the second write would send the first reply again.
    reply.clear();
    q8::append_q8_reply(reply, *kind, status, result, identity);
    if (auto st = write_stdout(reply); !st) return st;
  }
}

}  // namespace quorl::cli
