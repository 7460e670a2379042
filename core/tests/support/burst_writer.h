#pragma once
// A live agent for tests of readers of SQLite stores: a child process that
// writes its store in bursts the test asks for, so that the test knows when
// the store moves and when it stands still. The child reports 's' once
// started, answers each 'b' with a burst of writes followed by 'd', stays
// idle between bursts with its connection open, and ends on 'q' (or a closed
// pipe).

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include "sqlite.h"

namespace quorl::testing {

class BurstWriter {
 public:
  // Forks; the child runs `agent(control_fd, report_fd)`, which speaks the
  // protocol above and ends the child with _exit. Returns once the child has
  // reported its start.
  explicit BurstWriter(const std::function<void(int control_fd, int report_fd)>& agent) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      agent(to_child[0], from_child[1]);
      ::_exit(6);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    control_ = to_child[1];
    report_ = from_child[0];
    EXPECT_GE(pid_, 0);
    EXPECT_EQ(await(), 's');
  }
  BurstWriter(const BurstWriter&) = delete;
  BurstWriter& operator=(const BurstWriter&) = delete;
  ~BurstWriter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void send(char command) const { ASSERT_EQ(::write(control_, &command, 1), 1); }
  char await() const {
    char got = 0;
    EXPECT_EQ(::read(report_, &got, 1), 1);
    return got;
  }
  // Whether the writer has reported the end of its burst, without waiting.
  bool burst_done() const {
    pollfd ready{report_, POLLIN, 0};
    if (::poll(&ready, 1, 0) != 1) return false;
    EXPECT_EQ(await(), 'd');
    return true;
  }
  // Ends the writer; its wait status.
  int finish() {
    send('q');
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    ::close(control_);
    ::close(report_);
    return status;
  }
  // Ends the writer, which must exit cleanly and leave its database whole.
  void finish_whole(const std::filesystem::path& db) {
    int status = finish();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    auto c = SqliteConnection::open(db.string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(c) << c.error().message;
    auto check = c->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check && *check->step());
    EXPECT_EQ(check->column_text(0), "ok");
  }

 private:
  pid_t pid_ = -1;
  int control_ = -1;
  int report_ = -1;
};

}  // namespace quorl::testing
