#pragma once
// Ways the tests damage an agent's store: bytes no reader takes, and a lock
// that a writer inside a transaction would hold.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace quorl::testing {

// Bytes no SQLite reader takes for a database, the same on every run.
inline std::string noise(size_t n) {
  std::string out(n, '\0');
  uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// A write lock on the bytes SQLite locks, as a writer inside a transaction
// holds it, taken by this process. Tied to its open file description, it
// stays while this process reads the store through other descriptors.
class StoreLock {
 public:
  explicit StoreLock(const std::filesystem::path& db) : fd_(::open(db.c_str(), O_RDWR | O_CLOEXEC)) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x40000000;  // from SQLite's pending byte over its shared range
    lock.l_len = 512;
    EXPECT_TRUE(fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &lock) == 0) << "cannot lock " << db;
  }
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  int fd_;
};

}  // namespace quorl::testing
