#pragma once
// Where the test data and the built engine are. Each test target links one
// generated file that holds its checkout's paths, so every test source compiles
// to the same text in every checkout and build directory (the compiler cache
// can share it) and still finds its own checkout's files.

namespace quorl::testing {
const char* testdata_dir();
const char* engine_bin();
}  // namespace quorl::testing

#define QUORL_TESTDATA (::quorl::testing::testdata_dir())
#define QUORL_ENGINE_BIN (::quorl::testing::engine_bin())
