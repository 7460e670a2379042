// The serve loop's fault barrier: a request whose scoring faults, on the
// loop's thread or on the worker pool, is answered with the fault reply and
// the next request is served.

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "boundary_rank_command.h"
#include "process_capture.h"
#include "support/temp_tree.h"

namespace quorl::cli {
namespace {

namespace br = boundary_rank;

std::string serve(const std::string& input, const BatchScorer& score, Status* status) {
  testing::TempDir dir;
  testing::write_file(dir / "in", input);
  FILE* in_file = std::fopen((dir / "in").c_str(), "rb");
  FILE* out = std::fopen((dir / "out").c_str(), "wb");
  InputReader in(::fileno(in_file));
  *status = serve_boundary_rank(in, out, score);
  std::fclose(out);
  std::fclose(in_file);
  return testing::read_file(dir / "out");
}

TEST(BoundaryRankServe, AFaultAnswersItsRequestAndTheLoopGoesOn) {
  const auto faulty = [](br::BatchRequest r) -> std::expected<br::BatchResponse, br::BoundaryError> {
    if (r.query == "throw") throw std::runtime_error("scorer broke");
    if (r.query == "pool") {
      // A fault on a pool thread comes back to the loop through the join.
      tbb::parallel_for(0, 1000, [](int i) {
        if (i == 777) throw std::logic_error("pool broke");
      });
    }
    return br::score_boundary_batch(std::move(r));
  };
  const std::string input =
      R"({"protocol":2,"query":"throw","items":[]})" "\n"
      R"({"protocol":2,"query":"abc","items":[]})" "\n"
      R"({"protocol":2,"query":"pool","items":[]})" "\n"
      R"({"protocol":2,"query":"abc","items":[]})" "\n";
  Status st;
  const std::string out = serve(input, faulty, &st);
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(out,
            R"({"error":"boundary-rank request panicked"})" "\n"
            R"({"protocol":2,"results":[]})" "\n"
            R"({"error":"boundary-rank request panicked"})" "\n"
            R"({"protocol":2,"results":[]})" "\n");
}

TEST(BoundaryRankServe, AWriteErrorEndsTheLoop) {
  testing::TempDir dir;
  testing::write_file(dir / "in", "{\"protocol\":2,\"query\":\"a\",\"items\":[]}\n");
  FILE* in_file = std::fopen((dir / "in").c_str(), "rb");
  FILE* full = std::fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  InputReader in(::fileno(in_file));
  Status st = serve_boundary_rank(in, full, [](br::BatchRequest r) { return br::score_boundary_batch(std::move(r)); });
  std::fclose(full);
  std::fclose(in_file);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().os_errno(), ENOSPC);
}

}  // namespace
}  // namespace quorl::cli
