/*
 * Checks with stat that something exists at the engine's path.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

TEST(EngineBinary, IsBuilt) {
  struct stat st {};
  ASSERT_EQ(stat(QUORL_ENGINE_BIN, &st), 0) << QUORL_ENGINE_BIN;
}
